// Counts the allocations made through operator new on the calling thread while a probe is alive,
// to show what a call allocates (one block per copy, nothing sized from a peer's count).
#pragma once

#include <cstddef>

namespace depoti_test {

// On Windows a replaced operator new serves only the module that defines it: what the runtime's
// DLL allocates (the message buffer itself) is not counted there, what the binding does is.
#if defined(_WIN32)
constexpr bool kProbeSeesRuntimeAllocations = false;
#else
constexpr bool kProbeSeesRuntimeAllocations = true;
#endif

class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t count() const;    // allocations since the probe was made
    std::size_t largest() const;  // bytes of the largest of them
};

}  // namespace depoti_test
