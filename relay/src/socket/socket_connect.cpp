// The client's side of the Unix-socket transport. Before it sends a byte, a client makes sure
// that it reached a server it trusts: the socket's directory and the socket itself
// (EndpointDistrust), then the uid of the process that listens (SO_PEERCRED). A server that is
// busy, whose listen backlog is full, or that refuses for the full share of our uid or our
// process, is tried again with a growing pause until the connect timeout.
#include "socket/socket_connect.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <relay/errors.h>
#include <relay/settings.h>

#include "admission.h"
#include "endpoints.h"
#include "socket/handshake.h"
#include "socket/peer_credentials.h"
#include "socket/runtime_dir.h"
#include "socket/socket_connection.h"

namespace vexo::basekit::relay::detail {
namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(2);
constexpr auto kLongestPause = std::chrono::milliseconds(200);

bool MakeAddress(const std::string& path, sockaddr_un& address, std::string& why) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        why = "the socket path '" + path + "' is empty or longer than " +
              std::to_string(sizeof address.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Pauses that grow, each drawn at random up to the current bound, so that a crowd of clients
// turned away together does not come back together.
class Backoff {
public:
    explicit Backoff(Clock::time_point deadline) : deadline_(deadline) {}

    // Sleeps for the next pause; false when the deadline leaves no room for it.
    bool Pause() {
        const Clock::time_point now = Clock::now();
        if (now >= deadline_) return false;
        std::uniform_int_distribution<long> draw(bound_.count() / 2, bound_.count());
        auto pause = std::chrono::milliseconds(draw(random_));
        bound_ = std::min(bound_ * 2, kLongestPause);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
        std::this_thread::sleep_for(std::min(pause, left));
        return true;
    }

private:
    Clock::time_point deadline_;
    std::chrono::milliseconds bound_ = kFirstPause;
    std::minstd_rand random_{static_cast<unsigned>(Clock::now().time_since_epoch().count() ^
                                                   static_cast<long>(::getpid()))};
};

// Waits for a connect in progress: 0 once connected, else the error (ETIMEDOUT at the deadline).
int AwaitConnected(int fd, Clock::time_point deadline) {
    pollfd entry{fd, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0) != 1) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

std::string ConnectFailure(const std::string& path, int error) {
    switch (error) {
        case ENOENT:
            return "no socket at " + path;
        case ECONNREFUSED:
            return "nothing listens at " + path + " (a stale socket)";
        case EAGAIN:
            return "the server at " + path + " accepts no connection (timed out)";
        default:
            return "cannot connect to " + path + ": " + ErrorText(error);
    }
}

// The socket path of a connect string: empty for the server's endpoint in the runtime
// directory, or "unix:PATH". Throws std::runtime_error.
std::string EndpointOf(const std::string& serverName, const std::string& connectString) {
    if (connectString.empty()) return EndpointPath(serverName);
    if (connectString.compare(0, 5, "unix:") == 0) return connectString.substr(5);
    throw std::runtime_error("the connect string '" + connectString +
                             "' is not of the form unix:PATH");
}

struct Attempt {
    UniqueFd fd;
    bool busy = false;   // the server asked us to try again
    bool older = false;  // a server of before, which speaks version 1 only
    std::string why;
    Answer answer;
};

// One connect and handshake.
Attempt TryOnce(const std::string& path, const ByteStream& hello, std::uint32_t version,
                std::size_t moduleCount, Clock::time_point deadline) {
    Attempt attempt;
    attempt.fd = ConnectTo(path, deadline, attempt.why);
    if (!attempt.fd.Valid()) return attempt;
    // Asked now, not before the connect: this is the process that listens on what we reached.
    const PeerCredentials server = CredentialsOf(attempt.fd.Get());
    if (!server.known) {
        attempt.why = "the server's credentials are unknown";
        attempt.fd.Reset();
        return attempt;
    }
    if (!TrustedUid(server.uid)) {
        attempt.why = "the server (pid " + std::to_string(server.pid) + ") runs as uid " +
                      std::to_string(server.uid) +
                      ", which this client does not trust (see RELAY_SERVER_UID)";
        attempt.fd.Reset();
        return attempt;
    }
    const IoResult sent = WriteExactBefore(attempt.fd.Get(), hello.Data(), hello.Size(), deadline);
    // A server that refuses at once may close before reading us; its answer still waits.
    const bool sendFailed = sent.status != IoStatus::Ok;

    HandshakeHeader header;
    std::shared_ptr<ByteStream> body;
    // The handshake timeout bounds how long a server waits for us; we wait for its answer as
    // long as the connect may take, since a server busy with a burst answers late.
    const std::string problem = ReadMessage(attempt.fd.Get(), kServerMagic, deadline, header, body);
    if (!problem.empty()) {
        if (problem == "wrong magic") {
            attempt.why = "the peer is not a relay server (wrong magic)";
        } else if (sendFailed) {
            attempt.why =
                "sending the handshake failed" +
                (sent.status == IoStatus::Error ? ": " + ErrorText(sent.error) : std::string());
        } else {
            attempt.why = problem;
        }
        attempt.fd.Reset();
        return attempt;
    }
    attempt.why = DecodeAnswer(header.second, *body, moduleCount, attempt.answer, version);
    if (attempt.why.empty() && header.second != kAccepted) {
        attempt.older = version != kFirstProtocolVersion && header.second == kRefused &&
                        RefusesVersion(attempt.answer.reason);
        // A full share may have room again once a connection of that uid or process closes.
        attempt.busy = header.second == kBusy ||
                       (header.second == kRefused && IsShareRefusal(attempt.answer.reason));
        attempt.why = "the server refused the connection: " + attempt.answer.reason;
    }
    if (!attempt.why.empty()) attempt.fd.Reset();
    return attempt;
}

// The modules with the ids that the server gave them; throws ConnectError for id 0.
std::vector<std::pair<std::string, unsigned char>> ModuleIds(
    const std::vector<std::string>& modules, const Answer& answer, const std::string& where) {
    std::vector<std::pair<std::string, unsigned char>> ids;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (answer.ids[i] == 0) {
            throw ConnectError(where + ": the server gave module '" + modules[i] + "' id 0");
        }
        ids.emplace_back(modules[i], answer.ids[i]);
    }
    return ids;
}

}  // namespace

