// Frames on a Unix-socket connection, after the handshake (handshake.h).
//
// Every frame is a 9-byte header and a payload, integers least significant byte first:
//   u32 payload length   at most Settings::maxMessageSize, checked before anything is allocated
//   u32 call id          pairs a reply with its request; 0 for one-way requests
//   u8  kind             1 request expecting a reply, 2 reply, 3 "no reply" answer (empty
//                        payload), 4 one-way request
//   payload              the written bytes of the request or reply ByteStream, exactly
// A longer frame, a truncated one, an unknown kind or a reply to a call id that is not waiting
// ends the connection with one fault record.
//
// Threads (leader/follower). At most one thread at a time holds the reader role and reads the
// socket. A caller waiting for its reply takes the role when it is free, so a caller that reads
// its own reply returns without any handoff. A reader that gets someone else's reply hands it
// over and reads on. A reader that gets a request serves it itself and lends the role meanwhile:
// an idle caller gets it at once; else one idle worker, the watcher, takes it over once the
// request has been in service for kLendLimit, and otherwise the reader takes it back when done.
// So a short request costs no thread handoff at all, and a long one holds up the next request
// of the connection by at most about twice kLendLimit. Workers serve
// while fewer than Settings::maxRequestsInService requests of the connection are in service;
// beyond that a worker queues what it reads, and once the queue holds as many, stops reading.
// Threads blocked in a call on the connection serve queued requests while they wait, so nested
// calls deeper than the bound go on without further threads. The server always keeps a reader
// (to notice requests and a lost client); a client only while it waits for replies, serves
// objects of its own or is watched for loss.
#include "socket_connection.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <relay/connection_handler.h>
#include <relay/settings.h>

#include "peer_credentials.h"
#include "records.h"

namespace vexo::basekit::relay::detail {
namespace {

enum FrameKind : unsigned char {
    kRequest = 1,
    kReply = 2,
    kNoReply = 3,
    kOneWay = 4,
};

constexpr std::size_t kHeaderSize = 9;
// Small frames arrive together with their header in one read.
constexpr std::size_t kReadBufferSize = 32 * 1024;
// Idle workers beyond this many end after kIdleTimeout.
constexpr int kSpareWorkers = 1;
constexpr auto kIdleTimeout = std::chrono::seconds(2);
// A request in service longer than this gives the reader role it lent to the watcher, which
// looks that often while requests come in and sleeps once none came for kActiveWindow.
constexpr auto kLendLimit = std::chrono::milliseconds(2);
constexpr auto kActiveWindow = std::chrono::milliseconds(50);
// A peer that keeps sending requests while it reads none of our answers is dropped once this
// many times the bound wait unserved.
constexpr std::size_t kQueueHardFactor = 8;

struct Frame {
    unsigned char kind = 0;
    std::uint32_t callId = 0;
    std::shared_ptr<ByteStream> payload;
};

// A caller waiting for its reply. Shared with the pending table, so that the reader may wake it
// after letting go of the lock (the woken caller then finds the lock free) even if it has
// already seen its answer and gone.
struct Pending {
    std::condition_variable wake;
    std::shared_ptr<ByteStream> reply;
    std::uint32_t id = 0;
    bool done = false;
    bool idle = false;     // waiting on `wake`, free to read or to serve
    bool granted = false;  // the reader role was handed to this caller
};

enum class ReadStatus { Ok, Lost, Fault };

}  // namespace

struct SocketConnection::Core : std::enable_shared_from_this<SocketConnection::Core> {
    Core(UniqueFd socket, Side side, std::string peer);

    void Start(std::weak_ptr<ConnectionHandler> handler);
    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request, bool expectReply);
    // Ends the connection; returns true for the call that actually closed it.
    bool Close();
    // Ends the connection after a fault or a loss seen by this end, logs `fault` (if not empty)
    // and tells the handler, once.
    void Fail(const std::string& fault);
    // The transport goes: close, then join every worker but the calling one.
    void Shutdown();

    // --- Reading (by the holder of the reader role, without the lock) ---
    ReadStatus ReadFrame(Frame& frame, std::string& fault);
    bool Fill(std::size_t wanted, std::string& fault, const char* what);
    // Reads frames until the role is given up; `self` is the calling caller, or null for a
    // worker.
    void ReadLoop(Pending* self);

    // --- Serving ---
    void Serve(Frame& frame);
    void ServeQueued(std::unique_lock<std::mutex>& lock);
    // Whether a client must go on reading while idle (see ConnectionHandler::NeedsWatching).
    bool StubsExist();

