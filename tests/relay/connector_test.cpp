// Registering a server and reaching it from the same process.
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/support.h"

namespace relay_test {
namespace {

using relay::ConnectError;
using relay::Connector;

// The registration stub answers with [IsServer][id of "alpha"][id of "depoti"] as the server end
// sees them, then the echo of the request.
std::shared_ptr<ByteStream> Describe(TestStub& stub, std::shared_ptr<ByteStream> request,
                                     std::shared_ptr<ConnectionHandler> connection) {
    // The request is moved away here, so nothing below may use it; connection goes by copy because
    // it is still needed for the reply.
    auto echo = Echo(stub, std::move(request), connection);
    auto reply = connection->Allocate(3 + static_cast<int>(echo->Size()));
    // The order of these three bytes is what the tests compare. For the fixture's registration the
    // server end gives 1, 1, 2: it is the server, "alpha" has id 1 and "depoti" id 2.
    const unsigned char head[] = {static_cast<unsigned char>(connection->IsServer() ? 1 : 0),
                                  connection->GetModuleId("alpha"),
                                  connection->GetModuleId("depoti")};
    reply->Write(head, 3);
    reply->Write(echo->Data(), echo->Size());
    return reply;
}

// Each test starts with the server connector already registered under its own name and the client
// connector unconnected. Both live in one process, so a test can look at the two ends of a
// connection directly.
class InProcess : public ::testing::Test {
protected:
    // The maker is filled in before its factory is handed over, as the registration is live as
    // soon as the call returns.
    void SetUp() override {
        maker.onReceive = Describe;
        maker.implementation = std::make_shared<Servant>(&destroyed);
        server->RegisterServerImpl(name, false, "Depot", &servant, maker.Factory(),
                                   {"alpha", "depoti"});
        // The maker gives up its own reference to the servant. Otherwise destroyed could not reach
        // 1 while the fixture lives, and the tests that wait for that would time out.
        maker.implementation.reset();
    }

    // The running test's name is part of the registered name, as in
    // "relay-test-ClientCloseEndsTheServerEnd", so that tests of this fixture do not compete for
    // one name.
    const std::string name = std::string("relay-test-") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Declared ahead of the maker and the connectors, so it is destroyed after them and a servant
    // released during teardown still has a valid counter. It is atomic so that one thread can
    // raise it while a test polls it from another.
    std::atomic<int> destroyed{0};
    // Only the address matters: it is passed as the implementation and compared with what the stub
    // returns.
    int servant = 0;
    StubMaker maker;
    std::shared_ptr<Connector> server = std::make_shared<Connector>();
    std::shared_ptr<Connector> client = std::make_shared<Connector>();
};

// The client end knows just the modules it asked for, while the server end knows the whole
// registered list. "depoti" is 2 and not 1 because the id is the place in the server's list,
// counted from 1; an id of 0 stands for a module that was not requested.
TEST_F(InProcess, ConnectReachesTheRegistrationStub) {
    auto connection = client->ConnectImpl(name, "", {"depoti"});
    ASSERT_TRUE(connection);
    EXPECT_FALSE(connection->IsServer());
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(connection->GetModuleId("depoti"), 2);
    EXPECT_EQ(connection->GetModuleId("alpha"), 0);  // not asked for
    EXPECT_EQ(server->ConnectionCount(), 1u);

    auto reply = connection->Send(MakeRequest(connection, 0, 0, {'q'}), true);
    // The first three bytes are the head written by Describe, and 2 and 'q' come from the echo.
    ASSERT_TRUE(reply);
    // The server end serves every module of the registration.
    EXPECT_EQ(Rest(reply), (Bytes{1, 1, 2, 2, 'q'}));
    EXPECT_EQ(maker.calls, 1);
    // The stub is reached by locking, so the maker does not keep it alive; the connection has to
    // be open still at this point.
    auto stub = maker.last.lock();
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->GetImplementation(), &servant);
}

// Ids come from the registration {"alpha", "depoti"} and not from the order of asking: {"depoti",
// "alpha"} yields 2 and 1. With an empty list the inner loop does nothing, and the case checks
// that connecting without modules succeeds.
TEST_F(InProcess, ModuleIdsFollowTheServersList) {
    const struct {
        std::vector<std::string> asked;
        std::vector<int> ids;
    } cases[] = {{{"alpha"}, {1}}, {{"depoti", "alpha"}, {2, 1}}, {{}, {}}};
    for (const auto& c : cases) {
        auto connection = client->ConnectImpl(name, "", c.asked);
        for (std::size_t i = 0; i < c.asked.size(); ++i) {
            EXPECT_EQ(connection->GetModuleId(c.asked[i]), c.ids[i]) << c.asked[i];
        }
        // Closed in each pass, so that the next case starts with a new connection and does not
        // pile up on the last one.
        connection->Close();
    }
}

// One missing module is enough to refuse the whole connection, even though "depoti" is there. The
// error text must carry the server name and the module that failed, so both are searched for
// separately.
TEST_F(InProcess, ConnectErrorsNameTheServerAndWhatFailed) {
    try {
        client->ConnectImpl(name, "", {"depoti", "beta"});
        // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << "connected without module beta";
    } catch (const ConnectError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(name), std::string::npos) << text;
        EXPECT_NE(text.find("beta"), std::string::npos) << text;
    }
    const std::string unknown = name + "-nobody";
    try {
        client->ConnectImpl(unknown, "", {"depoti"});
        FAIL() << "connected to an unregistered name";
    } catch (const ConnectError& e) {
        EXPECT_NE(std::string(e.what()).find(unknown), std::string::npos) << e.what();
    }
    // Neither refused attempt may leave a connection counted at the server.
    EXPECT_EQ(server->ConnectionCount(), 0u);
}

