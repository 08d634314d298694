// The idle poller over socket pairs: it tells of bytes once per arrival while armed, not while
// disarmed, at once for bytes already there when armed again, of the peer's end, and never
// after the socket is removed.
#include "socket/idle_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "socket/socket_io.h"
#include "support/records.h"

namespace {

namespace detail = vexo::basekit::relay::detail;
using detail::IdlePoller;
using detail::UniqueFd;

class IdlePollerTest : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        watched_.Reset(fds[0]);
        peer_.Reset(fds[1]);
        ticket_ = IdlePoller::Add(watched_.Get(), [this](bool ended) {
            ++told_;
            if (ended) ++ended_;
            onThread_ = std::this_thread::get_id();
        });
        ASSERT_NE(ticket_, 0u);
    }
    void TearDown() override { IdlePoller::Remove(ticket_, watched_.Get()); }

    void Send(const char* bytes) {
        ASSERT_GT(::write(peer_.Get(), bytes, std::char_traits<char>::length(bytes)), 0);
    }
    void Drain() {
        char buffer[256];
        while (::recv(watched_.Get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    // Nothing more is told for a while.
    bool StaysAt(int count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return told_.load() == count;
    }

    UniqueFd watched_;
    UniqueFd peer_;
    std::uint64_t ticket_ = 0;
    std::atomic<int> told_{0};
    std::atomic<int> ended_{0};
    std::atomic<std::thread::id> onThread_{};
};

TEST_F(IdlePollerTest, EachArrivalIsToldOnceOnAThreadOfThePoller) {
    Send("a");
    ASSERT_TRUE(support::Eventually([&] { return told_.load() == 1; }));
    EXPECT_NE(onThread_.load(), std::this_thread::get_id());
    EXPECT_TRUE(StaysAt(1));  // edge-triggered: unread bytes are not told again
    Drain();
    Send("b");
    ASSERT_TRUE(support::Eventually([&] { return told_.load() == 2; }));
    EXPECT_EQ(ended_.load(), 0);
}

TEST_F(IdlePollerTest, DisarmedItTellsNothingArmedAgainItTellsOfBytesAlreadyThere) {
    IdlePoller::Disarm(ticket_, watched_.Get());
    Send("quiet");
    EXPECT_TRUE(StaysAt(0));
    IdlePoller::Arm(ticket_, watched_.Get());
    EXPECT_TRUE(support::Eventually([&] { return told_.load() == 1; }));
}

TEST_F(IdlePollerTest, ThePeersEndIsToldAsAnEnd) {
    Send("last");
    peer_.Reset();
    ASSERT_TRUE(support::Eventually([&] { return ended_.load() >= 1; }));
}

TEST_F(IdlePollerTest, ARemovedSocketIsToldNoMore) {
    IdlePoller::Remove(ticket_, watched_.Get());
    Send("gone");
    EXPECT_TRUE(StaysAt(0));
    ticket_ = 0;
}

}  // namespace
