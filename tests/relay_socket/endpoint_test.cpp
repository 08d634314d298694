// Endpoints in the runtime directory: names, modes, stale and live sockets, peer credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "relay_socket/fixture.h"
#include "relay_socket/raw_client.h"

namespace sockettest {
namespace {

using relaytest::CallInt;
using relaytest::kEcho;

// Uses lstat, so a symbolic link reports its own mode, not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits. A path that cannot be examined
// gives 0, which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A link whose target is missing still counts as existing, since lstat does not follow it. Any
// lstat failure reads as absent.
bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Leaves a socket file behind the way a killed server does: bound, then closed, not removed.
void LeaveStaleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the size less one keep sun_path terminated; a longer path would be
    // cut short without an error.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the file, so the directory must exist already. Without a listen, and with the
    // descriptor closed afterwards, the file stays but nothing answers a connect.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Returns the text of the exception, or an empty string when nothing was thrown. Searching that
// empty string for an expected phrase gives npos, so a missing exception fails the caller's check
// as a wrong message does. Exceptions not derived from std::exception pass through.
std::string ThrownBy(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

using EndpointTest = SocketFixture;

TEST_F(EndpointTest, NamesThatCannotBePathsAreRefused) {
    // The last name has 65 characters, one more than the longest name
    // GoodNamesListenWithPrivateModes accepts.
    const std::vector<std::string> bad = {"",    ".", "..",   "a/b",        "../up",
                                          "a b", "é", "x\ny", "semi;colon", std::string(65, 'n')};
    for (const std::string& name : bad) {
        auto connector = std::make_shared<relay::Connector>();
        const std::string error = ThrownBy([&] {
            connector->RegisterServerImpl(name, true, "Node", &root_, registry_.Factory(),
                                          {relaytest::kModule});
        });
        EXPECT_NE(error.find("cannot name a server endpoint"), std::string::npos)
            << "'" << name << "': " << error;
        // The client side must refuse the same names, although its address argument is empty and
        // no server was registered.
        EXPECT_THROW(connector->ConnectImpl(name, "", {relaytest::kModule}), relay::ConnectError)
            << "'" << name << "'";
    }
    // Nothing was made for any of them, not even the directory.
    EXPECT_FALSE(Exists(RuntimeDir()));
}

TEST_F(EndpointTest, GoodNamesListenWithPrivateModes) {
    for (const std::string& name :
         std::vector<std::string>{"a", "DEPOTI", "v1.2_beta-3", std::string(64, 'n')}) {
        Serve(name);
        // 0600 leaves the socket to its owner alone; with an allowed group set,
        // GroupSettingOpensAnExistingDirectoryToTheGroup expects 0660 instead.
        EXPECT_EQ(ModeOf(SocketPath(name)), 0600u) << name;
        EXPECT_EQ(CallInt(Connect(name), 0, kEcho, {7}), 7) << name;
    }
    EXPECT_EQ(ModeOf(RuntimeDir()), 0700u);
}

TEST_F(EndpointTest, RuntimeDirectoryMustBeOurOwnDirectory) {
    scratch::TempDir elsewhere;
    // The link leads to a real directory, so the refusal is about the link itself and not about a
    // missing target.
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), RuntimeDir().c_str()), 0);
    EXPECT_NE(ThrownBy([&] { Serve(); }).find("symbolic link"), std::string::npos);
    // unlink removes only the link, which frees the path for the real directory made next.
    ASSERT_EQ(::unlink(RuntimeDir().c_str()), 0);

    ASSERT_EQ(::mkdir(RuntimeDir().c_str(), 0700), 0);
    // The symbolic link part has already run by now; without root only the ownership part is left
    // out, though the test is reported as skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "handing the directory to another user needs root";
    ASSERT_EQ(::chown(RuntimeDir().c_str(), 65534, 65534), 0);
    EXPECT_NE(ThrownBy([&] { Serve(); }).find("belongs to uid 65534"), std::string::npos);
}

TEST_F(EndpointTest, OpenRuntimeDirectoryOfOursIsClosedAtStart) {
    ASSERT_EQ(::mkdir(RuntimeDir().c_str(), 0700), 0);
    // mkdir's mode is subject to the umask and chmod's is not, so the exact 0777 has to be set
    // separately.
    ASSERT_EQ(::chmod(RuntimeDir().c_str(), 0777), 0);
    Serve();
    // Nobody else may replace a socket in it any more; reading it stays allowed.
    EXPECT_EQ(ModeOf(RuntimeDir()), 0755u);
    const auto fatal = records_.Fatal("RELAY");
    // Asserted, not just expected, because the next check indexes the first record.
    ASSERT_EQ(fatal.size(), 1u) << records_.Text();
    EXPECT_NE(fatal[0].message.find("had mode 0777, writable by others; it now has mode 0755"),
              std::string::npos)
        << fatal[0].message;
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {4}), 4);
}

