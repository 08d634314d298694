#include "socket/socket_io.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexo::basekit::relay::detail {
namespace {

// Milliseconds left until the deadline, rounded up so that a poll never ends just short of it.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// Waits until fd is ready for `events` or the deadline passes; false on timeout or error.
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

std::string ErrorText(int error) {
    char text[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* message = strerror_r(error, text, sizeof text);
    return message != nullptr ? std::string(message)
                              : std::string("error ") + std::to_string(error);
}
}  // namespace vexo::basekit::relay::detail
