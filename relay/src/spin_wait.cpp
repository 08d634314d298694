/*
 * Limits busy waiting in two ways. A SpinSlot holds one of a process-wide number of places for its
 * lifetime. A SpinPolicy says how long to spin, and that falls to zero once Record has reported
 * enough misses in a row.
 */
#include "spin_wait.h"

#include <thread>

namespace vexo::basekit::relay::detail {
namespace {

std::atomic<int> spinning{0};

}  // namespace

int SpinSlot::Capacity() {
    static const int capacity = [] {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        if (cores < 2) return 0;  // a spinning thread would only hold up the one it waits for
        // 8 cores give 6 slots; 2 or 3 cores give 1.
        return cores - 2 > 1 ? cores - 2 : 1;
    }();
    return capacity;
}

SpinSlot::SpinSlot() : held_(false) {
    int now = spinning.load(std::memory_order_relaxed);
    while (now < Capacity()) {
        // A failed exchange reloads now, so the loop tests the fresh count and never exceeds
        // Capacity().
        if (spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
            held_ = true;
            return;
        }
    }
}

SpinSlot::~SpinSlot() {
    if (held_) spinning.fetch_sub(1, std::memory_order_relaxed);
}

Clock::duration SpinPolicy::Window() {
    if (window_ <= Clock::duration::zero()) return Clock::duration::zero();
    if (misses_.load(std::memory_order_relaxed) < kMaxMisses) return window_;
    // Missing: probe now and then whether replies come quicker again.
    const unsigned skipped = skipped_.fetch_add(1, std::memory_order_relaxed) + 1;
    // A single hit during such a probe restores the full window, because Record clears the misses.
    return skipped % kProbeEvery == 0 ? window_ : Clock::duration::zero();
}

void SpinPolicy::Record(bool hit) {
    if (hit) {
        misses_.store(0, std::memory_order_relaxed);
        return;
    }
    int now = misses_.load(std::memory_order_relaxed);
    if (now < kMaxMisses) misses_.compare_exchange_strong(now, now + 1, std::memory_order_relaxed);
}

}  // namespace vexo::basekit::relay::detail
