#include "allocation_probe.h"

#include <cstdlib>
#include <new>

namespace {

// Thread-local so that allocations of other threads never reach a probe.
thread_local bool tActive = false;
thread_local std::size_t tCount = 0;
thread_local std::size_t tLargest = 0;

}  // namespace

namespace depoti_test {

AllocationProbe::AllocationProbe() {
    tCount = 0;
    tLargest = 0;
    tActive = true;
}

AllocationProbe::~AllocationProbe() {
    tActive = false;
}

std::size_t AllocationProbe::count() const {
    return tCount;
}

std::size_t AllocationProbe::largest() const {
    return tLargest;
}

}  // namespace depoti_test

// Replaces the global allocation functions of the test program; the array and nothrow forms of
// the standard library forward to these.
void* operator new(std::size_t size) {
    if (tActive) {
        ++tCount;
        if (size > tLargest) tLargest = size;
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
