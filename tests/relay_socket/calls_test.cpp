// Calls over a socket connection: message sizes, many threads, nested calls past the bound on
// requests in service, one-way requests, and connection loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "relay_socket/fixture.h"

namespace sockettest {
namespace {

using namespace relaytest;

constexpr unsigned kMax = 1u << 20;  // the fixture's maximum message size

template <class T>
bool Ready(std::future<T>& future, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    return future.wait_for(timeout) == std::future_status::ready;
}

class PayloadSizeTest : public SocketFixture, public testing::WithParamInterface<unsigned> {};

TEST_P(PayloadSizeTest, RequestAndReplyArriveWhole) {
    const unsigned n = GetParam();
    Serve();
    auto handler = Connect();

    auto request = handler->Allocate(static_cast<int>(9 + n));
    relay::IntMarshaller::Encode(request, 0, handler);
    relay::ByteMarshaller::Encode(request, handler->GetModuleId(kModule), handler);
    relay::IntMarshaller::Encode(request, kSum, handler);
    unsigned char* bytes = request->Extend(n);
    unsigned sum = 0;
    for (unsigned i = 0; i < n; ++i) sum += bytes[i] = static_cast<unsigned char>(i * 13 + 5);
    auto reply = handler->Send(std::move(request), true);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->Size(), 8u);
    EXPECT_EQ(relay::IntMarshaller::Decode(reply, handler), static_cast<int>(n));
    EXPECT_EQ(static_cast<unsigned>(relay::IntMarshaller::Decode(reply, handler)), sum);
    handler->Free(std::move(reply));

    reply = handler->Send(Request(handler, 0, kBlob, {static_cast<int>(n)}), true);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->Size(), n);
    EXPECT_EQ(reply->Position(), 0u);
    const unsigned char* got = reply->Read(n);
    unsigned wrong = 0;
    for (unsigned i = 0; i < n; ++i) wrong += got[i] != static_cast<unsigned char>(i * 7);
    EXPECT_EQ(wrong, 0u);
    handler->Free(std::move(reply));
}

// Around the header, the transport's 32 KiB read buffer, and the largest message allowed.
INSTANTIATE_TEST_SUITE_P(Sizes, PayloadSizeTest,
                         testing::Values(0u, 1u, 8u, 9u, 100u, 32u * 1024 - 18, 32u * 1024,
                                         32u * 1024 + 1, 300000u, kMax - 9),
                         [](const testing::TestParamInfo<unsigned>& info) {
                             return "Bytes" + std::to_string(info.param);
                         });

using CallsTest = SocketFixture;

