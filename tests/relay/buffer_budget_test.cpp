// The buffer budgets of a connection, of a user and of the process: bytes are taken before a
// small frame is read and as a long one arrives, waited for while spent, and given back.
#include "core/buffer_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using vexo::basekit::relay::detail::BudgetShare;
using vexo::basekit::relay::detail::BufferBudget;
using vexo::basekit::relay::detail::FrameRoom;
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

constexpr std::size_t kMiB = 1024 * 1024;

// Takes room for all of the frame, as its reader would while the bytes come.
void Fill(FrameRoom& room, std::size_t total) {
    while (room.Charged() < total) ASSERT_NE(room.Ahead(room.Charged()), 0u);
}

TEST(FrameRoom, IsTakenAsTheFrameArrivesNotWhenItIsAnnounced) {
    BufferBudget budget(64 * kMiB, 256 * kMiB);
    const std::size_t before = BufferBudget::ProcessHeld();
    {
        std::unique_ptr<FrameRoom> room = budget.BeginFrame(64 * kMiB);
        EXPECT_EQ(budget.Held(), 0u);
        // A first small step, then steps as large as what it holds, up to a limit.
        EXPECT_EQ(room->Ahead(0), BufferBudget::kFirstStep);
        EXPECT_EQ(room->Ahead(10), BufferBudget::kFirstStep - 10);  // no more taken
        EXPECT_EQ(room->Charged(), BufferBudget::kFirstStep);
        EXPECT_EQ(room->Ahead(BufferBudget::kFirstStep), BufferBudget::kFirstStep);
        EXPECT_EQ(room->Charged(), 2 * BufferBudget::kFirstStep);
        // Bytes the reader already has are charged with the next step.
        const std::size_t arrived = 3 * kMiB;
        EXPECT_EQ(room->Ahead(arrived), 2 * BufferBudget::kFirstStep);
        EXPECT_EQ(room->Charged(), arrived + 2 * BufferBudget::kFirstStep);
        EXPECT_EQ(room->Ahead(room->Charged()), BufferBudget::kStep);
        EXPECT_EQ(budget.Held(), room->Charged());
        EXPECT_EQ(BufferBudget::ProcessHeld(), before + room->Charged());
        // The frame's end bounds the last step.
        const std::size_t charged = room->Charged();
        EXPECT_EQ(room->Ahead(64 * kMiB - 5), 5u);
        EXPECT_GT(room->Charged(), charged);
        EXPECT_EQ(room->Charged(), 64 * kMiB);
    }
    EXPECT_EQ(budget.Held(), 0u);
    EXPECT_EQ(BufferBudget::ProcessHeld(), before);
}

// The process budget's reserve is for small frames: long ones that hold all the rest keep
// neither a small frame out nor, once they go, another long one.
TEST(FrameRoom, LongFramesLeaveTheReserveToSmallOnes) {
    const std::size_t limit = BufferBudget::ProcessHeld() + 8 * kMiB;
    const std::size_t longLimit = limit - limit / 8;
    BufferBudget first(limit, limit);
    BufferBudget second(limit, limit);
    std::unique_ptr<FrameRoom> hog = first.BeginFrame(longLimit);
    ASSERT_NO_FATAL_FAILURE(Fill(*hog, longLimit));
    EXPECT_TRUE(second.Take(BufferBudget::kSmallFrame, Clock::now()));
    second.Give(BufferBudget::kSmallFrame);
    std::unique_ptr<FrameRoom> next = second.BeginFrame(kMiB);
    auto taker = std::async(std::launch::async, [&] { return next->Ahead(0); });
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    hog.reset();
    EXPECT_EQ(taker.get(), BufferBudget::kFirstStep);
    EXPECT_GT(next->Waited(), std::chrono::milliseconds(40));
}

// No user holds more than half of what long frames may hold; another user still gets room.
TEST(FrameRoom, OneUserHoldsNoMoreThanItsShare) {
    const std::size_t limit = 16 * kMiB;
    const std::size_t share = (limit - limit / 8) / 2;
    BufferBudget mine(limit, limit, "uid 1001");
    BufferBudget alsoMine(limit, limit, "uid 1001");
    BufferBudget theirs(limit, limit, "uid 1002");
    std::unique_ptr<FrameRoom> kept = mine.BeginFrame(share);
    ASSERT_NO_FATAL_FAILURE(Fill(*kept, share));
    EXPECT_EQ(BufferBudget::UserHeld("uid 1001"), share);
    // Small frames of the user count too.
    EXPECT_FALSE(alsoMine.Take(BufferBudget::kSmallFrame, Clock::now()));
    std::unique_ptr<FrameRoom> waits = alsoMine.BeginFrame(kMiB);
    auto taker = std::async(std::launch::async, [&] { return waits->Ahead(0); });
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    std::unique_ptr<FrameRoom> other = theirs.BeginFrame(kMiB);
    EXPECT_EQ(other->Ahead(0), BufferBudget::kFirstStep);
    kept.reset();
    EXPECT_EQ(taker.get(), BufferBudget::kFirstStep);
}

// Two long frames that together need more than there is: the younger one may not take what
// the older one needs to come whole, so that neither waits for the other for ever.
TEST(FrameRoom, AYoungerFrameLeavesTheOlderOneWhatItNeeds) {
    const std::size_t limit = BufferBudget::ProcessHeld() + 8 * kMiB;
    const std::size_t longLimit = limit - limit / 8;
    const std::size_t total = longLimit - kMiB;
    BufferBudget first(limit, limit);
    BufferBudget second(limit, limit);
    std::unique_ptr<FrameRoom> older = first.BeginFrame(total);
    std::unique_ptr<FrameRoom> younger = second.BeginFrame(total);
    // The younger one goes first: it gets what the older one can spare, then waits.
    auto taker = std::async(std::launch::async, [&] {
        while (younger->Charged() < total) {
            if (younger->Ahead(younger->Charged()) == 0) return false;
        }
        return true;
    });
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_LE(younger->Charged(), kMiB);
    // The older one comes whole without a wait, and once it is served the younger one does.
    auto filler = std::async(std::launch::async, [&] { Fill(*older, total); });
    ASSERT_EQ(filler.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(older->Waited(), Clock::duration::zero());
    older.reset();
    EXPECT_TRUE(taker.get());
}

TEST(FrameRoom, AbandoningEndsItsWait) {
    const std::size_t limit = BufferBudget::ProcessHeld() + 8 * kMiB;
    const std::size_t longLimit = limit - limit / 8;
    BufferBudget first(limit, limit);
    BufferBudget second(limit, limit);
    std::unique_ptr<FrameRoom> hog = first.BeginFrame(longLimit);
    ASSERT_NO_FATAL_FAILURE(Fill(*hog, longLimit));
    std::unique_ptr<FrameRoom> waits = second.BeginFrame(kMiB);
    auto taker = std::async(std::launch::async, [&] { return waits->Ahead(0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    second.Abandon();
    EXPECT_EQ(taker.get(), 0u);
    EXPECT_EQ(second.Held(), 0u);
}

}  // namespace
