// Endpoints and the handshake of the Unix-socket transport.
//
// A server registered under NAME listens at RUNTIME_DIR/NAME.sock and holds an exclusive lock
// on RUNTIME_DIR/NAME.lock for as long as it listens; the lock tells a live server from a socket
// file that a dead one left behind. NAME is made of letters, digits, '.', '_' and '-' only.
//
// Handshake, integers least significant byte first, strings as a length and their bytes:
//   client -> server   u32 magic "RLYC", u32 protocol version, u32 body length (at most
//                      kMaxHandshakeBody), body: u8 length + server name, u8 module count,
//                      then per module u8 length + name
//   server -> client   u32 magic "RLYS", u32 status (0 accepted, 1 refused), u32 body length
//                      (at most kMaxHandshakeBody), body when accepted: u8 module count, one u8
//                      id per module in the order asked, u16 length + protocol checksum; when
//                      refused: u16 length + the reason
// Both ends bound every length before reading and give up after kHandshakeTimeout. The server
// runs each handshake on a thread of its own, so a silent client holds up nobody else, and
// serves only peers of its own effective uid or, when Settings::allowedGroup is set, of that
// group (SO_PEERCRED, SO_PEERGROUPS). The frames that follow are described in
// socket_connection.cpp.
#include "socket_transport.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <relay/bytestream.h>
#include <relay/errors.h>
#include <relay/settings.h>

#include "records.h"
#include "socket_connection.h"
#include "socket_io.h"

namespace vexo::basekit::relay::detail {
namespace {

constexpr std::uint32_t kClientMagic = 0x43594C52;  // "RLYC"
constexpr std::uint32_t kServerMagic = 0x53594C52;  // "RLYS"
constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uint32_t kAccepted = 0;
constexpr std::uint32_t kRefused = 1;
constexpr std::size_t kHandshakeHeader = 12;
constexpr std::uint32_t kMaxHandshakeBody = 16 * 1024;
constexpr std::size_t kMaxServerName = 64;
constexpr std::size_t kMaxModules = 255;  // module ids are bytes, 0 means "unknown"
constexpr std::size_t kMaxModuleName = 255;
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// Handshakes in progress at once; a flood beyond this is turned away at the door.
constexpr int kMaxHandshakes = 64;

// --- Names and paths ---

bool ValidName(const std::string& name, std::string& why) {
    if (name.empty()) {
        why = "it is empty";
        return false;
    }
    if (name == "." || name == "..") {
        why = "it names a directory";
        return false;
    }
    if (name.size() > kMaxServerName) {
        why = "it is longer than " + std::to_string(kMaxServerName) + " characters";
        return false;
    }
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) {
            why = "it may hold only letters, digits, '.', '_' and '-'";
            return false;
        }
    }
    return true;
}