UniqueFd ConnectTo(const std::string& path, Clock::time_point deadline, std::string& why) {
    sockaddr_un address;
    if (!MakeAddress(path, address, why)) return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        why = "cannot make a socket: " + ErrorText(errno);
        return UniqueFd();
    }
    Backoff backoff(deadline);
    int error = 0;
    do {
        error =
            ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                ? 0
                : errno;
        // A Unix socket whose backlog is full answers EAGAIN at once.
    } while (error == EINTR || (error == EAGAIN && backoff.Pause()));
    if (error == EINPROGRESS) error = AwaitConnected(fd.Get(), deadline);
    if (error != 0) {
        why = ConnectFailure(path, error);
        return UniqueFd();
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = "cannot set up the socket: " + ErrorText(errno);
        return UniqueFd();
    }
    return fd;
}

std::shared_ptr<Ipc::DataConnection> ConnectEndpoint(
    const std::string& serverName, const std::string& connectString,
    const std::vector<std::string>& modules,
    std::vector<std::pair<std::string, unsigned char>>& moduleIds) {
    const std::string failed = "cannot connect to server '" + serverName + "'";
    std::string path;
    std::shared_ptr<ByteStream> hello;
    std::uint32_t version = kProtocolVersion;
    try {
        path = EndpointOf(serverName, connectString);
        hello = EncodeHello(serverName, modules, version);
    } catch (const std::runtime_error& error) {
        throw ConnectError(failed + ": " + error.what());
    }
    const std::string where = failed + " at " + path;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(Settings::Get().connectTimeoutMs);
    Backoff backoff(deadline);
    std::string refusal;  // the last answer that said to try again
    for (;;) {
        const std::string distrust = EndpointDistrust(path);
        if (!distrust.empty()) throw ConnectError(failed + ": " + distrust);
        Attempt attempt = TryOnce(path, *hello, version, modules.size(), deadline);
        if (attempt.fd.Valid()) {
            moduleIds = ModuleIds(modules, attempt.answer, where);
            return std::make_shared<SocketConnection>(
                std::move(attempt.fd), SocketConnection::Side::Client,
                "server '" + serverName + "' at " + path, attempt.answer.options);
        }
        if (attempt.older) {
            // It speaks the first version only: asked again at once in that one.
            version = kFirstProtocolVersion;
            hello = EncodeHello(serverName, modules, version);
            continue;
        }
        if (attempt.busy) refusal = attempt.why;
        // An attempt cut short by the deadline says less than the server's last answer.
        if (!attempt.busy && !refusal.empty() && Clock::now() >= deadline) {
            throw ConnectError(where + ": " + refusal);
        }
        if (!attempt.busy || !backoff.Pause()) throw ConnectError(where + ": " + attempt.why);
    }
}

}  // namespace vexo::basekit::relay::detail
