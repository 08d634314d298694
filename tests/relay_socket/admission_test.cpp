// What one peer may spend of a server: the connection bound, and handshake slots that silent
// connections cannot keep from a well-behaved client of the same or of another user.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "relay_socket/fixture.h"
#include "relay_socket/other_user.h"
#include "relay_socket/raw_client.h"

namespace sockettest {
namespace {

using relaytest::CallInt;
using relaytest::kEcho;
using Clock = std::chrono::steady_clock;

constexpr int kHandshakeRefused = 2102;

std::string ThrownBy(const std::function<void()>& action) {
    try {
        action();
    } catch (const relay::ConnectError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("not a ConnectError: ") + error.what();
    }
    return {};
}

struct BoundCase {
    const char* name;
    int total;
    int perUid;
    bool perUidText;  // the refusal names the uid's bound, not the server's
};

class ConnectionBoundTest : public SocketFixture, public testing::WithParamInterface<BoundCase> {
protected:
    void Adjust(relay::Settings& settings) override {
        settings.maxConnections = GetParam().total;
        settings.maxConnectionsPerUid = GetParam().perUid;
        // A client refused for its uid's share tries again until then.
        settings.connectTimeoutMs = 1000;
    }
};

TEST_P(ConnectionBoundTest, NextClientIsRefusedWithTheBoundAndRecordsStayFew) {
    const int bound = std::min(GetParam().total, GetParam().perUid);
    Serve();
    for (int i = 0; i < bound; ++i) ASSERT_EQ(CallInt(Connect(), 0, kEcho, {i}), i);

    const std::string expected =
        GetParam().perUidText
            ? "uid " + std::to_string(::geteuid()) + " has reached its limit of " +
                  std::to_string(bound) + " connections"
            : "the server has reached its limit of " + std::to_string(bound) + " connections";
    const std::string error = ThrownBy([&] { Connect(); });
    EXPECT_NE(error.find("the server refused the connection: " + expected), std::string::npos)
        << error;

    // Many more are each told so, with one record for all of them.
    for (int i = 0; i < 40; ++i) {
        rawwire::Client client(SocketPath("nodes"));
        ASSERT_TRUE(client.Connected());
        // The answer may come, and the server close, before the hello is sent: it is read all
        // the same.
        client.Send(rawwire::Hello("nodes", {relaytest::kModule}));
        EXPECT_EQ(rawwire::Client::Reason(client.ReadAnswer()), expected);
    }
    EXPECT_EQ(records_.CountCode(kHandshakeRefused), 1) << records_.Text();

    // A connection that closes gives its place back.
    handlers_.front()->Close();
    EXPECT_TRUE(scratch::Eventually([&] {
        try {
            return CallInt(Connect(), 0, kEcho, {5}) == 5;
        } catch (const relay::ConnectError&) {
            return false;
        }
    }));
}

INSTANTIATE_TEST_SUITE_P(Bounds, ConnectionBoundTest,
                         testing::Values(BoundCase{"Total", 3, 100, false},
                                         BoundCase{"PerUid", 100, 3, true}),
                         [](const testing::TestParamInfo<BoundCase>& info) {
                             return std::string(info.param.name);
                         });

// A process of our own uid that connects `tries` times and keeps what it is given, idle: it
// tells `report` how many were accepted and whether every other one was refused for the
// process's share, and holds them until `hold` is closed. Only system calls once forked, but
// for the raw client's few allocations, as the other-user tests do.
class GreedyProcess {
public:
    GreedyProcess(const std::string& path, int tries) {
        if (::pipe(report_) != 0 || ::pipe(hold_) != 0) return;
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(report_[1]);
            ::close(hold_[0]);
            return;
        }
        ::close(report_[0]);
        ::close(hold_[1]);
        std::vector<std::unique_ptr<rawwire::Client>> kept;
        unsigned char result[2] = {0, 1};  // accepted, all others refused for the share
        for (int i = 0; i < tries; ++i) {
            auto client = std::make_unique<rawwire::Client>(path);
            if (!client->Connected()) ::_exit(2);
            // A refusal may come, and the server close, before the hello is sent.
            client->Send(rawwire::Hello("nodes", {relaytest::kModule}));
            const rawwire::Client::Answer answer = client->ReadAnswer();
            if (answer.ok && answer.status == 0) {
                kept.push_back(std::move(client));
                ++result[0];
            } else if (rawwire::Client::Reason(answer).rfind("process ", 0) != 0) {
                result[1] = 0;
            }
        }
        if (::write(report_[1], result, sizeof result) != sizeof result) ::_exit(3);
        char byte = 0;
        while (::read(hold_[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ~GreedyProcess() {
        Release();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    GreedyProcess(const GreedyProcess&) = delete;
    GreedyProcess& operator=(const GreedyProcess&) = delete;

    // What the child reported, once it has tried them all.
    bool Report(int& accepted, bool& othersRefusedForShare) {
        pollfd entry{report_[0], POLLIN, 0};
        unsigned char result[2];
        if (pid_ <= 0 || ::poll(&entry, 1, 20000) != 1 ||
            ::read(report_[0], result, sizeof result) != sizeof result) {
            return false;
        }
        accepted = result[0];
        othersRefusedForShare = result[1] != 0;
        return true;
    }
    // Lets the child close its connections and end.
    void Release() {
        if (hold_[1] >= 0) ::close(hold_[1]);
        hold_[1] = -1;
    }

private:
    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
    int hold_[2] = {-1, -1};
};

class ProcessShareTest : public SocketFixture {
protected:
    static constexpr int kShare = 4;
    static constexpr int kConnectTimeoutMs = 5000;
    void Adjust(relay::Settings& settings) override {
        settings.maxConnectionsPerProcess = kShare;
        settings.maxConnectionsPerUid = 2 * kShare;
        settings.connectTimeoutMs = kConnectTimeoutMs;
    }
};

// One process holding all the connections it may, idle, locks out no other process of its user;
// a process over its share is refused, and a client of it tries again until it fits.
TEST_F(ProcessShareTest, AProcessHoldingItsShareLeavesRoomForTheOthersOfItsUser) {
    Serve();
    GreedyProcess greedy(SocketPath("nodes"), 3 * kShare);
    int accepted = 0;
    bool othersRefusedForShare = false;
    ASSERT_TRUE(greedy.Report(accepted, othersRefusedForShare));
    EXPECT_EQ(accepted, kShare);
    EXPECT_TRUE(othersRefusedForShare);

    // This process, of the same uid, is served at once, up to its own share.
    std::vector<std::shared_ptr<relay::ConnectionHandler>> mine;
    for (int i = 0; i < kShare; ++i) {
        const Clock::time_point start = Clock::now();
        mine.push_back(Connect());
        EXPECT_EQ(CallInt(mine.back(), 0, kEcho, {i}), i);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << i;
    }

    // One more waits for room, and gets it when one of ours closes, within the connect timeout.
    auto more = std::async(std::launch::async, [&] {
        const Clock::time_point start = Clock::now();
        auto connector = std::make_shared<relay::Connector>();
        auto handler =
            connector->ConnectImpl("nodes", "unix:" + SocketPath("nodes"), {relaytest::kModule});
        const int echoed = CallInt(handler, 0, kEcho, {99});
        handler->Close();
        return std::make_pair(echoed, Clock::now() - start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(more.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "connected past the process's share";
    mine.front()->Close();
    const auto [echoed, took] = more.get();
    EXPECT_EQ(echoed, 99);
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::milliseconds(kConnectTimeoutMs));
    greedy.Release();
}

struct SilentCase {
    const char* name;
    int silent;      // connections that never send a byte, all of our uid
    int handshakes;  // 0: the defaults
    int handshakesPerUid;
};

class SilentLockoutTest : public SocketFixture, public testing::WithParamInterface<SilentCase> {
protected:
    void Adjust(relay::Settings& settings) override {
        if (GetParam().handshakes > 0) {
            settings.maxHandshakes = GetParam().handshakes;
            settings.maxHandshakesPerUid = GetParam().handshakesPerUid;
        }
        // Members of nobody's group may connect, so that another user is admitted.
        settings.allowedGroup = kNobody;
    }
};

TEST_P(SilentLockoutTest, WellBehavedClientsAreServedWithinASecond) {
    Serve();
    std::vector<std::unique_ptr<rawwire::Client>> silent;
    for (int i = 0; i < GetParam().silent; ++i) {
        silent.push_back(std::make_unique<rawwire::Client>(SocketPath("nodes")));
        ASSERT_TRUE(silent.back()->Connected()) << i;
    }
    // Long enough for the server to have taken them all in, well within the handshake timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {42}), 42);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(temp_.Path().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(RuntimeDir().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(SocketPath("nodes").c_str(), 0666), 0);
        const rawwire::Bytes hello = rawwire::Hello("nodes", {relaytest::kModule});
        const std::string path = SocketPath("nodes");
        const Clock::time_point forked = Clock::now();
        OtherUser other(kNobody, kNobody, [&] {
            rawwire::Client client(path);
            unsigned char header[12];
            if (!client.Connected() || !client.Send(hello) ||
                !client.Receive(header, sizeof header)) {
                return 2;
            }
            return rawwire::Get32(header + 4) == 0 ? 0 : 1;  // 0 accepted
        });
        ASSERT_TRUE(other.Started());
        EXPECT_EQ(other.ExitCode(), 0);
        EXPECT_LT(Clock::now() - forked, std::chrono::seconds(1));
    } else {
        std::printf("[  SKIPPED ] the client of another user needs root to switch users\n");
    }
    // However many silent ones were turned away or are waiting, the records stay few.
    EXPECT_LE(records_.CountCode(kHandshakeRefused), 3) << records_.Text();
    EXPECT_TRUE(silent.back()->Connected());
}

INSTANTIATE_TEST_SUITE_P(Shares, SilentLockoutTest,
                         testing::Values(SilentCase{"Defaults", 100, 0, 0},
                                         SilentCase{"TightShares", 64, 32, 16}),
                         [](const testing::TestParamInfo<SilentCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sockettest