std::string RuntimeDir() {
    std::string dir = Settings::Get().runtimeDir;
    if (dir.empty()) {
        const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        dir = xdg != nullptr && *xdg != '\0' ? std::string(xdg) + "/relay"
                                             : "/tmp/relay-" + std::to_string(::geteuid());
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Makes the runtime directory (mode 0700; 0710 with the allowed group when one is set, so that
// its members can reach the sockets) or checks the one that exists: a real directory of ours.
void PrepareRuntimeDir(const std::string& dir) {
    const long group = Settings::Get().allowedGroup;
    if (::mkdir(dir.c_str(), 0700) == 0) {
        if (group >= 0) {
            if (::chown(dir.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0) {
                ::chmod(dir.c_str(), 0710);
            } else {
                Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PrepareRuntimeDir",
                       kEndpointFault,
                       "cannot give the runtime directory " + dir + " to group " +
                           std::to_string(group) + ": " + ErrorText(errno));
            }
        }
    } else if (errno != EEXIST) {
        throw std::runtime_error("cannot make the runtime directory " + dir + ": " +
                                 ErrorText(errno));
    }
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        throw std::runtime_error("cannot examine the runtime directory " + dir + ": " +
                                 ErrorText(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        throw std::runtime_error("the runtime directory " + dir +
                                 " is a symbolic link; refusing to use it");
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error("the runtime directory " + dir + " is not a directory");
    }
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error("the runtime directory " + dir + " belongs to uid " +
                                 std::to_string(info.st_uid) + ", not to this user (uid " +
                                 std::to_string(::geteuid()) + "); refusing to use it");
    }
}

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

// Connects with a deadline. A Unix socket whose backlog is full answers EAGAIN at once, so that
// case is retried until the deadline.
UniqueFd ConnectTo(const std::string& path, Clock::time_point deadline, std::string& why) {
    sockaddr_un address;
    if (!MakeAddress(path, address, why)) return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        why = "cannot make a socket: " + ErrorText(errno);
        return UniqueFd();
    }
    for (;;) {
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (error == EINPROGRESS) {
            pollfd entry{fd.Get(), POLLOUT, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            int soError = 0;
            socklen_t length = sizeof soError;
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
            why = "the server at " + path + " accepts no connection (timed out)";
        } else {
            why = "cannot connect to " + path + ": " + ErrorText(error);
        }
        return UniqueFd();
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = "cannot set up the socket: " + ErrorText(errno);
        return UniqueFd();
    }
    return fd;
}

// --- Handshake messages ---

void PutString8(ByteStream& stream, const std::string& text) {
    const auto length = static_cast<unsigned char>(text.size());
    stream.Write(&length, 1);
    stream.Write(text.data(), static_cast<unsigned>(text.size()));
}

void PutString16(ByteStream& stream, const std::string& text) {
    const unsigned char length[2] = {static_cast<unsigned char>(text.size()),
                                     static_cast<unsigned char>(text.size() >> 8)};
    stream.Write(length, 2);
    stream.Write(text.data(), static_cast<unsigned>(text.size()));
}

std::string GetString8(ByteStream& stream) {
    const unsigned length = *stream.Read(1);
    const unsigned char* at = stream.Read(length);
    return std::string(reinterpret_cast<const char*>(at), length);
}

std::string GetString16(ByteStream& stream) {
    const unsigned char* prefix = stream.Read(2);
    const unsigned length = prefix[0] | static_cast<unsigned>(prefix[1]) << 8;
    const unsigned char* at = stream.Read(length);
    return std::string(reinterpret_cast<const char*>(at), length);
}

constexpr char kNothingSent[] = "the peer closed the connection before the handshake";

// Writes a 12-byte handshake header and its body in one go.
IoResult SendHandshake(int fd, std::uint32_t magic, std::uint32_t second, const ByteStream& body,
                       Clock::time_point deadline) {
    std::shared_ptr<ByteStream> message = ByteStream::Make(kHandshakeHeader + body.Size());
    unsigned char* header = message->Extend(kHandshakeHeader);
    PutU32(header, magic);
    PutU32(header + 4, second);
    PutU32(header + 8, body.Size());
    message->Write(body.Data(), body.Size());
    return WriteExactBefore(fd, message->Data(), message->Size(), deadline);
}

struct HandshakeHeader {
    std::uint32_t magic = 0;
    std::uint32_t second = 0;  // the client's version, or the server's status
    std::shared_ptr<ByteStream> body;
};

// Reads a header and, if the magic is `magic` and the length within bounds, the body. Returns an
// empty text on success, else what went wrong.
std::string ReceiveHandshake(int fd, std::uint32_t magic, Clock::time_point deadline,
                             HandshakeHeader& out) {
    unsigned char header[kHandshakeHeader];
    IoResult got = ReadExactBefore(fd, header, sizeof header, deadline);
    if (got.status == IoStatus::Timeout) return "no handshake within the time allowed";
    if (got.status == IoStatus::Eof) {
        return got.done == 0 ? kNothingSent : "the handshake was cut short";
    }
    if (got.status == IoStatus::Error)
        return "reading the handshake failed: " + ErrorText(got.error);
    out.magic = GetU32(header);
    out.second = GetU32(header + 4);
    if (out.magic != magic) return "wrong magic";
    const std::uint32_t length = GetU32(header + 8);
    if (length > kMaxHandshakeBody) {
        return "a handshake of " + std::to_string(length) + " bytes exceeds the limit of " +
               std::to_string(kMaxHandshakeBody);
    }
    out.body = ByteStream::Make(length);
    got = ReadExactBefore(fd, out.body->Extend(length), length, deadline);
    if (got.status == IoStatus::Timeout)
        return "the handshake did not arrive within the time allowed";
    if (got.status != IoStatus::Ok) return "the handshake was cut short";
    return {};
}

// --- Server side ---

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool known = false;
};

PeerCredentials CredentialsOf(int fd) {
    PeerCredentials result;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
        result.pid = cred.pid;
        result.uid = cred.uid;
        result.gid = cred.gid;
        result.known = true;
    }
    return result;
}

bool InGroup(int fd, const PeerCredentials& peer, gid_t group) {
    if (peer.gid == group) return true;
#ifdef SO_PEERGROUPS
    // The kernel reports how much room the list needs when the first guess is too small.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            for (const gid_t member : groups) {
                if (member == group) return true;
            }
            return false;
        }
        if (errno != ERANGE || length / sizeof(gid_t) <= groups.size()) return false;
        groups.resize(length / sizeof(gid_t));
    }
