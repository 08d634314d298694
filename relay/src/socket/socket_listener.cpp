// The server's side of the Unix-socket transport: listening, admitting and the handshake.
//
// One thread accepts and runs every handshake in progress, reading each as its bytes come, so
// a silent client costs a descriptor and no thread. A peer is judged at accept, before it takes
// a handshake slot: its uid (SO_PEERCRED) must be admitted (AdmissionProblem), and the
// connection and handshake bounds of Admission must leave room for it. A peer over a bound is
// answered at once: refused past the connection bound, told to try again past the handshake
// bounds, where the oldest silent handshake of its uid (or of all, past the total) gives way to
// it first. Each accepted handshake gets its own short thread to hand the connection over,
// since the target's ClientConnected may take its time. Records of repeated faults are
// throttled.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <relay/errors.h>
#include <relay/settings.h>

#include "admission.h"
#include "endpoints.h"
#include "record_throttle.h"
#include "records.h"
#include "socket/handshake.h"
#include "socket/peer_credentials.h"
#include "socket/runtime_dir.h"
#include "socket/socket_connect.h"
#include "socket/socket_connection.h"
#include "status_registry.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {
namespace {

constexpr char kLoop[] = "vexo::basekit::relay::detail::AcceptLoop";
// One record per kind of fault in this long; the next one counts those held back.
constexpr auto kRecordInterval = std::chrono::seconds(10);
// A handshake this old gives way to a newcomer when its share is full: a well-behaved client
// completes it in far less.
constexpr auto kYieldAge = std::chrono::milliseconds(200);
// Accepts in one go before the handshakes in progress are looked at again.
constexpr int kAcceptBatch = 64;
// Out of descriptors or memory: accepting waits this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// A handshake in progress, owned by the accept thread.
struct Pending {
    UniqueFd fd;
    PeerCredentials peer;
    Clock::time_point since;
    unsigned char header[kHandshakeHeader];
    std::size_t got = 0;  // bytes of the header, then of the body
    HandshakeHeader parsed;
    std::shared_ptr<ByteStream> body;  // once the header is read, of the length it gives
    unsigned char* bodyBytes = nullptr;
};

// What the accept thread and the hand-over threads share with the listener. The threads are
// detached and hold this by shared pointer; the listener waits for each of them except those
// inside the target's ClientConnected, which may be waiting for whoever destroys the listener.
struct ListenerState {
    ServerInfo info;
    std::weak_ptr<Ipc::IServerListener> target;
    std::string path;
    UniqueFd listenFd;
    UniqueFd wakeRead;
    UniqueFd wakeWrite;
    Clock::duration handshakeTimeout;
    std::shared_ptr<Admission> admission;
    RecordThrottle throttle{kRecordInterval};