    // --- Writing ---
    bool WriteFrame(unsigned char kind, std::uint32_t callId, const ByteStream* payload);

    // --- Scheduling (all with `mutex` held) ---
    bool NeedsReader() const;
    std::shared_ptr<Pending> IdleCaller() const;
    // Gives the reader role and queued requests to whoever should take them. With `wakeLater`,
    // a caller granted the role is left there to be woken once the lock is let go.
    void Schedule(std::shared_ptr<Pending>* wakeLater = nullptr);
    void Lend();
    void Spawn(bool asReader);
    void WorkerMain(bool asReader);

    std::shared_ptr<ByteStream> AwaitReply(Pending& pending);

    const UniqueFd socket;
    const bool server;
    const std::string peer;
    const std::size_t maxMessage;
    const int bound;
    std::weak_ptr<ConnectionHandler> handler;  // set once by Start, before any thread reads it

    std::atomic<bool> closing{false};
    std::atomic<bool> notified{false};
    std::atomic<bool> reported{false};

    // For status snapshots.
    const PeerCredentials credentials;
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint64_t> framesSent{0};
    std::atomic<std::uint64_t> framesReceived{0};
    std::atomic<std::uint64_t> faults{0};

    std::mutex writeMutex;  // one frame at a time on the socket; never taken inside `mutex`

    mutable std::mutex mutex;
    bool open = true;
    bool stopping = false;
    bool readerBusy = false;   // the reader role is held or promised
    bool workerGrant = false;  // the role is promised to an idle worker
    bool readPaused = false;   // too many queued requests: nobody reads
    bool keepReading = false;  // a client serving objects of its own, or watched for loss
    bool lent = false;         // the role is free while its holder serves a request
    bool watching = false;     // an idle worker watches over a lent role
    Clock::time_point lentSince;
    Clock::time_point lastLend;
    int blockedWriters = 0;
    int inService = 0;
    int idleWorkers = 0;
    int startingWorkers = 0;
    std::uint32_t nextCallId = 1;
    std::shared_ptr<void> keptUntilClosed;
    std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending;
    std::deque<Frame> queue;
    std::condition_variable workerWake;
    std::unordered_map<std::thread::id, std::thread> workers;
    std::vector<std::thread> retired;

    // Owned by the holder of the reader role.
    std::unique_ptr<unsigned char[]> readBuffer;
    std::size_t readBegin = 0;
    std::size_t readEnd = 0;
};

namespace {

std::size_t MaxMessage() {
    const std::size_t max = Settings::Get().maxMessageSize;
    // A frame length is a u32 and a ByteStream's size an unsigned.
    return max > 0xFFFFFFFFu ? 0xFFFFFFFFu : max;
}

int Bound() {
    const int bound = Settings::Get().maxRequestsInService;
    return bound < 1 ? 1 : bound;
}

}  // namespace

SocketConnection::Core::Core(UniqueFd socketFd, Side side, std::string peerName)
    : socket(std::move(socketFd)),
      server(side == Side::Server),
      peer(std::move(peerName)),
      maxMessage(MaxMessage()),
      bound(Bound()),
      credentials(CredentialsOf(socket.Get())) {}

void SocketConnection::Core::Start(std::weak_ptr<ConnectionHandler> owner) {
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(owner);
    Schedule();
}

std::shared_ptr<ByteStream> SocketConnection::Core::Call(std::shared_ptr<ByteStream> request,
                                                         bool expectReply) {
    if (!request) return nullptr;
    if (request->Size() > maxMessage) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::SocketConnection::Call",
               kMessageTooLarge,
               "a request of " + std::to_string(request->Size()) +
                   " bytes exceeds the maximum message size of " + std::to_string(maxMessage) +
                   " bytes and is not sent to " + peer);
        return nullptr;
    }
    if (!expectReply) {
        if (closing.load()) return nullptr;
        if (!WriteFrame(kOneWay, 0, request.get())) Fail({});
        return nullptr;
    }

    const auto waiting = std::make_shared<Pending>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open) return nullptr;
        waiting->id = nextCallId++;
        if (nextCallId == 0) nextCallId = 1;  // 0 stays the id of one-way requests
        pending.emplace(waiting->id, waiting);
    }
    const bool sent = WriteFrame(kRequest, waiting->id, request.get());
    request.reset();
    if (!sent) Fail({});
    return AwaitReply(*waiting);
}

