// Notices of loss on one connection end: each runs once, at the loss or at once after it, with no
// lock of the handler held, and a removed one never runs.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records.h"
#include "relay/support.h"

namespace relay_test {
namespace {

// Each test builds its own handler, so a loss made in one cannot reach another; the tests bring
// the loss about by calling Close.
std::shared_ptr<ConnectionHandler> NewHandler() {
    return ConnectionHandler::Make(false, {{"depoti", 1}});
}

TEST(LossNotice, EachRegisteredCallbackRunsOnceAtTheLossAndRemovedOnesNever) {
    auto handler = NewHandler();
    std::atomic<int> first{0}, second{0}, removed{0};
    const std::uint64_t a = handler->AddLossCallback([&] { ++first; });
    const std::uint64_t b = handler->AddLossCallback([&] { ++second; });
    const std::uint64_t c = handler->AddLossCallback([&] { ++removed; });
    // A nonzero id stands for a callback still waiting. 0 is what AddLossCallback returns when it
    // ran the callback at once, so removing 0 finds nothing.
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_TRUE(handler->RemoveLossCallback(c));
    EXPECT_FALSE(handler->RemoveLossCallback(c));
    EXPECT_FALSE(handler->RemoveLossCallback(0));
    EXPECT_EQ(first + second, 0);

    handler->Close();
    handler->OnTransportClosed();  // a transport that tells again changes nothing
    handler->Close();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_FALSE(handler->RemoveLossCallback(a));  // it has run
    // The handler is already lost here, so an empty callback is refused on this path too, where it
    // would otherwise be called at once.
    EXPECT_THROW(handler->AddLossCallback(nullptr), std::invalid_argument);
}

TEST(LossNotice, OnALostConnectionTheCallbackRunsAtOnceOnTheCallersThread) {
    auto handler = NewHandler();
    handler->Close();
    // A default thread id equals that of no running thread, so the match below also proves that
    // the callback ran before AddLossCallback returned.
    std::thread::id ranOn;
    EXPECT_EQ(handler->AddLossCallback([&] { ranOn = std::this_thread::get_id(); }), 0u);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(LossNotice, CallbacksRunAfterTheStubsWentAndWithoutTheHandlersLock) {
    auto handler = NewHandler();
    Servant servant;
    StubMaker maker;
    ASSERT_TRUE(handler->GetOrCreateStub(&servant, "File", maker.Factory()));
    // These start at values the callback must change, so one that never ran fails the checks
    // instead of passing them by accident.
    std::size_t stubsSeen = 99;
    bool connectedSeen = true;
    int nestedRan = 0;
    bool removedInside = true;
    std::uint64_t later = handler->AddLossCallback([] {});
    handler->AddLossCallback([&] {
        // Each of these takes the handler's lock: held here, they would deadlock.
        stubsSeen = handler->StubCount();
        connectedSeen = handler->IsConnected();
        removedInside = handler->RemoveLossCallback(later);
        // The connection already counts as lost while its callbacks run, so a callback added from
        // inside one runs at once and gets 0.
        EXPECT_EQ(handler->AddLossCallback([&] { ++nestedRan; }), 0u);
    });
    RunWithTimeout([&] { handler->Close(); });
    EXPECT_EQ(stubsSeen, 0u);
    EXPECT_FALSE(connectedSeen);
    EXPECT_FALSE(removedInside);  // registered first, it ran before this one
    EXPECT_EQ(nestedRan, 1);
}

TEST(LossNotice, ACallbackNotBegunYetIsRemovedEvenDuringTheLoss) {
    auto handler = NewHandler();
    int laterRan = 0;
    std::uint64_t later = 0;
    bool removed = false;
    // The callback captures the variable by reference and reads it only during Close, when it
    // holds the id assigned on the next statement. Registered first, it runs before the one it
    // removes.
    handler->AddLossCallback([&] { removed = handler->RemoveLossCallback(later); });
    later = handler->AddLossCallback([&] { ++laterRan; });
    RunWithTimeout([&] { handler->Close(); });
    EXPECT_TRUE(removed);
    EXPECT_EQ(laterRan, 0);
}

// Its owner may go once removing returns: a callback running on another thread is waited for,
// while one that removes itself goes on.
TEST(LossNotice, RemovingARunningCallbackWaitsForItUnlessOnItsOwnThread) {
    auto handler = NewHandler();
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> removedSelf{true};
    // Written before the closing thread starts, which orders the write before the callback's read,
    // so it need not be atomic.
    std::uint64_t self = 0;
    const std::uint64_t slow = handler->AddLossCallback([&] {
        started = true;
        while (!release) std::this_thread::yield();
        finished = true;
    });
    // Waiting for itself would never end, so removal on the callback's own thread returns at once,
    // with false because the callback has begun.
    self = handler->AddLossCallback([&] { removedSelf = handler->RemoveLossCallback(self); });
    std::thread closer([&] { handler->Close(); });
    while (!started) std::this_thread::yield();

    std::atomic<bool> removerDone{false};
    bool removed = true;
    bool finishedWhenRemoved = false;
    std::thread remover([&] {
        removed = handler->RemoveLossCallback(slow);
        // Read straight after removal returns: true shows that the callback had reached its end by
        // then, not merely that it was told to stop.
        finishedWhenRemoved = finished;
        removerDone = true;
    });
    // Gives the remover time to return too early. A slow machine can only make this check less
    // telling, since a remover that waits cannot finish before the release below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removerDone) << "removing did not wait for the running callback";
    // Must come before both joins: the closer is inside the slow callback and the remover waits
    // for it, so joining first would hang.
    release = true;
    remover.join();
    closer.join();
    EXPECT_FALSE(removed);
    EXPECT_TRUE(finishedWhenRemoved);
    EXPECT_FALSE(removedSelf);
}

TEST(LossNotice, AThrowingCallbackIsLoggedAndTheOthersStillRun) {
    RecordSink records;
    auto handler = NewHandler();
    int ran = 0;
    handler->AddLossCallback([] { throw std::runtime_error("listener broke"); });
    handler->AddLossCallback([&] { ++ran; });
    handler->Close();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(records.CountCode(relay::detail::kLossCallbackFailed), 1) << records.Text();
    // The connection is lost, so this runs inside AddLossCallback. An int is no std::exception,
    // yet it too must be caught and logged, which takes the count from 1 to 2.
    handler->AddLossCallback([] { throw 7; });
    EXPECT_EQ(records.CountCode(relay::detail::kLossCallbackFailed), 2) << records.Text();
}

TEST(LossNotice, RegistrationsRacingTheLossEachRunExactlyOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    // Where the loss falls among the registrations differs from run to run, so several rounds try
    // more interleavings.
    for (int round = 0; round < 5; ++round) {
        auto handler = NewHandler();
        std::atomic<int> ran{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < kPerThread; ++i) handler->AddLossCallback([&] { ++ran; });
            });
        }
        go = true;
        // A callback registered before the loss is run by this call; one that comes later runs on
        // its own registering thread.
        handler->Close();
        for (auto& thread : threads) thread.join();
        // 4 threads times 200 make 800. Fewer would mean a callback lost between registering and
        // the loss, more that one ran twice.
        EXPECT_EQ(ran, kThreads * kPerThread);
    }
}

TEST(LossNotice, AHandlerNobodyUsesDropsItsCallbacksUncalled) {
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> captured = held;
    {
        auto handler = NewHandler();
        handler->AddLossCallback([&ran, held] { ++ran; });
        // Leaves the callback's copy as the only owner, so the weak pointer expires only if the
        // handler destroys the callback along with itself.
        held.reset();
    }
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(captured.expired());  // what the callback held went with it
}

}  // namespace
}  // namespace relay_test
