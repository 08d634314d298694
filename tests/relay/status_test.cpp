// Status snapshots: what a connection reports of its objects and calls, the process-wide view,
// the status request between two ends, and the answer's wire form against bad input.
#include <algorithm>
#include <climits>

#include <gtest/gtest.h>

#include <relay/status.h>

#include "records.h"
#include "relay/support.h"
#include "status_codec.h"

namespace relay_test {
namespace {

using relay::ConnectionStatus;
using relay::ObjectStatus;
using relay::ProcessStatus;

// A proxy that names its interface, as the binding's do.
class NamedProxy : public TestProxy {
public:
    using TestProxy::TestProxy;
    const char* InterfaceName() override { return "File"; }
};

// Finds the handler's entry in a snapshot, or gives nullptr. The handler's tables are read now, so
// they must not have changed since the snapshot was taken. The result points into status, which
// has to outlive it.
const ConnectionStatus* Find(const ProcessStatus& status,
                             const std::shared_ptr<ConnectionHandler>& handler) {
    // Two ends made in the same millisecond share this value, so the loop also compares the role
    // and the sizes of both tables.
    const std::int64_t since = handler->Status().sinceMs;
    for (const ConnectionStatus& connection : status.connections) {
        // Objects identify the connection: each test gives its ends their own ids.
        if (connection.sinceMs == since && connection.isServer == handler->IsServer() &&
            connection.stubs.size() == handler->StubCount() &&
            connection.proxies.size() == handler->ProxyCount()) {
            return &connection;
        }
    }
    return nullptr;
}

TEST(ConnectionStatus, ListsStubsAndProxiesWithTheCountsTheRuntimeKept) {
    auto handler = ConnectionHandler::Make(true, {{"depoti", 1}});
    Servant a, b;
    StubMaker maker;
    auto stubA = handler->GetOrCreateStub(&a, "File", maker.Factory());
    // With the call above, three requests for the same servant share one stub and count 3; the
    // decrease by 1 below leaves the 2 that the status must show.
    for (int i = 0; i < 2; ++i) handler->GetOrCreateStub(&a, "File", maker.Factory());
    auto stubB = handler->GetOrCreateStub(&b, "Depot", maker.Factory());
    handler->DecreaseStubReferenceCount(stubA, 1, "File");
    relay::ProxyFactory named = [](int id, std::shared_ptr<ConnectionHandler> connection) {
        return std::make_shared<NamedProxy>(id, std::move(connection));
    };
    relay::ProxyFactory unnamed = [](int id, std::shared_ptr<ConnectionHandler> connection) {
        return std::make_shared<TestProxy>(id, std::move(connection));
    };
    // The locals proxy and other keep their proxies alive until the status is taken. Proxy 5 is
    // let go at the end of its own scope and must not be listed.
    auto proxy = handler->GetOrCreateProxy(9, named);
    handler->GetOrCreateProxy(9, named);
    auto other = handler->GetOrCreateProxy(4, unnamed);
    { auto gone = handler->GetOrCreateProxy(5, unnamed); }

    const ConnectionStatus status = handler->Status();
    EXPECT_TRUE(status.isServer);
    EXPECT_FALSE(status.connected);  // no transport
    EXPECT_EQ(status.stubs, (std::vector<ObjectStatus>{{"File", stubA->GetObjectId(), 2},
                                                       {"Depot", stubB->GetObjectId(), 1}}));
    // Proxy 4 comes before 9 although it was made later. Proxy 9 was asked for twice and counts 2.
    EXPECT_EQ(status.proxies, (std::vector<ObjectStatus>{{"", 4, 1}, {"File", 9, 2}}));
    EXPECT_EQ(status.peerPid, -1);  // what the transport does not know
    EXPECT_GT(status.sinceMs, 0);
    // Closing empties the stub table even though stubA and stubB still hold their stubs.
    handler->Close();
    EXPECT_TRUE(handler->Status().stubs.empty());
}

// Holds one call inside the servant so that both ends can be looked at while it is under way, then
// lets it finish and looks again. A request for an unknown object follows, to count as a fault.
TEST(ConnectionStatus, CountsCallsInFlightBothWaysAndFailedRequests) {
    RecordSink records;
    auto [client, server] = relay::MakeLoopbackPair({"depoti"});
    Servant servant;
    StubMaker maker;
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    maker.onReceive = [&](TestStub&, std::shared_ptr<ByteStream> request,
                          std::shared_ptr<ConnectionHandler> connection) {
        connection->Free(request);
        // Tells the test that the call has arrived. The loop below then keeps it there until
        // release is set, so the counts of 1 cannot change while they are checked.
        ++inside;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return connection->Allocate(0);
    };
    auto stub = server->GetOrCreateStub(&servant, "File", maker.Factory());
    // The client is copied into the lambda because a structured binding cannot be captured by
    // reference before C++20. The call needs its own thread, as Send waits for the reply that the
    // servant holds back.
    std::thread caller(
        [&, c = client] { c->Free(c->Send(MakeRequest(c, stub->GetObjectId(), 20, {}), true)); });
    ASSERT_TRUE(WaitUntil([&] { return inside == 1; }));
    EXPECT_EQ(client->Status().callsOut, 1u);
    EXPECT_EQ(server->Status().callsIn, 1u);
    release = true;
    caller.join();
    EXPECT_EQ(client->Status().callsOut, 0u);
    EXPECT_EQ(server->Status().callsIn, 0u);

    // No stub has id 77, so Send gives no reply, and the fault is counted at the server, the end
    // that received the request.
    EXPECT_FALSE(client->Send(MakeRequest(client, 77, 1, {}), true));  // no such object
    EXPECT_EQ(server->Status().faults, 1u) << records.Text();
    client->Close();
}

TEST(ProcessStatus, HoldsEveryLiveConnectionOfTheProcess) {
    auto [client, server] = relay::MakeLoopbackPair({"depoti"});
    Servant servant;
    StubMaker maker;
    server->GetOrCreateStub(&servant, "Session", maker.Factory());
    const ProcessStatus status = relay::TakeProcessStatus();
    EXPECT_GT(status.pid, 0);
    const ConnectionStatus* serverEnd = Find(status, server);
    ASSERT_NE(serverEnd, nullptr);
    ASSERT_EQ(serverEnd->stubs.size(), 1u);
    EXPECT_EQ(serverEnd->stubs[0].interfaceName, "Session");
    EXPECT_TRUE(serverEnd->connected);
    EXPECT_NE(Find(status, client), nullptr);

    // A weak pointer watches the handler without keeping it alive. Both local references are
    // dropped, but another thread may still hold one for a moment, hence the wait before the next
    // snapshot.
    std::weak_ptr<ConnectionHandler> gone = server;
    client->Close();
    server.reset();
    client.reset();
    ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }));
    // Looks for the interface name, which no other test in this file gives to a stub. The loop's
    // reference to a member keeps the whole temporary snapshot alive until the loop ends.
    for (const auto& connection : relay::TakeProcessStatus().connections) {
        for (const auto& stub : connection.stubs) EXPECT_NE(stub.interfaceName, "Session");
    }
}

