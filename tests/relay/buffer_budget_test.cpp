// The buffer budgets of a connection and of the process: bytes are taken before a frame is
// read, waited for while spent, and given back.
#include "core/buffer_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using vexo::basekit::relay::detail::BudgetShare;
using vexo::basekit::relay::detail::BufferBudget;
using Clock = std::chrono::steady_clock;

constexpr auto kLong = std::chrono::seconds(10);

TEST(BufferBudget, TakesWithinItsLimitAndGivesBack) {
    BufferBudget budget(100, 1000);
    const std::size_t before = BufferBudget::ProcessHeld();
    EXPECT_TRUE(budget.Take(60, Clock::now() + kLong));
    EXPECT_TRUE(budget.Take(40, Clock::now() + kLong));
    EXPECT_EQ(budget.Held(), 100u);
    EXPECT_EQ(BufferBudget::ProcessHeld(), before + 100);
    // Spent: no more until the deadline.
    EXPECT_FALSE(budget.Take(1, Clock::now() + std::chrono::milliseconds(20)));
    budget.Give(100);
    EXPECT_EQ(budget.Held(), 0u);
    EXPECT_EQ(BufferBudget::ProcessHeld(), before);
}

TEST(BufferBudget, AnEmptyBudgetAdmitsOneFrameLargerThanItself) {
    BufferBudget budget(100, 1000);
    EXPECT_TRUE(budget.Take(500, Clock::now()));
    EXPECT_FALSE(budget.Take(1, Clock::now() + std::chrono::milliseconds(10)));
    budget.Give(500);
}

TEST(BufferBudget, ATakerWaitsUntilBytesAreGivenBack) {
    BufferBudget budget(100, 1000);
    ASSERT_TRUE(budget.Take(100, Clock::now()));
    auto taker =
        std::async(std::launch::async, [&] { return budget.Take(50, Clock::now() + kLong); });
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    budget.Give(60);
    EXPECT_TRUE(taker.get());
    EXPECT_EQ(budget.Held(), 90u);
    budget.Give(90);
}

TEST(BufferBudget, TheProcessLimitHoldsAcrossConnections) {
    const std::size_t before = BufferBudget::ProcessHeld();
    BufferBudget first(1000, before + 100);
    BufferBudget second(1000, before + 100);
    ASSERT_TRUE(first.Take(80, Clock::now()));
    EXPECT_FALSE(second.Take(30, Clock::now() + std::chrono::milliseconds(20)));
    auto taker =
        std::async(std::launch::async, [&] { return second.Take(30, Clock::now() + kLong); });
    first.Give(80);
    EXPECT_TRUE(taker.get());
    second.Give(30);
}

TEST(BufferBudget, AbandoningEndsEveryWaitNowAndLater) {
    BufferBudget budget(10, 1000);
    ASSERT_TRUE(budget.Take(10, Clock::now()));
    auto taker =
        std::async(std::launch::async, [&] { return budget.Take(5, Clock::now() + kLong); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    budget.Abandon();
    EXPECT_FALSE(taker.get());
    EXPECT_FALSE(budget.Take(1, Clock::now() + kLong));
    budget.Give(10);  // bytes held are still given back
    EXPECT_EQ(budget.Held(), 0u);
}

TEST(BudgetShare, GivesItsBytesBackOnceWhenItGoesOrIsReleased) {
    BufferBudget budget(100, 1000);
    ASSERT_TRUE(budget.Take(30, Clock::now()));
    {
        BudgetShare share(&budget, 30);
        BudgetShare other;
        other = std::move(share);
        other.Release();
        EXPECT_EQ(budget.Held(), 0u);
        other.Release();  // once only
        ASSERT_TRUE(budget.Take(30, Clock::now()));
        BudgetShare kept(&budget, 30);
        EXPECT_EQ(budget.Held(), 30u);  // the moved-from share gives nothing as it goes
    }
    EXPECT_EQ(budget.Held(), 0u);  // `kept` gave them back as it went
}

}  // namespace
