/*
 * Binds a Unix datagram socket to a given name and hands out one message per Receive call. A name
 * starting with @ is bound in Linux's abstract namespace, any other as a path. When binding fails,
 * Receive returns an empty string, the same as after a timeout.
 */
#include "samples/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace samples {

NotifySocket::NotifySocket(std::string name) : name_(std::move(name)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name_.empty() || name_.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    const bool abstract = name_[0] == '@';
    if (abstract) address.sun_path[0] = '\0';
    // An abstract name is exactly the bytes counted, so a trailing NUL would change it; a path
    // includes its NUL.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ < 0) return;
    close(fd_);
    // Only a path leaves a file behind.
    if (name_[0] == '/') unlink(name_.c_str());
}

std::string NotifySocket::Receive(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return {};
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace samples
