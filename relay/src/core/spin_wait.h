// Brief busy-waiting before a thread blocks. Waking a blocked thread costs a system call in the
// waker and a trip through the scheduler in the woken thread, on some machines as long as a
// whole round trip between two processes; a reply that comes within microseconds is cheaper to
// poll for. The waits that poll give up after a short window and stop polling on a connection
// whose replies keep missing it. A thread polls only while the cores this process may use
// leave one for the peer (and, for a wake, one for the reader that wakes it) besides every
// caller of the process that runs rather than blocks, and while the machine has more cores
// than threads to run: a poller that takes the core the other end needs only delays what it
// waits for. Few threads of a process poll sockets at once (each
// try takes the socket's lock, in the way of the peer that writes to it).
#pragma once

#include <atomic>
#include <chrono>

#include "platform/cpu_relax.h"

namespace vexo::basekit::relay::detail {

using Clock = std::chrono::steady_clock;

// A caller between the start and the end of its call, counted as wanting a core except while it
// blocks (Blocked).
class RunningCaller {
public:
    RunningCaller();
    ~RunningCaller();
    RunningCaller(const RunningCaller&) = delete;
    RunningCaller& operator=(const RunningCaller&) = delete;

    // The caller blocks meanwhile: it wants no core.
    class Blocked {
    public:
        Blocked();
        ~Blocked();
        Blocked(const Blocked&) = delete;
        Blocked& operator=(const Blocked&) = delete;
    };

    // Callers of the process that run now.
    static int Count();
};

// A place among the threads of the process that spin now on a socket, or for a wake; none when
// it would leave too few cores (MaySpin).
class SpinSlot {
public:
    enum class Kind { Socket, Wake };
    explicit SpinSlot(Kind kind);
    ~SpinSlot();
    SpinSlot(const SpinSlot&) = delete;
    SpinSlot& operator=(const SpinSlot&) = delete;

    explicit operator bool() const { return held_; }

    // Threads that may spin at once, when no caller runs: on sockets an eighth of the cores
    // (at least one on two cores or more), for wakes all cores but two; none on one core.
    static int Capacity(Kind kind);
    // Whether a thread may start to spin with `cores` usable, `running` callers running (itself
    // among them if `selfCounted`) and `polling` threads spinning already on that kind: the
    // thread and the running callers leave a core for the peer, for a wake one more for the
    // reader.
    static bool MaySpin(Kind kind, int cores, int running, bool selfCounted, int polling);
    // Whether a machine with `online` cores, on which `runnable` threads (the asking one among
    // them) run or wait for a core, has one that none of them wants; -1: not known. Nothing
    // polls while it has none, as the other processes' threads queue for the cores too.
    static bool CoreFree(int runnable, int online);
    // CoreFree for this machine now (sampled every few milliseconds, not per wait). A thread
    // asks before it takes a slot.
    static bool MachineHasFreeCore();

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
