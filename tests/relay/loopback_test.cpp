// Two connected ends in one process: dispatch to stubs, failures answered with no reply, nested
// and concurrent calls, and what a lost connection does to both ends.
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records.h"
#include "relay/support.h"

namespace relay_test {
namespace {

namespace detail = vexo::basekit::relay::detail;

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = relay::MakeLoopbackPair({"other", "depoti"});
        client = pair.first;
        server = pair.second;
    }
    void TearDown() override {
        if (client) client->Close();
        if (server) server->Close();
    }

    // Serves `stub` on the server end and gives its object id.
    int Serve(StubMaker& maker, void* servant, const std::string& name = "Test") {
        return server->GetOrCreateStub(servant, name, maker.Factory())->GetObjectId();
    }

    RecordSink sink;
    std::shared_ptr<ConnectionHandler> client;
    std::shared_ptr<ConnectionHandler> server;
};

TEST_F(Loopback, EndsAndModuleIds) {
    EXPECT_FALSE(client->IsServer());
    EXPECT_TRUE(server->IsServer());
    EXPECT_EQ(client->GetModuleId("other"), 1);
    EXPECT_EQ(client->GetModuleId("depoti"), 2);
    EXPECT_EQ(server->GetModuleId("depoti"), 2);
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(server->IsConnected());
}

TEST_F(Loopback, RequestReachesTheStubUnderItsIdPlacedOnTheModuleByte) {
    StubMaker maker;
    int first = 0, second = 0;
    Serve(maker, &first);
    std::atomic<unsigned> position{0};
    maker.onReceive = [&](TestStub& stub, std::shared_ptr<ByteStream> request,
                          std::shared_ptr<ConnectionHandler> connection) {
        position = request->Position();
        EXPECT_EQ(connection, server);
        EXPECT_EQ(stub.GetImplementation(), &second);
        return Echo(stub, std::move(request), std::move(connection));
    };
    const int id = Serve(maker, &second);
    auto reply = client->Send(MakeRequest(client, id, 5, {'h', 'i'}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Rest(reply), (Bytes{2, 'h', 'i'}));
    EXPECT_EQ(position, 4u);
    EXPECT_TRUE(sink.All().empty());
}

TEST_F(Loopback, EmptyResultIsNoReplyAndZeroBytesIsAReply) {
    StubMaker maker;
    maker.onReceive = [](TestStub&, std::shared_ptr<ByteStream> request,
                         std::shared_ptr<ConnectionHandler> connection) {
        request->Read(5);
        const bool answer = relay::IntMarshaller::Decode(request, connection) == 1;
        return answer ? connection->Allocate(0) : nullptr;
    };
    int servant = 0;
    const int id = Serve(maker, &servant);
    auto zero = client->Send(MakeRequest(client, id, 0, IntBytes(1)), true);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->Size(), 0u);
    EXPECT_FALSE(client->Send(MakeRequest(client, id, 0, IntBytes(0)), true));
}

TEST_F(Loopback, ExceptionOutOfReceiveIsLoggedAndAnsweredWithNoReply) {
    StubMaker maker;
    maker.onReceive = [](TestStub& stub, std::shared_ptr<ByteStream> request,
                         std::shared_ptr<ConnectionHandler> connection) {
        request->Read(1);
        if (relay::IntMarshaller::Decode(request, connection) == 66) {
            throw std::runtime_error("implementation failed");
        }
        request->Seek(4);
        return Echo(stub, std::move(request), std::move(connection));
    };
    int servant = 0;
    const int id = Serve(maker, &servant);
    EXPECT_FALSE(client->Send(MakeRequest(client, id, 66, {}), true));
    const auto records = sink.All();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, kio::Kind::Fatal);
    EXPECT_EQ(records[0].code, detail::kReceiveFailed);
    EXPECT_EQ(records[0].tag, "RELAY");
    EXPECT_EQ(records[0].function, "vexo::basekit::relay::ConnectionHandler::Dispatch");
    EXPECT_EQ(records[0].file, "connection_handler.cpp");
    EXPECT_NE(records[0].message.find("implementation failed"), std::string::npos);
    // The connection and the process go on.
    auto reply = client->Send(MakeRequest(client, id, 1, {'x'}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Rest(reply), (Bytes{2, 'x'}));
}

