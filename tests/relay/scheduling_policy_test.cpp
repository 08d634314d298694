// The scheduling decisions of a connection, each on its own: the serving bounds (in service,
// nesting, the queue), how a reader waits for the next frame, a busy peer, and lending.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/read_policy.h"
#include "core/serving_bounds.h"

namespace {

namespace detail = vexo::basekit::relay::detail;
using detail::Clock;
using detail::ServingBounds;

TEST(ServingBounds, BoundsAreAtLeastOne) {
    const ServingBounds bounds(0, -3);
    EXPECT_EQ(bounds.InService(), 1);
    EXPECT_EQ(bounds.Nesting(), 1);
}

struct QueueCase {
    int inService;  // the bound
    int nesting;
    bool byCaller;
    int inServiceNow;
    int depth;
    std::size_t queued;
    bool queues;
};

TEST(ServingBounds, AWorkerQueuesAtTheInServiceBoundOrBehindOthersACallerAtTheNestingBound) {
    const std::vector<QueueCase> cases = {
        {64, 16, false, 63, 0, 0, false},
        {64, 16, false, 64, 0, 0, true},
        {1, 16, false, 0, 0, 0, false},
        {1, 16, false, 1, 0, 0, true},
        // A worker never overtakes requests queued before: they might wait for ever behind it.
        {1, 16, false, 0, 0, 1, true},
        {64, 16, false, 3, 0, 2, true},
        {1, 16, true, 5, 0, 0, false},  // nested calls go on past the in-service bound
        {1, 16, true, 5, 15, 3, false},
        {1, 16, true, 5, 16, 0, true},
        {64, 1, true, 0, 0, 0, false},
        {64, 1, true, 0, 1, 0, true},
        // Nor past the ceiling, however shallow the caller: requests that come one by one
        // would each nest in a caller.
        {1, 16, true, 447, 1, 0, false},
        {1, 16, true, 448, 1, 0, true},
        {100, 16, true, 700, 0, 0, true},
    };
    for (const QueueCase& c : cases) {
        const ServingBounds bounds(c.inService, c.nesting);
        EXPECT_EQ(bounds.Queues(c.byCaller, c.inServiceNow, c.depth, c.queued), c.queues)
            << "bound " << c.inService << " nesting " << c.nesting << " caller " << c.byCaller
            << " in service " << c.inServiceNow << " depth " << c.depth << " queued " << c.queued;
    }
}

TEST(ServingBounds, BeyondTheBoundAWorkerServesOnlyWhenNoCallerCanAndCallsWait) {
    const ServingBounds bounds(2, 16);
    EXPECT_TRUE(bounds.WorkerMayServe(1, 0, false));
    EXPECT_FALSE(bounds.WorkerMayServe(2, 0, false));
    EXPECT_TRUE(bounds.WorkerMayServe(9, 0, true));
    // A blocked caller serves queued requests only while the workers are at the bound, and
    // while it may still go deeper.
    EXPECT_FALSE(bounds.CallerServes(1, 0));
    EXPECT_TRUE(bounds.CallerServes(2, 15));
    EXPECT_FALSE(bounds.CallerServes(2, 16));
}

TEST(ServingBounds, BeyondTheBoundFewWorkersAndNoRequestsPastTheCeiling) {
    // The hard limit less the queue's room; workers enough for that at the full depth.
    EXPECT_EQ(ServingBounds(64, 16).Ceiling(), 448);
    EXPECT_EQ(ServingBounds(64, 16).ExtraWorkers(), 28);
    EXPECT_EQ(ServingBounds(1, 16).Ceiling(), 448);
    EXPECT_EQ(ServingBounds(100, 16).Ceiling(), 700);
    EXPECT_EQ(ServingBounds(8, 1).ExtraWorkers(), 448);
    EXPECT_EQ(ServingBounds(8, 3).ExtraWorkers(), 150);
    const ServingBounds bounds(8, 16);
    EXPECT_TRUE(bounds.WorkerMayServe(100, 27, true));
    EXPECT_FALSE(bounds.WorkerMayServe(100, 28, true));
    EXPECT_FALSE(bounds.WorkerMayServe(448, 0, true));
    // Below the bound the others beyond it do not count.
    EXPECT_TRUE(bounds.WorkerMayServe(7, 28, false));
    EXPECT_TRUE(bounds.CallerServes(447, 0));
    EXPECT_FALSE(bounds.CallerServes(448, 0));
    // A peer that fills the ceiling fills the queue next, and is dropped there.
    EXPECT_FALSE(bounds.Overrun(63, bounds.Ceiling()));
    EXPECT_TRUE(bounds.Overrun(64, bounds.Ceiling()));
}

TEST(ServingBounds, TheHardLimitIsEightTimesTheBoundOrTheFloor) {
    EXPECT_EQ(ServingBounds(1, 16).HardLimit(), 512u);
    EXPECT_EQ(ServingBounds(64, 16).HardLimit(), 512u);
    EXPECT_EQ(ServingBounds(100, 16).HardLimit(), 800u);
    const ServingBounds bounds(64, 16);
    // Those in service count: nested calls may hold many beyond a small bound.
    EXPECT_FALSE(bounds.Overrun(447, 64));
    EXPECT_TRUE(bounds.Overrun(448, 64));
    // A short queue is never an overrun, however many are in service.
    EXPECT_FALSE(bounds.Overrun(63, 1000));
}

TEST(ServingBounds, ReadingPausesAtTheBoundUnlessAWriterIsBlockedOrCallsWait) {
    const ServingBounds bounds(4, 16);
    EXPECT_FALSE(bounds.PausesReading(3, false, false));
    EXPECT_TRUE(bounds.PausesReading(4, false, false));
    EXPECT_FALSE(bounds.PausesReading(4, true, false));  // lest both ends wait on each other
    EXPECT_FALSE(bounds.PausesReading(4, false, true));  // replies may be behind them
    EXPECT_TRUE(bounds.ResumesReading(3));
    EXPECT_FALSE(bounds.ResumesReading(4));
}

TEST(ServingBounds, TheCallWindowLeavesRoomForAsManyNestedRequestsAsTheCeilingServes) {
    for (const int inService : {1, 64, 65, 128}) {
        const ServingBounds bounds(inService, 16);
        EXPECT_EQ(bounds.CallWindow() + static_cast<std::size_t>(bounds.Ceiling()),
                  bounds.HardLimit())
            << inService;
        EXPECT_GE(bounds.CallWindow(), static_cast<std::size_t>(bounds.InService())) << inService;
    }
    EXPECT_EQ(ServingBounds(1, 16).CallWindow(), 64u);
    EXPECT_EQ(ServingBounds(64, 16).CallWindow(), 64u);
}

TEST(ServingDepth, CountsTheRequestsThisThreadServesInsideEachOtherAndWhereTheyCameFrom) {
    const int first = 0;
    const int second = 0;
    EXPECT_EQ(detail::ServingDepth::Now(), 0);
    EXPECT_FALSE(detail::ServingDepth::Serves(&first));
    {
        const detail::ServingDepth::Scope outer(&first);
        {
            const detail::ServingDepth::Scope inner(&second);
            EXPECT_EQ(detail::ServingDepth::Now(), 2);
            EXPECT_TRUE(detail::ServingDepth::Serves(&first));  // outer, at any depth
            EXPECT_TRUE(detail::ServingDepth::Serves(&second));
            int other = -1;
            bool otherServes = true;
            std::thread([&] {
                other = detail::ServingDepth::Now();
                otherServes = detail::ServingDepth::Serves(&first);
            }).join();
            EXPECT_EQ(other, 0);
            EXPECT_FALSE(otherServes);
        }
        EXPECT_EQ(detail::ServingDepth::Now(), 1);
        EXPECT_FALSE(detail::ServingDepth::Serves(&second));
    }
    EXPECT_EQ(detail::ServingDepth::Now(), 0);
    EXPECT_FALSE(detail::ServingDepth::Serves(&first));
}

TEST(ReadWait, ACallerWaitsUntilItsDeadlineAWorkerOnTheCarrierOrNotAtAll) {
    using detail::ReadWait;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
    EXPECT_EQ(ReadWait::Between(true, deadline, false), deadline);
    EXPECT_EQ(ReadWait::Between(false, deadline, true), detail::kUntilIdle);
    EXPECT_EQ(ReadWait::Between(false, deadline, false), detail::kNoWait);
    // A server's worker leaves the carrier to the poller, unless the carrier cannot be watched
    // or the peer is busy; a client's always waits on it.
    EXPECT_FALSE(ReadWait::WaitsOnCarrier(true, false, false));
    EXPECT_TRUE(ReadWait::WaitsOnCarrier(true, true, false));
    EXPECT_TRUE(ReadWait::WaitsOnCarrier(true, false, true));
    EXPECT_TRUE(ReadWait::WaitsOnCarrier(false, false, false));
    // Drained, it leaves without another read; told of the peer's end, it reads to meet it.
    EXPECT_TRUE(ReadWait::LeavesDrained(detail::kNoWait, true, false));
    EXPECT_FALSE(ReadWait::LeavesDrained(detail::kNoWait, true, true));
    EXPECT_FALSE(ReadWait::LeavesDrained(detail::kNoWait, false, false));
    EXPECT_FALSE(ReadWait::LeavesDrained(detail::kUntilIdle, true, false));
}

TEST(BusyPeer, TwoQuickReturnsInARowMakeAPeerBusy) {
    detail::BusyPeer peer;
    const Clock::time_point start = Clock::now();
    const auto quick = detail::BusyPeer::kQuickReturn / 2;
    const auto slow = detail::BusyPeer::kQuickReturn * 2;
    peer.Parked(start);
    EXPECT_FALSE(peer.Woken(start + quick));
    peer.Parked(start + slow);
    EXPECT_FALSE(peer.Woken(start + 2 * slow));  // a slow one starts the count again
    peer.Parked(start + 3 * slow);
    EXPECT_FALSE(peer.Woken(start + 3 * slow + quick));
    peer.Parked(start + 4 * slow);
    EXPECT_TRUE(peer.Woken(start + 4 * slow + quick));
}

TEST(LendPolicy, ARoleIsLentOnlyWhenSomeoneMustReadAndNoCallerTakesItAndIsOverdueAfterTheLimit) {
    using detail::LendPolicy;
    EXPECT_TRUE(LendPolicy::Lends(false, true));
    EXPECT_FALSE(LendPolicy::Lends(true, true));
    EXPECT_FALSE(LendPolicy::Lends(false, false));
    LendPolicy lend;
    const Clock::time_point start = Clock::now();
    lend.Lent(start);
    EXPECT_FALSE(lend.Overdue(start + LendPolicy::kLimit / 2));
    EXPECT_TRUE(lend.Overdue(start + LendPolicy::kLimit));
}

}  // namespace
