// Brief busy-waiting before a thread blocks. Waking a blocked thread costs a system call in the
// waker and a trip through the scheduler in the woken thread, on some machines as long as a
// whole round trip between two processes; a reply that comes within microseconds is cheaper to
// poll for. The waits that poll give up after a short window and stop polling on a connection
// whose replies keep missing it. Few threads of a process poll sockets at once (each try takes
// the socket's lock, in the way of the peer that writes to it); more may poll for a wake, but
// never so many that the threads doing the work (the peer's, the reader's) lack two cores.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/cpu_relax.h"

namespace vexo::basekit::relay::detail {

using Clock = std::chrono::steady_clock;

// A place among the threads of the process that spin now on a socket, or for a wake; none when
// as many spin so as allowed.
class SpinSlot {
public:
    enum class Kind { Socket, Wake };
    explicit SpinSlot(Kind kind);
    ~SpinSlot();
    SpinSlot(const SpinSlot&) = delete;
    SpinSlot& operator=(const SpinSlot&) = delete;

    explicit operator bool() const { return held_; }

    // Threads that may spin at once: on sockets an eighth of the cores, for wakes all cores but
    // two; at least one with two cores or more, none on one core.
    static int Capacity(Kind kind);

private:
    const Kind kind_;
    bool held_;
};

// When one kind of wait of one connection spins: always, while the waits keep ending within
// the window; after a few misses in a row only one wait in kProbeEvery, until one hits again.
class SpinPolicy {
public:
    explicit SpinPolicy(Clock::duration window) : window_(window) {}

    // The window for the next wait; zero: block at once.
    Clock::duration Window();
    // How the wait that spun ended: within its window or not.
    void Record(bool hit);

    static constexpr int kMaxMisses = 4;
    static constexpr int kProbeEvery = 64;

private:
    const Clock::duration window_;
    std::atomic<int> misses_{0};
    std::atomic<unsigned> skipped_{0};
};

// Spins until `ready` returns true or `window` passes; true if it did in time.
template <class Ready>
bool SpinUntil(Clock::duration window, Ready ready) {
    const Clock::time_point until = Clock::now() + window;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        // The clock is read only now and then: a spin iteration is far shorter.
        if (i % 32 == 0 && Clock::now() >= until) return false;
        platform::CpuRelax();
    }
}

}  // namespace vexo::basekit::relay::detail