TEST(StatusRequest, IsAnsweredByThePeersRuntime) {
    auto [client, server] = relay::MakeLoopbackPair({"depoti"});
    Servant servant;
    StubMaker maker;
    server->GetOrCreateStub(&servant, "Recovery", maker.Factory());
    ProcessStatus status;
    std::string error;
    ASSERT_TRUE(relay::RequestPeerStatus(client, status, error)) << error;
    // Both ends live in this process, so the peer's answer must carry our own pid, and its
    // connections include the server end with the Recovery stub.
    EXPECT_EQ(status.pid, relay::TakeProcessStatus().pid);
    bool seen = false;
    for (const auto& connection : status.connections) {
        for (const auto& stub : connection.stubs) seen |= stub.interfaceName == "Recovery";
    }
    EXPECT_TRUE(seen);
    // The request took no object's place: the tables are as they were.
    EXPECT_EQ(server->StubCount(), 1u);

    client->Close();
    // On a closed connection the request fails with its own message, different from the one for a
    // peer that is connected but does not answer.
    EXPECT_FALSE(relay::RequestPeerStatus(client, status, error));
    EXPECT_EQ(error, "the connection was lost");
}

TEST(StatusRequest, APeerThatDoesNotKnowItSaysSoWithoutEndingTheConnection) {
    // An older runtime finds no object -1 and answers "no reply"; the script answers likewise.
    auto scripted = relay::ScriptedConnection::Make(false, {"depoti"});
    scripted->QueueReply({});
    auto handler = scripted->Handler();
    ProcessStatus status;
    std::string error;
    // The scripted peer's empty reply is a reply; the decoding finds no status in it.
    EXPECT_FALSE(relay::RequestPeerStatus(handler, status, error));
    EXPECT_NE(error.find("does not decode"), std::string::npos) << error;
    // This time the call ends without a reply while the connection stays up, so the error must
    // blame the missing answer and not a lost connection.
    scripted->QueueLost();
    EXPECT_FALSE(relay::RequestPeerStatus(handler, status, error));
    EXPECT_TRUE(handler->IsConnected());
    EXPECT_EQ(error, "the peer does not answer status requests");
    const auto requests = scripted->Requests();
    // Both requests must have reached the peer: the undecodable first answer does not stop the
    // second from being sent. It is an ASSERT because the next line indexes the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0, 0}));

    // And a runtime that gets a status request of the wrong size logs it and answers nothing.
    RecordSink records;
    auto [client, server] = relay::MakeLoopbackPair({"depoti"});
    // The two payload bytes make the size wrong. The peer must log that exactly once and send no
    // reply.
    EXPECT_FALSE(client->Send(MakeRequest(client, -1, 1, {1, 2}), true));
    EXPECT_EQ(records.CountCode(relay::detail::kShortRequest), 1) << records.Text();
    client->Close();
}