#else
    (void)fd;
#endif
    return false;
}

std::string DescribePeer(const PeerCredentials& peer) {
    if (!peer.known) return "a client of unknown credentials";
    return "client pid " + std::to_string(peer.pid) + " (uid " + std::to_string(peer.uid) + ")";
}

// What the accept thread and the handshake threads share with the listener. The threads are
// detached and hold this by shared pointer; the listener waits for each of them except those
// inside the target's ClientConnected, which may be waiting for whoever destroys the listener.
struct ListenerState {
    ServerInfo info;
    std::weak_ptr<Ipc::IServerListener> target;
    std::string path;
    UniqueFd listenFd;
    UniqueFd wakeRead;
    UniqueFd wakeWrite;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    int running = 0;     // threads that have not ended
    int inCallback = 0;  // of them, inside ClientConnected or Disconnected
    int handshakes = 0;
    std::set<int> handshakeFds;
};

void Refuse(int fd, const std::string& reason, Clock::time_point deadline) {
    std::shared_ptr<ByteStream> body = ByteStream::Make(2 + reason.size());
    PutString16(*body, reason);
    SendHandshake(fd, kServerMagic, kRefused, *body, deadline);
}

bool Stopping(ListenerState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.stopping;
}

// Runs one handshake; on success takes `fd` and hands the connection to the target.
void Handshake(const std::shared_ptr<ListenerState>& state, UniqueFd& fd) {
    const Clock::time_point deadline = Clock::now() + kHandshakeTimeout;
    const ServerInfo& info = state->info;
    const PeerCredentials peer = CredentialsOf(fd.Get());
    const std::string who = DescribePeer(peer) + " of server '" + info.serverName + "'";
    auto refuse = [&](const std::string& reason, bool answer) {
        // A handshake cut off by the listener's own end is no fault of the client's.
        if (Stopping(*state)) return;
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::Handshake", kHandshakeRefused,
               "refusing " + who + ": " + reason);
        if (answer) Refuse(fd.Get(), reason, deadline);
    };

    HandshakeHeader hello;
    const std::string problem = ReceiveHandshake(fd.Get(), kClientMagic, deadline, hello);
    // Connecting and leaving without a word (a liveness probe) is no fault.
    if (problem == kNothingSent) return;
    if (!problem.empty()) {
        // A peer that spoke no relay handshake is not answered in one; one that did is told why.
        refuse(problem, hello.magic == kClientMagic);
        return;
    }
    if (hello.second != kProtocolVersion) {
        refuse("protocol version " + std::to_string(hello.second) +
                   " is not supported (this server speaks version " +
                   std::to_string(kProtocolVersion) + ")",
               true);
        return;
    }

    bool admitted = peer.known && peer.uid == ::geteuid();
    const long group = Settings::Get().allowedGroup;
    if (!admitted && peer.known && group >= 0) {
        admitted = InGroup(fd.Get(), peer, static_cast<gid_t>(group));
    }
    if (!admitted) {
        refuse(peer.known ? "uid " + std::to_string(peer.uid) + " may not connect"
                          : "its credentials are unknown",
               true);
        return;
    }

    std::string serverName;
    std::vector<std::string> modules;
    try {
        serverName = GetString8(*hello.body);
        const unsigned count = *hello.body->Read(1);
        for (unsigned i = 0; i < count; ++i) modules.push_back(GetString8(*hello.body));
        if (hello.body->Remaining() != 0) throw StreamError("trailing bytes");
    } catch (const StreamError&) {
        refuse("a malformed handshake", true);
        return;
    }
    if (serverName != info.serverName) {
        refuse("it asked for server '" + serverName + "'", true);
        return;
    }
    std::vector<unsigned char> ids;
    for (const std::string& module : modules) {
        unsigned char id = 0;
        for (std::size_t i = 0; i < info.modules.size() && i < kMaxModules; ++i) {
            if (info.modules[i] == module) id = static_cast<unsigned char>(i + 1);
        }
        if (id == 0) {
            refuse("the server has no module '" + module + "'", true);
            return;
        }
        ids.push_back(id);
    }

    const std::string checksum = info.checksum.substr(0, 0xFFFF);
    std::shared_ptr<ByteStream> body = ByteStream::Make(1 + ids.size() + 2 + checksum.size());
    const auto count = static_cast<unsigned char>(ids.size());
    body->Write(&count, 1);
    body->Write(ids.data(), static_cast<unsigned>(ids.size()));
    PutString16(*body, checksum);

    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        stopping = state->stopping;
        if (!stopping) {
            state->handshakeFds.erase(fd.Get());
            ++state->inCallback;
        }
    }
    if (stopping) {
        Refuse(fd.Get(), "the server is shutting down", deadline);
        return;
    }
    // The server takes the connection before the client hears that it is accepted, so that a
    // client told "accepted" is never turned away by an unregistration in between. The answer
    // goes out on the socket that the connection now owns; nothing else writes to it before the
    // client's first request, which cannot come before the answer.
    const int socket = fd.Get();
    std::shared_ptr<Ipc::DataConnection> connection =
        std::make_shared<SocketConnection>(std::move(fd), SocketConnection::Side::Server, who);
    if (std::shared_ptr<Ipc::IServerListener> target = state->target.lock()) {
        try {
            target->ClientConnected(connection);
        } catch (const std::exception& error) {
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::Handshake", kEndpointFault,
                   "the server did not take " + who + ": " + error.what());
        }
    }
    // Turned away (no registration any more): the client sees the connection end instead.
    if (connection->IsOpen()) SendHandshake(socket, kServerMagic, kAccepted, *body, deadline);
    connection.reset();
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->inCallback;
}

