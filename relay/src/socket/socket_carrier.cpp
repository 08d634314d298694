#include "socket/socket_carrier.h"

#include <cerrno>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "socket/idle_poller.h"
#include "socket/peer_credentials.h"

namespace vexo::basekit::relay::detail {
namespace {

PeerIdentity IdentityOf(int fd) {
    const PeerCredentials credentials = CredentialsOf(fd);
    PeerIdentity identity;
    identity.known = credentials.known;
    if (credentials.known) {
        identity.pid = credentials.pid;
        identity.uid = credentials.uid;
        identity.gid = credentials.gid;
    }
    return identity;
}

}  // namespace

SocketCarrier::SocketCarrier(UniqueFd socket)
    : socket_(std::move(socket)), peer_(IdentityOf(socket_.Get())) {}

SocketCarrier::~SocketCarrier() {
    Unwatch();
}

void SocketCarrier::TimeBlockingReads(bool timed) {
    // A blocking read with a receive timeout costs a kernel timer every time it sleeps: only a
    // read that may leave the socket to the poller has one. Set when the kind of read changes,
    // not per read (a client's caller and its worker take turns rarely).
    if (timed_.load(std::memory_order_relaxed) == timed) return;
    timeval idle{};
    if (timed) {
        idle.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kIdleRead).count();
    }
    if (::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) == 0) {
        timed_.store(timed, std::memory_order_relaxed);
    }
}

IoResult SocketCarrier::Receive(unsigned char* to, std::size_t n, Clock::time_point deadline) {
    // Other reads do not block in the call (TransferSome): the timeout does not matter to them.
    if (deadline == kUntilIdle || deadline == kNoDeadline)
        TimeBlockingReads(deadline == kUntilIdle);
    iovec part{to, n};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return TransferSome(socket_.Get(), Direction::In, message, deadline);
}

IoResult SocketCarrier::Send(IoPart* parts, std::size_t count, Clock::time_point deadline,
                             std::size_t& first) {
    return SendParts(socket_.Get(), parts, count, deadline, first);
}

void SocketCarrier::Shutdown() {
    // Wakes a reader blocked in recv and a writer blocked in send; the descriptor itself is
    // closed only with the carrier.
    ::shutdown(socket_.Get(), SHUT_RDWR);
}

bool SocketCarrier::HungUp() const {
    // A peer that shut down only its writing leaves the socket readable at its end; one that
    // closed it, or went, hangs it up.
    pollfd entry{socket_.Get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 1 || (entry.revents & (POLLHUP | POLLERR)) != 0;
}

bool SocketCarrier::Watch(Ready ready) {
    const std::uint64_t ticket = IdlePoller::Add(socket_.Get(), std::move(ready));
    ticket_.store(ticket);
    return ticket != 0;
}

void SocketCarrier::Arm() {
    IdlePoller::Arm(ticket_.load(), socket_.Get());
}

void SocketCarrier::Disarm() {
    IdlePoller::Disarm(ticket_.load(), socket_.Get());
}

void SocketCarrier::Unwatch() {
    IdlePoller::Remove(ticket_.exchange(0), socket_.Get());
}

}  // namespace vexo::basekit::relay::detail
