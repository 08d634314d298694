#include "socket/socket_io.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vexo::basekit::relay::detail {
namespace {

// Milliseconds left until the deadline (-1: none), rounded up so that a poll never ends just
// short of it.
int MillisecondsLeft(Clock::time_point deadline) {
    // A blocking read that met the socket's receive timeout waits on without one.
    if (deadline == kNoDeadline || deadline == kUntilIdle) return -1;
    const Clock::time_point now = Clock::now();
    if (deadline <= now) return 0;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// Waits until fd is ready for `events` or the deadline passes.
IoStatus WaitReady(int fd, short events, Clock::time_point deadline, int& error) {
    for (;;) {
        const int wait = MillisecondsLeft(deadline);
        if (wait == 0) return IoStatus::Timeout;
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, wait);
        if (n > 0) return IoStatus::Ok;  // readable, writable, hung up or in error: the I/O says
        if (n == 0) continue;            // the loop checks the deadline again
        if (errno == EINTR) continue;
        error = errno;
        return IoStatus::Error;
    }
}

ssize_t Step(int fd, Direction direction, msghdr& message, int flags) {
    return direction == Direction::In ? ::recvmsg(fd, &message, flags)
                                      : ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
}

}  // namespace

UniqueFd::~UniqueFd() {
    Reset();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

void UniqueFd::Reset(int fd) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

IoResult ReadExactBefore(int fd, void* buffer, std::size_t n, Clock::time_point deadline) {
    IoResult result;
    auto* at = static_cast<unsigned char*>(buffer);
    while (result.done < n) {
        result.status = WaitReady(fd, POLLIN, deadline, result.error);
        if (result.status != IoStatus::Ok) return result;
        const ssize_t got = ::recv(fd, at + result.done, n - result.done, MSG_DONTWAIT);
        if (got > 0) {
            result.done += static_cast<std::size_t>(got);
        } else if (got == 0) {
            result.status = IoStatus::Eof;
            return result;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            result.status = IoStatus::Error;
            result.error = errno;
            return result;
        }
    }
    result.status = IoStatus::Ok;
    return result;
}

IoResult WriteExactBefore(int fd, const void* buffer, std::size_t n, Clock::time_point deadline) {
    IoResult result;
    const auto* at = static_cast<const unsigned char*>(buffer);
    while (result.done < n) {
        result.status = WaitReady(fd, POLLOUT, deadline, result.error);
        if (result.status != IoStatus::Ok) return result;
        const ssize_t put =
            ::send(fd, at + result.done, n - result.done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put >= 0) {
            result.done += static_cast<std::size_t>(put);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            result.status = IoStatus::Error;
            result.error = errno;
            return result;
        }
    }
    result.status = IoStatus::Ok;
    return result;
}

IoResult TransferSome(int fd, Direction direction, msghdr& message, Clock::time_point deadline) {
    // Without a deadline the call itself blocks: one system call per step on the fast path.
    const bool blocking = deadline == kNoDeadline || deadline == kUntilIdle;
    const int flags = blocking ? 0 : MSG_DONTWAIT;
    const short events = direction == Direction::In ? POLLIN : POLLOUT;
    IoResult result;
    for (;;) {
        const ssize_t moved = Step(fd, direction, message, flags);
        if (moved > 0 || (moved == 0 && direction == Direction::Out)) {
            result.done = static_cast<std::size_t>(moved);
            return result;
        }
        if (moved == 0) {
            result.status = IoStatus::Eof;
            return result;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            result.status = IoStatus::Error;
            result.error = errno;
            return result;
        }
        // A blocking read ended by the receive timeout, or a try that must not wait.
        if (deadline == kUntilIdle || deadline == kNoWait) {
            result.status = IoStatus::Timeout;
            return result;
        }
        // Ready, hung up or in error: the next step says which.
        result.status = WaitReady(fd, events, deadline, result.error);
        if (result.status != IoStatus::Ok) return result;
    }
}

IoResult SendParts(int fd, iovec* parts, std::size_t count, Clock::time_point deadline,
                   std::size_t& first) {
    IoResult result;
    while (first < count) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = count - first;
        const IoResult step = TransferSome(fd, Direction::Out, message, deadline);
        if (step.status != IoStatus::Ok) {
            // What went out before still counts.
            result.status = step.status;
            result.error = step.error;
            return result;
        }
        result.done += step.done;
        std::size_t left = step.done;
        while (first < count && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < count) {
            parts[first].iov_base = static_cast<unsigned char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return result;
}

std::string ErrorText(int error) {
    char text[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* message = strerror_r(error, text, sizeof text);
    return message != nullptr ? std::string(message)
                              : std::string("error ") + std::to_string(error);
}
}  // namespace vexo::basekit::relay::detail