void HandshakeThread(std::shared_ptr<ListenerState> state, int rawFd) {
    UniqueFd fd(rawFd);
    Handshake(state, fd);
    // Out of the set before it is closed, so that the listener never shuts down a number that
    // a later accept was given.
    if (fd.Valid()) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->handshakeFds.erase(rawFd);
    }
    fd.Reset();
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->handshakes;
    --state->running;
    state->changed.notify_all();
}

// Tells the target that the listener stopped on its own.
void ListenerFailed(const std::shared_ptr<ListenerState>& state, const std::string& why) {
    Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::AcceptLoop", kEndpointFault,
           "server '" + state->info.serverName + "' stops accepting clients: " + why);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) return;
        ++state->inCallback;
    }
    if (std::shared_ptr<Ipc::IServerListener> target = state->target.lock()) target->Disconnected();
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->inCallback;
}

void AcceptLoop(std::shared_ptr<ListenerState> state) {
    for (;;) {
        pollfd entries[2] = {{state->listenFd.Get(), POLLIN, 0},
                             {state->wakeRead.Get(), POLLIN, 0}};
        const int n = ::poll(entries, 2, -1);
        if (n < 0 && errno != EINTR) {
            ListenerFailed(state, ErrorText(errno));
            break;
        }
        if (entries[1].revents != 0) break;
        if (n > 0 && (entries[0].revents & (POLLERR | POLLNVAL)) != 0) {
            ListenerFailed(state, "the listening socket failed");
            break;
        }
        if (n <= 0 || entries[0].revents == 0) continue;

        const int raw = ::accept4(state->listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (raw < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::AcceptLoop", kEndpointFault,
                   "accepting a client of server '" + state->info.serverName +
                       "' failed: " + ErrorText(error));
            // Out of descriptors or memory: let some go before trying again.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        UniqueFd fd(raw);
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->stopping) break;
        if (state->handshakes >= kMaxHandshakes) {
            lock.unlock();
            Report(
                __FILE__, __LINE__, "vexo::basekit::relay::detail::AcceptLoop", kHandshakeRefused,
                "turning away a client of server '" + state->info.serverName +
                    "': " + std::to_string(kMaxHandshakes) + " handshakes are already in progress");
            continue;
        }
        ++state->handshakes;
        ++state->running;
        state->handshakeFds.insert(raw);
        try {
            std::thread(HandshakeThread, state, fd.Release()).detach();
        } catch (const std::system_error& error) {
            --state->handshakes;
            --state->running;
            state->handshakeFds.erase(raw);
            ::close(raw);
            lock.unlock();
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::AcceptLoop", kNoThread,
                   std::string("cannot start a handshake: ") + error.what());
        }
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->running;
    state->changed.notify_all();
}

