// A client that speaks the socket transport's wire form byte by byte, so that tests can send
// what no well-behaved runtime would.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace rawwire {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kClientMagic = 0x43594C52;  // "RLYC"
constexpr std::uint32_t kServerMagic = 0x53594C52;  // "RLYS"

enum Kind : unsigned char { kRequest = 1, kReply = 2, kNoReply = 3, kOneWay = 4, kCancel = 5 };

// Handshake options (version 2 on): cancel frames are understood.
constexpr std::uint32_t kOptionCancel = 1;

inline void Put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

inline std::uint32_t Get32(const unsigned char* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The client's handshake: header, then server name and module names, then (version 2 on) the
// options.
inline Bytes Hello(const std::string& server, const std::vector<std::string>& modules,
                   std::uint32_t version = 1, std::uint32_t magic = kClientMagic,
                   std::uint32_t options = kOptionCancel) {
    Bytes body;
    body.push_back(static_cast<unsigned char>(server.size()));
    body.insert(body.end(), server.begin(), server.end());
    body.push_back(static_cast<unsigned char>(modules.size()));
    for (const auto& module : modules) {
        body.push_back(static_cast<unsigned char>(module.size()));
        body.insert(body.end(), module.begin(), module.end());
    }
    if (version >= 2) Put32(body, options);
    Bytes out;
    Put32(out, magic);
    Put32(out, version);
    Put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes Frame(Kind kind, std::uint32_t callId, const Bytes& payload) {
    Bytes out;
    Put32(out, static_cast<std::uint32_t>(payload.size()));
    Put32(out, callId);
    out.push_back(kind);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A request payload to `objectId`: object id, module id, method id, int arguments.
inline Bytes Call(int objectId, unsigned char module, int method, std::vector<int> args = {}) {
    Bytes out;
    Put32(out, static_cast<std::uint32_t>(objectId));
    out.push_back(module);
    Put32(out, static_cast<std::uint32_t>(method));
    for (int arg : args) Put32(out, static_cast<std::uint32_t>(arg));
    return out;
}

class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            (errno != EINTR || !ConnectedAfterInterrupt())) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return fd_ >= 0; }

    bool Send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void EndWriting() { ::shutdown(fd_, SHUT_WR); }

    // Exactly n bytes within the timeout, or false (end of file, error or timeout).
    bool Receive(unsigned char* out, std::size_t n, int timeoutMs = 5000) {
        std::size_t done = 0;
        while (done < n) {
            if (!Readable(timeoutMs)) return false;
            const ssize_t got = ::recv(fd_, out + done, n - done, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    struct Answer {
        bool ok = false;  // a well-formed answer arrived
        std::uint32_t status = 0;
        Bytes body;
    };
    Answer ReadAnswer() {
        Answer answer;
        unsigned char header[12];
        if (!Receive(header, sizeof header) || Get32(header) != kServerMagic) return answer;
        answer.status = Get32(header + 4);
        answer.body.resize(Get32(header + 8));
        if (answer.body.size() > 16 * 1024) return answer;
        answer.ok = answer.body.empty() || Receive(answer.body.data(), answer.body.size());
        return answer;
    }
    // The refusal's reason, or empty.
    static std::string Reason(const Answer& answer) {
        if (!answer.ok || answer.status != 1 || answer.body.size() < 2) return {};
        const std::size_t length = answer.body[0] | answer.body[1] << 8;
        if (answer.body.size() < 2 + length) return {};
        return std::string(answer.body.begin() + 2, answer.body.begin() + 2 + length);
    }

    // Handshake for `server` with the one module; true when accepted (module id in `module`).
    // In version 1 the answer is exactly as that version has it; in version 2 it ends with the
    // options the server takes of `options` (in `taken`).
    bool Handshake(const std::string& server, const std::string& moduleName, unsigned char& module,
                   std::uint32_t version = 1, std::uint32_t options = kOptionCancel,
                   std::uint32_t* taken = nullptr) {
        if (!Send(Hello(server, {moduleName}, version, kClientMagic, options))) return false;
        const Answer answer = ReadAnswer();
        if (!answer.ok || answer.status != 0 || answer.body.size() < 4 || answer.body[0] != 1) {
            return false;
        }
        module = answer.body[1];
        const std::size_t checksum = answer.body[2] | answer.body[3] << 8;
        const std::size_t size = 4 + checksum + (version >= 2 ? 4 : 0);
        if (answer.body.size() != size) return false;
        if (taken != nullptr) *taken = version >= 2 ? Get32(&answer.body[4 + checksum]) : 0;
        return true;
    }

    struct Received {
        bool ok = false;
        unsigned char kind = 0;
        std::uint32_t callId = 0;
        Bytes payload;
    };
    Received ReadFrame(int timeoutMs = 5000) {
        Received frame;
        unsigned char header[9];
        if (!Receive(header, sizeof header, timeoutMs)) return frame;
        frame.callId = Get32(header + 4);
        frame.kind = header[8];
        frame.payload.resize(Get32(header));
        if (frame.payload.size() > (1u << 20)) return frame;
        frame.ok =
            frame.payload.empty() || Receive(frame.payload.data(), frame.payload.size(), timeoutMs);
        return frame;
    }

    // Whether the server ends the connection within the timeout (bytes still in flight are
    // read and dropped).
    bool ClosedByPeer(int timeoutMs = 5000) {
        unsigned char sink[4096];
        for (;;) {
            if (!Readable(timeoutMs)) return false;
            const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
            if (got == 0) return true;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno == ECONNRESET;
        }
    }

    int Fd() const { return fd_; }

private:
    // Whether bytes (or the end) arrive within the timeout. A signal does not cut the wait
    // short: the fuzz driver's timer, for one, interrupts it every few seconds.
    bool Readable(int timeoutMs) const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int ready =
                ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready == 1) return true;
            if (ready == 0 || errno != EINTR) return false;
        }
    }
    // A connect that a signal interrupted goes on; whether it got through.
    bool ConnectedAfterInterrupt() const {
        pollfd entry{fd_, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&entry, 1, 5000);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        return ready == 1 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
               error == 0;
    }

    int fd_ = -1;
};

}  // namespace rawwire
