#include "platform/pages.h"

#include <windows.h>

namespace vexo::basekit::relay::detail::platform {

void* AllocatePages(std::size_t size) noexcept {
    return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

// Releasing takes size 0: the whole reservation goes.
void FreePages(void* pages, std::size_t) noexcept {
    ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace vexo::basekit::relay::detail::platform