class Listener final : public SocketListener {
public:
    Listener(std::shared_ptr<ListenerState> state, UniqueFd lock)
        : state_(std::move(state)), lock_(std::move(lock)) {}

    ~Listener() override {
        {
            std::unique_lock<std::mutex> guard(state_->mutex);
            state_->stopping = true;
            const char byte = 1;
            // The pipe is empty and never read, so this cannot block or fail short.
            if (::write(state_->wakeWrite.Get(), &byte, 1) < 0) {
            }
            for (const int fd : state_->handshakeFds) ::shutdown(fd, SHUT_RDWR);
            state_->changed.wait(guard, [&] { return state_->running == state_->inCallback; });
        }
        // The accept thread has ended (it never enters a callback).
        state_->listenFd.Reset();
        // Still holding the lock file, so no other server has taken the name meanwhile.
        ::unlink(state_->path.c_str());
    }

private:
    std::shared_ptr<ListenerState> state_;
    UniqueFd lock_;
};

}  // namespace

SocketListener::~SocketListener() = default;

std::string EndpointPath(const std::string& serverName) {
    std::string why;
    if (!ValidName(serverName, why)) {
        throw std::runtime_error("'" + serverName + "' cannot name a server endpoint: " + why);
    }
    return RuntimeDir() + "/" + serverName + ".sock";
}

