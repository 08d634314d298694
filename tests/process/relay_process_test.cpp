// The socket transport between processes, at the runtime's level: this test process and
// relay_peer processes, each side serving test nodes to the other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <relay/relay.h>

#include "process/child.h"
#include "relay_socket/raw_client.h"
#include "support/relay_nodes.h"
#include "support/scratch.h"

namespace {

namespace relay = vexo::basekit::relay;
using namespace relaytest;
using proc::Child;

constexpr char kName[] = "nodes";

class ProcessTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.Valid());
        liveBefore_ = Node::live.load();
    }

    void TearDown() override {
        children_.clear();  // killed and reaped
        Node::Unhang();
        for (auto& handler : handlers_) handler->Close();
        handlers_.clear();
        server_.reset();
        EXPECT_TRUE(scratch::Eventually([&] { return Node::live.load() == liveBefore_; }))
            << Node::live.load() - liveBefore_ << " nodes left";
    }

    Child& Start(std::vector<std::string> args, std::vector<std::string> environment = {}) {
        args.insert(args.begin(), RELAY_PEER_PATH);
        environment.push_back("RELAY_RUNTIME_DIR=" + temp_.Path() + "/rt");
        children_.push_back(std::make_unique<Child>(args, environment));
        EXPECT_TRUE(children_.back()->Started());
        return *children_.back();
    }

    // This process serves test nodes under kName.
    void Serve() {
        server_ = std::make_shared<relay::Connector>();
        server_->RegisterServerImpl(kName, true, kInterface, &root_, registry_.Factory(),
                                    {kModule});
    }

    std::shared_ptr<relay::ConnectionHandler> Connect() {
        if (!client_) client_ = std::make_shared<relay::Connector>();
        auto handler = client_->ConnectImpl(kName, "", {kModule});
        handlers_.push_back(handler);
        return handler;
    }

    scratch::TempDir temp_;
    scratch::RuntimeDirScope runtime_{temp_.Path() + "/rt"};
    relaytest::Registry registry_;
    int root_ = 0;
    std::shared_ptr<relay::Connector> server_;
    std::shared_ptr<relay::Connector> client_;
    std::vector<std::shared_ptr<relay::ConnectionHandler>> handlers_;
    std::vector<std::unique_ptr<Child>> children_;
    int liveBefore_ = 0;
};

class NestedProcessTest : public ProcessTest, public testing::WithParamInterface<int> {};

