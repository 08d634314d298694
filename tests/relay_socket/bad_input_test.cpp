// Bad input from raw socket clients: each case is answered with its record, or by closing that
// one connection, while a well-behaved client of the same server keeps being served.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay_socket/fixture.h"
#include "relay_socket/raw_client.h"

namespace sockettest {
namespace {

using namespace rawwire;
using relaytest::CallInt;
using relaytest::kEcho;

constexpr unsigned kMax = 1u << 20;  // the fixture's maximum message size

struct BadInput {
    const char* name;
    bool handshake;  // run a good handshake first
    std::function<void(Client&, unsigned char module)> send;
    const char* record;  // expected in the one record the server logs
    bool closes;         // the server ends the connection (else it answers "no reply")
};

Bytes Header(std::uint32_t length, std::uint32_t callId, unsigned char kind) {
    Bytes out;
    Put32(out, length);
    Put32(out, callId);
    out.push_back(kind);
    return out;
}

const BadInput kCases[] = {
    {"WrongMagic", false,
     [](Client& c, unsigned char) { c.Send(Hello("nodes", {"test"}, 1, 0x50545448)); },
     "wrong magic", true},
    {"OversizedHandshake", false,
     [](Client& c, unsigned char) {
         Bytes hello;
         Put32(hello, kClientMagic);
         Put32(hello, 1);
         Put32(hello, 1u << 30);
         c.Send(hello);
     },
     "exceeds the limit", true},
    {"TruncatedHandshake", false,
     [](Client& c, unsigned char) {
         Bytes hello = Hello("nodes", {"test"});
         hello.resize(hello.size() - 3);
         c.Send(hello);
         c.EndWriting();
     },
     "cut short", true},
    {"MalformedHandshake", false,
     [](Client& c, unsigned char) {
         Bytes hello;
         Put32(hello, kClientMagic);
         Put32(hello, 1);
         Put32(hello, 3);
         hello.insert(hello.end(), {200, 'n', 'o'});  // a name longer than the body
         c.Send(hello);
     },
     "a malformed handshake", true},
    {"UnsupportedVersion", false,
     [](Client& c, unsigned char) { c.Send(Hello("nodes", {"test"}, 7)); },
     "protocol version 7 is not supported", true},
    {"OversizedFrame", true,
     [](Client& c, unsigned char) { c.Send(Header(kMax + 1, 1, kRequest)); },
     "exceeds the maximum message size", true},
    {"HugeFrameLength", true,
     [](Client& c, unsigned char) { c.Send(Header(0xFFFFFFFFu, 1, kRequest)); },
     "exceeds the maximum message size", true},
    {"TruncatedFrame", true,
     [](Client& c, unsigned char module) {
         Bytes frame = Frame(kRequest, 1, Call(0, module, kEcho, {1, 2, 3, 4, 5}));
         frame.resize(frame.size() - 6);
         c.Send(frame);
         c.EndWriting();
     },
     "truncated frame", true},
    {"TruncatedHeader", true,
     [](Client& c, unsigned char) {
         c.Send(Bytes{5, 0, 0});
         c.EndWriting();
     },
     "truncated frame", true},
    {"UnknownKind", true, [](Client& c, unsigned char) { c.Send(Header(0, 1, 9)); },
     "unknown frame kind 9", true},
    {"GarbageAfterHandshake", true,
     [](Client& c, unsigned char) {
         const std::string text = "GET / HTTP/1.1\r\nHost: depot\r\n\r\n";
         c.Send(Bytes(text.begin(), text.end()));
     },
     "closing the connection", true},
    {"ReplyToUnknownCall", true, [](Client& c, unsigned char) { c.Send(Header(0, 777, kReply)); },
     "a reply to call id 777, which no caller waits for", true},
    {"NoReplyWithPayload", true,
     [](Client& c, unsigned char) {
         c.Send(Frame(kNoReply, 4, Bytes{1, 2, 3, 4}));
     },
     "a 'no reply' frame carries 4 bytes", true},
    {"UnknownObjectId", true,
     [](Client& c, unsigned char module) {
         c.Send(Frame(kRequest, 5, Call(12345, module, kEcho, {1})));
     },
     "no object 12345", false},
    {"RequestWithoutObjectId", true,
     [](Client& c, unsigned char) {
         c.Send(Frame(kRequest, 5, Bytes{1, 2}));
     },
     "has no object id", false},
};

class BadInputTest : public SocketFixture, public testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, AnsweredWithoutHarmToOtherClients) {
    const BadInput& bad = GetParam();
    Serve();
    auto good = Connect();
    ASSERT_EQ(CallInt(good, 0, kEcho, {1}), 1);

    Client raw(SocketPath("nodes"));
    ASSERT_TRUE(raw.Connected());
    unsigned char module = 0;
    if (bad.handshake) {
        ASSERT_TRUE(raw.Handshake("nodes", "test", module));
    }
    bad.send(raw, module);

    if (bad.closes) {
        EXPECT_TRUE(raw.ClosedByPeer());
    } else {
        const Client::Received answer = raw.ReadFrame();
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(answer.kind, kNoReply);
        EXPECT_EQ(answer.callId, 5u);
        // The connection is still good for proper requests.
        ASSERT_TRUE(raw.Send(Frame(kRequest, 6, Call(0, module, kEcho, {42}))));
        const Client::Received echo = raw.ReadFrame();
        ASSERT_TRUE(echo.ok);
        EXPECT_EQ(echo.kind, kReply);
        EXPECT_EQ(echo.callId, 6u);
        ASSERT_EQ(echo.payload.size(), 4u);
        EXPECT_EQ(Get32(echo.payload.data()), 42u);
    }