TEST_F(EndpointTest, GroupSettingOpensAnExistingDirectoryToTheGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the directory to any group needs root";
    ASSERT_EQ(::mkdir(RuntimeDir().c_str(), 0700), 0);
    // Set takes a whole Settings object, so the current one is copied and a single field changed.
    // This comes before Serve so that the registration sees the group.
    relay::Settings settings = relay::Settings::Get();
    settings.allowedGroup = 65534;
    relay::Settings::Set(settings);
    Serve();
    struct stat info {};
    // The group id is needed as well as the mode, and ModeOf returns only the mode.
    ASSERT_EQ(::stat(RuntimeDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, 65534u);
    // 0710 gives the group search permission only: its members can reach a socket whose name they
    // know but cannot list the directory. The socket's 0660 then adds the write permission that
    // connecting requires.
    EXPECT_EQ(info.st_mode & 07777, 0710u);
    EXPECT_EQ(ModeOf(SocketPath("nodes")), 0660u);
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

TEST_F(EndpointTest, StaleSocketIsReplaced) {
    ASSERT_EQ(::mkdir(RuntimeDir().c_str(), 0700), 0);
    LeaveStaleSocket(SocketPath("nodes"));
    // With no server running, the client's error has to tell a dead socket file from a missing
    // one, for which UnregisteringRemovesTheSocket expects "no socket at".
    EXPECT_NE(ThrownBy([&] { Connect(); }).find("stale"), std::string::npos);

    Serve();
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {11}), 11);
}

TEST_F(EndpointTest, LiveServerKeepsItsName) {
    ASSERT_EQ(::mkdir(RuntimeDir().c_str(), 0700), 0);
    {
        // Another process serving the name holds its lock.
        const int lock = ::open((RuntimeDir() + "/nodes.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(lock, 0);
        // flock locks belong to the open file description, so this one conflicts with a lock taken
        // through another open even in the same process. That lets the test play the other server
        // without a fork. Closing the descriptor releases it.
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        EXPECT_NE(ThrownBy([&] { Serve(); }).find("a live server already holds that name"),
                  std::string::npos);
        // ThrownBy keeps only the text, so a second attempt checks the exception's type.
        EXPECT_THROW(Serve(), relay::RegisterError);
        ::close(lock);
    }
    {
        // Something listens at the path without the lock: still not ours to take.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, SocketPath("nodes").c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Listening is what sets this apart from LeaveStaleSocket: a connect succeeds through the
        // backlog though nobody calls accept.
        ASSERT_EQ(::listen(fd, 4), 0);
        EXPECT_NE(
            ThrownBy([&] {
                // The listener lives in this process, so the pid in the message has to be the
                // test's own.
                Serve();
            }).find("a live server already listens there (pid " + std::to_string(::getpid()) + ")"),
            std::string::npos);
        ::close(fd);
    }
    // Once both are gone the name is free again.
    Serve();
    // Closing the listener did not remove its socket file, so this registration also had to get
    // past a leftover file at the path.
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {3}), 3);
}

TEST_F(EndpointTest, InProcessOnlyRegistrationOpensNoEndpoint) {
    {
        // Declared before the server and the connector, so it outlives both local pointers.
        relay::InProcessOnly scope;
        auto server = Serve();
        EXPECT_FALSE(Exists(SocketPath("nodes"))) << "the registration opened its socket";
        auto connector = std::make_shared<relay::Connector>();
        auto inside = connector->ConnectImpl("nodes", "", {relaytest::kModule});
        EXPECT_EQ(CallInt(inside, 0, kEcho, {5}), 5) << "served in this process";
        // No server of this name is registered in the process, and within the scope the client
        // must report that instead of looking for a socket.
        EXPECT_NE(ThrownBy([&] {
                      connector->ConnectImpl("elsewhere", "", {relaytest::kModule});
                  }).find("InProcessOnly"),
                  std::string::npos);
        // The client is closed and the name given up inside the scope, before the same name is
        // registered again below.
        inside->Close();
        server->UnregisterServerImpl();
    }
    // Without the scope the endpoint is there again.
    Serve();
    EXPECT_TRUE(Exists(SocketPath("nodes")));
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {6}), 6);
}

TEST_F(EndpointTest, UnregisteringRemovesTheSocket) {
    auto server = Serve();
    // Connected before the name is given up, to show later that only new connections are affected.
    auto client = Connect();
    EXPECT_TRUE(Exists(SocketPath("nodes")));
    server->UnregisterServerImpl();
    EXPECT_FALSE(Exists(SocketPath("nodes")));
    const std::string error = ThrownBy([&] { Connect(); });
    EXPECT_NE(error.find("no socket at " + SocketPath("nodes")), std::string::npos) << error;
    // A connection made before goes on until it closes.
    EXPECT_EQ(CallInt(client, 0, kEcho, {5}), 5);

    // So does destroying the connector that registered.
    Serve("other");
    EXPECT_TRUE(Exists(SocketPath("other")));
    // The result of Serve("other") was not kept; a local copy would hold the connector, and with
    // it the socket, beyond this line.
    servers_.clear();
    EXPECT_FALSE(Exists(SocketPath("other")));
}