TEST_F(Loopback, BadAddressesAreLoggedAndAnsweredWithNoReply) {
    const struct {
        const char* name;
        Bytes request;
        int code;
        const char* message;
    } cases[] = {
        {"no object under the id",
         {42, 0, 0, 0, 2, 1, 0, 0, 0},
         detail::kNoObject,
         "no object 42 on this connection"},
        {"no registration for id 0",
         {0, 0, 0, 0, 0, 0, 0, 0, 0},
         detail::kNoObject,
         "no object 0 on this connection"},
        {"shorter than an object id", {1, 0, 0}, detail::kShortRequest, "no object id"},
        {"empty", {}, detail::kShortRequest, "no object id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = static_cast<int>(sink.All().size());
        auto request = client->Allocate(static_cast<int>(c.request.size()));
        request->Write(c.request.data(), static_cast<unsigned>(c.request.size()));
        EXPECT_FALSE(client->Send(request, true));
        const auto records = sink.All();
        ASSERT_EQ(static_cast<int>(records.size()), before + 1);
        EXPECT_EQ(records.back().code, c.code);
        EXPECT_NE(records.back().message.find(c.message), std::string::npos)
            << records.back().message;
    }
}

TEST_F(Loopback, ObjectIdZeroReachesTheRegistrationStubMadeOnce) {
    StubMaker maker;
    int servant = 0;
    server->SetRegistration(&servant, "Depot", maker.Factory());
    for (int i = 0; i < 3; ++i) {
        auto reply = client->Send(MakeRequest(client, 0, 0, {'c'}), true);
        ASSERT_TRUE(reply);
        EXPECT_EQ(Rest(reply), (Bytes{2, 'c'}));
    }
    EXPECT_EQ(maker.calls, 1);
    auto stub = maker.last.lock();
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->GetObjectId(), 1);
    EXPECT_EQ(stub->count, 1);  // connect calls hand out no reference themselves
    // The first hand-out of the same servant (the connect reply's reference) takes the count the
    // stub was made with; every later one counts.
    StubMaker other;
    EXPECT_EQ(server->GetOrCreateStub(&servant, "Depot", other.Factory()), stub);
    EXPECT_EQ(stub->count, 1);
    EXPECT_EQ(server->GetOrCreateStub(&servant, "Depot", other.Factory()), stub);
    EXPECT_EQ(other.calls, 0);
    EXPECT_EQ(stub->count, 2);
}

// Method 2 of the bouncing stub: given a depth, it calls the registration stub of the other end
// with depth - 1 and answers with one more than the answer it got.
std::shared_ptr<ByteStream> Bounce(TestStub&, std::shared_ptr<ByteStream> request,
                                   std::shared_ptr<ConnectionHandler> connection) {
    request->Read(5);
    const int depth = relay::IntMarshaller::Decode(request, connection);
    connection->Free(request);
    int reached = 0;
    if (depth > 0) {
        auto inner = connection->Send(MakeRequest(connection, 0, 2, IntBytes(depth - 1)), true);
        if (!inner) return nullptr;
        reached = 1 + relay::IntMarshaller::Decode(inner, connection);
        connection->Free(inner);
    }
    auto reply = connection->Allocate(4);
    relay::IntMarshaller::Encode(reply, reached, connection);
    return reply;
}

TEST_F(Loopback, NestedCallsBothWaysDoNotDeadlock) {
    StubMaker clientSide, serverSide;
    clientSide.onReceive = serverSide.onReceive = Bounce;
    int a = 0, b = 0;
    client->SetRegistration(&a, "Bounce", clientSide.Factory());
    server->SetRegistration(&b, "Bounce", serverSide.Factory());
    // Several callers at once, each eight levels deep, alternating ends at every level.
    RunWithTimeout([&] {
        std::vector<std::thread> callers;
        std::atomic<int> right{0};
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                auto reply = client->Send(MakeRequest(client, 0, 2, IntBytes(8)), true);
                if (reply && relay::IntMarshaller::Decode(reply, client) == 8) ++right;
            });
        }
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(right, 4);
    });
    EXPECT_TRUE(sink.All().empty());
}

// Deeper than one thread serves its own nested calls: the rest go to the workers of the end they
// reach, and every level still gets its answer.
TEST_F(Loopback, NestingDeeperThanOneThreadServesIsHandedToWorkers) {
    StubMaker clientSide, serverSide;
    clientSide.onReceive = serverSide.onReceive = Bounce;
    int a = 0, b = 0;
    client->SetRegistration(&a, "Bounce", clientSide.Factory());
    server->SetRegistration(&b, "Bounce", serverSide.Factory());
    RunWithTimeout([&] {
        auto reply = client->Send(MakeRequest(client, 0, 2, IntBytes(200)), true);
        ASSERT_TRUE(reply);
        EXPECT_EQ(relay::IntMarshaller::Decode(reply, client), 200);
    });
    EXPECT_TRUE(sink.All().empty());
}

