// Whole pages straight from the operating system, given back to it when freed (large messages:
// the heap would keep them in the arena of whichever thread freed them).
#pragma once

#include <cstddef>

namespace vexo::basekit::relay::detail::platform {

// `size` bytes of fresh zeroed pages, or nullptr when the system has none.
void* AllocatePages(std::size_t size) noexcept;
// Gives back pages of AllocatePages, with the same size.
void FreePages(void* pages, std::size_t size) noexcept;

}  // namespace vexo::basekit::relay::detail::platform