std::shared_ptr<ByteStream> SocketConnection::Core::AwaitReply(Pending& waiting) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (waiting.done) {
            if (waiting.granted) {
                // Answered (or closed) after the role was promised to us: pass it on.
                waiting.granted = false;
                readerBusy = false;
                Schedule();
            }
            break;
        }
        if (!open) {
            pending.erase(waiting.id);
            break;
        }
        if (waiting.granted || (!readerBusy && !readPaused)) {
            waiting.granted = false;
            readerBusy = true;
            lent = false;
            lock.unlock();
            ReadLoop(&waiting);
            lock.lock();
            continue;
        }
        if (!queue.empty() && inService >= bound) {
            ServeQueued(lock);
            continue;
        }
        waiting.idle = true;
        waiting.wake.wait(lock);
        waiting.idle = false;
    }
    return std::move(waiting.reply);
}

bool SocketConnection::Core::Close() {
    std::deque<Frame> dropped;
    std::shared_ptr<void> token;  // let go of after the lock, with the dropped frames
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open) return false;
        open = false;
        token = std::move(keptUntilClosed);
        closing.store(true);
        for (auto& entry : pending) {
            entry.second->done = true;
            entry.second->reply.reset();
            entry.second->wake.notify_one();
        }
        pending.clear();
        dropped.swap(queue);
        workerWake.notify_all();
    }
    // Wakes a reader blocked in recv and a writer blocked in send; the descriptor itself is
    // closed only with the Core, so no other thread can be handed its number meanwhile.
    ::shutdown(socket.Get(), SHUT_RDWR);
    return true;
}

void SocketConnection::Core::Fail(const std::string& fault) {
    // One record per connection, written before the peer can see the connection end.
    if (!fault.empty()) ++faults;
    if (!fault.empty() && !closing.load() && !reported.exchange(true)) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::SocketConnection::Fail",
               kBadFrame, "closing the connection with " + peer + ": " + fault);
    }
    Close();
    if (!notified.exchange(true)) {
        if (std::shared_ptr<ConnectionHandler> owner = handler.lock()) owner->OnTransportClosed();
    }
}

