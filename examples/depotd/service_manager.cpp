/*
 * Turns the environment's value into a Unix socket address, checks it before a descriptor exists,
 * then sends the whole state as one datagram and closes the socket again. Nothing is kept between
 * calls, so each one reads the environment anew. As the error is cleared first, a false result
 * with no error text means that the value was empty.
 */
#include "service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <kio/environment.h>

namespace depotd {

bool NotifyServiceManager(const std::string& state, std::string& error) {
    error.clear();
    const std::string path = kio::Environment("NOTIFY_SOCKET");
    if (path.empty()) return false;
    const bool abstract = path[0] == '@';
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path needs room for its terminator; an abstract name has none, its '@' is the zero byte.
    const std::size_t room = sizeof address.sun_path - (abstract ? 0 : 1);
    if ((path[0] != '/' && !abstract) || path.size() < 2 || path.size() > room) {
        error = "NOTIFY_SOCKET='" + path + "' is no socket path or abstract name";
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (abstract) address.sun_path[0] = '\0';
    // The length decides where an abstract name ends, so it counts the name's bytes exactly: "@ab"
    // adds 3. A path adds its terminator, already zero from the initialisation: "/a" adds 3 too.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
    // Saved before close, which may overwrite errno.
    const int sendError = errno;
    close(fd);
    if (sent != static_cast<ssize_t>(state.size())) {
        error = "cannot notify " + path + ": " +
                (sent < 0 ? std::strerror(sendError) : "the datagram was cut short");
        return false;
    }
    return true;
}

}  // namespace depotd