// A name belongs to one live connector at a time. The refused rival is used again for the second
// try, which shows that a failed registration leaves a connector usable.
TEST_F(InProcess, NameHeldByAnotherLiveConnectorIsRefused) {
    auto rival = std::make_shared<Connector>();
    StubMaker other;
    int otherServant = 0;
    try {
        rival->RegisterServerImpl(name, false, "Depot", &otherServant, other.Factory(), {"depoti"});
        FAIL() << "two connectors registered one name";
    } catch (const relay::RegisterError& e) {
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("another connector of this process"),
                  std::string::npos)
            << e.what();
    }
    // Once the holder is gone, the name is free.
    server.reset();
    rival->RegisterServerImpl(name, false, "Depot", &otherServant, other.Factory(), {"depoti"});
    auto connection = client->ConnectImpl(name, "", {"depoti"});
    ASSERT_TRUE(connection->Send(MakeRequest(connection, 0, 0, {}), true));
    // The count is on the rival's maker, which proves that the request went to the new holder of
    // the name.
    EXPECT_EQ(other.calls, 1);
    // The maker and the servant are declared after rival and so are destroyed before it.
    // Unregistering here drops the registration while both still exist.
    rival->UnregisterServerImpl();
}

// A connector holds one registration. The second call replaces the name, the factory and the
// module list together: the old name no longer connects, and "depoti" changes from id 2 to id 1
// because it is now first in its list.
TEST_F(InProcess, RegisteringAgainReplacesTheFirstRegistration) {
    StubMaker second;
    int secondServant = 0;
    const std::string renamed = name + "-renamed";
    server->RegisterServerImpl(renamed, false, "Depot", &secondServant, second.Factory(),
                               {"depoti"});
    EXPECT_THROW(client->ConnectImpl(name, "", {"depoti"}), ConnectError);
    auto connection = client->ConnectImpl(renamed, "", {"depoti"});
    EXPECT_EQ(connection->GetModuleId("depoti"), 1);
    ASSERT_TRUE(connection->Send(MakeRequest(connection, 0, 0, {}), true));
    EXPECT_EQ(second.calls, 1);
    // The replaced factory must not have been used for the request.
    EXPECT_EQ(maker.calls, 0);
}

// Unregistering stops new connections only. The open one still answers with the full module list
// of the registration it was made under, and it stays in the count.
TEST_F(InProcess, UnregisterKeepsExistingConnectionsServing) {
    auto connection = client->ConnectImpl(name, "", {"depoti"});
    server->UnregisterServerImpl();
    server->UnregisterServerImpl();  // idempotent
    EXPECT_THROW(client->ConnectImpl(name, "", {"depoti"}), ConnectError);
    auto reply = connection->Send(MakeRequest(connection, 0, 0, {'z'}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Rest(reply), (Bytes{1, 1, 2, 2, 'z'}));
    EXPECT_EQ(server->ConnectionCount(), 1u);
    std::make_shared<Connector>()->UnregisterServerImpl();  // never registered
}

// The request goes out before unregistering, so that a stub exists to hold the servant once the
// registration has let go of it.
TEST_F(InProcess, ClientCloseEndsTheServerEnd) {
    auto connection = client->ConnectImpl(name, "", {"depoti"});
    ASSERT_TRUE(connection->Send(MakeRequest(connection, 0, 0, {}), true));
    server->UnregisterServerImpl();  // only the connection's stub holds the servant now
    connection->Close();
    // The server end learns of the close on its own time, so the outcome is polled. Both
    // conditions are needed: the connection leaves the count, and its stub releases the servant.
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0 && destroyed == 1; }));
}

// Dropping the last reference to the server connector ends the registration and the connections
// together, so the servant goes without an explicit unregister. A later Send yields an empty reply
// and does not throw.
TEST_F(InProcess, DestroyedConnectorClosesItsConnections) {
    auto connection = client->ConnectImpl(name, "", {"depoti"});
    ASSERT_TRUE(connection->Send(MakeRequest(connection, 0, 0, {}), true));
    server.reset();
    EXPECT_TRUE(WaitUntil([&] { return !connection->IsConnected() && destroyed == 1; }));
    EXPECT_FALSE(connection->Send(MakeRequest(connection, 0, 0, {}), true));
}

TEST_F(InProcess, ChecksumAndCallTracing) {
    server->SetProtocolChecksum("ABC123");
    EXPECT_EQ(server->GetProtocolChecksum(), "ABC123");
    // The trace level is shared by the process, so it is saved here and put back at the end for
    // the tests that follow.
    const int level = kio::TraceLevel();
    kio::SetTraceLevel(3);
    // LogCall reports whether the call is traced: true at level 3, false at level 2. A null last
    // argument is accepted at both levels.
    EXPECT_TRUE(server->LogCall(1, 2, nullptr));
    kio::SetTraceLevel(2);
    EXPECT_FALSE(server->LogCall(1, 2, nullptr));
    kio::SetTraceLevel(level);
}

}  // namespace
}  // namespace relay_test
