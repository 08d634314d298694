#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace vexo::basekit::relay::detail::platform {

void* AllocatePages(std::size_t size) noexcept {
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void FreePages(void* pages, std::size_t size) noexcept {
    ::munmap(pages, size);
}

std::size_t PageSize() noexcept {
    static const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

void DiscardPages(void* pages, std::size_t size) noexcept {
    ::madvise(pages, size, MADV_DONTNEED);
}

}  // namespace vexo::basekit::relay::detail::platform