TEST_P(NestedProcessTest, NestedCallsBothWaysComplete) {
    const std::string bound = std::to_string(GetParam());
    relay::Settings settings = relay::Settings::Get();
    settings.maxRequestsInService = GetParam();
    relay::Settings::Set(settings);
    Serve();
    // Four threads, each calling 8 levels deep, the levels alternating between the processes.
    Child& client =
        Start({"nest", kName, "8", "4", "10"}, {"RELAY_MAX_REQUESTS_IN_SERVICE=" + bound});
    ASSERT_TRUE(client.Expect("done"));
    auto served = registry_.Live();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]->StubCount(), 1u);  // the registration stub only
    client.CloseStdin();
    EXPECT_TRUE(client.Succeeded());
    EXPECT_TRUE(scratch::Eventually([&] { return server_->ConnectionCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Bounds, NestedProcessTest, testing::Values(64, 2),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Bound" + std::to_string(info.param);
                         });

TEST_F(ProcessTest, SixteenClientProcessesCallingAtOnce) {
    Serve();
    std::vector<Child*> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(&Start({"nest", kName, "2", "4", "25"}));
    for (Child* client : clients) ASSERT_TRUE(client->Expect("done"));

    EXPECT_EQ(server_->ConnectionCount(), 16u);
    auto served = registry_.Live();
    ASSERT_EQ(served.size(), 16u);
    for (const auto& connection : served) EXPECT_EQ(connection->StubCount(), 1u);
    served.clear();

    for (Child* client : clients) client->CloseStdin();
    for (Child* client : clients) EXPECT_TRUE(client->Succeeded());
    EXPECT_TRUE(scratch::Eventually([&] { return server_->ConnectionCount() == 0; }));
}

struct BurstCase {
    const char* name;
    std::vector<std::string> serverEnvironment;
};

class BurstTest : public ProcessTest, public testing::WithParamInterface<BurstCase> {};

// A controller starting its processes together: every one of them connects, however many the
// server lets into its handshakes or its listen backlog at once.
TEST_P(BurstTest, FiveHundredTwelveClientsConnectingAtOnceAreAllServed) {
    constexpr int kClients = 512;
    // Long enough for a slow (sanitized, shared) machine: what counts is that nobody is turned
    // away, however late the server gets to them.
    relay::Settings settings = relay::Settings::Get();
    settings.connectTimeoutMs = 60000;
    relay::Settings::Set(settings);
    Child& server = Start({"serve", kName}, GetParam().serverEnvironment);
    ASSERT_TRUE(server.Expect("ready"));

    client_ = std::make_shared<relay::Connector>();
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            std::string failure;
            std::shared_ptr<relay::ConnectionHandler> handler;
            try {
                handler = client_->ConnectImpl(kName, "", {kModule});
                if (CallInt(handler, 0, kEcho, {i}) != i) failure = "the echo came back wrong";
            } catch (const std::exception& error) {
                failure = error.what();
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure.empty()) failures.push_back(failure);
            if (handler) handlers_.push_back(std::move(handler));
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
    }
    go.notify_all();
    for (auto& client : clients) client.join();
    EXPECT_EQ(failures.size(), 0u) << (failures.empty() ? "" : failures.front());
    EXPECT_EQ(handlers_.size(), static_cast<std::size_t>(kClients) - failures.size());
    // All of them at once, still connected.
    for (const auto& handler : handlers_) EXPECT_TRUE(handler->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BurstTest,
    testing::Values(BurstCase{"Defaults", {}},
                    // Most of the burst is told to come back, or finds the backlog full.
                    BurstCase{"NarrowServer",
                              {"RELAY_MAX_HANDSHAKES=8", "RELAY_MAX_HANDSHAKES_PER_UID=8",
                               "RELAY_LISTEN_BACKLOG=8"}}),
    [](const testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

// Out of descriptors, the server cannot accept for as long as the clients wait; it says so once,
// not every time it tries again.
TEST_F(ProcessTest, FullDescriptorTableIsRecordedOnce) {
#ifdef __SANITIZE_ADDRESS__
    // UndefinedBehaviorSanitizer, built along, probes memory through a pipe, which it cannot
    // make with no descriptor left, and then reports a fault that is not there.
    GTEST_SKIP() << "the sanitizers of this build need free descriptors in the server";
#endif
    Child& server = Start({"serve", kName, "24"});
    ASSERT_TRUE(server.Expect("ready"));
    const std::string path = temp_.Path() + "/rt/" + kName + ".sock";
    std::vector<std::unique_ptr<rawwire::Client>> waiting;
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(std::make_unique<rawwire::Client>(path));
        ASSERT_TRUE(waiting.back()->Connected()) << i;
    }
    // Some twenty rounds of trying again.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server.CloseStdin();
    EXPECT_TRUE(server.Expect("records 1"));
    EXPECT_TRUE(server.Succeeded());
}

TEST_F(ProcessTest, ServerKilledDuringACall) {
    Child& server = Start({"serve", kName});
    ASSERT_TRUE(server.Expect("ready"));
    auto handler = Connect();
    auto probe = Connect();
    ASSERT_EQ(CallInt(handler, 0, kEcho, {5}), 5);

    auto blocked =
        std::async(std::launch::async, [&] { return CallInt(handler, 0, kHang, {30000}); });
    ASSERT_TRUE(scratch::Eventually([&] { return CallInt(probe, 0, kHanging, {}) == 1; }));
    server.Kill(SIGKILL);

    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), -1);
    EXPECT_EQ(CallInt(handler, 0, kEcho, {6}), -1);
    EXPECT_FALSE(handler->IsConnected());
    EXPECT_EQ(CallInt(probe, 0, kEcho, {7}), -1);

    // The killed server left its socket behind; a new server replaces it.
    ASSERT_GT(server.Wait(), 0);
    Serve();
    auto again = client_->ConnectImpl(kName, "unix:" + temp_.Path() + "/rt/nodes.sock", {kModule});
    handlers_.push_back(again);
    EXPECT_EQ(CallInt(again, 0, kEcho, {8}), 8);
}

