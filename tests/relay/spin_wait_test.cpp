// Brief polling before a wait blocks: when a connection's waits poll, how many threads may
// poll at once, and how long one polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/spin_wait.h"
#include "platform/process.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

using vexo::basekit::relay::detail::Clock;
using vexo::basekit::relay::detail::RunningCaller;
using vexo::basekit::relay::detail::SpinPolicy;
using vexo::basekit::relay::detail::SpinSlot;
using vexo::basekit::relay::detail::SpinUntil;
using vexo::basekit::relay::detail::platform::UsableCores;

constexpr Clock::duration kWindow = std::chrono::microseconds(50);

TEST(SpinPolicyTest, MissesInARowLeaveOnlyProbesUntilAHit) {
    SpinPolicy policy(kWindow);
    for (int i = 0; i < SpinPolicy::kMaxMisses; ++i) {
        ASSERT_EQ(policy.Window(), kWindow) << "miss " << i;
        policy.Record(false);
    }
    // Missing: one wait in kProbeEvery still polls.
    int probes = 0;
    for (int i = 0; i < 10 * SpinPolicy::kProbeEvery; ++i) {
        if (policy.Window() != Clock::duration::zero()) ++probes;
    }
    EXPECT_EQ(probes, 10);
    // A probe that hits makes every wait poll again.
    policy.Record(true);
    for (int i = 0; i < 3 * SpinPolicy::kProbeEvery; ++i) ASSERT_EQ(policy.Window(), kWindow);
}

TEST(SpinPolicyTest, AMissBetweenHitsKeepsPolling) {
    SpinPolicy policy(kWindow);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(policy.Window(), kWindow) << i;
        policy.Record(i % SpinPolicy::kMaxMisses != 0);  // fewer misses in a row than the limit
    }
}

TEST(SpinPolicyTest, AZeroWindowNeverPolls) {
    SpinPolicy policy(Clock::duration::zero());
    for (int i = 0; i < 2 * SpinPolicy::kProbeEvery; ++i) {
        ASSERT_EQ(policy.Window(), Clock::duration::zero());
        policy.Record(true);
    }
}

TEST(SpinSlotTest, NoMoreThreadsPollThanTheCapacity) {
    const int cores = UsableCores();
    for (SpinSlot::Kind kind : {SpinSlot::Kind::Socket, SpinSlot::Kind::Wake}) {
        const int capacity = SpinSlot::Capacity(kind);
        EXPECT_LE(capacity, cores > 1 ? std::max(1, cores - 2) : 0);
        std::vector<std::unique_ptr<SpinSlot>> held;
        for (int i = 0; i < capacity; ++i) {
            held.push_back(std::make_unique<SpinSlot>(kind));
            ASSERT_TRUE(*held.back()) << i;
        }
        SpinSlot beyond(kind);
        EXPECT_FALSE(beyond);
        // A slot let go is free for the next thread.
        if (!held.empty()) {
            held.pop_back();
            SpinSlot again(kind);
            EXPECT_TRUE(again);
        }
    }
    // Sockets are polled by fewer threads than wakes are waited for, where both may poll (on
    // two cores only the reader does: a woken caller needs the core the waker does not use).
    if (cores > 2) {
        EXPECT_LE(SpinSlot::Capacity(SpinSlot::Kind::Socket),
                  SpinSlot::Capacity(SpinSlot::Kind::Wake));
    }
}

// Whether a thread may poll, by the cores the process may use and the callers that run: it
// always leaves one for the peer, and for a wake one for the reader too.
TEST(SpinSlotTest, PollingLeavesACoreForThePeerAndForTheReader) {
    using Kind = SpinSlot::Kind;
    struct Case {
        Kind kind;
        int cores;
        int running;       // callers that run (not blocked), the asking thread among them if
        bool selfCounted;  // it is a caller
        int spinning;      // already spinning on that kind
        bool spins;
    };
    const Case cases[] = {
        // One core: nothing polls, whoever asks.
        {Kind::Socket, 1, 1, true, 0, false},
        {Kind::Socket, 1, 0, false, 0, false},
        {Kind::Wake, 1, 1, true, 0, false},
        // Two cores: a lone caller polls its socket, and so does a server's reader with no
        // caller running; a second caller that runs takes the core the peer needs.
        {Kind::Socket, 2, 1, true, 0, true},
        {Kind::Socket, 2, 0, false, 0, true},
        {Kind::Socket, 2, 2, true, 0, false},
        // ...and no caller polls for a wake: the reader that wakes it and the peer need both.
        {Kind::Wake, 2, 2, true, 0, false},
        {Kind::Wake, 2, 1, true, 0, false},
        // Four cores: the socket's poller while three callers run, a wake while two do.
        {Kind::Socket, 4, 3, true, 0, true},
        {Kind::Socket, 4, 4, true, 0, false},
        {Kind::Wake, 4, 2, true, 0, true},
        {Kind::Wake, 4, 3, true, 0, false},
        // Beyond its kind's capacity nobody more polls, however few callers run.
        {Kind::Socket, 4, 1, true, 1, false},
        {Kind::Wake, 4, 1, true, 2, false},
        // Many cores: a wake's poller while all but two of them run.
        {Kind::Wake, 16, 14, true, 0, true},
        {Kind::Wake, 16, 15, true, 0, false},
        {Kind::Socket, 16, 15, true, 1, true},
        {Kind::Socket, 16, 15, true, 2, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpinSlot::MaySpin(c.kind, c.cores, c.running, c.selfCounted, c.spinning), c.spins)
            << (c.kind == Kind::Socket ? "socket" : "wake") << ", " << c.cores << " cores, "
            << c.running << " running, self counted " << c.selfCounted << ", " << c.spinning
            << " spinning";
    }
}