// A call that waits for its reply costs no thread hand-off: the caller's thread serves it.
TEST_F(Loopback, CallWaitingForItsReplyIsServedOnTheCallersThread) {
    StubMaker maker;
    std::thread::id servedOn;
    maker.onReceive = [&servedOn](TestStub& stub, std::shared_ptr<ByteStream> request,
                                  std::shared_ptr<ConnectionHandler> connection) {
        servedOn = std::this_thread::get_id();
        return Echo(stub, std::move(request), std::move(connection));
    };
    int servant = 0;
    const int id = Serve(maker, &servant);
    ASSERT_TRUE(client->Send(MakeRequest(client, id, 1, {'x'}), true));
    EXPECT_EQ(servedOn, std::this_thread::get_id());
}

TEST_F(Loopback, SixteenThreadsSendingAtOnceEachGetTheirOwnReplies) {
    StubMaker maker;
    int servant = 0;
    const int id = Serve(maker, &servant);
    std::atomic<int> wrong{0};
    RunWithTimeout([&] {
        std::vector<std::thread> senders;
        for (int t = 0; t < 16; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i) {
                    const Bytes payload = IntBytes(t * 1000 + i);
                    auto reply = client->Send(MakeRequest(client, id, 1, payload), true);
                    Bytes expected{2};
                    expected.insert(expected.end(), payload.begin(), payload.end());
                    if (!reply || Rest(reply) != expected) ++wrong;
                    client->Free(reply);
                }
            });
        }
        for (auto& sender : senders) sender.join();
    });
    EXPECT_EQ(wrong, 0);
}

// The loopback pair serves a request on threads that may outlive its caller: a lent argument is
// copied in before it is handed over, and arrives whole.
TEST_F(Loopback, LentArgumentIsCopiedInAndArrivesWhole) {
    StubMaker maker;
    int servant = 0;
    const int id = Serve(maker, &servant);
    std::string text(relay::ByteStream::kMinLent + 3, 'q');
    text.back() = 'z';
    auto request = client->Allocate(9 + 4 + static_cast<int>(text.size()));
    request->AllowLending();
    relay::IntMarshaller::Encode(request, id, client);
    relay::ByteMarshaller::Encode(request, client->GetModuleId("depoti"), client);
    relay::IntMarshaller::Encode(request, 1, client);
    relay::StringMarshaller::Encode(request, text, client);
    ASSERT_NE(request->Lent().data, nullptr);
    const std::shared_ptr<ByteStream> sent = request;
    auto reply = client->Send(std::move(request), true);
    EXPECT_EQ(sent->Lent().data, nullptr) << "copied in before it left the caller";
    ASSERT_TRUE(reply);
    const Bytes echoed = Rest(reply);
    ASSERT_EQ(echoed.size(), 1 + 4 + text.size());
    EXPECT_EQ(std::string(echoed.begin() + 5, echoed.end()), text);
    client->Free(reply);
}

class LoopbackClose : public Loopback, public ::testing::WithParamInterface<bool> {
protected:
    std::shared_ptr<ConnectionHandler>& Closing() { return GetParam() ? client : server; }
};

TEST_P(LoopbackClose, LetsGoOfServerStubsAndTellsBothEndsOnce) {
    StubMaker maker;
    std::atomic<int> destroyed{0};
    maker.implementation = std::make_shared<Servant>(&destroyed);
    int a = 0, b = 0;
    Serve(maker, &a);
    Serve(maker, &b);
    maker.implementation.reset();
    std::atomic<int> clientTold{0}, serverTold{0};
    client->SetDisconnectCallback([&](std::shared_ptr<ConnectionHandler>) { ++clientTold; });
    server->SetDisconnectCallback([&](std::shared_ptr<ConnectionHandler>) { ++serverTold; });

    Closing()->Close();
    EXPECT_TRUE(WaitUntil([&] { return destroyed == 1 && clientTold == 1 && serverTold == 1; }));
    EXPECT_EQ(server->StubCount(), 0u);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(server->IsConnected());
    EXPECT_FALSE(client->Send(MakeRequest(client, 1, 1, {}), true));
    EXPECT_FALSE(server->Send(MakeRequest(server, 1, 1, {}), true));
    client->Close();
    server->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(clientTold, 1);
    EXPECT_EQ(serverTold, 1);
}

