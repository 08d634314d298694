#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

void AdviseFreshFill(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    // Only the large pages wholly inside the buffer: its neighbours are none of ours.
    constexpr std::size_t kLarge = 2 * 1024 * 1024;
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(data) % kLarge;
    const std::size_t skip = misaligned == 0 ? 0 : kLarge - misaligned;
    if (size <= skip) return;
    const std::size_t whole = (size - skip) / kLarge * kLarge;
    // A refusal (no such pages here) leaves the buffer as it was.
    if (whole != 0) ::madvise(static_cast<unsigned char*>(data) + skip, whole, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace vexo::basekit::relay::detail::platform
