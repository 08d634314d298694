#include "core/spin_wait.h"

#include "platform/process.h"

namespace vexo::basekit::relay::detail {
namespace {

std::atomic<int> spinning[2] = {{0}, {0}};

int Cores() {
    static const int cores = platform::UsableCores();
    return cores;
}

}  // namespace

int SpinSlot::Capacity(Kind kind) {
    const int cores = Cores();
    if (cores < 2) return 0;  // a spinning thread would only hold up the one it waits for
    // Polling a socket takes its lock at every try, in the way of the peer that writes to it:
    // few at once. Waiting for a wake touches only memory of this process.
    const int capacity = kind == Kind::Socket ? cores / 8 : cores - 2;
    return capacity > 1 ? capacity : 1;
}

SpinSlot::SpinSlot(Kind kind) : kind_(kind), held_(false) {
    std::atomic<int>& count = spinning[static_cast<int>(kind)];
    int now = count.load(std::memory_order_relaxed);
    while (now < Capacity(kind)) {
        if (count.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
            held_ = true;
            return;
        }
    }
}

SpinSlot::~SpinSlot() {
    if (held_) spinning[static_cast<int>(kind_)].fetch_sub(1, std::memory_order_relaxed);
}

Clock::duration SpinPolicy::Window() {
    if (window_ <= Clock::duration::zero()) return Clock::duration::zero();
    if (misses_.load(std::memory_order_relaxed) < kMaxMisses) return window_;
    // Missing: probe now and then whether replies come quicker again.
    const unsigned skipped = skipped_.fetch_add(1, std::memory_order_relaxed) + 1;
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
