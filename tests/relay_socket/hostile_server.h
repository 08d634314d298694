// A server in a process of its own that takes one connection, accepts its handshake for one
// module, and answers the first call with a long reply that breaks: it never finishes, or its
// string claims more bytes than the reply holds. Only system calls run in the child: all it sends
// is made before the fork.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "relay_socket/raw_client.h"

namespace hostile {

using rawwire::Bytes;

constexpr std::uint32_t kMiB = 1024 * 1024;

enum class Ends {
    Stops,   // sends part of the reply and then nothing, the connection left open
    Closes,  // sends part of the reply and closes
    Lies     // a whole reply whose string claims more than the reply holds; then answers on
};

struct Case {
    const char* name;
    Ends ends;
    std::uint32_t frameLength;   // what the reply's frame header declares
    std::uint32_t stringLength;  // what its string claims
    std::uint32_t sent;          // payload bytes actually sent
    const char* error;           // in the caller's error
};

inline void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The three ways, for a table of cases.
inline const Case kCases[] = {
    {"Stops", Ends::Stops, 4 + 8 * kMiB, 8 * kMiB, 4 + kMiB, "partial-frame timeout"},
    {"Closes", Ends::Closes, 4 + 8 * kMiB, 8 * kMiB, 4 + kMiB, "truncated frame"},
    {"Lies", Ends::Lies, 4 + kMiB, 8 * kMiB, 4 + kMiB, "exceeds"},
};

class Server {
public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
    }

    // Listens on `path` (its directory made if missing) and serves one connection as `c` says,
    // answering the second call of a Lies case with the string "ok". Empty text, or what failed.
    std::string Start(const std::string& path, const Case& c) {
        ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return std::string("socket: ") + std::strerror(errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0) {
            std::string error = std::string("bind: ") + std::strerror(errno);
            ::close(listener);
            return error;
        }

        // Accepted, in the newest version, which the client offers first: one module, id 1, a
        // checksum of its own and no options.
        const std::string checksum = "hostile";
        Bytes accepted;
        rawwire::Put32(accepted, rawwire::kServerMagic);
        rawwire::Put32(accepted, 0);
        rawwire::Put32(accepted, static_cast<std::uint32_t>(4 + checksum.size() + 4));
        accepted.push_back(1);
        accepted.push_back(1);
        accepted.push_back(static_cast<unsigned char>(checksum.size()));
        accepted.push_back(0);
        accepted.insert(accepted.end(), checksum.begin(), checksum.end());
        rawwire::Put32(accepted, 0);
        Bytes payload;
        rawwire::Put32(payload, c.stringLength);
        payload.resize(c.sent, 'r');
        Bytes reply = rawwire::Frame(rawwire::kReply, 0, payload);
        // The header declares the frame's length, which may be more than follows.
        for (int i = 0; i < 4; ++i) reply[i] = static_cast<unsigned char>(c.frameLength >> (8 * i));
        Bytes text;
        rawwire::Put32(text, 2);
        text.push_back('o');
        text.push_back('k');
        Bytes second = rawwire::Frame(rawwire::kReply, 0, text);

        child_ = ::fork();
        if (child_ < 0) return std::string("fork: ") + std::strerror(errno);
        if (child_ == 0) Serve(listener, accepted, reply, second, c.ends);
        ::close(listener);
        return {};
    }

private:
    static bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    static bool ReadAll(int fd, unsigned char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::read(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads one request frame (its payload dropped) into `header`.
    static bool ReadRequest(int fd, unsigned char (&header)[9]) {
        if (!ReadAll(fd, header, sizeof header)) return false;
        std::uint32_t left = rawwire::Get32(header);
        unsigned char dropped[256];
        while (left > 0) {
            const std::uint32_t n = left < sizeof dropped ? left : sizeof dropped;
            if (!ReadAll(fd, dropped, n)) return false;
            left -= n;
        }
        return true;
    }

    // Sends `frame` as the reply to the call of `header` (its call id set in place: the child
    // allocates nothing).
    static bool Answer(int fd, const unsigned char (&header)[9], Bytes& frame) {
        std::memcpy(frame.data() + 4, header + 4, 4);
        return WriteAll(fd, frame.data(), frame.size());
    }

    [[noreturn]] static void Serve(int listener, const Bytes& accepted, Bytes& reply, Bytes& second,
                                   Ends ends) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) _exit(1);
        unsigned char hello[12 + 1024];
        if (!ReadAll(fd, hello, 12)) _exit(1);
        const std::uint32_t body = rawwire::Get32(hello + 8);
        if (body > 1024 || !ReadAll(fd, hello + 12, body)) _exit(1);
        if (!WriteAll(fd, accepted.data(), accepted.size())) _exit(1);
        unsigned char header[9];
        if (!ReadRequest(fd, header) || !Answer(fd, header, reply)) _exit(1);
        if (ends == Ends::Closes) _exit(0);
        if (ends == Ends::Lies && ReadRequest(fd, header) && !Answer(fd, header, second)) _exit(1);
        for (;;) pause();  // killed by the test
    }

    pid_t child_ = -1;
};

}  // namespace hostile