// Fixed values, so that sizes and text can be checked exactly. Connections with an even index are
// server ends, and 0 connections leaves just the part in front of them. Other tests rely on
// details here: the lengths of the endpoint's strings enter connectionsAt, and StatusText looks
// for the numbers.
ProcessStatus Sample(int connections) {
    ProcessStatus status;
    status.pid = 4242;
    status.takenMs = 1798080000123;
    status.endpoints = {{"DEPOTI", "/run/relay/DEPOTI.sock", 1798080000000}};
    for (int i = 0; i < connections; ++i) {
        ConnectionStatus connection;
        connection.isServer = i % 2 == 0;
        connection.connected = true;
        connection.peer = "client pid " + std::to_string(100 + i);
        connection.peerPid = 100 + i;
        connection.peerUid = 1000;
        connection.sinceMs = 1798080000000 + i;
        connection.bytesSent = 1u << 20;
        connection.bytesReceived = 77;
        connection.framesSent = 3;
        connection.framesReceived = 4;
        connection.callsOut = 1;
        connection.callsIn = 2;
        connection.faults = 5;
        connection.stubs = {{"File", 2, 1}, {"File", 3, 4}, {"Depot", 1, 1}};
        // INT_MIN and -1 check that negative ids and counts survive the encoding.
        connection.proxies = {{"FileRecoveryListener", INT_MIN, -1}};
        status.connections.push_back(connection);
    }
    return status;
}

// Rewinds the encoded answer and decodes it into out, passing on the decoder's error text for the
// caller to check.
std::string Roundtrip(const std::shared_ptr<ByteStream>& answer, ProcessStatus& out) {
    answer->Seek(0);
    return relay::detail::DecodeStatus(*answer, out);
}

TEST(StatusCodec, DecodesWhatItEncodesAndCutsConnectionsThatDoNotFit) {
    const ProcessStatus sample = Sample(3);
    auto answer = relay::detail::EncodeStatus(sample, 1u << 20);
    EXPECT_EQ(answer->Size(), answer->Capacity());  // sized exactly, once
    ProcessStatus back;
    ASSERT_EQ(Roundtrip(answer, back), "");
    // Comparing the formatted text covers many fields at once. The checks below compare some of
    // them directly, such as the single objects, which the text groups.
    EXPECT_EQ(relay::FormatStatus(back), relay::FormatStatus(sample));
    EXPECT_FALSE(back.truncated);
    ASSERT_EQ(back.connections.size(), 3u);
    EXPECT_EQ(back.connections[2].stubs, sample.connections[2].stubs);
    EXPECT_EQ(back.connections[1].proxies, sample.connections[1].proxies);
    EXPECT_EQ(back.connections[1].peer, "client pid 101");
    EXPECT_EQ(back.connections[0].bytesSent, 1u << 20);

    // Room for one connection and a half: one whole connection, marked as cut short.
    const std::size_t one = relay::detail::EncodeStatus(Sample(1), 1u << 20)->Size();
    // The size without connections. One minus none is thus the size of a single connection, and
    // adding half of that to one leaves too little room for the second, as the sample's
    // connections are equally long.
    const std::size_t none = relay::detail::EncodeStatus(Sample(0), 1u << 20)->Size();
    auto cut = relay::detail::EncodeStatus(sample, one + (one - none) / 2);
    // Decodes into the same object as before: the result must be replaced, not appended to, or the
    // three earlier connections would still be counted.
    ASSERT_EQ(Roundtrip(cut, back), "");
    EXPECT_TRUE(back.truncated);
    EXPECT_EQ(back.connections.size(), 1u);
    // Connections can be dropped to fit, but the part in front of them cannot, so a limit one byte
    // below it throws.
    EXPECT_THROW(relay::detail::EncodeStatus(sample, none - 1), std::length_error);
}

