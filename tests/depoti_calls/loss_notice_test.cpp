// A notice of loss is owned by its ConnectionLossNotice: an object that holds one may go before
// its connection, and is then never called back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "depoti_calls/call_support.h"

namespace {

using namespace calltest;

// An object that wants to hear of the loss of its Depot's connection, for as long as it lives.
class Watcher {
public:
    Watcher(const std::shared_ptr<IDepot>& depot, std::shared_ptr<std::atomic<int>> told)
        : told_(std::move(told)) {
        registered = NotifyOnConnectionLoss(
            depot,
            [this, told = told_] {
                ++*told;
                ++calls_;  // this object's own member: only valid while it lives
            },
            &notice);
    }
    bool registered = false;
    ConnectionLossNotice notice;

private:
    std::shared_ptr<std::atomic<int>> told_;
    int calls_ = 0;
};

// Runs `body`, failing (and ending the process) if it does not return within seconds.
void WithinSeconds(const std::function<void()>& body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "did not return";
        std::abort();
    }
    done.get();
}

class LossNoticeTest : public testing::Test {
protected:
    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    Connected pair_{std::make_shared<Depot>(journal_)};
};

TEST_F(LossNoticeTest, ANoticeDestroyedBeforeTheConnectionEndsIsNeverCalled) {
    auto told = std::make_shared<std::atomic<int>>(0);
    {
        Watcher gone(pair_.proxy, told);
        ASSERT_TRUE(gone.registered);
        EXPECT_FALSE(gone.notice.Empty());
    }
    Watcher staying(pair_.proxy, told);
    ASSERT_TRUE(staying.registered);
    pair_.server->Close();
    EXPECT_TRUE(Eventually([&] { return told->load() == 1; })) << *told << " notices";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(told->load(), 1) << "the destroyed watcher was called";
    EXPECT_FALSE(staying.notice.Cancel()) << "it has run";
}

TEST_F(LossNoticeTest, MovingKeepsTheRegistrationAndAssigningOverOneCancelsIt) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    ConnectionLossNotice a;
    ConnectionLossNotice b;
    ASSERT_TRUE(NotifyOnConnectionLoss(
        pair_.proxy, [&] { ++first; }, &a));
    ASSERT_TRUE(NotifyOnConnectionLoss(
        pair_.proxy, [&] { ++second; }, &b));
    ConnectionLossNotice moved(std::move(a));
    EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): moved from, by design empty
    EXPECT_FALSE(moved.Empty());
    moved = std::move(b);    // the first notice is cancelled
    EXPECT_TRUE(b.Empty());  // NOLINT(bugprone-use-after-move)
    pair_.client->Close();
    EXPECT_TRUE(Eventually([&] { return second.load() == 1; }));
    EXPECT_EQ(first.load(), 0);
}

TEST_F(LossNoticeTest, CancellingWaitsForARunningCallbackButNotInsideIt) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    ConnectionLossNotice slow;
    ASSERT_TRUE(NotifyOnConnectionLoss(
        pair_.proxy,
        [&] {
            started = true;
            while (!release) std::this_thread::yield();
            finished = true;
        },
        &slow));
    // One that lets go of its own notice from inside its callback.
    auto own = std::make_unique<ConnectionLossNotice>();
    std::atomic<bool> ownGone{false};
    ASSERT_TRUE(NotifyOnConnectionLoss(
        pair_.proxy,
        [&] {
            own.reset();
            ownGone = true;
        },
        own.get()));

    std::thread closer([&] { pair_.client->Close(); });
    while (!started) std::this_thread::yield();
    std::atomic<bool> cancelled{false};
    bool finishedWhenCancelled = false;
    std::thread canceller([&] {
        slow.Cancel();
        finishedWhenCancelled = finished;
        cancelled = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(cancelled) << "Cancel returned while the callback ran";
    release = true;
    WithinSeconds([&] {
        canceller.join();
        closer.join();
    });
    EXPECT_TRUE(finishedWhenCancelled);
    // It runs on a thread of the connection, not the closer's.
    EXPECT_TRUE(Eventually([&] { return ownGone.load(); }));
}

}  // namespace
