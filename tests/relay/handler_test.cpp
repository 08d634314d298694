// One connection end on its own: messages, the proxy and stub tables with their counts, and the
// scripted connection that proxy tests use.
#include <atomic>
#include <climits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/support.h"

namespace relay_test {
namespace {

using relay::IProxy;
using relay::IStub;
using relay::ScriptedConnection;

// GoogleTest builds the fixture anew for each test, so every test starts with an open connection,
// empty tables and object ids counting from 1.
class HandlerTables : public ::testing::Test {
protected:
    // Stubs own their connection, so the tables are let go by closing, as a lost peer would.
    void TearDown() override { handler->Close(); }

    // Counts factory runs, not hand-outs, which lets a test tell a new proxy from one handed out
    // again. The factory keeps the raw pointer, so the counter must outlive it.
    relay::ProxyFactory ProxyFactory(std::atomic<int>* calls) {
        return [calls](int objectId, std::shared_ptr<ConnectionHandler> connection) {
            ++*calls;
            return std::make_shared<TestProxy>(objectId, std::move(connection));
        };
    }
    std::shared_ptr<TestProxy> Proxy(int objectId, const relay::ProxyFactory& factory) {
        // The cast shares ownership with the pointer it came from, so a caller that drops the
        // result may be dropping the proxy's last owner.
        return std::dynamic_pointer_cast<TestProxy>(handler->GetOrCreateProxy(objectId, factory));
    }
    std::shared_ptr<TestStub> Stub(void* servant, const std::string& name, StubMaker& maker) {
        return std::dynamic_pointer_cast<TestStub>(
            handler->GetOrCreateStub(servant, name, maker.Factory()));
    }

    std::shared_ptr<ConnectionHandler> handler =
        ConnectionHandler::Make(true, {{"other", 1}, {"depoti", 2}});
};

TEST_F(HandlerTables, AllocateGivesExactSizes) {
    // Zero is a valid size and must still give a stream, as an empty reply differs from no reply.
    for (int size : {0, 9, 13, 1000}) {
        auto stream = handler->Allocate(size);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->Capacity(), static_cast<unsigned>(size));
        EXPECT_EQ(stream->Size(), 0u);
    }
    for (int size : {-1, INT_MIN}) EXPECT_THROW(handler->Allocate(size), std::invalid_argument);
}

TEST_F(HandlerTables, ModuleIdsAndSide) {
    EXPECT_EQ(handler->GetModuleId("depoti"), 2);
    EXPECT_EQ(handler->GetModuleId("other"), 1);
    // An unknown name gives 0 rather than an exception. That is why a module listed with id 0 is
    // refused below: it could not be told from an unknown one.
    EXPECT_EQ(handler->GetModuleId("unknown"), 0);
    EXPECT_TRUE(handler->IsServer());
    EXPECT_FALSE(ConnectionHandler::Make(false, {})->IsServer());
    EXPECT_THROW(ConnectionHandler::Make(false, {{"zero", 0}}), std::invalid_argument);
}

TEST_F(HandlerTables, ProxyHandedOutAgainIsCountedOncePerHandOut) {
    std::atomic<int> made{0};
    // Held to the end of the test, because the table alone would not keep the proxy alive and the
    // next request for id 7 would then make a new one.
    std::shared_ptr<TestProxy> first = Proxy(7, ProxyFactory(&made));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetObjectId(), 7);
    EXPECT_EQ(first->Count(), 1);
    // The count is raised outside the table lock: a proxy may call back into its connection.
    first->onIncrease = [this] { handler->ProxyCount(); };
    RunWithTimeout([&] {
        for (int handOut = 2; handOut <= 4; ++handOut) {
            EXPECT_EQ(Proxy(7, ProxyFactory(&made)), first);
            // The count follows hand-outs, not live pointers: each temporary from the line above
            // is gone by now, yet the count stands at 2, 3, then 4.
            EXPECT_EQ(first->Count(), handOut);
        }
    });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(handler->ProxyCount(), 1u);
}

