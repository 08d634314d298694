// The Unix socket as a connection core's byte carrier: recvmsg and sendmsg bounded by
// deadlines, the socket's receive timeout as its idle read, the idle poller to watch it while
// nobody reads, and the kernel's word on the peer (SO_PEERCRED).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/byte_carrier.h"
#include "socket/socket_io.h"

namespace vexo::basekit::relay::detail {

class SocketCarrier final : public ByteCarrier {
public:
    // A read until idle (kUntilIdle) waits at most this long (SO_RCVTIMEO): then the reader may
    // leave the socket to the idle poller. A read without a deadline has no timeout.
    static constexpr Clock::duration kIdleRead = std::chrono::milliseconds(500);

    // Takes the connected socket.
    explicit SocketCarrier(UniqueFd socket);
    ~SocketCarrier() override;
    SocketCarrier(const SocketCarrier&) = delete;
    SocketCarrier& operator=(const SocketCarrier&) = delete;

    IoResult Receive(unsigned char* to, std::size_t n, Clock::time_point deadline) override;
    IoResult Send(IoPart* parts, std::size_t count, Clock::time_point deadline,
                  std::size_t& first) override;
    void Shutdown() override;
    Clock::duration IdleRead() const override { return kIdleRead; }
    PeerIdentity Peer() const override { return peer_; }
    bool HungUp() const override;

    bool Watch(Ready ready) override;
    void Arm() override;
    void Disarm() override;
    void Unwatch() override;

private:
    // Whether blocking reads end after kIdleRead (SO_RCVTIMEO), set for the next read.
    void TimeBlockingReads(bool timed);

    const UniqueFd socket_;
    const PeerIdentity peer_;
    // The idle poller's ticket for the socket, 0 while it is not watched.
    std::atomic<std::uint64_t> ticket_{0};
    // The socket's receive timeout is kIdleRead (else none). Only the reader role's holder
    // reads and sets it; the role passes under the connection's lock.
    std::atomic<bool> timed_{false};
};

}  // namespace vexo::basekit::relay::detail