TEST_F(EndpointTest, HandshakeRefusalsEndConnectWithTheirReason) {
    Serve();
    auto connector = std::make_shared<relay::Connector>();
    // With an explicit path the client reaches the "nodes" server whatever name it asks for. The
    // mismatch is then found in the handshake, not as a missing socket.
    const std::string path = "unix:" + SocketPath("nodes");
    const std::string wrongName =
        ThrownBy([&] { connector->ConnectImpl("elsewhere", path, {relaytest::kModule}); });
    EXPECT_NE(wrongName.find("refused the connection: it asked for server 'elsewhere'"),
              std::string::npos)
        << wrongName;
    const std::string wrongModule =
        ThrownBy([&] { connector->ConnectImpl("nodes", path, {"missing"}); });
    EXPECT_NE(wrongModule.find("the server has no module 'missing'"), std::string::npos)
        << wrongModule;
    // This address is turned down before any server is reached, so three failed connects leave
    // only two records on the server's side.
    EXPECT_NE(ThrownBy([&] {
                  connector->ConnectImpl("nodes", "tcp:1", {"test"});
              }).find("not of the form unix:PATH"),
              std::string::npos);
    // Each refusal is one record on the server's side.
    EXPECT_TRUE(scratch::Eventually([&] { return records_.Fatal("RELAY").size() == 2; }))
        << records_.Text();
}

TEST_F(EndpointTest, ModuleIdsFollowTheServersList) {
    Serve();
    auto connector = std::make_shared<relay::Connector>();
    // The client lists its modules in the opposite order to the server, so ids 2 and 1 can only
    // come from the server's list. Ids start at 1 here.
    auto handler = connector->ConnectImpl("nodes", "unix:" + SocketPath("nodes"),
                                          {relaytest::kModule, "other"});
    handlers_.push_back(handler);
    // The server lists "other" first.
    EXPECT_EQ(handler->GetModuleId(relaytest::kModule), 2);
    EXPECT_EQ(handler->GetModuleId("other"), 1);
    // A call through the module with id 2 shows that both ends mean the same module by it.
    EXPECT_EQ(CallInt(handler, 0, kEcho, {9}), 9);
}

// A peer of another user reaches the socket only because the test loosens the modes: the
// credentials check must stand on its own.
struct PeerCase {
    const char* name;
    // The connecting child has gid 65534 in each case, so this value alone decides: -1 and 12345
    // refuse it, 65534 admits it.
    long allowedGroup;
    bool admitted;
};

class PeerCredentialsTest : public SocketFixture, public testing::WithParamInterface<PeerCase> {
protected:
    void Adjust(relay::Settings& settings) override {
        settings.allowedGroup = GetParam().allowedGroup;
    }
};

TEST_P(PeerCredentialsTest, OnlyOurUserOrTheAllowedGroupIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    Serve();
    // Search permission on both directories and write permission on the socket are what another
    // user needs to connect. They are loosened after Serve, which sets modes of its own.
    ASSERT_EQ(::chmod(temp_.Path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(RuntimeDir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(SocketPath("nodes").c_str(), 0666), 0);

    // Built before the fork: the child only makes system calls.
    const rawwire::Bytes hello = rawwire::Hello("nodes", {relaytest::kModule});
    const std::string path = SocketPath("nodes");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Clearing the supplementary groups leaves 65534 as the only group. Exit codes
        // from 10 up mark a failed step, apart from the verdicts 0 and 1.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(10);
        }
        rawwire::Client client(path);
        if (!client.Connected()) ::_exit(11);
        // A refused peer is answered at once, maybe before its hello is sent: the answer is
        // read all the same.
        client.Send(hello);
        unsigned char header[12];
        // No full header means no verdict, so it gets its own exit code and cannot pass for a
        // refusal.
        if (!client.Receive(header, sizeof header)) ::_exit(13);
        ::_exit(rawwire::Get32(header + 4) == 0 ? 0 : 1);  // 0 admitted, 1 refused
    }
    int status = -1;
    // WNOHANG makes waitpid return 0 while the child runs, so a stuck child ends the polling at
    // its time limit and does not block the test.
    const bool ended =
        scratch::Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    // Kill and reap come before the assertion, which would leave the function and the child
    // behind.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    // The exit status has a meaning only if the child exited by itself, not through a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), GetParam().admitted ? 0 : 1);

    const auto fatal = records_.Fatal("RELAY");
    if (GetParam().admitted) {
        EXPECT_TRUE(fatal.empty()) << records_.Text();
    } else {
        ASSERT_EQ(fatal.size(), 1u) << records_.Text();
        // The uid named is the child's, which shows that the server judged the connecting process.
        EXPECT_NE(fatal[0].message.find("uid 65534 may not connect"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerCredentialsTest,
                         testing::Values(PeerCase{"OtherUserRefused", -1, false},
                                         PeerCase{"OtherGroupRefused", 12345, false},
                                         PeerCase{"AllowedGroupAdmitted", 65534, true}),
                         [](const testing::TestParamInfo<PeerCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sockettest
