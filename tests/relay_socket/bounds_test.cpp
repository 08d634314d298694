// What one hostile or stalled peer may make a server spend: a burst of nested requests it never
// lets finish, a frame it never completes, calls it never answers. Each ends with one record
// for that connection while a well-behaved client of the same server keeps being served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "relay_socket/fixture.h"
#include "relay_socket/raw_client.h"

namespace sockettest {
namespace {

using namespace rawwire;
using relaytest::CallInt;
using relaytest::kEcho;
using relaytest::kHang;
using relaytest::kNest;
using relaytest::Node;

class BoundsTest : public SocketFixture {
protected:
    void Adjust(relay::Settings& settings) override {
        settings.maxRequestsInService = 8;
        settings.maxNestedServing = 4;
        settings.partialFrameTimeoutMs = 200;
    }

    // Only the record that names `text`, and exactly one of them.
    void ExpectOneRecord(const std::string& text) {
        ASSERT_TRUE(scratch::Eventually([&] { return !records_.Fatal("RELAY").empty(); }));
        const auto fatal = records_.Fatal("RELAY");
        ASSERT_EQ(fatal.size(), 1u) << records_.Text();
        EXPECT_NE(fatal[0].message.find(text), std::string::npos) << fatal[0].message;
    }

    void ExpectOthersServed() {
        auto good = Connect();
        EXPECT_EQ(CallInt(good, 0, kEcho, {42}), 42);
    }
};

// Each request calls back into the client, which never answers: without a bound every waiting
// thread serves the next request inside its wait until its stack overflows.
TEST_F(BoundsTest, BurstOfNestedRequestsNeverLetFinishIsDropped) {
    Serve();
    Client raw(SocketPath("nodes"));
    unsigned char module = 0;
    ASSERT_TRUE(raw.Handshake("nodes", relaytest::kModule, module));
    Bytes burst;
    for (std::uint32_t id = 1; id <= 5000; ++id) {
        const Bytes frame = Frame(kRequest, id, Call(0, module, kNest, {1, 7}));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    raw.Send(burst);  // may fail part way: the server drops the connection
    EXPECT_TRUE(raw.ClosedByPeer(20000));
    ExpectOneRecord("never lets finish");
    ExpectOthersServed();
}

// The same burst from a client whose every call gives up at once and says so: it is not taken
// for one that never lets its requests finish. Once it answers the callbacks, it is served on.
TEST_F(BoundsTest, BurstOfRequestsGivenUpOnIsNotHeldAgainstTheClient) {
    Serve();
    Client raw(SocketPath("nodes"));
    unsigned char module = 0;
    std::uint32_t taken = 0;
    ASSERT_TRUE(raw.Handshake("nodes", relaytest::kModule, module, 2, kOptionCancel, &taken));
    ASSERT_EQ(taken, kOptionCancel);
    Bytes burst;
    for (std::uint32_t id = 1; id <= 5000; ++id) {
        const Bytes request = Frame(kRequest, id, Call(0, module, kNest, {1, 7}));
        const Bytes cancel = Frame(kCancel, id, {});
        burst.insert(burst.end(), request.begin(), request.end());
        burst.insert(burst.end(), cancel.begin(), cancel.end());
    }
    // Written while the callbacks are read, lest both ends wait for each other to read.
    auto sent = std::async(std::launch::async, [&] { return raw.Send(burst); });
    // The callbacks are answered; then an echo, answered in its turn.
    constexpr std::uint32_t kLast = 999999;
    bool echoSent = false;
    bool echoed = false;
    int replies = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!echoed && std::chrono::steady_clock::now() < until) {
        if (!echoSent && sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            ASSERT_TRUE(sent.get()) << "the connection was dropped";
            ASSERT_TRUE(raw.Send(Frame(kRequest, kLast, Call(0, module, kEcho, {42}))));
            echoSent = true;
        }
        const Client::Received frame = raw.ReadFrame(200);
        if (!frame.ok) continue;
        if (frame.kind == kRequest) {
            ASSERT_TRUE(raw.Send(Frame(kNoReply, frame.callId, {})));
        } else if (frame.callId == kLast) {
            ASSERT_EQ(frame.payload.size(), 4u);
            EXPECT_EQ(Get32(frame.payload.data()), 42u);
            echoed = true;
        } else {
            ++replies;
        }
    }
    EXPECT_TRUE(echoed) << replies << " replies came";
    // Those served before the queue was full (some at least) are answered: nothing is lost for
    // a peer that gives up its calls, unless the queue fills with them.
    EXPECT_GT(replies, 0);
    for (const auto& record : records_.Fatal("RELAY")) {
        EXPECT_EQ(record.message.find("never lets finish"), std::string::npos) << record.message;
    }
    ExpectOthersServed();
}

struct Partial {
    const char* name;
    Bytes bytes;
};

class PartialFrameTest : public BoundsTest, public testing::WithParamInterface<Partial> {};

TEST_P(PartialFrameTest, PeerHoldingAPartialFrameIsDropped) {
    Serve();
    Client raw(SocketPath("nodes"));
    unsigned char module = 0;
    ASSERT_TRUE(raw.Handshake("nodes", relaytest::kModule, module));
    ASSERT_TRUE(raw.Send(GetParam().bytes));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(raw.ClosedByPeer(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ExpectOneRecord("partial-frame timeout");
    ExpectOthersServed();
}

Bytes HeaderAndSome() {
    Bytes out = Frame(kRequest, 1, Bytes(1000, 1));
    out.resize(9 + 10);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, PartialFrameTest,
                         testing::Values(Partial{"PartOfAHeader", Bytes{16, 0, 0, 0, 1}},
                                         Partial{"PartOfAPayload", HeaderAndSome()}),
                         [](const testing::TestParamInfo<Partial>& info) {
                             return std::string(info.param.name);
                         });

// Frames long enough to come in many pieces, with a partial-frame timeout longer than the
// socket's own receive timeout (half a second), which a blocking read of the payload meets
// first.
class LongFrameTest : public SocketFixture {
protected:
    static constexpr int kPartialMs = 900;
    static constexpr std::size_t kPayload = 2u << 20;

    void Adjust(relay::Settings& settings) override {
        settings.maxMessageSize = 4u << 20;
        settings.partialFrameTimeoutMs = kPartialMs;
    }

    // An echo of `value` padded to kPayload bytes (the node reads only the value).
    static Bytes LongEcho(std::uint32_t callId, unsigned char module, int value) {
        Bytes payload = Call(0, module, kEcho, {value});
        payload.resize(kPayload, 0x5a);
        return Frame(kRequest, callId, payload);
    }

    static void ExpectEcho(Client& raw, std::uint32_t callId, int value) {
        const Client::Received echo = raw.ReadFrame();
        ASSERT_TRUE(echo.ok) << "call " << callId;
        EXPECT_EQ(echo.callId, callId);
        ASSERT_EQ(echo.payload.size(), 4u);
        EXPECT_EQ(Get32(echo.payload.data()), static_cast<std::uint32_t>(value));
    }
};

// Pieces with pauses between them are waited for, and the connection's next request, after a
// quiet spell, is still noticed: the socket is watched again once the long frame is in.
TEST_F(LongFrameTest, LongFrameInPiecesIsServedAndTheNextRequestNoticed) {
    Serve();
    Client raw(SocketPath("nodes"));
    unsigned char module = 0;
    ASSERT_TRUE(raw.Handshake("nodes", relaytest::kModule, module));
    const Bytes frame = LongEcho(1, module, 7);
    const std::size_t piece = frame.size() / 4 + 1;
    for (std::size_t at = 0; at < frame.size(); at += piece) {
        const std::size_t end = std::min(frame.size(), at + piece);
        ASSERT_TRUE(raw.Send(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                   frame.begin() + static_cast<std::ptrdiff_t>(end))));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ExpectEcho(raw, 1, 7);
    for (std::uint32_t call = 2; call <= 3; ++call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(raw.Send(Frame(kRequest, call, Call(0, module, kEcho, {40}))));
        ExpectEcho(raw, call, 40);
    }
    ASSERT_TRUE(raw.Send(LongEcho(4, module, 8)));
    ExpectEcho(raw, 4, 8);
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

// A long frame that stops coming is dropped at the partial-frame timeout, not at the socket's
// receive timeout, and not never.
TEST_F(LongFrameTest, StalledLongFrameIsDroppedAtThePartialFrameTimeout) {
    Serve();
    Client raw(SocketPath("nodes"));
    unsigned char module = 0;
    ASSERT_TRUE(raw.Handshake("nodes", relaytest::kModule, module));
    Bytes frame = LongEcho(1, module, 7);
    frame.resize(frame.size() / 4);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(raw.Send(frame));
    EXPECT_TRUE(raw.ClosedByPeer(10000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(kPartialMs - 50));
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_TRUE(scratch::Eventually([&] { return !records_.Fatal("RELAY").empty(); }));
    const auto fatal = records_.Fatal("RELAY");
    ASSERT_EQ(fatal.size(), 1u) << records_.Text();
    EXPECT_NE(fatal[0].message.find("partial-frame timeout"), std::string::npos)
        << fatal[0].message;
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {3}), 3);
}

// A kStringSum request for a string of n bytes (byte i is i * 13 mod 251), and the answer it
// should get: the length and the sum of the bytes.
struct LongString {
    Bytes frame;
    std::uint32_t sum = 0;
};

LongString MakeLongString(std::uint32_t callId, unsigned char module, std::size_t n) {
    LongString out;
    Bytes payload = Call(0, module, relaytest::kStringSum, {static_cast<int>(n)});
    for (std::size_t i = 0; i < n; ++i) {
        const auto byte = static_cast<unsigned char>(i * 13 % 251);
        payload.push_back(byte);
        out.sum += byte;
    }
    out.frame = Frame(kRequest, callId, payload);
    return out;
}

void ExpectStringSum(Client& raw, std::uint32_t callId, std::size_t n, std::uint32_t sum) {
    const Client::Received answer = raw.ReadFrame();
    ASSERT_TRUE(answer.ok) << "call " << callId;
    EXPECT_EQ(answer.callId, callId);
    ASSERT_EQ(answer.payload.size(), 8u);
    EXPECT_EQ(Get32(answer.payload.data()), n);
    EXPECT_EQ(Get32(answer.payload.data() + 4), sum);
}

// A long string is read from the socket as its stub decodes it, the pauses of a slow peer
// included, and reaches the stub whole; the connection reads on from the frame's end.
TEST_F(LongFrameTest, LongStringComingInPiecesReachesItsStubWhole) {
    Serve();
    Client raw(SocketPath("nodes"));
    unsigned char module = 0;
    ASSERT_TRUE(raw.Handshake("nodes", relaytest::kModule, module));
    const int before = Node::strings.load();
    const LongString slow = MakeLongString(1, module, kPayload + 3);
    const std::size_t piece = slow.frame.size() / 5 + 1;
    for (std::size_t at = 0; at < slow.frame.size(); at += piece) {
        const std::size_t end = std::min(slow.frame.size(), at + piece);
        ASSERT_TRUE(raw.Send(Bytes(slow.frame.begin() + static_cast<std::ptrdiff_t>(at),
                                   slow.frame.begin() + static_cast<std::ptrdiff_t>(end))));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    ExpectStringSum(raw, 1, kPayload + 3, slow.sum);
    // The next frames, sent with it in one go, are read from where it ends.
    const LongString fast = MakeLongString(2, module, kPayload - 1);
    Bytes both = fast.frame;
    const Bytes echo = Frame(kRequest, 3, Call(0, module, kEcho, {11}));
    both.insert(both.end(), echo.begin(), echo.end());
    ASSERT_TRUE(raw.Send(both));
    // In either order: the echo may be served while the string's sum is worked out.
    std::map<std::uint32_t, Bytes> answers;
    for (int i = 0; i < 2; ++i) {
        const Client::Received answer = raw.ReadFrame();
        ASSERT_TRUE(answer.ok);
        answers[answer.callId] = answer.payload;
    }
    ASSERT_EQ(answers[2].size(), 8u);
    EXPECT_EQ(Get32(answers[2].data()), kPayload - 1);
    EXPECT_EQ(Get32(answers[2].data() + 4), fast.sum);
    ASSERT_EQ(answers[3].size(), 4u);
    EXPECT_EQ(Get32(answers[3].data()), 11u);
    EXPECT_EQ(Node::strings.load() - before, 2);
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

// A long string that stops coming is never handed to its stub: the peer's end or the
// partial-frame timeout ends the connection, with one record, and others are served.
TEST_F(LongFrameTest, LongStringThatStopsComingNeverReachesItsStub) {
    struct Case {
        const char* name;
        bool peerCloses;  // else it stalls
        const char* record;
    };
    Serve();
    for (const Case& c : {Case{"PeerCloses", true, "truncated frame"},
                          Case{"PeerStalls", false, "partial-frame timeout"}}) {
        SCOPED_TRACE(c.name);
        Client raw(SocketPath("nodes"));
        unsigned char module = 0;
        ASSERT_TRUE(raw.Handshake("nodes", relaytest::kModule, module));
        const int before = Node::strings.load();
        LongString cut = MakeLongString(1, module, kPayload);
        cut.frame.resize(cut.frame.size() * 3 / 4);
        ASSERT_TRUE(raw.Send(cut.frame));
        if (c.peerCloses) raw.EndWriting();
        EXPECT_TRUE(raw.ClosedByPeer(10000));
        ASSERT_TRUE(scratch::Eventually([&] { return !records_.Fatal("RELAY").empty(); }));
        const auto fatal = records_.Fatal("RELAY");
        ASSERT_EQ(fatal.size(), 1u) << records_.Text();
        EXPECT_NE(fatal[0].message.find(c.record), std::string::npos) << fatal[0].message;
        EXPECT_EQ(Node::strings.load(), before);
        EXPECT_EQ(CallInt(Connect(), 0, kEcho, {3}), 3);
        records_.Clear();
    }
}

// A long request that has to wait for a thread, all of the connection's being in service, is
// read whole first: the thread that serves it later cannot read the socket.
class LongFrameAtTheBoundTest : public LongFrameTest {
protected:
    void Adjust(relay::Settings& settings) override {
        LongFrameTest::Adjust(settings);
        settings.maxRequestsInService = 1;
    }
};

TEST_F(LongFrameAtTheBoundTest, LongRequestQueuedBehindTheBoundArrivesWhole) {
    Serve();
    Client raw(SocketPath("nodes"));
    unsigned char module = 0;
    ASSERT_TRUE(raw.Handshake("nodes", relaytest::kModule, module));
    ASSERT_TRUE(raw.Send(Frame(kRequest, 1, Call(0, module, kHang, {20000}))));
    ASSERT_TRUE(scratch::Eventually([] { return Node::hanging.load() == 1; }));
    const LongString queued = MakeLongString(2, module, kPayload);
    ASSERT_TRUE(raw.Send(queued.frame));
    ASSERT_TRUE(raw.Send(Frame(kRequest, 3, Call(0, module, kEcho, {5}))));
    // Given time to be read and queued before a thread is free for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Node::Unhang();
    const Client::Received hung = raw.ReadFrame();
    ASSERT_TRUE(hung.ok);
    EXPECT_EQ(hung.callId, 1u);
    ExpectStringSum(raw, 2, kPayload, queued.sum);
    ExpectEcho(raw, 3, 5);
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

// Where the deadline comes from: this thread, or the connection.
enum class DeadlineFrom { Thread, Connection };

class CallDeadlineTest : public BoundsTest, public testing::WithParamInterface<DeadlineFrom> {
protected:
    void TearDown() override {
        relay::SetThreadCallTimeout(std::chrono::milliseconds(-1));
        BoundsTest::TearDown();
    }
};

TEST_P(CallDeadlineTest, ExpiredCallReturnsEmptyAndItsLateReplyDoesNoHarm) {
    Serve();
    auto handler = Connect();
    ASSERT_EQ(CallInt(handler, 0, kEcho, {1}), 1);
    if (GetParam() == DeadlineFrom::Thread) {
        relay::SetThreadCallTimeout(std::chrono::milliseconds(200));
    } else {
        handler->SetCallTimeout(std::chrono::milliseconds(200));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CallInt(handler, 0, kHang, {20000}), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ExpectOneRecord("got no reply in time");

    // The reply comes after all; the connection drops it and stays usable.
    Node::Unhang();
    ASSERT_TRUE(scratch::Eventually([] { return Node::hanging.load() == 0; }));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(CallInt(handler, 0, kEcho, {i}), i);
    EXPECT_EQ(records_.Fatal("RELAY").size(), 1u) << records_.Text();
}

using ScopedDeadlineTest = BoundsTest;

TEST_F(ScopedDeadlineTest, AGuardSetsThisThreadsDeadlineForItsScopeOnly) {
    Serve();
    auto handler = Connect();
    handler->SetCallTimeout(std::chrono::milliseconds(100));
    {
        relay::ScopedCallTimeout none(std::chrono::milliseconds(0));
        EXPECT_EQ(CallInt(handler, 0, kHang, {400}), 1) << "no deadline, whatever the connection's";
        {
            relay::ScopedCallTimeout shorter(std::chrono::milliseconds(50));
            EXPECT_EQ(CallInt(handler, 0, kHang, {5000}), -1);
        }
        EXPECT_EQ(CallInt(handler, 0, kHang, {400}), 1) << "the outer guard's counts again";
    }
    EXPECT_EQ(CallInt(handler, 0, kHang, {5000}), -1) << "the connection's counts again";
    Node::Unhang();
    const auto fatal = records_.Fatal("RELAY");
    ASSERT_EQ(fatal.size(), 2u) << records_.Text();
    for (const auto& record : fatal) {
        EXPECT_NE(record.message.find("got no reply in time"), std::string::npos) << record.message;
    }
}

INSTANTIATE_TEST_SUITE_P(From, CallDeadlineTest,
                         testing::Values(DeadlineFrom::Thread, DeadlineFrom::Connection),
                         [](const testing::TestParamInfo<DeadlineFrom>& info) {
                             return std::string(info.param == DeadlineFrom::Thread ? "Thread"
                                                                                   : "Connection");
                         });

}  // namespace
}  // namespace sockettest