std::unique_ptr<SocketListener> SocketListener::Start(ServerInfo info,
                                                      std::weak_ptr<Ipc::IServerListener> target) {
    const std::string path = EndpointPath(info.serverName);
    const std::string dir = RuntimeDir();
    PrepareRuntimeDir(dir);
    const std::string where = "server '" + info.serverName + "' at " + path;

    sockaddr_un address;
    std::string why;
    if (!MakeAddress(path, address, why))
        throw std::runtime_error("cannot listen as " + where + ": " + why);

    const std::string lockPath = dir + "/" + info.serverName + ".lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.Valid()) {
        throw std::runtime_error("cannot open the lock file " + lockPath + ": " + ErrorText(errno));
    }
    while (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            throw std::runtime_error("cannot register " + where +
                                     ": a live server already holds that name");
        }
        throw std::runtime_error("cannot lock " + lockPath + ": " + ErrorText(errno));
    }

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            throw std::runtime_error("cannot register " + where +
                                     ": the path exists and is not a socket");
        }
        std::string ignored;
        if (ConnectTo(path, Clock::now() + std::chrono::milliseconds(200), ignored).Valid()) {
            throw std::runtime_error("cannot register " + where +
                                     ": a live server already listens there");
        }
        // Left behind by a server that died: replaced.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throw std::runtime_error("cannot replace the stale socket " + path + ": " +
                                     ErrorText(errno));
        }
    }

    auto state = std::make_shared<ListenerState>();
    state->listenFd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->listenFd.Valid()) {
        throw std::runtime_error("cannot make a socket for " + where + ": " + ErrorText(errno));
    }
    if (::bind(state->listenFd.Get(), reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
        throw std::runtime_error("cannot bind " + where + ": " + ErrorText(errno));
    }
    // The directory admits nobody else, so the moment before the mode is set exposes nothing.
    const long group = Settings::Get().allowedGroup;
    mode_t mode = 0600;
    if (group >= 0) {
        if (::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0) {
            mode = 0660;
        } else {
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::SocketListener::Start",
                   kEndpointFault,
                   "cannot give " + path + " to group " + std::to_string(group) + ": " +
                       ErrorText(errno));
        }
    }
    if (::chmod(path.c_str(), mode) != 0 || ::listen(state->listenFd.Get(), 128) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw std::runtime_error("cannot listen as " + where + ": " + ErrorText(error));
    }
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
    state->running = 1;
    try {
        std::thread(AcceptLoop, state).detach();
    } catch (const std::system_error& error) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot listen as " + where + ": " + error.what());
    }
    return std::make_unique<Listener>(std::move(state), std::move(lock));
}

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
        path = connectString.substr(5);
    } else {
        throw ConnectError(failed + ": the connect string '" + connectString +
                           "' is not of the form unix:PATH");
    }
    if (serverName.size() > 255) throw ConnectError(failed + ": the name is too long");
    if (modules.size() > kMaxModules) throw ConnectError(failed + ": too many modules");
    std::size_t bodySize = 1 + serverName.size() + 1;
    for (const std::string& module : modules) {
        if (module.empty() || module.size() > kMaxModuleName) {
            throw ConnectError(failed + ": the module name '" + module + "' is empty or too long");
        }
        bodySize += 1 + module.size();
    }
    if (bodySize > kMaxHandshakeBody) throw ConnectError(failed + ": the module list is too long");

    const std::string where = failed + " at " + path;
    const Clock::time_point deadline = Clock::now() + kConnectTimeout;
    std::string why;
    UniqueFd fd = ConnectTo(path, deadline, why);
    if (!fd.Valid()) throw ConnectError(failed + ": " + why);

    std::shared_ptr<ByteStream> body = ByteStream::Make(static_cast<unsigned>(bodySize));
    PutString8(*body, serverName);
    const auto count = static_cast<unsigned char>(modules.size());
    body->Write(&count, 1);
    for (const std::string& module : modules) PutString8(*body, module);
    const Clock::time_point handshakeEnd = Clock::now() + kHandshakeTimeout;
    const IoResult sent =
        SendHandshake(fd.Get(), kClientMagic, kProtocolVersion, *body, handshakeEnd);
    if (sent.status != IoStatus::Ok) {
        throw ConnectError(
            where + ": sending the handshake failed" +
            (sent.status == IoStatus::Error ? ": " + ErrorText(sent.error) : std::string()));
    }

    HandshakeHeader answer;
    const std::string problem = ReceiveHandshake(fd.Get(), kServerMagic, handshakeEnd, answer);
    if (!problem.empty()) {
        if (problem == "wrong magic") {
            throw ConnectError(where + ": the peer is not a relay server (wrong magic)");
        }
        throw ConnectError(where + ": " + problem);
    }
    std::vector<std::pair<std::string, unsigned char>> ids;
    std::string checksum;
    try {
        if (answer.second == kRefused) {
            throw ConnectError(where +
                               ": the server refused the connection: " + GetString16(*answer.body));
        }
        if (answer.second != kAccepted) {
            throw ConnectError(where + ": unknown handshake status " +
                               std::to_string(answer.second));
        }
        const unsigned given = *answer.body->Read(1);
        if (given != modules.size()) {
            throw ConnectError(where + ": the server gave " + std::to_string(given) +
                               " module ids for " + std::to_string(modules.size()) + " modules");
        }
        for (const std::string& module : modules) {
            const unsigned char id = *answer.body->Read(1);
            if (id == 0)
                throw ConnectError(where + ": the server gave module '" + module + "' id 0");
            ids.emplace_back(module, id);
        }
        checksum = GetString16(*answer.body);
        if (answer.body->Remaining() != 0) throw StreamError("trailing bytes");
    } catch (const StreamError&) {
        throw ConnectError(where + ": a malformed handshake answer");
    }
    moduleIds = std::move(ids);
    return std::make_shared<SocketConnection>(std::move(fd), SocketConnection::Side::Client,
                                              "server '" + serverName + "' at " + path);
}

}  // namespace vexo::basekit::relay::detail
