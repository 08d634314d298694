// The lend watcher: one thread of the process that asks each watched connection, every period,
// whether its lent role has been held too long, until the connection says there is nothing more
// to watch.
#include "core/lend_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/records.h"

namespace {

using vexo::basekit::relay::detail::LendWatcher;

TEST(LendWatcher, AsksEachCheckEveryPeriodUntilItIsDone) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    std::atomic<std::thread::id> thread{};
    ASSERT_TRUE(LendWatcher::Watch([&] {
        thread = std::this_thread::get_id();
        return ++first < 3;
    }));
    ASSERT_TRUE(LendWatcher::Watch([&] { return ++second < 10; }));
    ASSERT_TRUE(support::Eventually([&] { return second.load() == 10; }));
    // Dropped once they said no: asked no more.
    std::this_thread::sleep_for(10 * LendWatcher::kPeriod);
    EXPECT_EQ(first.load(), 3);
    EXPECT_EQ(second.load(), 10);
    EXPECT_NE(thread.load(), std::this_thread::get_id());
}

TEST(LendWatcher, AChecksPeriodIsAboutTheWatchersPeriod) {
    std::atomic<int> asked{0};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(LendWatcher::Watch([&] { return ++asked < 5; }));
    ASSERT_TRUE(support::Eventually([&] { return asked.load() == 5; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * LendWatcher::kPeriod);
}

}  // namespace
