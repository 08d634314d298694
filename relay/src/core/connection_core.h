// The connection core: one end of a connection over a byte carrier (core/byte_carrier.h),
// after its handshake. Frames, calls and the threads that read the carrier and serve the
// peer's requests; the carrier only moves the bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <relay/bytestream.h>
#include <relay/settings.h>
#include <relay/transport.h>

#include "core/arriving_payload.h"
#include "core/buffer_budget.h"
#include "core/byte_carrier.h"
#include "core/frame_codec.h"
#include "core/frame_reader.h"
#include "core/spin_wait.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    // A frame in the write queue. Its fields are guarded by the connection's writeMutex once it is
    // queued. `keep` holds the payload's stream until it is sent; a caller waiting for its reply
    // does not wait for the write (its entry lives in its Pending), while one that waits for the
    // write itself (`waited`) is woken by `wake`.
    struct WriteEntry {
        unsigned char head[FrameHeader::kSize];
        const unsigned char* payload = nullptr;
        std::size_t length = 0;
        std::shared_ptr<ByteStream> keep;
        bool heldBack = false;  // a reply that may wait for the next send
        bool waited = false;    // its submitter waits for it
        bool queued = false;    // in the write queue
        bool taken = false;     // a writer sends it (until done)
        std::condition_variable wake;
        IoStatus status = IoStatus::Ok;
        bool done = false;

        void Fill(unsigned char kind, std::uint32_t callId, std::shared_ptr<ByteStream> stream) {
            FrameHeader header;
            header.length = stream ? stream->Size() : 0;
            header.callId = callId;
            header.kind = kind;
            EncodeFrameHeader(header, head);
            length = header.length;
            // A lent run is sent from where it is (see SendQueued).
            payload = length != 0 ? stream->OwnBytes() : nullptr;
            keep = std::move(stream);
        }
    };

    // The replies a reader holds back for one send.
    struct HeldBack {
        std::size_t count = 0;
        std::size_t bytes = 0;
    };

    struct Frame {
        unsigned char kind = 0;
        std::uint32_t callId = 0;
        std::shared_ptr<ByteStream> payload;
        BudgetShare budget;
    };

    // A caller waiting for its reply. Shared with the pending table, so that the reader may wake it
    // after letting go of the lock (the woken caller then finds the lock free) even if it has
    // already seen its answer and gone. Its fields are guarded by the connection's mutex.
    struct Pending {
        std::condition_variable wake;
        // Set with every wake, so that a caller polling for a while before it blocks sees it.
        std::atomic<bool> signaled{false};
        std::shared_ptr<ByteStream> reply;
        Clock::time_point deadline = kNoDeadline;
        std::uint32_t id = 0;
        int depth = 0;  // requests its thread is serving around this wait
        bool done = false;
        bool idle = false;     // waiting on `wake`, free to read or to serve
        bool granted = false;  // the reader role was handed to this caller
        WriteEntry request;    // its request in the write queue

        void Wake() {
            signaled.store(true, std::memory_order_release);
            wake.notify_one();
        }
    };

    enum class Side { Client, Server };

    // Carries frames over `carrier`; `peer` names the other end in diagnostics records.
    ConnectionCore(std::shared_ptr<ByteCarrier> carrier, Side side, std::string peer);
    ConnectionCore(std::shared_ptr<ByteCarrier> carrier, Side side, std::string peer,
                   const Settings& settings);
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    void Start(std::weak_ptr<Ipc::TransportOwner> handler) RELAY_EXCLUDES(mutex);
    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request, bool expectReply)
        RELAY_EXCLUDES(mutex);
    // Ends the connection; returns true for the call that actually closed it.
    bool Close() RELAY_EXCLUDES(mutex);
    // Ends the connection after a fault or a loss seen by this end, logs `fault` (if not empty)
    // and tells the handler, once.
    void Fail(const std::string& fault) RELAY_EXCLUDES(mutex);
    // Tells the handler, once, and lets go of what the connection keeps until it is closed.
    void Notify() RELAY_EXCLUDES(mutex);
    // The transport goes: close, then join every worker but the calling one.
    void Shutdown() RELAY_EXCLUDES(mutex);
    // What the DataConnection of the carrier forwards (see Ipc::DataConnection).
    void WatchForLoss() RELAY_EXCLUDES(mutex);
    Ipc::TransportStatistics Statistics() const;
    bool IsOpen() const { return !closing.load(); }
    void SetCallTimeout(std::chrono::milliseconds timeout);
    // Holds `token` until the connection is closed (peer gone, protocol fault or Close), then
    // lets go of it outside every lock of the connection.
    void KeepUntilClosed(std::shared_ptr<void> token) RELAY_EXCLUDES(mutex);

    // --- Reading (by the holder of the reader role, without the lock) ---
    // `mayArrive`: a long request may be handed over before all of it is in (its rest is read
    // as it is decoded, by this thread, which keeps the role until then).
    ReadStatus ReadFrame(Frame& frame, Clock::time_point deadline, bool mayArrive,
                         std::string& fault);
    // The arriving request `stream` is in, or what its stub left of it is dropped: the role is
    // lent as for any request in service. False if the connection ended instead.
    bool EndArrival(const ByteStream* stream) RELAY_EXCLUDES(mutex);
    // All of the arriving request comes in, for another thread to serve it. False if the
    // connection ended instead.
    bool CompleteArrival() RELAY_EXCLUDES(mutex);
    // The arrival's rest is read or dropped, and the frame counted. False if the connection
    // ended instead.
    bool FinishArrival();
    // Reads frames until the role is given up; `self` is the calling caller, or null for a
    // worker. Replies held back meanwhile are sent before it returns.
    void ReadLoop(Pending* self) RELAY_EXCLUDES(mutex, writeMutex);
    void ReadFrames(Pending* self, HeldBack& heldBack) RELAY_EXCLUDES(mutex, writeMutex);

    // --- Serving ---
    // With `heldBack`, a reply may wait there for the next send (another request of the same
    // read follows).
    void Serve(Frame& frame, HeldBack* heldBack = nullptr) RELAY_EXCLUDES(mutex, writeMutex);
    void ServeQueued() RELAY_REQUIRES(mutex);
    // Whether a client must go on reading while idle (see TransportOwner::NeedsWatching).
    bool StubsExist();
    void OnFree(const std::shared_ptr<ByteStream>& stream) RELAY_EXCLUDES(servingMutex);

    // --- Writing ---
    // Writes a one-way frame and returns once it is out.
    bool WriteFrame(unsigned char kind, std::uint32_t callId, std::shared_ptr<ByteStream> payload)
        RELAY_EXCLUDES(mutex, writeMutex);
    enum class Submission {
        Wait,  // returns once the entry is written
        Send,  // sends it (and all queued) if nobody is writing, else leaves it to the writer
        Hold   // queues it for the next send
    };
    // Queues `entry`; the first thread to find no write in progress sends all that is queued
    // meanwhile, in as few system calls as the batch bounds allow. Error when the connection
    // can write no more, or (Wait) when its write failed.
    IoStatus Submit(std::shared_ptr<WriteEntry> entry, Submission how)
        RELAY_EXCLUDES(mutex, writeMutex);
    // Sends what is queued, batch by batch, until the queue is empty; a failed send ends the
    // connection.
    void SendQueued() RELAY_REQUIRES(writeMutex) RELAY_EXCLUDES(mutex);
    // Sends what is queued (held-back replies), if nobody is writing.
    void SendHeldBack() RELAY_EXCLUDES(mutex, writeMutex);

    // --- Scheduling ---
    bool NeedsReader() const RELAY_REQUIRES(mutex);
    // A caller free to read or serve, and not already serving as deep as allowed.
    std::shared_ptr<Pending> IdleCaller() const RELAY_REQUIRES(mutex);
    // Whether a queued request may start now on a worker.
    bool WorkerMayServe() const RELAY_REQUIRES(mutex);
    // Gives the reader role and queued requests to whoever should take them. With `wakeLater`,
    // a caller granted the role is left there to be woken once the lock is let go.
    void Schedule(std::shared_ptr<Pending>* wakeLater = nullptr) RELAY_REQUIRES(mutex);
    void Lend() RELAY_REQUIRES(mutex);
    // On the lend watcher's thread: a request that holds the lent role too long has it given
    // to another thread. False once the role is not lent any more, or the connection closed.
    bool CheckLent() RELAY_EXCLUDES(mutex);
    void Spawn(bool asReader) RELAY_REQUIRES(mutex);
    // Nobody needs to read now: the idle poller watches the socket until bytes arrive.
    // False when bytes may have come since the reader last looked: it reads again instead.
    bool Park() RELAY_REQUIRES(mutex);
    // Another reader than the poller's takes the socket: no reports meanwhile.
    void TakeSocketBack() RELAY_REQUIRES(mutex);
    // Whether a worker that reads waits on the socket for the next frame (a client's, a busy
    // server's, or without a poller), rather than leaving it to the poller at once.
    bool WaitsOnSocket() const { return !server || unpolled.load() || busy.load(); }
    // On a poller's thread: bytes (or the end) arrived.
    void OnReady(bool ended) RELAY_EXCLUDES(mutex);
    void WorkerMain(bool asReader) RELAY_EXCLUDES(mutex);

    std::shared_ptr<ByteStream> AwaitReply(Pending& pending) RELAY_EXCLUDES(mutex);
    // Before a call returns: no writer uses its lent bytes any more.
    void ReleaseLent(WriteEntry& entry) RELAY_EXCLUDES(writeMutex);
    // A caller about to block polls for a while first: for its reply on the socket when it
    // holds the reader role, else for a wake. True if what it waited for came in time.
    void SpinForBytes();
    bool SpinForWake(Pending& waiting) RELAY_REQUIRES(mutex);
    // The caller gives up waiting: its reply, should it come, is dropped.
    void Expire(Pending& pending) RELAY_REQUIRES(mutex);
    Clock::time_point CallDeadline() const;

    const std::shared_ptr<ByteCarrier> carrier;
    const bool server;
    const std::string peer;
    const std::size_t maxMessage;
    const int bound;
    const int maxNested;
    const Clock::duration partialTimeout;
    const Clock::duration writeTimeout;
    std::atomic<int> callTimeoutMs;
    std::weak_ptr<Ipc::TransportOwner> handler;  // set once by Start, before any thread reads it

    std::atomic<bool> closing{false};
    // The idle poller could not take the socket: a server's reader then blocks for its bytes.
    std::atomic<bool> unpolled{false};
    // The peer sends its next requests soon after its answers: a server's reader then waits
    // for them on the socket rather than through the poller. Set by the poller's wake, cleared
    // by the reader once the socket stays quiet for kIdleRead.
    std::atomic<bool> busy{false};
    // The poller told of the peer's end: the reader reads until it meets it.
    std::atomic<bool> peerEnded{false};
    std::atomic<bool> notified{false};
    std::atomic<bool> reported{false};

    // For status snapshots.
    const PeerIdentity credentials;
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint64_t> framesSent{0};
    std::atomic<std::uint64_t> framesReceived{0};
    std::atomic<std::uint64_t> faults{0};

    BufferBudget budget;

    // The write queue: one thread at a time (`writing`) sends, without the lock, all that is
    // queued. Never taken inside `mutex`, and `mutex` is never taken inside it.
    Mutex writeMutex;
    std::deque<std::shared_ptr<WriteEntry>> writeQueue RELAY_GUARDED_BY(writeMutex);
    bool writing RELAY_GUARDED_BY(writeMutex) = false;
    bool writeBroken RELAY_GUARDED_BY(writeMutex) = false;  // a send failed: nothing more goes out
    std::size_t heldBackBytes RELAY_GUARDED_BY(writeMutex) = 0;
    // Held-back replies in the queue, read without the lock before a reader blocks.
    std::atomic<int> heldBackQueued{0};

    mutable Mutex mutex;
    bool open RELAY_GUARDED_BY(mutex) = true;
    bool stopping RELAY_GUARDED_BY(mutex) = false;
    bool readerBusy RELAY_GUARDED_BY(mutex) = false;   // the reader role is held or promised
    bool workerGrant RELAY_GUARDED_BY(mutex) = false;  // the role is promised to an idle worker
    bool readPaused RELAY_GUARDED_BY(mutex) = false;   // too many queued requests: nobody reads
    bool keepReading RELAY_GUARDED_BY(mutex) = false;  // a client serving or watched for loss
    bool lent RELAY_GUARDED_BY(mutex) = false;         // the role is free while its holder serves
    bool watched RELAY_GUARDED_BY(mutex) = false;    // the lend watcher looks after this connection
    bool parked RELAY_GUARDED_BY(mutex) = false;     // the idle poller watches the socket
    bool watching RELAY_GUARDED_BY(mutex) = false;   // the carrier's poller watches it
    bool armed RELAY_GUARDED_BY(mutex) = false;      // the poller tells of arrivals
    bool bytesTold RELAY_GUARDED_BY(mutex) = false;  // told while someone read
    Clock::time_point parkedAt RELAY_GUARDED_BY(mutex);
    int quickReturns RELAY_GUARDED_BY(mutex) = 0;  // wakes in a row soon after parking
    Clock::time_point lentSince RELAY_GUARDED_BY(mutex);
    int blockedWriters RELAY_GUARDED_BY(mutex) = 0;
    int inService RELAY_GUARDED_BY(mutex) = 0;
    int idleWorkers RELAY_GUARDED_BY(mutex) = 0;
    int startingWorkers RELAY_GUARDED_BY(mutex) = 0;
    std::uint32_t nextCallId RELAY_GUARDED_BY(mutex) = 1;
    std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending RELAY_GUARDED_BY(mutex);
    std::unordered_set<std::uint32_t> expired RELAY_GUARDED_BY(mutex);
    std::deque<std::uint32_t> expiredOrder RELAY_GUARDED_BY(mutex);
    std::deque<Frame> queue RELAY_GUARDED_BY(mutex);
    std::condition_variable workerWake;
    std::unordered_map<std::thread::id, std::thread> workers RELAY_GUARDED_BY(mutex);
    std::shared_ptr<void> keepToken RELAY_GUARDED_BY(mutex);

    // Large requests in service, with the buffer bytes they keep until given back.
    Mutex servingMutex;
    std::unordered_map<const ByteStream*, BudgetShare> serving RELAY_GUARDED_BY(servingMutex);

    // Owned by the holder of the reader role.
    FrameReader reader;
    // The long request read as it is decoded, if any (see ReadFrame).
    ArrivingPayload arrival;
    SpinPolicy readSpin;
    SpinPolicy wakeSpin;
};

}  // namespace vexo::basekit::relay::detail