// The caller's own thread runs the implementation, so a close cannot cut the call short; what the
// implementation answers after the close is dropped, as a socket would lose it.
TEST_P(LoopbackClose, DropsTheReplyOfARequestServedAcrossTheClose) {
    StubMaker maker;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // `released` by value: the stub may still be leaving its wait when the test ends.
    maker.onReceive = [&entered, released](TestStub&, std::shared_ptr<ByteStream>,
                                           std::shared_ptr<ConnectionHandler> connection) {
        entered.set_value();
        released.wait();
        return connection->Allocate(0);
    };
    int servant = 0;
    const int id = Serve(maker, &servant);
    auto reply = std::async(std::launch::async,
                            [&] { return client->Send(MakeRequest(client, id, 1, {}), true); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Closing()->Close();
    release.set_value();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(reply.get());
    EXPECT_FALSE(client->IsConnected());
}

// Answers and the close race each other: every caller gets its own reply or nothing, and none
// is left waiting.
TEST_P(LoopbackClose, DuringManyCallsEachCallerGetsItsReplyOrNothing) {
    StubMaker maker;
    int servant = 0;
    const int id = Serve(maker, &servant);
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::atomic<int> lost{0};
    RunWithTimeout([&] {
        std::vector<std::thread> senders;
        for (int t = 0; t < 16; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < 100000; ++i) {
                    const Bytes payload = IntBytes(t * 100000 + i);
                    auto reply = client->Send(MakeRequest(client, id, 1, payload), true);
                    if (!reply) {
                        ++lost;
                        return;
                    }
                    Bytes expected{2};
                    expected.insert(expected.end(), payload.begin(), payload.end());
                    if (Rest(reply) != expected) ++wrong;
                    client->Free(reply);
                    ++answered;
                }
            });
        }
        const bool busy = WaitUntil([&] { return answered >= 16 * 20; });
        Closing()->Close();
        for (auto& sender : senders) sender.join();
        EXPECT_TRUE(busy);
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(lost, 16);
}

INSTANTIATE_TEST_SUITE_P(FromEitherEnd, LoopbackClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Client" : "Server"; });

TEST_F(Loopback, ClientEndClosesWhenItsLastProxyGoes) {
    StubMaker clientSide, serverSide;
    clientSide.onReceive = serverSide.onReceive = Bounce;
    std::atomic<int> destroyed{0};
    serverSide.implementation = std::make_shared<Servant>(&destroyed);
    int a = 0, b = 0;
    client->SetRegistration(&a, "Bounce", clientSide.Factory());
    server->SetRegistration(&b, "Bounce", serverSide.Factory());
    serverSide.implementation.reset();
    std::atomic<int> serverTold{0};
    server->SetDisconnectCallback([&](std::shared_ptr<ConnectionHandler>) { ++serverTold; });

    // Calls both ways first, so that the client end's own threads have served requests.
    auto reply = client->Send(MakeRequest(client, 0, 2, IntBytes(4)), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(relay::IntMarshaller::Decode(reply, client), 4);
    reply.reset();
    // The client's callback stub would keep the end alive (it owns it), as it would while the
    // server still held a proxy for it; here the server lets it go.
    client->DecreaseStubReferenceCount(clientSide.last.lock(), 1, "Bounce");

    auto proxy = std::make_shared<TestProxy>(1, client);
    std::weak_ptr<ConnectionHandler> weakClient = client;
    client.reset();
    EXPECT_FALSE(weakClient.expired());
    proxy.reset();
    EXPECT_TRUE(WaitUntil([&] { return weakClient.expired(); }));
    EXPECT_TRUE(WaitUntil([&] { return serverTold == 1 && destroyed == 1; }));
    EXPECT_FALSE(server->IsConnected());
}

// A stub ends its own connection from inside a request, and the server end's last reference
// goes on one of its own worker threads.
TEST_F(Loopback, EndDestroyedOnItsOwnThreadFromInsideARequest) {
    StubMaker maker;
    maker.onReceive = [](TestStub&, std::shared_ptr<ByteStream>,
                         std::shared_ptr<ConnectionHandler> connection) {
        connection->Close();
        return connection->Allocate(0);
    };
    int servant = 0;
    const int id = Serve(maker, &servant);
    std::weak_ptr<ConnectionHandler> weakServer = server;
    server.reset();  // now only its stub owns it
    EXPECT_FALSE(client->Send(MakeRequest(client, id, 1, {}), true));
    EXPECT_TRUE(WaitUntil([&] { return weakServer.expired(); }));
    EXPECT_FALSE(client->IsConnected());
    client.reset();
}

// Both ends' last owners go while a request is still being served, so the connection's worker
// threads end up destroying the transport that owns them.
TEST_F(Loopback, LastOwnersGoOnTheTransportsOwnThread) {
    StubMaker maker;
    std::promise<void> entered;
    std::promise<void> clientGone;
    std::shared_future<void> gone = clientGone.get_future().share();
    maker.onReceive = [&entered, gone](TestStub&, std::shared_ptr<ByteStream>,
                                       std::shared_ptr<ConnectionHandler>) {
        entered.set_value();
        gone.wait();
        return std::shared_ptr<ByteStream>();
    };
    int servant = 0;
    const int id = Serve(maker, &servant);
    std::weak_ptr<ConnectionHandler> weakServer = server;
    server.reset();  // only its stub owns it
    EXPECT_FALSE(client->Send(MakeRequest(client, id, 1, {}), false));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    client.reset();
    clientGone.set_value();
    EXPECT_TRUE(WaitUntil([&] { return weakServer.expired(); }));
}

}  // namespace
}  // namespace relay_test
