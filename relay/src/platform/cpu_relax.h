// One turn of a spin loop: the processor lets the core's other hardware thread run meanwhile,
// and leaves the loop without a stall when the awaited value changes. GCC and Clang name the
// instruction their way, MSVC and clang-cl theirs (_M_X64, _M_ARM64); elsewhere it is nothing.
#pragma once

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace vexo::basekit::relay::detail::platform {

inline void CpuRelax() {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_pause();
#elif defined(_MSC_VER) && defined(_M_ARM64)
    __yield();
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace vexo::basekit::relay::detail::platform
