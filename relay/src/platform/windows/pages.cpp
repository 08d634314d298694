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

// Large pages need a privilege that a process rarely has: the buffer stays as it is.
void AdviseFreshFill(void*, std::size_t) noexcept {}

}  // namespace vexo::basekit::relay::detail::platform
