#include "core/spin_wait.h"

#include "platform/process.h"

namespace vexo::basekit::relay::detail {
namespace {

std::atomic<int> spinning[2] = {{0}, {0}};
std::atomic<int> runningCallers{0};
// The calls this thread is in (nested calls count each).
thread_local int callsOfThisThread = 0;

int Cores() {
    static const int cores = platform::UsableCores();
    return cores;
}

// Whether the machine has a core that no thread wants now (the last sample, taken at most every
// kSampleEvery by whichever thread asks first): on a machine with more threads to run than
// cores, a thread that polls only takes the turn of the one it waits for, as other processes
// queue for the cores too.
constexpr Clock::duration kSampleEvery = std::chrono::milliseconds(20);
std::atomic<Clock::rep> sampledAt{0};
std::atomic<bool> coreFree{true};

}  // namespace

bool SpinSlot::MachineHasFreeCore() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = sampledAt.load(std::memory_order_relaxed);
    if (now - last >= kSampleEvery.count() &&
        sampledAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        coreFree.store(SpinSlot::CoreFree(platform::RunnableThreads(), platform::OnlineCores()),
                       std::memory_order_relaxed);
    }
    return coreFree.load(std::memory_order_relaxed);
}

namespace {

int CapacityOn(SpinSlot::Kind kind, int cores) {
    if (cores < 2) return 0;  // a spinning thread would only hold up the one it waits for
    // Polling a socket takes its lock at every try, in the way of the peer that writes to it:
    // few at once. Waiting for a wake touches only memory of this process.
    if (kind == SpinSlot::Kind::Socket) return cores / 8 > 1 ? cores / 8 : 1;
    return cores - 2;
}

}  // namespace

RunningCaller::RunningCaller() {
    ++callsOfThisThread;
    runningCallers.fetch_add(1, std::memory_order_relaxed);
}

RunningCaller::~RunningCaller() {
    runningCallers.fetch_sub(1, std::memory_order_relaxed);
    --callsOfThisThread;
}

RunningCaller::Blocked::Blocked() {
    runningCallers.fetch_sub(1, std::memory_order_relaxed);
}

RunningCaller::Blocked::~Blocked() {
    runningCallers.fetch_add(1, std::memory_order_relaxed);
}

int RunningCaller::Count() {
    return runningCallers.load(std::memory_order_relaxed);
}

int SpinSlot::Capacity(Kind kind) {
    return CapacityOn(kind, Cores());
}

bool SpinSlot::MaySpin(Kind kind, int cores, int running, bool selfCounted, int polling) {
    if (polling >= CapacityOn(kind, cores)) return false;
    // Besides the cores of the running callers and of this thread: one for the peer; for a
    // wake also one for the reader (which may be a running caller too: then one is kept free
    // for the thread it hands over to).
    const int wanted = running + (selfCounted ? 0 : 1) + (kind == Kind::Socket ? 1 : 2);
    return wanted <= cores;
}

bool SpinSlot::CoreFree(int runnable, int online) {
    // Unknown: as if free. The asking thread is one of the runnable ones.
    return runnable < 0 || online < 0 || runnable - 1 < online;
}

SpinSlot::SpinSlot(Kind kind) : kind_(kind), held_(false) {
    std::atomic<int>& count = spinning[static_cast<int>(kind)];
    const int cores = Cores();
    const bool selfCounted = callsOfThisThread > 0;
    int now = count.load(std::memory_order_relaxed);
    while (MaySpin(kind, cores, RunningCaller::Count(), selfCounted, now)) {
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