void SocketConnection::Core::Shutdown() {
    Close();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        for (auto& entry : workers) threads.push_back(std::move(entry.second));
        workers.clear();
        for (auto& thread : retired) threads.push_back(std::move(thread));
        retired.clear();
    }
    for (auto& thread : threads) {
        // The handler, and with it this transport, may be released on one of our own threads.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

bool SocketConnection::Core::Fill(std::size_t wanted, std::string& fault, const char* what) {
    while (readEnd - readBegin < wanted) {
        if (readBegin == readEnd) {
            readBegin = readEnd = 0;
        } else if (kReadBufferSize - readBegin < wanted) {
            std::memmove(readBuffer.get(), readBuffer.get() + readBegin, readEnd - readBegin);
            readEnd -= readBegin;
            readBegin = 0;
        }
        const long got =
            RecvSome(socket.Get(), readBuffer.get() + readEnd, kReadBufferSize - readEnd);
        if (got <= 0) {
            if (got == 0 && readEnd != readBegin) {
                fault = std::string("truncated frame: the peer closed the connection inside ") +
                        what + " (" + std::to_string(readEnd - readBegin) + " of " +
                        std::to_string(wanted) + " bytes)";
            }
            return false;
        }
        readEnd += static_cast<std::size_t>(got);
    }
    return true;
}

ReadStatus SocketConnection::Core::ReadFrame(Frame& frame, std::string& fault) {
    if (!readBuffer) readBuffer.reset(new unsigned char[kReadBufferSize]);
    if (!Fill(kHeaderSize, fault, "a frame header")) {
        return fault.empty() ? ReadStatus::Lost : ReadStatus::Fault;
    }
    const unsigned char* header = readBuffer.get() + readBegin;
    const std::uint32_t length = GetU32(header);
    frame.callId = GetU32(header + 4);
    frame.kind = header[8];
    readBegin += kHeaderSize;

    if (frame.kind < kRequest || frame.kind > kOneWay) {
        fault = "unknown frame kind " + std::to_string(frame.kind);
        return ReadStatus::Fault;
    }
    if (length > maxMessage) {
        fault = "a frame of " + std::to_string(length) +
                " bytes exceeds the maximum message size of " + std::to_string(maxMessage) +
                " bytes";
        return ReadStatus::Fault;
    }
    if (frame.kind == kNoReply) {
        if (length != 0) {
            fault = "a 'no reply' frame carries " + std::to_string(length) + " bytes";
            return ReadStatus::Fault;
        }
        frame.payload.reset();
        ++framesReceived;
        bytesReceived += kHeaderSize;
        return ReadStatus::Ok;
    }

    frame.payload = ByteStream::Make(length);
    unsigned char* to = frame.payload->Extend(length);
    std::size_t have = readEnd - readBegin;
    if (have > length) have = length;
    if (have != 0) std::memcpy(to, readBuffer.get() + readBegin, have);
    readBegin += have;
    // The rest of a long frame goes straight into its stream, exactly its length.
    while (have < length) {
        const long got = RecvSome(socket.Get(), to + have, length - have);
        if (got <= 0) {
            if (got == 0) {
                fault = "truncated frame: the peer closed the connection after " +
                        std::to_string(have) + " of " + std::to_string(length) + " payload bytes";
                return ReadStatus::Fault;
            }
            return ReadStatus::Lost;
        }
        have += static_cast<std::size_t>(got);
    }
    ++framesReceived;
    bytesReceived += kHeaderSize + length;
    return ReadStatus::Ok;
}

void SocketConnection::Core::ReadLoop(Pending* self) {
    for (;;) {
        Frame frame;
        std::string fault;
        const ReadStatus status = ReadFrame(frame, fault);
        if (status != ReadStatus::Ok) {
            Fail(fault);
            return;
        }

        if (frame.kind == kReply || frame.kind == kNoReply) {
            const bool mine = self != nullptr && frame.callId == self->id;
            // Whether a client must go on reading once its caller is gone: only while it serves
            // objects of its own. Asked here, outside the lock.
            const bool keep = mine && !server && StubsExist();
            std::unique_lock<std::mutex> lock(mutex);
            auto found = pending.find(frame.callId);
            if (found == pending.end()) {
                lock.unlock();
                Fail("a reply to call id " + std::to_string(frame.callId) +
                     ", which no caller waits for");
                return;
            }
            std::shared_ptr<Pending> target = std::move(found->second);
            pending.erase(found);
            target->reply = std::move(frame.payload);
            target->done = true;
            if (target.get() == self) {
                keepReading = keep;
                readerBusy = false;
                std::shared_ptr<Pending> next;
                Schedule(&next);
                lock.unlock();
                if (next) next->wake.notify_one();
                return;
            }
            bool leave = false;
            if (self == nullptr && !NeedsReader()) {
                // Nothing else to wait for: the next caller reads its own reply.
                readerBusy = false;
                Schedule();
                leave = true;
            }
            lock.unlock();
            target->wake.notify_one();
            if (leave) return;
            continue;
        }

        std::unique_lock<std::mutex> lock(mutex);
        if (!open) return;
        if (self == nullptr && inService >= bound) {
            if (queue.size() >= kQueueHardFactor * static_cast<std::size_t>(bound)) {
                lock.unlock();
                Fail("the peer keeps sending requests but reads none of the answers");
                return;
            }
            queue.push_back(std::move(frame));
            // A writer blocked on the peer keeps us reading, lest both ends wait on each other.
            if (queue.size() >= static_cast<std::size_t>(bound) && blockedWriters == 0) {
                readPaused = true;
                readerBusy = false;
                Schedule();
                return;
            }
            Schedule();
            continue;
        }
        ++inService;
        readerBusy = false;
        Lend();
        lock.unlock();
        Serve(frame);
        const bool keep = !server && StubsExist();
        lock.lock();
        --inService;
        if (!server) keepReading = keep;
        if (self == nullptr && lent && !readerBusy && open) {
            // Nobody needed the role meanwhile: read on, with no thread woken at all.
            lent = false;
            readerBusy = true;
            Schedule();
            lock.unlock();
            continue;
        }
        Schedule();
        return;
    }
}

void SocketConnection::Core::ServeQueued(std::unique_lock<std::mutex>& lock) {
    Frame frame = std::move(queue.front());
    queue.pop_front();
    ++inService;
    if (readPaused && queue.size() < static_cast<std::size_t>(bound)) readPaused = false;
    Schedule();
    lock.unlock();
    Serve(frame);
    const bool keep = !server && StubsExist();
    lock.lock();
    --inService;
    if (!server) keepReading = keep;
    Schedule();
}

void SocketConnection::Core::Serve(Frame& frame) {
    std::shared_ptr<ConnectionHandler> owner = handler.lock();
    if (!owner) return;  // the connection is being taken down
    std::shared_ptr<ByteStream> reply;
    try {
        reply = owner->Dispatch(std::move(frame.payload));
    } catch (const std::exception& error) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::SocketConnection::Serve",
               kServeFailed,
               std::string("serving a request of ") + peer + " failed: " + error.what());
        reply.reset();
    }
    if (frame.kind == kRequest && !closing.load()) {
        if (reply && reply->Size() > maxMessage) {
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::SocketConnection::Serve",
                   kMessageTooLarge,
                   "a reply of " + std::to_string(reply->Size()) +
                       " bytes exceeds the maximum message size of " + std::to_string(maxMessage) +
                       " bytes; " + peer + " gets no reply");
            reply.reset();
        }
        if (!WriteFrame(reply ? kReply : kNoReply, frame.callId, reply.get())) Fail({});
    }
}

