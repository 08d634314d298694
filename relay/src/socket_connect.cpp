// The client's side of the Unix-socket transport. Before it sends a byte, a client makes sure
// that it reached a server it trusts: the socket's directory and the socket itself
// (EndpointDistrust), then the uid of the process that listens (SO_PEERCRED). A server that is
// busy, or whose listen backlog is full, is tried again with a growing pause until the connect
// timeout.
#include "socket_connect.h"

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

#include "handshake.h"
#include "peer_credentials.h"
#include "runtime_dir.h"
#include "socket_connection.h"
#include "socket_transport.h"

namespace vexo::basekit::relay::detail {
namespace {

// Backoff doubles its bound from the first value until the second caps it: 2, 4, 8, 16, 32, 64,
// 128, then 200 ms from there on.
constexpr auto kFirstPause = std::chrono::milliseconds(2);
constexpr auto kLongestPause = std::chrono::milliseconds(200);

// Fills `address` for `path`, or returns false with the reason in `why`. The structure is zeroed
// first, so no stack bytes reach the kernel.
bool MakeAddress(const std::string& path, sockaddr_un& address, std::string& why) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The test is >= because the terminating zero needs a byte too: with a sun_path of 108 bytes,
    // as on Linux, a path of 107 bytes fits and one of 108 is refused. The copy below relies on
    // this when it takes size() + 1 bytes.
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
        // The lower half of the range is left out, so a pause never shrinks to nothing: a bound of
        // 8 ms draws 4 to 8 ms.
        std::uniform_int_distribution<long> draw(bound_.count() / 2, bound_.count());
        auto pause = std::chrono::milliseconds(draw(random_));
        bound_ = std::min(bound_ * 2, kLongestPause);
        // The pause is cut to the time left, so the caller gets a last try close to the deadline
        // instead of sleeping past it. Less than a millisecond left rounds down to 0, which still
        // returns true; the next call after the deadline returns false.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
        std::this_thread::sleep_for(std::min(pause, left));
        return true;
    }

private:
    Clock::time_point deadline_;
    std::chrono::milliseconds bound_ = kFirstPause;
    // The pid is mixed in so that clients started at the same clock tick still draw different
    // pauses.
    std::minstd_rand random_{static_cast<unsigned>(
        Clock::now().time_since_epoch().count() ^ static_cast<long>(::getpid()))};
};

// The outcome of one try. A valid `fd` means that the server accepted the handshake and `answer`
// may be used; otherwise `why` tells the reason, and `busy` whether another try makes sense.
struct Attempt {
    UniqueFd fd;
    bool busy = false;  // the server asked us to try again
    std::string why;
    Answer answer;
};

// One connect and handshake.
Attempt TryOnce(const std::string& path, const ByteStream& hello, std::size_t moduleCount,
                Clock::time_point deadline) {
    Attempt attempt;
    // ConnectTo waits out a full backlog by itself, until the same deadline. Its failure is
    // therefore final: `busy` stays false and ConnectSocket does not try again.
    attempt.fd = ConnectTo(path, deadline, attempt.why);
    if (!attempt.fd.Valid()) return attempt;
    // Asked now, not before the connect: this is the process that listens on what we reached.
    const PeerCredentials server = CredentialsOf(attempt.fd.Get());
    if (!server.known) {
        attempt.why = "the server's credentials are unknown";
        attempt.fd.Reset();
        return attempt;
    }
    // This check has to stay ahead of the write below, since the hello must not reach a server
    // under an untrusted uid.
    if (!TrustedUid(server.uid)) {
        attempt.why = "the server (pid " + std::to_string(server.pid) + ") runs as uid " +
                      std::to_string(server.uid) +
                      ", which this client does not trust (see RELAY_SERVER_UID)";
        attempt.fd.Reset();
        return attempt;
    }
    // The handshake gets its own limit but never outlives the whole connect: with 300 ms left and
    // a handshake timeout of 1000 ms, it ends after 300 ms.
    const Clock::time_point handshakeEnd =
        std::min(deadline, Clock::now() + std::chrono::milliseconds(
                                              Settings::Get().handshakeTimeoutMs));
    const IoResult sent =
        WriteExactBefore(attempt.fd.Get(), hello.Data(), hello.Size(), handshakeEnd);
    // A server that refuses at once may close before reading us; its answer still waits.
    const bool sendFailed = sent.status != IoStatus::Ok;

    HandshakeHeader header;
    std::shared_ptr<ByteStream> body;
    const std::string problem =
        ReadMessage(attempt.fd.Get(), kServerMagic, handshakeEnd, header, body);
    if (!problem.empty()) {
        // Matches the exact text that ReadMessage returns, so the two must change together. It is
        // tested first because bytes did arrive, which says more about the peer than a failed
        // send.
        if (problem == "wrong magic") {
            attempt.why = "the peer is not a relay server (wrong magic)";
        } else if (sendFailed) {
            // With no usable answer, the failed send came first and is the better explanation than
            // the read problem that followed it. An error number is added only for
            // IoStatus::Error.
            attempt.why = "sending the handshake failed" +
                          (sent.status == IoStatus::Error ? ": " + ErrorText(sent.error)
                                                          : std::string());
        } else {
            attempt.why = problem;
        }
        attempt.fd.Reset();
        return attempt;
    }
    attempt.why = DecodeAnswer(header.second, *body, moduleCount, attempt.answer);
    // The code is looked at only once the answer has decoded without a problem, so a malformed
    // busy answer is not retried.
    if (attempt.why.empty() && header.second != kAccepted) {
        attempt.busy = header.second == kBusy;
        attempt.why = "the server refused the connection: " + attempt.answer.reason;
    }
    // Keeps the rule of Attempt that a descriptor is never handed back together with a failure.
    if (!attempt.why.empty()) attempt.fd.Reset();
    return attempt;
}

}  // namespace