TEST_F(HandlerTables, ProxiesAreNotOwned) {
    std::atomic<int> made{0};
    // The only owning pointer is the temporary that this statement destroys, so the proxy is gone
    // before the next line.
    std::weak_ptr<TestProxy> weak = Proxy(3, ProxyFactory(&made));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(handler->ProxyCount(), 0u);
    // An expired entry counts as absent: a new reference gets a new proxy.
    auto again = Proxy(3, ProxyFactory(&made));
    EXPECT_EQ(made, 2);
    EXPECT_EQ(again->Count(), 1);
}

TEST_F(HandlerTables, RemoveProxyKeepsNewerProxyUnderTheSameId) {
    std::atomic<int> made{0};
    // The order matters: the old proxy dies without removing its entry, a new one takes id 5, and
    // only then does the removal arrive. RemoveProxy is given just the id, so it must leave an
    // entry whose proxy is alive.
    auto old = Proxy(5, ProxyFactory(&made));
    old->removeOnDestroy = false;  // its removal comes late, below
    old.reset();
    auto newer = Proxy(5, ProxyFactory(&made));
    handler->RemoveProxy(5);  // the old proxy's late removal
    EXPECT_EQ(Proxy(5, ProxyFactory(&made)), newer);
    // Made with a count of 1, raised to 2 by the hand-out just above. A count of 1 there would
    // mean that the late removal had dropped the entry.
    EXPECT_EQ(newer->Count(), 2);
    EXPECT_EQ(made, 2);
}

TEST_F(HandlerTables, FactoriesRunOutsideTheTableLock) {
    StubMaker maker;
    RunWithTimeout([&] {
        // Were the table lock held while a factory runs, the nested GetOrCreateStub would block on
        // it, hence the time limit around both cases.
        auto proxy = handler->GetOrCreateProxy(
            9, [&](int objectId, std::shared_ptr<ConnectionHandler> connection) {
                // A broker may use the tables while it makes a proxy.
                EXPECT_TRUE(handler->GetOrCreateStub(&maker, "Inner", maker.Factory()));
                return std::make_shared<TestProxy>(objectId, std::move(connection));
            });
        EXPECT_TRUE(proxy);
        int servant = 0;
        auto stub = handler->GetOrCreateStub(
            &servant, "Outer",
            [&](void* target, int objectId, std::shared_ptr<ConnectionHandler> connection) {
                // Only "Inner" is counted here: the stub being made enters the table after its
                // factory returns, which brings the count to 2.
                EXPECT_EQ(handler->StubCount(), 1u);
                return std::make_shared<TestStub>(target, objectId, std::move(connection));
            });
        EXPECT_TRUE(stub);
    });
    EXPECT_EQ(handler->StubCount(), 2u);
}

// Both threads decode the same new id; the second must wait for the first one's proxy.
TEST_F(HandlerTables, ConcurrentFirstDecodeMakesOneProxy) {
    std::atomic<int> made{0};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    relay::ProxyFactory slow = [&](int objectId, std::shared_ptr<ConnectionHandler> connection) {
        // Only the first run blocks. A wrong second run would pass straight through and show up as
        // made == 2, and it must not reach set_value, which throws when a promise is set twice.
        if (++made == 1) {
            entered.set_value();
            released.wait();
        }
        return std::make_shared<TestProxy>(objectId, std::move(connection));
    };
    std::shared_ptr<IProxy> a, b;
    RunWithTimeout([&] {
        std::thread first([&] { a = handler->GetOrCreateProxy(11, slow); });
        // The second thread starts only once the first is inside the factory, so the id is certain
        // to be in the making and not yet finished.
        entered.get_future().wait();
        std::thread second([&] { b = handler->GetOrCreateProxy(11, slow); });
        // Gives the second thread time to reach the table while the factory is still held. If it
        // comes later, the test still passes but no longer exercises the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.set_value();
        first.join();
        second.join();
    });
    EXPECT_EQ(made, 1);
    ASSERT_EQ(a, b);
    // One from the making and one from the thread that waited: waiting for a proxy counts as a
    // hand-out too.
    EXPECT_EQ(std::dynamic_pointer_cast<TestProxy>(a)->Count(), 2);
}

