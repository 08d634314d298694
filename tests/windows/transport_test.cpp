// The pipe transport of Windows, seen from outside: how a connect fails, who may take a pipe's
// name and use it, and a raw client (raw_pipe_client) whose bad frames end its own connection
// only.
#include <memory>
#include <string>
#include <vector>

#include <aclapi.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <relay/relay.h>
#include <relay/settings.h>

#include "support/scratch.h"
#include "windows_process/child.h"

namespace {

namespace relay = vexo::basekit::relay;

std::string TestName() {
    return std::string("relay-windows-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The pipe of server `name` with the default runtime directory.
std::string PipeOf(const std::string& name) {
    char user[257];
    DWORD length = sizeof user;
    EXPECT_TRUE(GetUserNameA(user, &length));
    std::string part(user);
    for (char& c : part) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            c = '_';
    }
    return "\\\\.\\pipe\\relay-" + part + "-" + name;
}

// This process's user SID, as the token has it.
std::vector<unsigned char> OwnSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char buffer[512];
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

class PipeServer : public testing::Test {
protected:
    void SetUp() override {
        saved_ = relay::Settings::Get();
        relay::Settings settings = saved_;
        settings.maxMessageSize = 1024;
        settings.partialFrameTimeoutMs = 300;
        settings.handshakeTimeoutMs = 1000;
        settings.maxConnections = 2;
        relay::Settings::Set(settings);
        name_ = TestName();
        server_->RegisterServerImpl(name_, false, "Depot", &servant_, nullptr, {"depoti"});
    }
    void TearDown() override {
        server_->UnregisterServerImpl();
        relay::Settings::Set(saved_);
    }

    relay::Settings saved_;
    std::string name_;
    int servant_ = 0;
    std::shared_ptr<relay::Connector> server_ = std::make_shared<relay::Connector>();
    scratch::Records records_;
};

TEST(WindowsTransport, ConnectingToNoServerOrWithABadConnectStringFailsAndSaysWhy) {
    auto client = std::make_shared<relay::Connector>();
    const std::string name = TestName();
    const struct {
        std::string where;
        std::string says;
    } cases[] = {
        {"", "no server listens at " + PipeOf(name)},
        {"pipe:" + name, "no server listens at " + PipeOf(name)},
        {"pipe:\\\\.\\pipe\\relay-nobody-here",
         "no server listens at \\\\.\\pipe\\relay-nobody-here"},
        {"unix:C:\\relay\\x.sock", "is not of the form pipe:NAME"},
        {"pipe:bad/name", "has a character other than"},
    };
    for (const auto& c : cases) {
        try {
            client->ConnectImpl(name, c.where, {"depoti"});
            ADD_FAILURE() << "connected to '" << name << "' at '" << c.where << "'";
        } catch (const relay::ConnectError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("cannot connect to server '" + name + "'"), std::string::npos)
                << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << c.where << ": " << text;
        }
    }
}

// The client reaches the server over the pipe (not in-process) with "pipe:NAME"; the handshake
// refuses a module that the server does not serve, and its reason reaches the client.
TEST_F(PipeServer, ClientConnectsOverThePipeAndARefusalCarriesItsReason) {
    auto client = std::make_shared<relay::Connector>();
    auto connection = client->ConnectImpl(name_, "pipe:" + name_, {"depoti"});
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_TRUE(scratch::Eventually([&] { return server_->ConnectionCount() == 1; }));
    connection->Close();
    EXPECT_TRUE(scratch::Eventually([&] { return server_->ConnectionCount() == 0; }));

    try {
        client->ConnectImpl(name_, "pipe:" + name_, {"depoti", "nothing"});
        ADD_FAILURE() << "connected with an unknown module";
    } catch (const relay::ConnectError& e) {
        EXPECT_NE(std::string(e.what()).find("the server has no module 'nothing'"),
                  std::string::npos)
            << e.what();
    }
}

// A pipe that another process (here a squatter's raw pipe) made under a server's name first is
// not joined: the registration fails.
TEST_F(PipeServer, ASquattedNameIsRefused) {
    auto second = std::make_shared<relay::Connector>();
    int other = 0;
    const std::string squatted = name_ + "-squatted";
    HANDLE squatter = CreateNamedPipeA(PipeOf(squatted).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                       PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    try {
        second->RegisterServerImpl(squatted, false, "Depot", &other, nullptr, {"depoti"});
        ADD_FAILURE() << "registered on a squatted name";
    } catch (const relay::RegisterError& e) {
        EXPECT_NE(std::string(e.what()).find("a live server already listens there"),
                  std::string::npos)
            << e.what();
    }
    CloseHandle(squatter);
}

// The pipe's DACL grants this user alone.
TEST_F(PipeServer, ThePipesAccessListGrantsItsOwnUserOnly) {
    HANDLE pipe = CreateFileA(PipeOf(name_).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        CloseHandle(pipe);
        GTEST_SKIP() << "the pipe's security cannot be read here (Wine): error " << error;
    }
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    std::vector<unsigned char> own = OwnSid();
    EXPECT_TRUE(EqualSid(&allowed->SidStart, own.data()));
    LocalFree(descriptor);
    CloseHandle(pipe);
}

// Each bad frame from a raw client in its own process (a reply to a call nobody waits for among
// them) ends that client's connection, with one record that says why; the server goes on serving
// its other clients and new ones.
TEST_F(PipeServer, BadFramesFromARawClientEndOnlyThatConnection) {
    const struct {
        const char* which;
        const char* says;
    } cases[] = {
        {"oversized", "exceeds the maximum message size"},
        // Ended by the partial-frame timeout, with the client still there.
        {"truncated", "(10 of 100 payload bytes)"},
        {"unknown-kind", "unknown frame kind 9"},
        {"stray-reply", "a reply to call id 777, which no caller waits for"},
    };
    auto good = std::make_shared<relay::Connector>();
    auto goodConnection = good->ConnectImpl(name_, "pipe:" + name_, {"depoti"});
    ASSERT_TRUE(goodConnection->IsConnected());
    for (const auto& c : cases) {
        records_.Clear();
        winproc::Child raw({RAW_PIPE_CLIENT_PATH, PipeOf(name_), name_, c.which}, {});
        ASSERT_TRUE(raw.Started()) << c.which;
        EXPECT_TRUE(raw.Expect("accepted")) << c.which;
        EXPECT_TRUE(raw.Expect("ended")) << c.which;
        EXPECT_EQ(raw.Wait(), 0) << c.which;
        EXPECT_TRUE(scratch::Eventually([&] { return server_->ConnectionCount() == 1; }))
            << c.which;
        // One record, and it says why.
        const auto recorded = records_.WithTag("RELAY");
        ASSERT_EQ(recorded.size(), 1u) << c.which << ":\n" << records_.Text();
        EXPECT_EQ(recorded[0].code, 2101) << c.which;
        EXPECT_NE(recorded[0].message.find(c.says), std::string::npos) << c.which << ":\n"
                                                                       << records_.Text();
        EXPECT_TRUE(goodConnection->IsConnected()) << c.which;
    }
    auto later = good->ConnectImpl(name_, "pipe:" + name_, {"depoti"});
    EXPECT_TRUE(later->IsConnected());
    EXPECT_TRUE(scratch::Eventually([&] { return server_->ConnectionCount() == 2; }));
}

// The server's bounds: a client that says nothing is refused at the handshake timeout, and a
// client past the connection bound is refused with the reason.
TEST_F(PipeServer, ASilentClientTimesOutAndClientsPastTheConnectionBoundAreRefused) {
    winproc::Child silent({RAW_PIPE_CLIENT_PATH, PipeOf(name_), name_, "silent"}, {});
    ASSERT_TRUE(silent.Started());
    EXPECT_TRUE(silent.Expect("refused: no handshake within the time allowed"));
    EXPECT_EQ(silent.Wait(), 0);

    auto client = std::make_shared<relay::Connector>();
    auto first = client->ConnectImpl(name_, "pipe:" + name_, {"depoti"});
    auto second = client->ConnectImpl(name_, "pipe:" + name_, {"depoti"});
    EXPECT_TRUE(scratch::Eventually([&] { return server_->ConnectionCount() == 2; }));
    try {
        client->ConnectImpl(name_, "pipe:" + name_, {"depoti"});
        ADD_FAILURE() << "a third connection past the bound of 2";
    } catch (const relay::ConnectError& e) {
        EXPECT_NE(std::string(e.what()).find("the server refused the connection"),
                  std::string::npos)
            << e.what();
    }
    // A place that frees up is taken again.
    first->Close();
    EXPECT_TRUE(scratch::Eventually([&] { return server_->ConnectionCount() == 1; }));
    auto third = client->ConnectImpl(name_, "pipe:" + name_, {"depoti"});
    EXPECT_TRUE(third->IsConnected());
}

}  // namespace
