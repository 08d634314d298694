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
    // Sockets are polled by fewer threads than wakes are waited for.
    EXPECT_LE(SpinSlot::Capacity(SpinSlot::Kind::Socket), SpinSlot::Capacity(SpinSlot::Kind::Wake));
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