// The stub table must keep the same promise as the proxy table: a hand-out that finds the
// servant's stub still being made waits for it instead of running the factory again.
TEST_F(HandlerTables, ConcurrentFirstHandOutMakesOneStub) {
    std::atomic<int> made{0};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    relay::StubFactory slow = [&](void* servant, int objectId,
                                  std::shared_ptr<ConnectionHandler> connection) {
        if (++made == 1) {
            entered.set_value();
            released.wait();
        }
        return std::make_shared<TestStub>(servant, objectId, std::move(connection));
    };
    int servant = 0;
    std::shared_ptr<IStub> a, b;
    RunWithTimeout([&] {
        std::thread first([&] { a = handler->GetOrCreateStub(&servant, "File", slow); });
        entered.get_future().wait();
        std::thread second([&] { b = handler->GetOrCreateStub(&servant, "File", slow); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.set_value();
        first.join();
        second.join();
    });
    EXPECT_EQ(made, 1);
    ASSERT_EQ(a, b);
    EXPECT_EQ(std::dynamic_pointer_cast<TestStub>(a)->count, 2);
    EXPECT_EQ(handler->StubCount(), 1u);
}

// The key is the pair of servant address and interface name, so three different pairs give three
// stubs, numbered in the order they were made.
TEST_F(HandlerTables, StubsAreKeptUnderServantAndName) {
    StubMaker maker;
    int one = 0, two = 0;
    auto file = Stub(&one, "File", maker);
    auto session = Stub(&one, "Session", maker);  // same servant, other interface
    auto other = Stub(&two, "File", maker);
    EXPECT_EQ(file->GetObjectId(), 1);
    EXPECT_EQ(session->GetObjectId(), 2);
    EXPECT_EQ(other->GetObjectId(), 3);
    EXPECT_EQ(file->GetImplementation(), &one);

    EXPECT_EQ(Stub(&one, "File", maker), file);
    EXPECT_EQ(file->count, 2);
    // Two hand-outs but one increase: a new stub starts with a count of 1, and only later
    // hand-outs raise it.
    EXPECT_EQ(file->increases, 1);
    EXPECT_EQ(session->count, 1);
    EXPECT_EQ(maker.calls, 3);
    EXPECT_EQ(handler->GetStub(2), session);
    EXPECT_FALSE(handler->GetStub(4));
    // No registration has been set on this connection, so id 0 finds nothing either.
    EXPECT_FALSE(handler->GetStub(0));
    EXPECT_EQ(handler->StubCount(), 3u);
}

TEST_F(HandlerTables, NullServantGetsNoStub) {
    StubMaker maker;
    EXPECT_FALSE(handler->GetOrCreateStub(nullptr, "File", maker.Factory()));
    EXPECT_EQ(maker.calls, 0);
    EXPECT_EQ(handler->StubCount(), 0u);
}

// Servant and name stay the same in each round, so only the release in between can cause a new
// stub. A fresh id keeps a late request for the old one from reaching a different object.
TEST_F(HandlerTables, ObjectIdsAreNeverReused) {
    StubMaker maker;
    int servant = 0;
    std::vector<int> ids;
    for (int round = 0; round < 3; ++round) {
        auto stub = Stub(&servant, "File", maker);
        ids.push_back(stub->GetObjectId());
        handler->DecreaseStubReferenceCount(stub, 1, "File");
        EXPECT_FALSE(handler->GetStub(ids.back()));
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
}

TEST_F(HandlerTables, DecreaseLetsGoAtZeroOrBelow) {
    // The count after is handOuts - decrease, and the stub stays only while that is above zero: 3
    // - 2 = 1 is kept, 1 - 3 = -2 is let go. A decrease of -1 adds one, giving 2.
    const struct {
        int handOuts;
        int decrease;
        int countAfter;
        bool kept;
    } cases[] = {
        {1, 1, 0, false}, {1, 3, -2, false}, {2, 1, 1, true},
        {3, 2, 1, true},  {1, 0, 1, true},   {1, -1, 2, true},
    };
    // One address per case, since all cases share one connection and a repeated address would find
    // the stub of an earlier case.
    int servants[6];
    for (int i = 0; i < 6; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        StubMaker maker;
        std::atomic<int> destroyed{0};
        maker.implementation = std::make_shared<Servant>(&destroyed);
        std::shared_ptr<TestStub> stub;
        for (int n = 0; n < c.handOuts; ++n) stub = Stub(&servants[i], "File", maker);
        // Drops the test's own reference to the servant, so that its destruction depends on the
        // stub alone.
        maker.implementation.reset();
        handler->DecreaseStubReferenceCount(stub, c.decrease, "File");
        // The local pointer keeps the stub readable even when the table has just let it go.
        EXPECT_EQ(stub->count, c.countAfter);
        EXPECT_EQ(handler->GetStub(stub->GetObjectId()) != nullptr, c.kept);
        const int id = stub->GetObjectId();
        stub.reset();
        EXPECT_EQ(destroyed, c.kept ? 0 : 1);
        // Kept stubs must go before this round ends, because their servant writes to `destroyed`,
        // a local of the loop body. INT_MAX / 2 is far above any count here, and subtracting it
        // cannot overflow.
        if (c.kept) handler->DecreaseStubReferenceCount(handler->GetStub(id), INT_MAX / 2, "File");
    }
}

TEST_F(HandlerTables, DecreaseIgnoresStubsNotInTheTable) {
    StubMaker maker;
    int servant = 0;
    auto stub = Stub(&servant, "File", maker);
    handler->DecreaseStubReferenceCount(stub, 1, "File");  // let go
    // The stub is no longer in the table, so this call must change nothing: the count stays 0
    // instead of falling to -1.
    handler->DecreaseStubReferenceCount(stub, 1, "File");
    EXPECT_EQ(stub->count, 0);
    // Never entered in the table, though it has the servant and name of a stub that once was. Its
    // starting count of 1 must survive the call.
    auto stranger = std::make_shared<TestStub>(&servant, 99, nullptr);
    handler->DecreaseStubReferenceCount(stranger, 1, "File");
    EXPECT_EQ(stranger->count, 1);
    handler->DecreaseStubReferenceCount(nullptr, 1, "File");
}

TEST_F(HandlerTables, RemovedStubIsDestroyedOutsideTheLock) {
    StubMaker maker;
    int servant = 0;
    std::atomic<int> destroyed{0};
    {
        auto stub = Stub(&servant, "File", maker);
        // Its destructor uses the tables; it runs inside the call below, as the table held
        // the last owning reference.
        stub->onDestroy = [this, &destroyed] {
            handler->StubCount();
            ++destroyed;
        };
    }
    IStub* raw = handler->GetStub(1).get();
    // The aliasing constructor with an empty owner gives a pointer that is not null but holds no
    // reference. An owning argument would keep the stub alive past the call, and its destructor
    // would then run in the test instead.
    std::shared_ptr<IStub> alias(std::shared_ptr<void>(), raw);  // same stub, not an owner
    RunWithTimeout([&] { handler->DecreaseStubReferenceCount(alias, 1, "File"); });
    EXPECT_EQ(destroyed, 1);
}

// A release racing a new hand-out of the same servant: either the hand-out comes first and the
// stub stays, or the stub goes and the hand-out makes a new one. Never a handed-out stub that
// the table no longer holds.
TEST_F(HandlerTables, HandOutNeverRevivesAStubBeingLetGo) {
    StubMaker maker;
    int servant = 0;
    for (int round = 0; round < 200; ++round) {
        auto stub = Stub(&servant, "File", maker);
        std::shared_ptr<IStub> handed;
        // Both orders end with a count of 1. Hand-out first: 1 + 1 - 1 on the same stub. Release
        // first: 1 - 1 = 0 lets it go, and the hand-out makes a new stub that starts at 1.
        std::thread release([&] { handler->DecreaseStubReferenceCount(stub, 1, "File"); });
        std::thread handOut(
            [&] { handed = handler->GetOrCreateStub(&servant, "File", maker.Factory()); });
        release.join();
        handOut.join();
        ASSERT_EQ(handler->GetStub(handed->GetObjectId()), handed) << "round " << round;
        ASSERT_EQ(std::dynamic_pointer_cast<TestStub>(handed)->count, 1) << "round " << round;
        // Empties the table again, so that the next round also starts with a newly made stub.
        handler->DecreaseStubReferenceCount(handed, 1, "File");
        ASSERT_EQ(handler->StubCount(), 0u);
    }
}

TEST_F(HandlerTables, CloseLetsGoOfEveryStubOutsideTheLock) {
    StubMaker maker;
    std::atomic<int> destroyed{0};
    maker.implementation = std::make_shared<Servant>(&destroyed);
    int a = 0, b = 0;
    // The returned pointers are dropped at once, leaving the table as the stubs' only owner, so
    // their destructors run during Close.
    Stub(&a, "File", maker);
    Stub(&b, "File", maker)->onDestroy = [this] { handler->GetStub(1); };
    maker.implementation.reset();
    int disconnects = 0;
    // The callback refers to a local of this test, and TearDown calls Close again after that local
    // is gone. This works because the loss is reported once, which the second Close below checks.
    handler->SetDisconnectCallback([&](std::shared_ptr<ConnectionHandler> lost) {
        EXPECT_EQ(lost, handler);
        ++disconnects;
    });
    RunWithTimeout([&] { handler->Close(); });
    EXPECT_EQ(destroyed, 1);  // both stubs held the one servant
    EXPECT_EQ(handler->StubCount(), 0u);
    handler->Close();
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(handler->IsConnected());
    // Not kept any more, or it would keep the closed connection alive through its stub.
    EXPECT_TRUE(Stub(&a, "File", maker));
    EXPECT_EQ(handler->StubCount(), 0u);
}

TEST(ScriptedConnection, RecordsRequestsAndAnswersFromTheScript) {
    auto script = ScriptedConnection::Make(false, {"depoti"});
    auto handler = script->Handler();
    EXPECT_FALSE(handler->IsServer());
    EXPECT_EQ(handler->GetModuleId("depoti"), 1);
    // Replies are used in the order queued, one for each Send below that waits for an answer:
    // bytes, a lost connection, an exception, and a reply of no bytes.
    script->QueueReply({1, 2, 3});
    script->QueueLost();
    script->QueueThrow();
    script->QueueReply({});

    auto reply = handler->Send(MakeRequest(handler, 4, 10, {}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Position(), 0u);
    EXPECT_EQ(Rest(reply), (Bytes{1, 2, 3}));
    EXPECT_FALSE(handler->Send(MakeRequest(handler, 4, 11, {7}), true));
    EXPECT_THROW(handler->Send(MakeRequest(handler, 4, 12, {}), true), std::runtime_error);
    auto empty = handler->Send(MakeRequest(handler, 4, 13, {}), true);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Size(), 0u);
    // With nothing left in the script, Send answers as for a lost connection instead of blocking.
    EXPECT_FALSE(handler->Send(MakeRequest(handler, 4, 14, {}), true));  // queue used up

    const auto requests = script->Requests();
    // Requests are recorded whatever their outcome, so the lost, thrown and unanswered ones are
    // among the five.
    ASSERT_EQ(requests.size(), 5u);
    // Object id 4 in four bytes, lowest first, then module id 1 in one byte, then method 10 in
    // four bytes. Arguments follow from the tenth byte on, as the 7 in the next request does.
    EXPECT_EQ(requests[0], (Bytes{4, 0, 0, 0, 1, 10, 0, 0, 0}));
    EXPECT_EQ(requests[1], (Bytes{4, 0, 0, 0, 1, 11, 0, 0, 0, 7}));

    handler->Free(reply);
    handler->Free(nullptr);
    handler->Free(empty);
    // Freeing null is allowed and is counted like the other two calls.
    EXPECT_EQ(script->FreeCount(), 3);
    EXPECT_EQ(script->EmptyFreeCount(), 1);
}

TEST(ScriptedConnection, SendWithoutReplyOrAfterCloseIsEmpty) {
    auto script = ScriptedConnection::Make(false, {"depoti"});
    auto handler = script->Handler();
    script->QueueReply({1});
    // A reply is waiting in the script, but a caller that asks for none gets an empty pointer,
    // while the request itself is still recorded.
    EXPECT_FALSE(handler->Send(MakeRequest(handler, 1, 2, {}), false));
    EXPECT_EQ(script->Requests().size(), 1u);
    handler->Close();
    EXPECT_FALSE(handler->IsConnected());
    EXPECT_FALSE(handler->Send(MakeRequest(handler, 1, 2, {}), true));
    EXPECT_EQ(script->Requests().size(), 1u);  // never reached the peer
}

}  // namespace
}  // namespace relay_test
