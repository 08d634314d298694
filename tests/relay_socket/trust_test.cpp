// A client makes sure that it reached a server it trusts before it sends a byte: an impostor
// of another user behind a squatted or open runtime directory, a symbolic link or its own
// listening socket gets nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "relay_socket/fixture.h"
#include "relay_socket/other_user.h"

namespace sockettest {
namespace {

constexpr int kNoConnection = 100;

struct ImpostorCase {
    const char* name;
    bool squatted;       // the runtime directory belongs to the impostor
    mode_t mode;         // of the runtime directory
    bool symlink;        // the endpoint is a symbolic link to the impostor's socket
    bool trustImpostor;  // RELAY_SERVER_UID names the impostor's uid
    const char* error;   // in the ConnectError
};

class ImpostorTest : public SocketFixture, public testing::WithParamInterface<ImpostorCase> {
protected:
    void Adjust(relay::Settings& settings) override {
        if (GetParam().trustImpostor) settings.serverUid = kNobody;
        settings.connectTimeoutMs = 3000;
        settings.handshakeTimeoutMs = 3000;
    }
};

// Bound with our rights where the case wants it, listening as nobody (the kernel reports the
// uid that called listen); counts the bytes a client sends it. Exit code: the count (at most
// 99), or kNoConnection if none had connected when `done` was closed.
int Impostor(int fd, int ready, int done) {
    if (::listen(fd, 4) != 0) return 110;
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) return 111;
    pollfd entries[2] = {{fd, POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(entries, 2, 10000) < 1) return 113;
    // A client that connected did so before `done` closed, so it is waiting to be accepted.
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1) return kNoConnection;
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) return 112;
    int count = 0;
    char buffer[256];
    for (;;) {
        pollfd in{client, POLLIN, 0};
        if (::poll(&in, 1, 500) != 1) break;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        count += static_cast<int>(got);
    }
    return count > 99 ? 99 : count;
}

TEST_P(ImpostorTest, ClientSendsNothingToAServerItDoesNotTrust) {
    if (::geteuid() != 0) GTEST_SKIP() << "an impostor of another user needs root to switch users";
    const ImpostorCase& param = GetParam();
    ASSERT_EQ(::mkdir(RuntimeDir().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(RuntimeDir().c_str(), param.mode), 0);
    if (param.squatted) {
        ASSERT_EQ(::chown(RuntimeDir().c_str(), kNobody, kNobody), 0);
    }
    const std::string bound =
        param.symlink ? temp_.Path() + "/elsewhere.sock" : SocketPath("nodes");
    if (param.symlink) {
        ASSERT_EQ(::symlink(bound.c_str(), SocketPath("nodes").c_str()), 0);
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, bound.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chmod(bound.c_str(), 0666), 0);
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    OtherUser impostor(kNobody, kNobody, [&] {
        // The parent's ends, or `done` would never read as closed.
        ::close(ready[0]);
        ::close(done[1]);
        return Impostor(fd, ready[1], done[0]);
    });
    ASSERT_TRUE(impostor.Started());
    ::close(fd);
    ::close(ready[1]);
    ::close(done[0]);
    pollfd entry{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "the impostor does not listen";
    ::close(ready[0]);

    // As IDepot::Connect() does: the endpoint of the name in the runtime directory.
    auto connector = std::make_shared<relay::Connector>();
    std::string error;
    try {
        connector->ConnectImpl("nodes", "", {relaytest::kModule});
    } catch (const relay::ConnectError& thrown) {
        error = thrown.what();
    }
    ::close(done[1]);
    EXPECT_NE(error.find(param.error), std::string::npos) << error;
    const int sent = impostor.ExitCode();
    if (param.trustImpostor) {
        EXPECT_GT(sent, 12) << "a trusted server gets the handshake";
        EXPECT_LT(sent, kNoConnection);
    } else {
        EXPECT_TRUE(sent == 0 || sent == kNoConnection) << sent << " bytes reached the impostor";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImpostorTest,
    testing::Values(ImpostorCase{"SquattedDirectory", true, 0755, false, false,
                                 "belongs to uid 65534, which this client does not trust"},
                    ImpostorCase{"OpenDirectory", false, 0777, false, false,
                                 "has mode 0777: others may replace the socket in it"},
                    ImpostorCase{"SymlinkedSocket", false, 0700, true, false,
                                 "is a symbolic link, not a server's socket"},
                    ImpostorCase{"ServerOfAnotherUser", false, 0700, false, false,
                                 "runs as uid 65534, which this client does not trust"},
                    ImpostorCase{"TrustedServerUid", false, 0700, false, true,
                                 "the peer closed the connection before the handshake"}),
    [](const testing::TestParamInfo<ImpostorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sockettest