    Mutex mutex;
    std::condition_variable changed;
    bool stopping RELAY_GUARDED_BY(mutex) = false;
    int running RELAY_GUARDED_BY(mutex) = 0;     // threads that have not ended
    int inCallback RELAY_GUARDED_BY(mutex) = 0;  // of them, inside ClientConnected or Disconnected
};

bool Stopping(ListenerState& state) {
    Lock lock(state.mutex);
    return state.stopping;
}

// As Admission counts a peer: by its uid and its process.
Peer Counted(const PeerCredentials& peer) {
    return {peer.uid, peer.pid};
}

// One record of `kind`, unless one was written lately.
void Throttled(ListenerState& state, const std::string& kind, int code, const std::string& text) {
    std::size_t held = 0;
    if (state.throttle.Allow(kind, held)) {
        Report(__FILE__, __LINE__, kLoop, code, RecordThrottle::WithHeld(text, held));
    }
}

// Best effort and never blocking: an answer this small fits in the socket's buffer.
void SendNow(int fd, const ByteStream& message) {
    ssize_t put = 0;
    do {
        put = ::send(fd, message.Data(), message.Size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
}

std::string Who(const ListenerState& state, const PeerCredentials& peer) {
    return DescribePeer(peer) + " of server '" + state.info.serverName + "'";
}

// Turns a peer away with a record (of `kind`) and, when `status` is not kAccepted, an answer.
void TurnAway(ListenerState& state, int fd, const PeerCredentials& peer, const std::string& kind,
              const std::string& reason, std::uint32_t status) {
    // A handshake cut off by the listener's own end is no fault of the client's.
    if (Stopping(state)) return;
    Throttled(state, kind, kHandshakeRefused, "refusing " + Who(state, peer) + ": " + reason);
    if (status != kAccepted) SendNow(fd, *EncodeRefusal(status, reason));
}

// Hands an accepted connection to the target, then tells the client.
void HandOver(std::shared_ptr<ListenerState> state, int rawFd, PeerCredentials peer,
              std::shared_ptr<void> token, std::shared_ptr<ByteStream> answer,
              std::uint32_t options) {
    UniqueFd fd(rawFd);
    const Clock::time_point deadline = Clock::now() + state->handshakeTimeout;
    bool stopping = false;
    {
        Lock lock(state->mutex);
        stopping = state->stopping;
        if (!stopping) ++state->inCallback;
    }
    if (stopping) {
        SendNow(fd.Get(), *EncodeRefusal(kRefused, "the server is shutting down"));
        fd.Reset();
    } else {
        // The server takes the connection before the client hears that it is accepted, so that
        // a client told "accepted" is never turned away by an unregistration in between. The
        // answer goes out on the socket that the connection now owns; nothing else writes to it
        // before the client's first request, which cannot come before the answer.
        const int socket = fd.Get();
        const std::string who = Who(*state, peer);
        auto connection = std::make_shared<SocketConnection>(
            std::move(fd), SocketConnection::Side::Server, who, options);
        connection->KeepUntilClosed(std::move(token));
        if (std::shared_ptr<Ipc::IServerListener> target = state->target.lock()) {
            try {
                target->ClientConnected(connection);
            } catch (const std::exception& error) {
                Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::HandOver", kEndpointFault,
                       "the server did not take " + who + ": " + error.what());
            }
        }
        // Turned away (no registration any more): the client sees the connection end instead.
        if (connection->IsOpen())
            WriteExactBefore(socket, answer->Data(), answer->Size(), deadline);
        connection.reset();
    }
    token.reset();
    Lock lock(state->mutex);
    if (!stopping) --state->inCallback;
    --state->running;
    state->changed.notify_all();
}

// Checks a complete hello and, if it is good, starts handing the connection over. True when
// the handshake's count went to the connection (whether or not its thread could start).
bool Conclude(const std::shared_ptr<ListenerState>& state, Pending& pending) {
    const ServerInfo& info = state->info;
    const PeerCredentials& peer = pending.peer;
    const std::uint32_t version = pending.parsed.second;
    if (!SpeaksVersion(version)) {
        TurnAway(*state, pending.fd.Get(), peer, "version",
                 "protocol version " + std::to_string(version) +
                     " is not supported (this server speaks versions " +
                     std::to_string(kFirstProtocolVersion) + " to " +
                     std::to_string(kProtocolVersion) + ")",
                 kRefused);
        return false;
    }
    Hello hello;
    if (!DecodeHello(*pending.body, version, hello)) {
        TurnAway(*state, pending.fd.Get(), peer, "malformed", "a malformed handshake", kRefused);
        return false;
    }
    if (hello.serverName != info.serverName) {
        TurnAway(*state, pending.fd.Get(), peer, "server name",
                 "it asked for server '" + hello.serverName + "'", kRefused);
        return false;
    }
    std::vector<unsigned char> ids;
    for (const std::string& module : hello.modules) {
        unsigned char id = 0;
        for (std::size_t i = 0; i < info.modules.size() && i < kMaxModules; ++i) {
            if (info.modules[i] == module) id = static_cast<unsigned char>(i + 1);
        }
        if (id == 0) {
            TurnAway(*state, pending.fd.Get(), peer, "module",
                     "the server has no module '" + module + "'", kRefused);
            return false;
        }
        ids.push_back(id);
    }
    std::shared_ptr<ByteStream> answer = EncodeAccepted(ids, info.checksum, version, hello.options);
    Lock lock(state->mutex);
    if (state->stopping) return false;
    std::shared_ptr<void> token = state->admission->Connected(Counted(peer));
    ++state->running;
    try {
        std::thread(HandOver, state, pending.fd.Get(), peer, std::move(token), std::move(answer),
                    hello.options)
            .detach();
        pending.fd.Release();
    } catch (const std::system_error& error) {
        --state->running;
        lock.Unlock();
        Throttled(*state, "thread", kNoThread,
                  std::string("cannot start a handshake's thread: ") + error.what());
    }
    return true;
}

enum class Progress { More, Done, Over };

// One read, without waiting, into the part of the handshake still missing: the header, then
// the body.
ssize_t ReceiveNow(Pending& pending) {
    unsigned char* to = (pending.body ? pending.bodyBytes : pending.header) + pending.got;
    const std::size_t want =
        (pending.body ? pending.parsed.length : kHandshakeHeader) - pending.got;
    ssize_t got = 0;
    do {
        got = ::recv(pending.fd.Get(), to, want, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got;
}

// The header is whole: makes room for the body, or turns the peer away.
bool StartBody(ListenerState& state, Pending& pending) {
    const std::string problem = ParseHeader(pending.header, kClientMagic, pending.parsed);
    if (!problem.empty()) {
        // A peer that spoke no relay handshake is not answered in one.
        TurnAway(state, pending.fd.Get(), pending.peer, "header", problem,
                 pending.parsed.magic == kClientMagic ? kRefused : kAccepted);
        return false;
    }
    pending.body = ByteStream::Make(pending.parsed.length);
    pending.bodyBytes = pending.body->Extend(pending.parsed.length);
    pending.got = 0;
    return true;
}

// Reads what has arrived of a handshake; Done once the hello is whole (the caller concludes),
// Over when it ended otherwise (the caller drops it).
Progress Advance(ListenerState& state, Pending& pending) {
    for (;;) {
        if (pending.body && pending.got == pending.parsed.length) return Progress::Done;
        const ssize_t got = ReceiveNow(pending);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::More;
        if (got < 0) {
            TurnAway(state, pending.fd.Get(), pending.peer, "read",
                     "reading the handshake failed: " + ErrorText(errno), kAccepted);
            return Progress::Over;
        }
        // Connecting and leaving without a word (a liveness probe) is no fault.
        if (got == 0 && (pending.body || pending.got != 0)) {
            TurnAway(state, pending.fd.Get(), pending.peer, "cut short",
                     "the handshake was cut short", kAccepted);
        }
        if (got == 0) return Progress::Over;
        pending.got += static_cast<std::size_t>(got);
        if (!pending.body && pending.got == kHandshakeHeader && !StartBody(state, pending)) {
            return Progress::Over;
        }
    }
}

// The handshakes in progress, and the accepting of new ones.
class Handshakes {
public:
    explicit Handshakes(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
    ~Handshakes() {
        for (auto& pending : pending_) state_->admission->HandshakeEnded(Counted(pending->peer));
    }

    std::vector<pollfd> PollSet(bool accepting) const {
        std::vector<pollfd> entries;
        entries.reserve(2 + pending_.size());
        entries.push_back({state_->wakeRead.Get(), POLLIN, 0});
        entries.push_back({accepting ? state_->listenFd.Get() : -1, POLLIN, 0});
        for (const auto& pending : pending_) entries.push_back({pending->fd.Get(), POLLIN, 0});
        return entries;
    }

    // Milliseconds until the first handshake runs out of time (-1: none waits).
    int NextTimeout(Clock::time_point now) const {
        if (pending_.empty()) return -1;
        Clock::time_point first = pending_.front()->since;
        for (const auto& pending : pending_) first = std::min(first, pending->since);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            first + state_->handshakeTimeout - now);
        return static_cast<int>(std::max<long long>(0, left.count() + 1));
    }

    // Advances the handshakes that `entries` (from PollSet) found ready, and ends those out of
    // time.
    void Serve(const std::vector<pollfd>& entries) {
        const Clock::time_point now = Clock::now();
        std::vector<std::unique_ptr<Pending>> kept;
        kept.reserve(pending_.size());
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            std::unique_ptr<Pending>& pending = pending_[i];
            const short ready = entries[2 + i].revents;
            Progress progress = Progress::More;
            if (ready != 0) progress = Advance(*state_, *pending);
            if (progress == Progress::More && now - pending->since >= state_->handshakeTimeout) {
                TurnAway(*state_, pending->fd.Get(), pending->peer, "timeout",
                         "no handshake within the time allowed",
                         pending->body || pending->got == 0 ? kRefused : kAccepted);
                progress = Progress::Over;
            }
            if (progress == Progress::More) {
                kept.push_back(std::move(pending));
                continue;
            }
            if (progress != Progress::Done || !Conclude(state_, *pending)) {
                state_->admission->HandshakeEnded(Counted(pending->peer));
            }
        }
        pending_.swap(kept);
    }

    // Accepts what waits; false when accepting must pause (out of descriptors or memory).
    bool Accept() {
        for (int i = 0; i < kAcceptBatch; ++i) {
            const int raw = ::accept4(state_->listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (raw < 0) {
                const int error = errno;
                if (error == EINTR || error == ECONNABORTED) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) return true;
                Throttled(*state_, "accept", kEndpointFault,
                          "accepting a client of server '" + state_->info.serverName +
                              "' failed: " + ErrorText(error));
                return false;
            }
            Admit(UniqueFd(raw));
        }
        return true;
    }

private:
    void Admit(UniqueFd fd) {
        auto pending = std::make_unique<Pending>();
        pending->peer = CredentialsOf(fd.Get());
        const PeerCredentials& peer = pending->peer;
        const std::string problem = AdmissionProblem(fd.Get(), peer);
        if (!problem.empty()) {
            TurnAway(*state_, fd.Get(), peer, "credentials", problem, kRefused);
            return;
        }
        std::string why;
        Admission::Verdict verdict = state_->admission->Consider(Counted(peer), why);
        if ((verdict == Admission::Verdict::BusyUid || verdict == Admission::Verdict::BusyTotal) &&
            YieldOldest(verdict == Admission::Verdict::BusyUid, peer.uid)) {
            verdict = state_->admission->Consider(Counted(peer), why);
        }
        if (verdict == Admission::Verdict::Full || verdict == Admission::Verdict::ShareFull) {
            TurnAway(*state_, fd.Get(), peer, "connections", why, kRefused);
            return;
        }
        if (verdict != Admission::Verdict::Admit) {
            TurnAway(*state_, fd.Get(), peer, "handshakes", why, kBusy);
            return;
        }
        pending->fd = std::move(fd);
        pending->since = Clock::now();
        pending_.push_back(std::move(pending));
    }

    // Ends the oldest handshake (of `uid` only, if `sameUid`) that has waited long enough;
    // false when there is none.
    bool YieldOldest(bool sameUid, uid_t uid) {
        const Clock::time_point limit = Clock::now() - kYieldAge;
        auto oldest = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (sameUid && (*it)->peer.uid != uid) continue;
            if ((*it)->since > limit) continue;
            if (oldest == pending_.end() || (*it)->since < (*oldest)->since) oldest = it;
        }
        if (oldest == pending_.end()) return false;
        TurnAway(*state_, (*oldest)->fd.Get(), (*oldest)->peer, "yield",
                 "its handshake took too long while others waited", kBusy);
        state_->admission->HandshakeEnded(Counted((*oldest)->peer));
        pending_.erase(oldest);
        return true;
    }

    std::shared_ptr<ListenerState> state_;
    std::vector<std::unique_ptr<Pending>> pending_;
};

// Tells the target that the listener stopped on its own.
void ListenerFailed(const std::shared_ptr<ListenerState>& state, const std::string& why) {
    Report(__FILE__, __LINE__, kLoop, kEndpointFault,
           "server '" + state->info.serverName + "' stops accepting clients: " + why);
    {
        Lock lock(state->mutex);
        if (state->stopping) return;
        ++state->inCallback;
    }
    if (std::shared_ptr<Ipc::IServerListener> target = state->target.lock()) target->Disconnected();
    Lock lock(state->mutex);
    --state->inCallback;
}

// Milliseconds that a poll may wait: until the first handshake runs out of time, or until
// accepting resumes after a pause.
int PollTimeout(const Handshakes& handshakes, Clock::time_point now, Clock::time_point resume) {
    const int timeout = handshakes.NextTimeout(now);
    if (now >= resume) return timeout;
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(resume - now);
    const int wait = static_cast<int>(pause.count()) + 1;
    return timeout < 0 ? wait : std::min(timeout, wait);
}

void AcceptLoop(std::shared_ptr<ListenerState> state) {
    {
        Handshakes handshakes(state);
        Clock::time_point resume;  // of accepting, after running out of descriptors
        for (;;) {
            const Clock::time_point now = Clock::now();
            std::vector<pollfd> entries = handshakes.PollSet(now >= resume);
            const int n =
                ::poll(entries.data(), entries.size(), PollTimeout(handshakes, now, resume));
            if (n < 0 && errno != EINTR) {
                ListenerFailed(state, ErrorText(errno));
                break;
            }
            if (n > 0 && entries[0].revents != 0) break;
            if (n > 0 && (entries[1].revents & (POLLERR | POLLNVAL)) != 0) {
                ListenerFailed(state, "the listening socket failed");
                break;
            }
            handshakes.Serve(entries);
            if (n > 0 && entries[1].revents != 0 && !handshakes.Accept()) {
                resume = Clock::now() + kAcceptPause;
            }
        }
    }
    Lock lock(state->mutex);
    --state->running;
    state->changed.notify_all();
}

class Listener final : public EndpointListener {
public:
    Listener(std::shared_ptr<ListenerState> state, UniqueFd lock)
        : state_(std::move(state)),
          lock_(std::move(lock)),
          listed_(RegisterEndpoint({state_->info.serverName, state_->path, NowMs()})) {}

    ~Listener() override {
        {
            Lock guard(state_->mutex);
            state_->stopping = true;
            const char byte = 1;
            // The pipe is empty and never read, so this cannot block or fail short.
            if (::write(state_->wakeWrite.Get(), &byte, 1) < 0) {
            }
            while (state_->running != state_->inCallback) guard.Wait(state_->changed);
        }
        // The accept thread has ended (it never enters a callback).
        state_->listenFd.Reset();
        // Still holding the lock file, so no other server has taken the name meanwhile.
        ::unlink(state_->path.c_str());
    }

private:
    std::shared_ptr<ListenerState> state_;
    UniqueFd lock_;
    std::shared_ptr<void> listed_;  // in status snapshots while it listens
};

// Removes a socket that a dead server left at `path`; throws if a live one listens there.
void ClearStaleSocket(const std::string& path, const std::string& where) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) return;
    if (!S_ISSOCK(existing.st_mode)) {
        throw std::runtime_error("cannot register " + where +
                                 ": the path exists and is not a socket");
    }
    std::string ignored;
    const UniqueFd probe = ConnectTo(path, Clock::now() + std::chrono::milliseconds(200), ignored);
    if (probe.Valid()) {
        const PeerCredentials listening = CredentialsOf(probe.Get());
        throw RegisterError("cannot register " + where + ": a live server already listens there" +
                            (listening.known && listening.pid > 0
                                 ? " (pid " + std::to_string(listening.pid) + ")"
                                 : std::string()));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error("cannot replace the stale socket " + path + ": " +
                                 ErrorText(errno));
    }
}