    ASSERT_TRUE(scratch::Eventually([&] { return !records_.Fatal("RELAY").empty(); }));
    const auto fatal = records_.Fatal("RELAY");
    ASSERT_EQ(fatal.size(), 1u) << records_.Text();
    EXPECT_NE(fatal[0].message.find(bad.record), std::string::npos) << fatal[0].message;

    // The well-behaved client, and a new one, are served all along.
    EXPECT_EQ(CallInt(good, 0, kEcho, {2}), 2);
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {3}), 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BadInput>& info) {
                             return std::string(info.param.name);
                         });

using EndTest = SocketFixture;

// A client that sends its last requests and its end at once: the server answers them, meets the
// end that came with them, and lets go of the connection without a record.
TEST_F(EndTest, RequestsAndTheEndSentTogetherAreBothSeen) {
    Serve();
    for (int requests : {1, 3}) {
        Client raw(SocketPath("nodes"));
        unsigned char module = 0;
        ASSERT_TRUE(raw.Handshake("nodes", "test", module));
        Bytes burst;
        for (int i = 0; i < requests; ++i) {
            const Bytes frame = Frame(kRequest, 10 + i, Call(0, module, kEcho, {i}));
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(raw.Send(burst));
        raw.EndWriting();
        for (int i = 0; i < requests; ++i) {
            const Client::Received echo = raw.ReadFrame();
            ASSERT_TRUE(echo.ok) << requests << " requests, reply " << i;
            EXPECT_EQ(echo.callId, static_cast<std::uint32_t>(10 + i));
        }
        EXPECT_TRUE(raw.ClosedByPeer()) << requests << " requests";
    }
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

// One of them takes longer than a reader lends its role: another thread reads on and meets the
// end while it is still served. It is answered all the same, and only then is the connection
// let go of.
TEST_F(EndTest, ASlowRequestSentWithTheEndIsStillAnswered) {
    Serve();
    Client raw(SocketPath("nodes"));
    unsigned char module = 0;
    ASSERT_TRUE(raw.Handshake("nodes", "test", module));
    Bytes burst = Frame(kRequest, 10, Call(0, module, relaytest::kHang, {100}));
    for (std::uint32_t id : {11u, 12u}) {
        const Bytes frame = Frame(kRequest, id, Call(0, module, kEcho, {7}));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(raw.Send(burst));
    raw.EndWriting();
    std::vector<std::uint32_t> answered;
    for (int i = 0; i < 3; ++i) {
        const Client::Received reply = raw.ReadFrame();
        ASSERT_TRUE(reply.ok) << "reply " << i;
        answered.push_back(reply.callId);
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::uint32_t>{10, 11, 12}));
    EXPECT_TRUE(raw.ClosedByPeer());
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

// A client that goes altogether while its request is served is let go of at once, not once the
// request is done.
TEST_F(EndTest, AClientThatGoesWhileItsRequestIsServedIsLetGoOfAtOnce) {
    Serve();
    auto raw = std::make_unique<Client>(SocketPath("nodes"));
    unsigned char module = 0;
    ASSERT_TRUE(raw->Handshake("nodes", "test", module));
    ASSERT_TRUE(raw->Send(Frame(kRequest, 10, Call(0, module, relaytest::kHang, {20000}))));
    ASSERT_TRUE(scratch::Eventually([] { return relaytest::Node::hanging.load() == 1; }));
    auto connected = [] {
        int n = 0;
        for (const auto& connection : relay::TakeProcessStatus().connections) {
            n += connection.isServer && connection.connected ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(connected(), 1);
    raw.reset();
    EXPECT_TRUE(scratch::Eventually([&] { return connected() == 0; }));
    EXPECT_EQ(relaytest::Node::hanging.load(), 1);  // still in service
    relaytest::Node::Unhang();
}

using SilentClientTest = SocketFixture;

TEST_F(SilentClientTest, SilentAndSlowClientsHoldUpNobody) {
    Serve();
    {
        // Connecting and leaving without a word, as a liveness probe does, is no fault.
        Client probe(SocketPath("nodes"));
        ASSERT_TRUE(probe.Connected());
    }
    Client silent(SocketPath("nodes"));
    ASSERT_TRUE(silent.Connected());
    Client slow(SocketPath("nodes"));
    ASSERT_TRUE(slow.Connected());
    const Bytes hello = Hello("nodes", {"test"});
    ASSERT_TRUE(slow.Send(Bytes(hello.begin(), hello.begin() + 5)));

    // Both handshakes are still open while others connect and call.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CallInt(Connect(), 0, kEcho, {i}), i);

    // The slow one may still finish its handshake and be served.
    ASSERT_TRUE(slow.Send(Bytes(hello.begin() + 5, hello.end())));
    const Client::Answer answer = slow.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

TEST_F(SilentClientTest, SilentClientIsDroppedAfterTheHandshakeTimeout) {
    Serve();
    Client silent(SocketPath("nodes"));
    ASSERT_TRUE(silent.Connected());
    EXPECT_TRUE(silent.ClosedByPeer(10000));
    const auto fatal = records_.Fatal("RELAY");
    ASSERT_EQ(fatal.size(), 1u) << records_.Text();
    EXPECT_NE(fatal[0].message.find("no handshake within the time allowed"), std::string::npos)
        << fatal[0].message;
}

}  // namespace
}  // namespace sockettest