// Connects without blocking, so that the deadline holds, and returns the socket in blocking mode.
// On failure the result is invalid and `why` is set.
UniqueFd ConnectTo(const std::string& path, Clock::time_point deadline, std::string& why) {
    sockaddr_un address;
    if (!MakeAddress(path, address, why)) return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        why = "cannot make a socket: " + ErrorText(errno);
        return UniqueFd();
    }
    Backoff backoff(deadline);
    for (;;) {
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        // Saved at once, since the calls that follow may overwrite errno.
        const int error = errno;
        if (error == EINTR) continue;
        // A Unix socket whose backlog is full answers EAGAIN at once.
        if (error == EAGAIN && backoff.Pause()) continue;
        if (error == EINPROGRESS) {
            pollfd entry{fd.Get(), POLLOUT, 0};
            // A deadline already passed becomes a timeout of 0, a single look; a negative timeout
            // would make poll wait without end.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            int soError = 0;
            socklen_t length = sizeof soError;
            // Writable only means that the connect has finished, not that it succeeded; SO_ERROR
            // tells which. If poll runs out of time, soError is still 0 and the reason becomes
            // "timed out".
            if (::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0) == 1 &&
                ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soError, &length) == 0 &&
                soError == 0) {
                break;
            }
            why = soError != 0 ? ErrorText(soError) : std::string("timed out");
            return UniqueFd();
        }
        if (error == ENOENT) {
            why = "no socket at " + path;
        } else if (error == ECONNREFUSED) {
            why = "nothing listens at " + path + " (a stale socket)";
        } else if (error == EAGAIN) {
            // Reached only when Pause found the deadline passed.
            why = "the server at " + path + " accepts no connection (timed out)";
        } else {
            why = "cannot connect to " + path + ": " + ErrorText(error);
        }
        return UniqueFd();
    }
    // SocketConnection needs a blocking socket: its WriteFrame makes one attempt with MSG_DONTWAIT
    // and then expects sendmsg to block. If O_NONBLOCK stayed set, a second EAGAIN would count as
    // a lost connection.
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = "cannot set up the socket: " + ErrorText(errno);
        return UniqueFd();
    }
    return fd;
}

// Each failure handled here is thrown as ConnectError, and `moduleIds` is replaced only after
// every id has been checked.
std::shared_ptr<Ipc::DataConnection> ConnectSocket(
    const std::string& serverName, const std::string& connectString,
    const std::vector<std::string>& modules,
    std::vector<std::pair<std::string, unsigned char>>& moduleIds) {
    const std::string failed = "cannot connect to server '" + serverName + "'";
    std::string path;
    if (connectString.empty()) {
        try {
            path = EndpointPath(serverName);
        } catch (const std::runtime_error& error) {
            throw ConnectError(failed + ": " + error.what());
        }
    } else if (connectString.compare(0, 5, "unix:") == 0) {
        // Drops the five characters of the prefix: "unix:/tmp/a" gives "/tmp/a".
        path = connectString.substr(5);
    } else {
        throw ConnectError(failed + ": the connect string '" + connectString +
                           "' is not of the form unix:PATH");
    }
    std::shared_ptr<ByteStream> hello;
    try {
        hello = EncodeHello(serverName, modules);
    } catch (const std::runtime_error& error) {
        throw ConnectError(failed + ": " + error.what());
    }

    const std::string where = failed + " at " + path;
    // Set once, before the loop, so that all tries and pauses share one connect timeout.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(Settings::Get().connectTimeoutMs);
    Backoff backoff(deadline);
    for (;;) {
        // Checked again on each round, because the directory or the socket may have been replaced
        // during the pause.
        const std::string distrust = EndpointDistrust(path);
        if (!distrust.empty()) throw ConnectError(failed + ": " + distrust);
        Attempt attempt = TryOnce(path, *hello, modules.size(), deadline);
        if (attempt.fd.Valid()) {
            // Collected aside, so that a bad id halfway through leaves the caller's list as it
            // was. Ids pair with modules by position, in the order of the hello.
            std::vector<std::pair<std::string, unsigned char>> ids;
            for (std::size_t i = 0; i < modules.size(); ++i) {
                if (attempt.answer.ids[i] == 0) {
                    throw ConnectError(where + ": the server gave module '" + modules[i] +
                                       "' id 0");
                }
                ids.emplace_back(modules[i], attempt.answer.ids[i]);
            }
            moduleIds = std::move(ids);
            return std::make_shared<SocketConnection>(std::move(attempt.fd),
                                                      SocketConnection::Side::Client,
                                                      "server '" + serverName + "' at " + path);
        }
        // Only a busy server is worth a pause; anything else ends the loop at once. When time runs
        // out, the error carries the reason of the last refusal.
        if (!attempt.busy || !backoff.Pause()) throw ConnectError(where + ": " + attempt.why);
    }
}

}  // namespace vexo::basekit::relay::detail