bool SocketConnection::Core::StubsExist() {
    std::shared_ptr<ConnectionHandler> owner = handler.lock();
    return owner && owner->NeedsWatching();
}

bool SocketConnection::Core::WriteFrame(unsigned char kind, std::uint32_t callId,
                                        const ByteStream* payload) {
    unsigned char header[kHeaderSize];
    const std::size_t length = payload != nullptr ? payload->Size() : 0;
    PutU32(header, static_cast<std::uint32_t>(length));
    PutU32(header + 4, callId);
    header[8] = kind;

    iovec parts[2];
    parts[0].iov_base = header;
    parts[0].iov_len = kHeaderSize;
    parts[1].iov_base = length != 0 ? const_cast<unsigned char*>(payload->Data()) : nullptr;
    parts[1].iov_len = length;

    std::lock_guard<std::mutex> writing(writeMutex);
    std::size_t first = 0;  // the first part with bytes left
    bool blocked = false;
    bool ok = true;
    while (first < 2) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = 2 - first;
        // The first attempt never blocks: once it would, the peer may be waiting for us to read
        // its answers, so a reader must exist before this thread blocks in send.
        const int flags = MSG_NOSIGNAL | (blocked ? 0 : MSG_DONTWAIT);
        const ssize_t put = ::sendmsg(socket.Get(), &message, flags);
        if (put < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && !blocked) {
                blocked = true;
                std::lock_guard<std::mutex> lock(mutex);
                ++blockedWriters;
                readPaused = false;
                Schedule();
                continue;
            }
            ok = false;
            break;
        }
        std::size_t left = static_cast<std::size_t>(put);
        while (first < 2 && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<unsigned char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    if (blocked) {
        std::lock_guard<std::mutex> lock(mutex);
        --blockedWriters;
    }
    if (ok) {
        ++framesSent;
        bytesSent += kHeaderSize + length;
    }
    return ok;
}

// Callers waiting for replies are not counted: each takes the role itself when it is free.
bool SocketConnection::Core::NeedsReader() const {
    return server || keepReading || blockedWriters > 0;
}

std::shared_ptr<Pending> SocketConnection::Core::IdleCaller() const {
    for (const auto& entry : pending) {
        const std::shared_ptr<Pending>& candidate = entry.second;
        if (candidate->idle && !candidate->granted && !candidate->done) return candidate;
    }
    return nullptr;
}

void SocketConnection::Core::Schedule(std::shared_ptr<Pending>* wakeLater) {
    if (!open || handler.expired()) return;
    if (!readerBusy && !readPaused) {
        if (std::shared_ptr<Pending> caller = IdleCaller()) {
            // An idle caller reads its own reply with no handoff.
            readerBusy = true;
            lent = false;
            caller->granted = true;
            if (wakeLater != nullptr) {
                *wakeLater = std::move(caller);
            } else {
                caller->wake.notify_one();
            }
        } else if (!lent && NeedsReader()) {
            readerBusy = true;
            if (idleWorkers + startingWorkers > 0 && !workerGrant) {
                workerGrant = true;
                workerWake.notify_one();
            } else {
                Spawn(true);
            }
        }
    }
    if (!queue.empty()) {
        if (inService < bound) {
            const int available = idleWorkers + startingWorkers - (workerGrant ? 1 : 0);
            if (available > 0) {
                workerWake.notify_all();
            } else {
                Spawn(false);
            }
        } else if (std::shared_ptr<Pending> caller = IdleCaller()) {
            caller->wake.notify_one();
        }
    }
}

