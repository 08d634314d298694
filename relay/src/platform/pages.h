// Whole pages straight from the operating system, given back to it when freed (large messages:
// the heap would keep them in the arena of whichever thread freed them).
#pragma once

#include <cstddef>

namespace vexo::basekit::relay::detail::platform {

// `size` bytes of fresh zeroed pages, or nullptr when the system has none.
void* AllocatePages(std::size_t size) noexcept;
// Gives back pages of AllocatePages, with the same size.
void FreePages(void* pages, std::size_t size) noexcept;

#ifndef _WIN32
std::size_t PageSize() noexcept;
// Whole pages of any private mapping whose contents are no longer needed: the system takes them
// back, and they read as zeros afterwards.
void DiscardPages(void* pages, std::size_t size) noexcept;
#endif
// `size` bytes at `data`, all about to be written, in memory that came fresh from the system for
// this one buffer (a heap block above any allocator's mapping threshold): where the system can,
// they are backed by large pages, so that filling them takes a few faults instead of one a page.
// Only a hint: nothing else changes.
void AdviseFreshFill(void* data, std::size_t size) noexcept;

}  // namespace vexo::basekit::relay::detail::platform