TEST_F(ProcessTest, SecondLiveServerIsRefused) {
    Child& server = Start({"serve", kName});
    ASSERT_TRUE(server.Expect("ready"));
    auto connector = std::make_shared<relay::Connector>();
    try {
        connector->RegisterServerImpl(kName, true, kInterface, &root_, registry_.Factory(),
                                      {kModule});
        ADD_FAILURE() << "a second server took the name";
    } catch (const relay::RegisterError& error) {
        // The runtime's own error, naming the server that holds the name.
        EXPECT_NE(std::string(error.what())
                      .find("a live server already holds that name (pid " +
                            std::to_string(server.Pid()) + ")"),
                  std::string::npos)
            << error.what();
    }
    // The first one is not disturbed.
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {9}), 9);
    server.CloseStdin();
    EXPECT_TRUE(server.Succeeded());
}

// Runs relay_peer with `args` and our runtime directory, as user and group `uid` when one is
// given (which needs root); what it printed if it exited with 0, else "failed".
std::string RunPeer(const std::vector<std::string>& args, const std::string& runtimeDir,
                    int uid = -1) {
    std::vector<std::string> words{RELAY_PEER_PATH};
    words.insert(words.end(), args.begin(), args.end());
    const std::string environment = "RELAY_RUNTIME_DIR=" + runtimeDir;
    // Made before the fork: the child of a process with threads may only make system calls.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>(environment.c_str()), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                         ::setuid(static_cast<uid_t>(uid)) != 0)) {
            ::_exit(120);
        }
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char chunk[256];
    for (;;) {
        pollfd entry{out[0], POLLIN, 0};
        if (::poll(&entry, 1, 20000) != 1) break;
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "failed";
    }
    return text;
}

// A client of another user, admitted through the allowed group, asks for the server's status:
// it is told of its own connection only, not of the process's other clients and endpoints.
TEST_F(ProcessTest, AnotherUsersStatusRequestIsAnsweredOnlyAboutItsOwnConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "the client of another user needs root to switch users";
    constexpr int kNobody = 65534;
    relay::Settings settings = relay::Settings::Get();
    settings.allowedGroup = kNobody;
    relay::Settings::Set(settings);
    Serve();
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {1}), 1);  // a client of this process's own user
    ASSERT_EQ(::chmod(temp_.Path().c_str(), 0711), 0);
    const std::string runtimeDir = temp_.Path() + "/rt";

    const std::string other = RunPeer({"status", kName}, runtimeDir, kNobody);
    EXPECT_EQ(other, "endpoints 0 connections 1 uids 65534\n");

    // The server's own user sees everything: the endpoint and the other connections too.
    const std::string same = RunPeer({"status", kName}, runtimeDir);
    unsigned long endpoints = 0;
    unsigned long connections = 0;
    ASSERT_EQ(std::sscanf(same.c_str(), "endpoints %lu connections %lu", &endpoints, &connections),
              2)
        << same;
    EXPECT_EQ(endpoints, 1u);
    EXPECT_GE(connections, 3u) << "this process's client end, its server end and the asker's";
}

TEST_F(ProcessTest, AStatusRequestWhoseDeadlinePassedSaysSo) {
    Child& server = Start({"serve", kName});
    ASSERT_TRUE(server.Expect("ready"));
    auto handler = Connect();
    ASSERT_EQ(CallInt(handler, 0, kEcho, {2}), 2);
    server.Kill(SIGSTOP);
    relay::ProcessStatus status;
    std::string error;
    {
        relay::ScopedCallTimeout deadline(std::chrono::milliseconds(200));
        EXPECT_FALSE(relay::RequestPeerStatus(handler, status, error));
    }
    EXPECT_EQ(error, "the peer did not answer within the call deadline of 200 ms");
    server.Kill(SIGCONT);
    EXPECT_TRUE(relay::RequestPeerStatus(handler, status, error)) << error;
    EXPECT_EQ(status.pid, server.Pid());
}

TEST_F(ProcessTest, ClientKilledWithLiveReferences) {
    Serve();
    Child& client = Start({"hold", kName, "200"});
    ASSERT_TRUE(client.Expect("ready"));
    // The connection's own root node and the 200 the client holds.
    EXPECT_EQ(Node::live.load(), liveBefore_ + 201);
    auto served = registry_.Live();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]->StubCount(), 201u);
    served.clear();

    client.Kill(SIGKILL);
    EXPECT_TRUE(scratch::Eventually([&] { return Node::live.load() == liveBefore_; }))
        << Node::live.load() - liveBefore_ << " nodes left";
    // The stubs go first, then the connector hears of the loss.
    EXPECT_TRUE(scratch::Eventually([&] { return server_->ConnectionCount() == 0; }));
}

}  // namespace