TEST_F(CallsTest, ManyThreadsOnOneConnectionEachGetTheirOwnReply) {
    Serve();
    auto handler = Connect();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const int value = t * 1000 + i;
                if (CallInt(handler, 0, kEcho, {value}) != value) ++wrong;
                if (i % 50 == 0) {
                    // Now and then a large reply, so that replies overtake each other.
                    auto reply = handler->Send(Request(handler, 0, kBlob, {100000 + t}), true);
                    if (!reply || reply->Size() != static_cast<unsigned>(100000 + t)) ++wrong;
                    handler->Free(std::move(reply));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Long arguments go out from their callers' memory, from many threads at once and between
// short calls, with and without bytes after them: each arrives whole, and each caller gets its
// own answer.
TEST_F(CallsTest, LentArgumentsArriveWholeFromManyThreads) {
    Serve();
    auto handler = Connect();
    const std::size_t sizes[] = {relay::ByteStream::kMinLent, 300000, kMax - 9 - 4 - 4};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                std::string text(sizes[(t + i) % 3], static_cast<char>('a' + t));
                text[text.size() / 2] = static_cast<char>(i);
                const bool after = (t + i) % 2 == 0;
                const ByteSum got = SumLent(handler, 0, text, after);
                const ByteSum expected = ExpectedSum(text, after);
                if (got.count != expected.count || got.sum != expected.sum) ++wrong;
                if (CallInt(handler, 0, kEcho, {t * 100 + i}) != t * 100 + i) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

// Combined writes on both ends: no caller's requests overtake each other, no reply is lost and
// none goes to another caller. Each thread sends one-way requests whose order the server checks,
// each followed by a call that waits until the server has seen it, and calls of its own whose
// replies, of sizes that differ per thread, it checks.
TEST_F(CallsTest, CombinedWritesKeepEachCallersOrderAndReplies) {
    Serve();
    auto handler = Connect();
    handler->SetCallTimeout(std::chrono::seconds(10));  // a lost reply fails, not hangs
    constexpr int kThreads = 16;
    constexpr int kRounds = 200;
    // Tags of this test's senders, apart from any other test's in this process.
    static std::atomic<int> nextTag{1000};
    const int firstTag = nextTag.fetch_add(kThreads);
    std::atomic<int> wrongEcho{0};
    std::atomic<int> wrongBlob{0};
    std::atomic<int> outOfOrder{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int tag = firstTag + t;
            // A thread stops at its first fault, so that a lost reply costs one timeout.
            for (int i = 0; i < kRounds; ++i) {
                handler->Send(Request(handler, 0, kSequence, {tag, i}), false);
                const int value = tag * 100000 + i;
                if (CallInt(handler, 0, kEcho, {value}) != value) {
                    ++wrongEcho;
                    return;
                }
                if (i % 8 == t % 8) {
                    // Replies of sizes unique to the thread, some near a batch's bound in bytes.
                    const int size = (i % 32 == t % 32) ? 1040000 - 1000 * t : 100 + 37 * t;
                    auto reply = handler->Send(Request(handler, 0, kBlob, {size}), true);
                    const bool right = reply && reply->Size() == static_cast<unsigned>(size);
                    handler->Free(std::move(reply));
                    if (!right) {
                        ++wrongBlob;
                        return;
                    }
                }
                // The server serves requests side by side, so the next one-way request goes
                // only once this one has been served.
                if (CallInt(handler, 0, kSequenceChecked, {tag, i}) != 1) {
                    ++outOfOrder;
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrongEcho.load(), 0);
    EXPECT_EQ(wrongBlob.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
}

// Echoes 1 to 20 one after another: 210 when every call came back.
int SumOfEchoes(const std::shared_ptr<relay::ConnectionHandler>& handler) {
    int sum = 0;
    for (int i = 1; i <= 20; ++i) sum += CallInt(handler, 0, kEcho, {i});
    return sum;
}

// A request that holds its thread leaves the others a thread only below the bound on requests
// in service: the suite may run with any bound, this test needs two.
class LongRequestTest : public SocketFixture {
protected:
    void Adjust(relay::Settings& settings) override {
        settings.maxRequestsInService = std::max(settings.maxRequestsInService, 2);
    }
};

TEST_F(LongRequestTest, LongRequestDoesNotHoldUpTheNextOnes) {
    Serve();
    auto handler = Connect();
    ASSERT_EQ(CallInt(handler, 0, kEcho, {0}), 0);
    // Blocks in the server until Unhang; the calls after it on the same connection are still
    // read and served meanwhile.
    auto slow = std::async(std::launch::async, [&] { return CallInt(handler, 0, kHang, {20000}); });
    ASSERT_TRUE(scratch::Eventually([] { return Node::hanging.load() == 1; }));
    auto quick = std::async(std::launch::async, [&] { return SumOfEchoes(handler); });
    ASSERT_TRUE(Ready(quick, std::chrono::seconds(10))) << "later requests waited for the first";
    EXPECT_EQ(quick.get(), 210);
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Node::Unhang();
    ASSERT_TRUE(Ready(slow));
    EXPECT_EQ(slow.get(), 1);
}

// The threads that wait for idle sockets serve what they are woken for: requests that hang in
// the server on some connections leave others served.
TEST_F(CallsTest, RequestsHangingOnSomeConnectionsLeaveOthersServed) {
    constexpr int kHung = 8;
    Serve();
    std::vector<std::shared_ptr<relay::ConnectionHandler>> hung;
    std::vector<std::future<int>> slow;
    for (int i = 0; i < kHung; ++i) {
        hung.push_back(Connect());
        ASSERT_EQ(CallInt(hung.back(), 0, kEcho, {i}), i);
    }
    for (int i = 0; i < kHung; ++i) {
        auto handler = hung[i];
        slow.push_back(std::async(std::launch::async,
                                  [handler] { return CallInt(handler, 0, kHang, {20000}); }));
    }
    ASSERT_TRUE(scratch::Eventually([] { return Node::hanging.load() == kHung; }));
    auto other = Connect();
    auto quick = std::async(std::launch::async, [&] { return SumOfEchoes(other); });
    ASSERT_TRUE(Ready(quick, std::chrono::seconds(10))) << "a free connection waited for hung ones";
    EXPECT_EQ(quick.get(), 210);
    Node::Unhang();
    for (auto& call : slow) {
        ASSERT_TRUE(Ready(call));
        EXPECT_EQ(call.get(), 1);
    }
    // And each hung connection serves again.
    for (int i = 0; i < kHung; ++i) EXPECT_EQ(CallInt(hung[i], 0, kEcho, {i}), i);
}

class BoundTest : public SocketFixture, public testing::WithParamInterface<int> {
protected:
    void Adjust(relay::Settings& settings) override { settings.maxRequestsInService = GetParam(); }
};

TEST_P(BoundTest, NestedCallsDeeperThanTheBoundComplete) {
    Serve();
    auto handler = Connect();
    constexpr int kDepth = 10;
    auto calls = std::async(std::launch::async, [&] {
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                auto node = std::make_shared<Node>();
                for (int i = 0; i < 3; ++i) {
                    if (CallInt(handler, 0, kNest, {kDepth, node->Export(handler)}) != kDepth) {
                        ++wrong;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        return wrong.load();
    });
    ASSERT_TRUE(Ready(calls)) << "nested calls did not complete";
    EXPECT_EQ(calls.get(), 0);

    // Every reference handed out on the way was given back: the server keeps only its
    // registration stub, the client nothing.
    auto served = registry_.Live();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(scratch::Eventually([&] { return served[0]->StubCount() == 1; }))
        << served[0]->StubCount();
    EXPECT_TRUE(scratch::Eventually([&] { return handler->StubCount() == 0; }))
        << handler->StubCount();
}

TEST_P(BoundTest, RequestsInServiceStayWithinTheBound) {
    Serve();
    auto handler = Connect();
    Node::mostHanging = 0;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] { done += CallInt(handler, 0, kHang, {30}); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done.load(), 6);
    EXPECT_GE(Node::mostHanging.load(), 1);
    EXPECT_LE(Node::mostHanging.load(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Bounds, BoundTest, testing::Values(1, 2, 64),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Bound" + std::to_string(info.param);
                         });

TEST_F(CallsTest, OneWayRequestIsServedWithoutReply) {
    Serve();
    auto handler = Connect();
    Node::note = 0;
    EXPECT_FALSE(handler->Send(Request(handler, 0, kNote, {42}), false));
    EXPECT_TRUE(scratch::Eventually([] { return Node::note.load() == 42; }));
    EXPECT_EQ(CallInt(handler, 0, kEcho, {8}), 8);
}

TEST_F(CallsTest, ObjectsOfTheClientAreServedBetweenItsCalls) {
    Serve();
    auto handler = Connect();
    auto node = std::make_shared<Node>();
    const int id = node->Export(handler);
    // A call hands the reference over; afterwards nobody on the client waits for a reply, yet
    // the server can call the client's object.
    ASSERT_EQ(CallInt(handler, 0, kEcho, {id}), id);
    auto served = registry_.Live();
    ASSERT_EQ(served.size(), 1u);
    Node::note = 0;
    auto call = std::async(std::launch::async, [&] {
        auto proxy = NodeProxy::Get(served[0], id);
        return proxy->Call(kNote, {77});
    });
    ASSERT_TRUE(Ready(call)) << "the client did not serve its object";
    EXPECT_EQ(call.get(), 77);
    EXPECT_EQ(Node::note.load(), 77);
    // The server's proxy gave the reference back.
    EXPECT_TRUE(scratch::Eventually([&] { return handler->StubCount() == 0; }));
    EXPECT_EQ(CallInt(handler, 0, kEcho, {1}), 1);
}

TEST_F(CallsTest, MessagesBeyondTheMaximumAreNotSent) {
    Serve();
    auto handler = Connect();
    auto request = handler->Allocate(static_cast<int>(kMax + 1));
    relay::IntMarshaller::Encode(request, 0, handler);
    relay::ByteMarshaller::Encode(request, handler->GetModuleId(kModule), handler);
    relay::IntMarshaller::Encode(request, kSum, handler);
    request->Extend(kMax + 1 - 9);
    EXPECT_FALSE(handler->Send(std::move(request), true));

    // A reply beyond the maximum is not sent either: the caller gets none.
    auto reply = handler->Send(Request(handler, 0, kBlob, {static_cast<int>(kMax + 1)}), true);
    EXPECT_FALSE(reply);
    handler->Free(std::move(reply));

    const auto fatal = records_.Fatal("RELAY");
    ASSERT_EQ(fatal.size(), 2u) << records_.Text();
    EXPECT_NE(fatal[0].message.find("is not sent"), std::string::npos) << fatal[0].message;
    EXPECT_NE(fatal[1].message.find("gets no reply"), std::string::npos) << fatal[1].message;
    // Neither ended the connection.
    EXPECT_EQ(CallInt(handler, 0, kEcho, {4}), 4);
}

struct LossCase {
    const char* name;
    // Ends the connection of `client` one way or another.
    std::function<void(std::vector<std::shared_ptr<relay::Connector>>& servers,
                       relaytest::Registry& served, relay::ConnectionHandler& client)>
        end;
};

class LossTest : public SocketFixture, public testing::WithParamInterface<LossCase> {};

TEST_P(LossTest, BlockedCallerWakesAndLaterCallsFailAtOnce) {
    std::weak_ptr<relay::Connector> server = Serve();
    auto handler = Connect();
    ASSERT_EQ(CallInt(handler, 0, kEcho, {1}), 1);
    const int liveBefore = Node::live.load();  // with the connection's own root node
    std::vector<std::shared_ptr<NodeProxy>> held;
    for (int i = 0; i < 20; ++i) {
        held.push_back(NodeProxy::Get(handler, CallInt(handler, 0, kMake, {})));
    }
    EXPECT_EQ(Node::live.load(), liveBefore + 20);

    auto blocked =
        std::async(std::launch::async, [&] { return CallInt(handler, 0, kHang, {20000}); });
    ASSERT_TRUE(scratch::Eventually([] { return Node::hanging.load() == 1; }));
    GetParam().end(servers_, registry_, *handler);

    ASSERT_TRUE(Ready(blocked, std::chrono::seconds(5))) << "the blocked call did not return";
    EXPECT_EQ(blocked.get(), -1);
    EXPECT_EQ(CallInt(handler, 0, kEcho, {1}), -1);
    EXPECT_FALSE(handler->IsConnected());

    // The server let go of every object the lost client held, and of the connection, once the
    // request still in service there is over.
    Node::Unhang();
    EXPECT_TRUE(scratch::Eventually([&] { return Node::live.load() == liveBefore - 1; }))
        << Node::live.load() - liveBefore;
    if (auto connector = server.lock()) {
        EXPECT_TRUE(scratch::Eventually([&] { return connector->ConnectionCount() == 0; }));
    }
    held.clear();  // proxies of a lost connection go quietly
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LossTest,
    testing::Values(
        LossCase{"ServerEndCloses",
                 [](auto&, relaytest::Registry& served, relay::ConnectionHandler&) {
                     for (auto& connection : served.Live()) connection->Close();
                 }},
        LossCase{"ClientEndCloses", [](auto&, relaytest::Registry&,
                                       relay::ConnectionHandler& client) { client.Close(); }},
        // The connector closes its connections as it goes.
        LossCase{"ServerConnectorGoes",
                 [](std::vector<std::shared_ptr<relay::Connector>>& servers, relaytest::Registry&,
                    relay::ConnectionHandler&) { servers.clear(); }}),
    [](const testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sockettest