void SocketConnection::Core::Lend() {
    if (!open) return;
    if (IdleCaller() != nullptr || !NeedsReader()) {
        Schedule();
        return;
    }
    lent = true;
    lentSince = lastLend = Clock::now();
    if (!watching) {
        // The first request after a quiet spell wakes (or makes) the watcher; later ones find
        // it watching.
        if (idleWorkers > 0) {
            workerWake.notify_one();
        } else if (startingWorkers == 0) {
            Spawn(false);
        }
    }
}

void SocketConnection::Core::Spawn(bool asReader) {
    if (stopping) return;
    // Workers that ended on their own are joined here; they hold no lock while they finish.
    for (auto& thread : retired) thread.join();
    retired.clear();
    if (!asReader) ++startingWorkers;
    try {
        std::thread thread([self = shared_from_this(), asReader] { self->WorkerMain(asReader); });
        const std::thread::id id = thread.get_id();
        workers.emplace(id, std::move(thread));
    } catch (const std::system_error& error) {
        if (!asReader) --startingWorkers;
        if (asReader) readerBusy = false;
        // Nothing is left to read the socket for; callers still take the role themselves.
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::SocketConnection::Spawn",
               kNoThread, std::string("cannot start a worker for ") + peer + ": " + error.what());
    }
}

void SocketConnection::Core::WorkerMain(bool asReader) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!asReader) --startingWorkers;
    bool reader = asReader;
    for (;;) {
        if (reader) {
            reader = false;
            lock.unlock();
            ReadLoop(nullptr);
            lock.lock();
            continue;
        }
        if (!open) break;
        if (workerGrant) {
            workerGrant = false;
            reader = true;
            continue;
        }
        if (!queue.empty() && inService < bound) {
            ServeQueued(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (lent && !readerBusy && !readPaused && now - lentSince >= kLendLimit) {
            // The request that borrowed the role takes long: read for the others.
            lent = false;
            readerBusy = true;
            reader = true;
            continue;
        }
        if (!watching && (lent || now - lastLend < kActiveWindow)) {
            watching = true;
            ++idleWorkers;
            workerWake.wait_for(lock, kLendLimit);
            --idleWorkers;
            watching = false;
            continue;
        }
        ++idleWorkers;
        const bool woken = workerWake.wait_for(lock, kIdleTimeout) == std::cv_status::no_timeout;
        --idleWorkers;
        if (!woken && open && !workerGrant && !lent && (queue.empty() || inService >= bound) &&
            idleWorkers >= kSpareWorkers) {
            break;
        }
    }
    if (!stopping) {
        auto self = workers.find(std::this_thread::get_id());
        if (self != workers.end()) {
            retired.push_back(std::move(self->second));
            workers.erase(self);
        }
    }
}

SocketConnection::SocketConnection(UniqueFd socket, Side side, std::string peer)
    : core_(std::make_shared<Core>(std::move(socket), side, std::move(peer))) {}

SocketConnection::~SocketConnection() {
    core_->Shutdown();
}

void SocketConnection::Start(std::weak_ptr<ConnectionHandler> handler) {
    core_->Start(std::move(handler));
}

std::shared_ptr<ByteStream> SocketConnection::Call(std::shared_ptr<ByteStream> request,
                                                   bool expectReply) {
    return core_->Call(std::move(request), expectReply);
}

void SocketConnection::Close() {
    if (core_->Close() && !core_->notified.exchange(true)) {
        if (std::shared_ptr<ConnectionHandler> owner = core_->handler.lock()) {
            owner->OnTransportClosed();
        }
    }
}

void SocketConnection::KeepUntilClosed(std::shared_ptr<void> token) {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->open) {
            core_->keptUntilClosed = std::move(token);
            return;
        }
    }
    token.reset();
}

Ipc::TransportStatistics SocketConnection::Statistics() const {
    Ipc::TransportStatistics counted;
    counted.peer = core_->peer;
    if (core_->credentials.known) {
        counted.peerPid = core_->credentials.pid;
        counted.peerUid = core_->credentials.uid;
    }
    counted.bytesSent = core_->bytesSent.load();
    counted.bytesReceived = core_->bytesReceived.load();
    counted.framesSent = core_->framesSent.load();
    counted.framesReceived = core_->framesReceived.load();
    counted.faults = core_->faults.load();
    return counted;
}

void SocketConnection::WatchForLoss() {
    // A client reads only while it waits or serves; a watched one notices a lost peer at once.
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->server) return;
    core_->keepReading = true;
    core_->Schedule();
}

bool SocketConnection::IsOpen() const {
    return !core_->closing.load();
}

}  // namespace vexo::basekit::relay::detail
