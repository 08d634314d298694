// What one hostile or stalled peer may make a server spend: a burst of nested requests it never
// lets finish, a frame it never completes, calls it never answers. Each ends with one record
// for that connection while a well-behaved client of the same server keeps being served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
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

INSTANTIATE_TEST_SUITE_P(From, CallDeadlineTest,
                         testing::Values(DeadlineFrom::Thread, DeadlineFrom::Connection),
                         [](const testing::TestParamInfo<DeadlineFrom>& info) {
                             return std::string(info.param == DeadlineFrom::Thread ? "Thread"
                                                                                   : "Connection");
                         });

}  // namespace
}  // namespace sockettest