TEST(StatusCodec, RefusesEveryCutOrCorruptedAnswer) {
    auto answer = relay::detail::EncodeStatus(Sample(2), 1u << 20);
    const Bytes whole(answer->Data(), answer->Data() + answer->Size());
    // Tries each proper prefix, from no bytes up to one byte short of the whole, so a cut inside
    // any field is covered.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        auto part = ByteStream::Make(static_cast<unsigned>(length));
        part->Write(whole.data(), static_cast<unsigned>(length));
        ProcessStatus out;
        // A marker that differs from the sample's pid of 4242: a decoder that stored fields before
        // it had checked the whole answer would overwrite it.
        out.pid = 1;
        EXPECT_NE(relay::detail::DecodeStatus(*part, out), "") << length;
        EXPECT_EQ(out.pid, 1) << "a failed decode leaves the result alone";
    }
    // One corruption: where to overwrite, with which bytes, and a part of the error that must
    // result.
    struct Case {
        std::size_t at;
        Bytes bytes;
        const char* expected;
    };
    // Offset of the connection count, here 69. The two strings of the sample's endpoint take 2
    // bytes each plus their 6 and 22 characters, so a change to that endpoint or to the encoding
    // has to be followed here.
    const std::size_t connectionsAt = 4 + 4 + 8 + 8 + 1 + 4 + (2 + 6) + (2 + 22) + 8;
    const Case cases[] = {
        {0, {'X'}, "not a status"},
        {4, {2, 0, 0, 0}, "version 2"},
        {connectionsAt, {0xFF, 0xFF, 0xFF, 0x0F}, "claims"},  // a count the bytes cannot hold
    };
    for (const Case& c : cases) {
        Bytes bad = whole;
        // Overwrites in place and keeps the length, so the error can come only from the changed
        // bytes.
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<long>(c.at));
        auto stream = ByteStream::Make(static_cast<unsigned>(bad.size()));
        stream->Write(bad.data(), static_cast<unsigned>(bad.size()));
        ProcessStatus out;
        const std::string error = relay::detail::DecodeStatus(*stream, out);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    // One byte too many is refused as well: the decoder must end exactly where the answer does.
    Bytes longer = whole;
    longer.push_back(0);
    auto stream = ByteStream::Make(static_cast<unsigned>(longer.size()));
    stream->Write(longer.data(), static_cast<unsigned>(longer.size()));
    ProcessStatus out;
    EXPECT_NE(relay::detail::DecodeStatus(*stream, out).find("after the status"),
              std::string::npos);
}

TEST(StatusText, ShowsEachConnectionWithItsObjectsGroupedByInterface) {
    const std::string text = relay::FormatStatus(Sample(1));
    EXPECT_NE(text.find("process 4242"), std::string::npos) << text;
    EXPECT_NE(text.find("serves DEPOTI at /run/relay/DEPOTI.sock"), std::string::npos) << text;
    // The line break in the searched text rules out a plural for a single connection.
    EXPECT_NE(text.find("1 connection\n"), std::string::npos) << text;
    // "File x2" counts objects, not references, which would make 5. Each id is followed by its
    // count when that is above 1: id 2 has 1 and stands alone, id 3 has 4 and becomes 3*4.
    EXPECT_NE(text.find("stubs:   File x2 (ids 2 3*4), Depot x1 (id 1)"), std::string::npos)
        << text;
    // The sample's 1u << 20 bytes sent, with its 3 frames in brackets. The next check looks for
    // its 1 call out and 2 calls in.
    EXPECT_NE(text.find("1048576 (3)"), std::string::npos) << text;
    EXPECT_NE(text.find("1/2"), std::string::npos) << text;
}

}  // namespace
}  // namespace relay_test