// Binds and listens at `path` with the socket's mode set; throws naming `where`.
UniqueFd Listen(const std::string& path, const std::string& where, int backlog) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("cannot listen as " + where + ": the path is longer than " +
                                 std::to_string(sizeof address.sun_path - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        throw std::runtime_error("cannot make a socket for " + where + ": " + ErrorText(errno));
    }
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind " + where + ": " + ErrorText(errno));
    }
    // The directory admits nobody else, so the moment before the mode is set exposes nothing.
    const long group = Settings::Get().allowedGroup;
    mode_t mode = 0600;
    if (group >= 0) {
        if (::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0) {
            mode = 0660;
        } else {
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::Listen", kEndpointFault,
                   "cannot give " + path + " to group " + std::to_string(group) + ": " +
                       ErrorText(errno));
        }
    }
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.Get(), backlog) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw std::runtime_error("cannot listen as " + where + ": " + ErrorText(error));
    }
    return fd;
}

}  // namespace

EndpointListener::~EndpointListener() = default;

std::unique_ptr<EndpointListener> EndpointListener::Start(
    ServerInfo info, std::weak_ptr<Ipc::IServerListener> target) {
    const std::string path = EndpointPath(info.serverName);
    const std::string dir = RuntimeDir();
    PrepareRuntimeDir(dir);
    const std::string where = "server '" + info.serverName + "' at " + path;
    UniqueFd lock = LockEndpoint(dir, info.serverName, where);
    ClearStaleSocket(path, where);

    const Settings settings = Settings::Get();
    auto state = std::make_shared<ListenerState>();
    state->listenFd = Listen(path, where, settings.listenBacklog);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw std::runtime_error("cannot listen as " + where + ": " + ErrorText(error));
    }
    state->wakeRead.Reset(pipeFds[0]);
    state->wakeWrite.Reset(pipeFds[1]);
    state->info = std::move(info);
    state->target = std::move(target);
    state->path = path;
    state->handshakeTimeout = std::chrono::milliseconds(settings.handshakeTimeoutMs);
    state->admission = std::make_shared<Admission>(Admission::Limits{
        settings.maxConnections, settings.maxConnectionsPerUid, settings.maxConnectionsPerProcess,
        settings.maxHandshakes, settings.maxHandshakesPerUid});
    {
        Lock guard(state->mutex);
        state->running = 1;
    }
    try {
        std::thread(AcceptLoop, state).detach();
    } catch (const std::system_error& error) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot listen as " + where + ": " + error.what());
    }
    return std::make_unique<Listener>(std::move(state), std::move(lock));
}

}  // namespace vexo::basekit::relay::detail
