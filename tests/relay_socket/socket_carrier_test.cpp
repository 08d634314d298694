// The Unix socket as a byte carrier, over a socket pair: reads bounded by their deadlines, a
// gather-write that stops where the socket is full and goes on from there, the end of the
// peer, shutting down, and who the peer is.
#include "socket/socket_carrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

namespace detail = vexo::basekit::relay::detail;
using detail::Clock;
using detail::IoStatus;
using detail::SocketCarrier;
using detail::UniqueFd;

class SocketCarrierTest : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        fd_ = fds[0];  // the carrier's, for a look at its options
        carrier_ = std::make_unique<SocketCarrier>(UniqueFd(fds[0]));
        peer_.Reset(fds[1]);
    }
    void PeerWrite(const std::string& bytes) {
        ASSERT_EQ(::write(peer_.Get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::string PeerRead(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            char buffer[65536];
            const ssize_t got =
                ::read(peer_.Get(), buffer, std::min(sizeof buffer, n - out.size()));
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }

    int fd_ = -1;
    std::unique_ptr<SocketCarrier> carrier_;
    UniqueFd peer_;
};

// The socket's receive timeout now, in microseconds.
long ReceiveTimeoutUs(int fd) {
    timeval timeout{};
    socklen_t size = sizeof timeout;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size) != 0) return -1;
    return static_cast<long>(timeout.tv_sec) * 1000000 + static_cast<long>(timeout.tv_usec);
}

// A receive timeout makes every blocking read that sleeps arm a kernel timer: only a read that
// may hand the socket to the poller after the idle time has one, and a read without a deadline
// (a caller's) blocks without.
TEST_F(SocketCarrierTest, OnlyAReadUntilIdleHasAReceiveTimeout) {
    const long idle =
        std::chrono::duration_cast<std::chrono::microseconds>(SocketCarrier::kIdleRead).count();
    EXPECT_EQ(ReceiveTimeoutUs(fd_), 0) << "none before any read";
    unsigned char byte = 0;
    struct Step {
        Clock::time_point deadline;
        long timeoutUs;
    };
    // Back and forth, as a client's caller and its worker take turns; a read that cannot block
    // in the call leaves the timeout as it was.
    const Step steps[] = {{detail::kUntilIdle, idle},
                          {detail::kUntilIdle, idle},
                          {detail::kNoWait, idle},
                          {detail::kNoDeadline, 0},
                          {Clock::now() + std::chrono::seconds(20), 0},
                          {detail::kUntilIdle, idle},
                          {detail::kNoDeadline, 0}};
    for (const Step& step : steps) {
        PeerWrite("x");
        ASSERT_EQ(carrier_->Receive(&byte, 1, step.deadline).status, IoStatus::Ok);
        EXPECT_EQ(byte, 'x');
        EXPECT_EQ(ReceiveTimeoutUs(fd_), step.timeoutUs);
    }
    // A read until idle still ends when nothing comes for the idle time.
    EXPECT_EQ(carrier_->Receive(&byte, 1, detail::kUntilIdle).status, IoStatus::Timeout);
}

TEST_F(SocketCarrierTest, AReadGivesWhatCameAndWaitsNoLongerThanItsDeadline) {
    unsigned char buffer[16];
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kNoWait).status, IoStatus::Timeout);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(
        carrier_->Receive(buffer, sizeof buffer, start + std::chrono::milliseconds(30)).status,
        IoStatus::Timeout);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    PeerWrite("abc");
    const detail::IoResult got = carrier_->Receive(buffer, sizeof buffer, detail::kNoDeadline);
    EXPECT_EQ(got.status, IoStatus::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got.done), "abc");
    peer_.Reset();
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kNoDeadline).status, IoStatus::Eof);
}

TEST_F(SocketCarrierTest, ABlockingReadForTheIdleTimeEndsAfterItWithoutBytes) {
    unsigned char buffer[16];
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kUntilIdle).status,
              IoStatus::Timeout);
    EXPECT_GE(Clock::now() - start, carrier_->IdleRead() - std::chrono::milliseconds(10));
}

TEST_F(SocketCarrierTest, AGatherWriteStopsWhereTheSocketIsFullAndGoesOnFromThere) {
    std::vector<std::string> runs = {std::string(9, 'h'), std::string(3u << 20, 'p'),
                                     std::string(5, 't')};
    std::vector<detail::IoPart> parts;
    for (std::string& run : runs) parts.push_back({&run[0], run.size()});
    std::size_t first = 0;
    const detail::IoResult tried =
        carrier_->Send(parts.data(), parts.size(), detail::kNoWait, first);
    EXPECT_EQ(tried.status, IoStatus::Timeout);
    EXPECT_EQ(first, 1u);  // inside the long run
    EXPECT_GT(tried.done, 9u);
    auto reader = std::async(std::launch::async, [&] { return PeerRead(9 + (3u << 20) + 5); });
    const detail::IoResult rest =
        carrier_->Send(parts.data(), parts.size(), Clock::now() + std::chrono::seconds(10), first);
    EXPECT_EQ(rest.status, IoStatus::Ok);
    EXPECT_EQ(first, parts.size());
    EXPECT_EQ(tried.done + rest.done, 9 + (3u << 20) + 5);
    EXPECT_EQ(reader.get(), runs[0] + runs[1] + runs[2]);
}

TEST_F(SocketCarrierTest, APeerThatOnlyStoppedWritingHasNotHungUpOneThatClosedHas) {
    unsigned char buffer[16];
    ASSERT_EQ(::shutdown(peer_.Get(), SHUT_WR), 0);
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kNoDeadline).status, IoStatus::Eof);
    EXPECT_FALSE(carrier_->HungUp());
    peer_.Reset();
    EXPECT_TRUE(carrier_->HungUp());
}

TEST_F(SocketCarrierTest, ShuttingDownEndsAWaitingReadAndThePeerSeesTheEnd) {
    auto read = std::async(std::launch::async, [&] {
        unsigned char buffer[16];
        return carrier_->Receive(buffer, sizeof buffer, detail::kNoDeadline).status;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    carrier_->Shutdown();
    EXPECT_EQ(read.get(), IoStatus::Eof);
    EXPECT_EQ(PeerRead(1), "");
}

TEST_F(SocketCarrierTest, ThePeerIsThisProcess) {
    const detail::PeerIdentity peer = carrier_->Peer();
    ASSERT_TRUE(peer.known);
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.gid, ::getegid());
}

}  // namespace