// A machine with more threads to run than cores has none free for polling: the asking thread
// is one of the runnable ones.
TEST(SpinSlotTest, NoCoreIsFreeWhileMoreThreadsRunThanTheMachineHasCores) {
    EXPECT_TRUE(SpinSlot::CoreFree(1, 1)) << "only the asking thread runs";
    EXPECT_FALSE(SpinSlot::CoreFree(2, 1));
    EXPECT_TRUE(SpinSlot::CoreFree(4, 4));
    EXPECT_FALSE(SpinSlot::CoreFree(5, 4));
    EXPECT_FALSE(SpinSlot::CoreFree(40, 15));
    EXPECT_TRUE(SpinSlot::CoreFree(-1, 4)) << "not known: as if free";
    EXPECT_TRUE(SpinSlot::CoreFree(3, -1));
}

#if defined(__linux__)
// The machine's runnable threads include the ones this test keeps busy.
TEST(RunnableThreadsTest, CountsThreadsThatRun) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i) {
        busy.emplace_back([&] {
            while (!stop.load()) {
            }
        });
    }
    int most = -1;
    // The kernel's count is a snapshot: the busy threads may be between runs at one of them.
    for (int i = 0; i < 50; ++i)
        most = std::max(most, vexo::basekit::relay::detail::platform::RunnableThreads());
    stop.store(true);
    for (std::thread& thread : busy) thread.join();
    EXPECT_GE(most, 4);
    EXPECT_GE(vexo::basekit::relay::detail::platform::OnlineCores(), UsableCores());
}
#endif

// A caller counts as running from the start of its call until it blocks, and again once woken.
TEST(RunningCallerTest, CountsCallersThatDoNotBlock) {
    const int before = RunningCaller::Count();
    {
        const RunningCaller first;
        EXPECT_EQ(RunningCaller::Count(), before + 1);
        std::thread other([&] {
            const RunningCaller second;
            EXPECT_EQ(RunningCaller::Count(), before + 2);
        });
        other.join();
        EXPECT_EQ(RunningCaller::Count(), before + 1);
        {
            const RunningCaller::Blocked blocked;
            EXPECT_EQ(RunningCaller::Count(), before);
        }
        EXPECT_EQ(RunningCaller::Count(), before + 1);
    }
    EXPECT_EQ(RunningCaller::Count(), before);
}

// Running callers take the cores a wake's poller would need: with as many running as the cores
// leave no room, a caller's slot is refused, and granted again once they block.
TEST(SpinSlotTest, RunningCallersTakeTheCoresOfPolling) {
    const int cores = UsableCores();
    if (cores < 3) GTEST_SKIP() << "no wake is polled for on " << cores << " cores";
    std::vector<std::unique_ptr<RunningCaller>> running;
    running.push_back(std::make_unique<RunningCaller>());  // this thread, a caller
    {
        SpinSlot slot(SpinSlot::Kind::Wake);
        EXPECT_TRUE(slot);
    }
    while (RunningCaller::Count() < cores - 1) running.push_back(std::make_unique<RunningCaller>());
    {
        SpinSlot slot(SpinSlot::Kind::Wake);
        EXPECT_FALSE(slot) << RunningCaller::Count() << " running on " << cores << " cores";
    }
    {
        // All but this thread block.
        std::vector<std::unique_ptr<RunningCaller::Blocked>> blocked;
        for (std::size_t i = 1; i < running.size(); ++i) {
            blocked.push_back(std::make_unique<RunningCaller::Blocked>());
        }
        SpinSlot slot(SpinSlot::Kind::Wake);
        EXPECT_TRUE(slot);
    }
}

#if defined(__linux__)
// Pinned to fewer cores than the machine has (as taskset or a container's cpuset does), the
// runtime counts only those: polling threads sized by the machine would starve the rest.
TEST(UsableCoresTest, CountsTheCoresThisThreadMayRunOn) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(UsableCores(), CPU_COUNT(&before));
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int pinned = UsableCores();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(pinned, 1);
}
#endif

TEST(SpinUntilTest, EndsWhenReadyOrWhenTheWindowPasses) {
    std::atomic<bool> ready{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ready.store(true);
    });
    EXPECT_TRUE(SpinUntil(std::chrono::seconds(20), [&] { return ready.load(); }));
    setter.join();

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(SpinUntil(std::chrono::milliseconds(2), [] { return false; }));
    const Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2));
    EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
