// The connection core: one end of a connection after its handshake, over a byte carrier
// (byte_carrier.h) that only moves the bytes. It keeps the frames, the calls and the threads
// that read the carrier and serve the peer's requests, with the same bounds, budgets, deadlines
// and batching for every carrier. How its threads share the work is told in
// connection_core.cpp; its units are the call table (call_table.h), the write queue
// (write_queue.h), the reader role (reader_role.h), the frame reader (frame_reader.h) and the
// policies of serving_bounds.h and read_policy.h.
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
#include <vector>

#include <relay/bytestream.h>
#include <relay/settings.h>
#include <relay/transport.h>

#include "core/arriving_payload.h"
#include "core/buffer_budget.h"
#include "core/byte_carrier.h"
#include "core/call_table.h"
#include "core/frame_reader.h"
#include "core/read_policy.h"
#include "core/reader_role.h"
#include "core/serving_bounds.h"
#include "core/spin_wait.h"
#include "core/write_queue.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {

class ConnectionCore final : public std::enable_shared_from_this<ConnectionCore>,
                             private WriteQueue::Events {
public:
    enum class Side { Client, Server };

    // Carries frames over `carrier`; `peer` names the other end in diagnostics records.
    ConnectionCore(std::shared_ptr<ByteCarrier> carrier, Side side, std::string peer);
    ConnectionCore(std::shared_ptr<ByteCarrier> carrier, Side side, std::string peer,
                   const Settings& settings);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // What a carrier's Ipc::DataConnection forwards (see there).
    void Start(std::weak_ptr<Ipc::TransportOwner> owner) RELAY_EXCLUDES(mutex_);
    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request, bool expectReply)
        RELAY_EXCLUDES(mutex_);
    std::shared_ptr<ByteStream> CallWithLateReply(std::shared_ptr<ByteStream> request,
                                                  LateReply onLate) RELAY_EXCLUDES(mutex_);
    // Calls started together, their replies collected later (call_batch.cpp).
    void StartCalls(Ipc::DataConnection::CallStart* calls, std::size_t count)
        RELAY_EXCLUDES(mutex_);
    // The reply of a started call, waited for as a call waits for its own.
    std::shared_ptr<ByteStream> Collect(PendingCall& call) RELAY_EXCLUDES(mutex_);
    // A started call let go of uncollected: its reply, come or still to come, goes to what the
    // call left for it.
    void Abandon(PendingCall& call) RELAY_EXCLUDES(mutex_);
    bool IsOpen() const { return !closing_.load(); }
    // The handshake's options (handshake_codec.h), before Start: with kOptionCancel, calls that
    // give up tell the peer, and the peer's such frames are understood.
    void UseOptions(std::uint32_t options);
    void OnFree(const std::shared_ptr<ByteStream>& stream) RELAY_EXCLUDES(servingMutex_);
    void SetCallTimeout(std::chrono::milliseconds timeout);
    void WatchForLoss() RELAY_EXCLUDES(mutex_);
    Ipc::TransportStatistics Statistics() const;

    // Ends the connection; returns true for the call that actually closed it.
    bool Close() RELAY_EXCLUDES(mutex_);
    // Tells the owner, once, that the connection is gone, and lets go of what it keeps until
    // then (KeepUntilClosed).
    void Notify() RELAY_EXCLUDES(mutex_);
    // Ends the connection after a fault or a loss seen by this end, logs `fault` (if not
    // empty) and tells the owner, once.
    void Fail(const std::string& fault) RELAY_EXCLUDES(mutex_);
    // The transport goes: close, then join every worker but the calling one.
    void Shutdown() RELAY_EXCLUDES(mutex_);
    // Holds `token` until the connection is closed (peer gone, protocol fault or Close), then
    // lets go of it outside every lock of the connection.
    void KeepUntilClosed(std::shared_ptr<void> token) RELAY_EXCLUDES(mutex_);

private:
    struct Frame {
        unsigned char kind = 0;
        std::uint32_t callId = 0;
        std::shared_ptr<ByteStream> payload;
        BudgetShare budget;
        bool cancelled = false;  // queued, and its caller gave up (cancel frame)
    };
    // One thread's turn with the reader role: `self` is the caller that reads, or null for a
    // worker.
    struct ReadTurn {
        PendingCall* self = nullptr;
        WriteQueue::HeldBack heldBack;
        // Set once the calling caller has its reply: it then delivers the other replies already
        // read before it passes the role on, so that their callers need no reader woken first.
        bool ownDone = false;
        bool keepReading = false;  // whether a client reads on once that caller is gone
        // The caller's own long reply may be handed over arriving (ArrivingReplyAllowed).
        bool replyMayArrive = false;
    };
    // What a reader does after a frame: read the next, or leave the loop (the role handed on).
    enum class Next { ReadOn, Leave };

    // Requests at least this large keep their buffer bytes until the request is given back,
    // so that frames in service count too; smaller ones give them back as their service begins.
    static constexpr std::size_t kLargeFrame = 64 * 1024;

    // --- Calls (connection_core.cpp) ---
    // Whether the request may go (a record says why not).
    bool Sendable(const ByteStream* request) const;
    // Sends a request and waits for its reply.
    std::shared_ptr<ByteStream> Exchange(std::shared_ptr<ByteStream> request, LateReply onLate)
        RELAY_EXCLUDES(mutex_);
    // A top-level caller waits until the window has a place for it (CallTable), at most until
    // its deadline; false, with the call not to be made, if it passed or the connection ended.
    bool WaitForRoom(Lock& lock, const PendingCall& call) RELAY_REQUIRES(mutex_);
    std::shared_ptr<ByteStream> AwaitReply(PendingCall& call, bool replyMayArrive)
        RELAY_EXCLUDES(mutex_);
    // The caller reads itself, if the role is free for it; false if not.
    bool ReadIfFree(PendingCall& call, bool replyMayArrive) RELAY_REQUIRES(mutex_);
    // The caller waits for a wake: it polls first, then blocks until its deadline.
    void WaitForWake(Lock& lock, PendingCall& call, bool& spun) RELAY_REQUIRES(mutex_);
    // The caller gives up waiting: its reply, should it come, is late.
    void Expire(PendingCall& call, LateReply& forgotten) RELAY_REQUIRES(mutex_);
    Clock::time_point CallDeadline() const;
    // Whether the request `call` is made for was given up on by its caller.
    static bool GivenUp(const PendingCall& call) {
        return call.within && call.within->givenUp.load(std::memory_order_relaxed);
    }
    // Whether the call's deadline has passed.
    static bool Overdue(const PendingCall& call) {
        return call.deadline != kNoDeadline && Clock::now() >= call.deadline;
    }
    // A caller about to block polls for a while first: for its reply on the carrier when it
    // holds the reader role, else for a wake. True if what it waited for came in time.
    void SpinForBytes();
    bool SpinForWake(PendingCall& call) RELAY_REQUIRES(mutex_);
    // Writes a one-way frame and returns once it is out.
    bool WriteFrame(unsigned char kind, std::uint32_t callId, std::shared_ptr<ByteStream> payload)
        RELAY_EXCLUDES(mutex_);

    // --- Reading (connection_reader.cpp), by the holder of the reader role ---
    // Reads frames until the role is handed on. Replies held back meanwhile are sent before it
    // returns.
    void ReadLoop(PendingCall* self, bool replyMayArrive = false) RELAY_EXCLUDES(mutex_);
    Next ReadNext(ReadTurn& turn) RELAY_EXCLUDES(mutex_);
    // The caller of the turn has its reply and no other reply is here whole: the role goes on.
    Next HandOn(ReadTurn& turn) RELAY_EXCLUDES(mutex_);
    // The role goes to whoever should have it next; `keepReading` as in ReadTurn.
    void PassRoleOn(bool keepReading) RELAY_EXCLUDES(mutex_);
    // The wait for the next frame passed: the role is given up, a worker's to the poller.
    Next OnQuiet(const ReadTurn& turn, Clock::time_point between) RELAY_EXCLUDES(mutex_);
    // The peer closed its end: the connection ends, once the peer's requests still in service
    // or queued are answered if it only stopped writing, else at once.
    Next OnPeerEnd() RELAY_EXCLUDES(mutex_);
    // Whether the last request served after the peer's end is done: the connection ends now.
    bool LastServed() const RELAY_REQUIRES(mutex_) {
        return endSeen_ && inService_ == 0 && queue_.empty();
    }
    // Sends what is held back, then ends the connection.
    void EndAfterLast() RELAY_EXCLUDES(mutex_);
    // `mayArrive`: a long request may be handed on before all of it is in (its rest is read
    // as it is decoded, by this thread, which keeps the role until then). So may the long reply
    // to `arrivingReplyTo`, a call that reads it itself (null: none).
    ReadStatus ReadFrame(Frame& frame, Clock::time_point deadline, bool mayArrive,
                         const PendingCall* arrivingReplyTo, std::string& fault)
        RELAY_EXCLUDES(mutex_);
    // One handler per kind of frame.
    Next OnReply(ReadTurn& turn, Frame& frame) RELAY_EXCLUDES(mutex_);
    Next OnRequest(ReadTurn& turn, Frame& frame) RELAY_EXCLUDES(mutex_);
    // The peer's caller gave up: its request, while queued, counts no more against the peer.
    // It is still served and answered as any other (it may release objects, and its reply may
    // name some, which the peer gives back), unless the queue is full: queued requests that
    // nobody waits for are then dropped first, each answered with no reply, so that the peer
    // forgets its id. One in service counts no more either: the calls it makes give up, so
    // that nothing of the peer's holds it up any more.
    Next OnCancel(const Frame& frame) RELAY_EXCLUDES(mutex_);
    void ShedCancelled(std::vector<std::uint32_t>& shed) RELAY_REQUIRES(mutex_);
    // A queued request leaves the queue for its service.
    void Dequeued(const Frame& frame) RELAY_REQUIRES(mutex_) {
        if (frame.cancelled) --cancelledQueued_;
    }
    // A request of the peer's that waits for a reply starts its service (what the calls it
    // makes look at), or ends it.
    std::shared_ptr<ServedRequest> ServiceBegins(const Frame& frame) RELAY_REQUIRES(mutex_);
    void ServiceEnds(const Frame& frame, const std::shared_ptr<ServedRequest>& served)
        RELAY_EXCLUDES(mutex_);
    // Leave with `fault` set: the peer overran the queue, and the connection is to end. The
    // requests dropped from the queue to make room (`shed`) are to be answered with no reply.
    Next QueueRequest(Frame& frame, std::string& fault, std::vector<std::uint32_t>& shed)
        RELAY_REQUIRES(mutex_);
    // The reader serves the request itself, the role lent meanwhile.
    Next ServeAsReader(ReadTurn& turn, Frame& frame, bool arriving) RELAY_REQUIRES(mutex_);
    // A late reply goes to what its call left for it, the role lent meanwhile.
    Next RunLate(ReadTurn& turn, LateReply& onLate, Frame& frame) RELAY_EXCLUDES(mutex_);
    // After the reader ran what it lent the role for: a worker reads on if nobody took it.
    Next AfterLending(const ReadTurn& turn) RELAY_REQUIRES(mutex_);
    // The arriving request `stream` is in, or what its stub left of it is dropped: the role is
    // lent as for any request in service. For an arriving reply, what its caller left of it is
    // dropped and the role passed on. False if the connection ended instead.
    bool EndArrival(const ByteStream* stream) RELAY_EXCLUDES(mutex_);
    // All of the arriving request comes in, for another thread to serve it. False if the
    // connection ended instead.
    bool CompleteArrival();
    // The arrival's rest is read or dropped, and the frame counted. False if the connection
    // ended instead.
    bool FinishArrival();

    // --- Serving (connection_reader.cpp) ---
    // With `heldBack`, the reply may wait there for the next send (another request of the
    // same read follows).
    void Serve(Frame& frame, std::shared_ptr<ServedRequest> served,
               WriteQueue::HeldBack* heldBack = nullptr) RELAY_EXCLUDES(mutex_);
    std::shared_ptr<ByteStream> Dispatch(Ipc::TransportOwner& owner, Frame& frame);
    void Reply(const Frame& frame, std::shared_ptr<ByteStream> reply,
               WriteQueue::HeldBack* heldBack);
    // `byWorker`: a worker of the connection, not a caller serving inside its wait.
    void ServeQueued(bool byWorker) RELAY_REQUIRES(mutex_);
    // Whether a client must go on reading while idle (see TransportOwner::NeedsWatching).
    bool StubsExist() const;

    // --- Scheduling (connection_scheduler.cpp) ---
    // Gives the reader role and queued requests to whoever should take them. With `wakeLater`,
    // a caller granted the role is left there to be woken once the lock is let go.
    void Schedule(std::shared_ptr<PendingCall>* wakeLater = nullptr) RELAY_REQUIRES(mutex_);
    void HandOverRole(std::shared_ptr<PendingCall>* wakeLater) RELAY_REQUIRES(mutex_);
    void HandOverQueue() RELAY_REQUIRES(mutex_);
    // Callers waiting for replies are not counted: each takes the role itself when it is free.
    // Requests in service may wait for replies to nested calls, and callers waiting for a place
    // in the window for replies to started calls.
    bool NeedsReader() const RELAY_REQUIRES(mutex_);
    // A caller free to read or serve, and not already serving as deep as allowed; with
    // `toServe`, also not near its deadline.
    std::shared_ptr<PendingCall> IdleCaller(bool toServe = false) const RELAY_REQUIRES(mutex_);
    bool WorkerMayServe() const RELAY_REQUIRES(mutex_);
    // The holder of the role is about to serve: it lends the role, or gives it up when
    // nobody needs it or a caller takes it at once.
    void LendRole() RELAY_REQUIRES(mutex_);
    // On the lend watcher's thread: a request that holds the lent role too long has it given
    // to another thread. False once the role is not lent any more, or the connection closed.
    bool CheckLent() RELAY_EXCLUDES(mutex_);
    // The role's holder (or, at the start, nobody) leaves the carrier to its poller: the role
    // is parked, or free when the carrier cannot be watched. False, with the role still held,
    // when bytes came since the reader last looked: it reads again.
    bool LeaveToPoller() RELAY_REQUIRES(mutex_);
    // A reader other than the poller's takes the carrier: no reports meanwhile.
    void TakeCarrierBack() RELAY_REQUIRES(mutex_);
    // Whether a worker that reads waits on the carrier for the next frame.
    bool WaitsOnCarrier() const {
        return ReadWait::WaitsOnCarrier(server_, unwatched_.load(), busy_.load());
    }
    // On a poller's thread: bytes (or the end) arrived.
    void OnReady(bool ended) RELAY_EXCLUDES(mutex_);
    void Spawn(bool asReader) RELAY_REQUIRES(mutex_);
    void WorkerMain(bool asReader) RELAY_EXCLUDES(mutex_);
    // Whether an idle worker leaves, its wait for work over.
    bool WorkerLeaves(bool woken) const RELAY_REQUIRES(mutex_);

    // --- WriteQueue::Events ---
    void WriteBlocked(bool blocked) override RELAY_EXCLUDES(mutex_);
    void WriteFailed(const std::string& fault) override RELAY_EXCLUDES(mutex_);
    bool WriterWanted() override RELAY_EXCLUDES(mutex_);
    // A thread of its own goes on with the writing a caller handed on at its deadline.
    void WriterMain() RELAY_EXCLUDES(mutex_);

    const std::shared_ptr<ByteCarrier> carrier_;
    const bool server_;
    const std::string peer_;
    const std::size_t maxMessage_;
    const ServingBounds bounds_;
    const Clock::duration partialTimeout_;
    const PeerIdentity identity_;
    std::atomic<int> callTimeoutMs_;
    std::weak_ptr<Ipc::TransportOwner> owner_;  // set once by Start, before any thread reads it

    std::atomic<bool> closing_{false};
    std::atomic<bool> cancels_{false};  // both ends understand cancel frames (UseOptions)
    // The carrier could not be watched: a server's reader then blocks for its bytes.
    std::atomic<bool> unwatched_{false};
    // The peer sends its next requests soon after its answers (BusyPeer): a server's reader
    // then waits for them on the carrier rather than through the poller. Set by the poller's
    // wake, cleared by the reader once the carrier stays quiet for its idle read time.
    std::atomic<bool> busy_{false};
    // The poller told of the peer's end: the reader reads until it meets it.
    std::atomic<bool> peerEnded_{false};
    std::atomic<bool> notified_{false};
    std::atomic<bool> reported_{false};

    // For status snapshots (what went out is the write queue's count).
    std::atomic<std::uint64_t> bytesReceived_{0};
    std::atomic<std::uint64_t> framesReceived_{0};
    std::atomic<std::uint64_t> faults_{0};

    BufferBudget budget_;
    // Never locked inside mutex_, nor mutex_ inside it.
    WriteQueue writes_;

    mutable Mutex mutex_;
    bool open_ RELAY_GUARDED_BY(mutex_) = true;
    bool stopping_ RELAY_GUARDED_BY(mutex_) = false;
    ReaderRole role_ RELAY_GUARDED_BY(mutex_);
    bool readPaused_ RELAY_GUARDED_BY(mutex_) = false;   // too many queued requests: nobody reads
    bool endSeen_ RELAY_GUARDED_BY(mutex_) = false;      // the peer's end: nobody reads any more
    bool keepReading_ RELAY_GUARDED_BY(mutex_) = false;  // a client serving or watched for loss
    bool lendWatched_ RELAY_GUARDED_BY(mutex_) = false;  // the lend watcher looks after us
    LendPolicy lend_ RELAY_GUARDED_BY(mutex_);
    bool watching_ RELAY_GUARDED_BY(mutex_) = false;   // the carrier's poller watches it
    bool armed_ RELAY_GUARDED_BY(mutex_) = false;      // the poller tells of arrivals
    bool bytesTold_ RELAY_GUARDED_BY(mutex_) = false;  // told while someone read
    BusyPeer busyPeer_ RELAY_GUARDED_BY(mutex_);
    int blockedWriters_ RELAY_GUARDED_BY(mutex_) = 0;
    int inService_ RELAY_GUARDED_BY(mutex_) = 0;
    std::size_t cancelledQueued_ RELAY_GUARDED_BY(mutex_) = 0;  // of queue_
    // With cancels, the peer's requests in service by call id, so that the calls they make
    // give up with them.
    std::unordered_map<std::uint32_t, std::shared_ptr<ServedRequest>> served_
        RELAY_GUARDED_BY(mutex_);
    int cancelledInService_ RELAY_GUARDED_BY(mutex_) = 0;  // of served_, given up on
    int beyondBound_ RELAY_GUARDED_BY(mutex_) = 0;         // workers serving beyond the bound
    int idleWorkers_ RELAY_GUARDED_BY(mutex_) = 0;
    int startingWorkers_ RELAY_GUARDED_BY(mutex_) = 0;
    CallTable calls_ RELAY_GUARDED_BY(mutex_);
    std::deque<Frame> queue_ RELAY_GUARDED_BY(mutex_);
    std::condition_variable workerWake_;
    std::unordered_map<std::thread::id, std::thread> workers_ RELAY_GUARDED_BY(mutex_);
    std::shared_ptr<void> keepToken_ RELAY_GUARDED_BY(mutex_);

    // Large requests in service, with the buffer bytes they keep until given back. Each is
    // numbered: once given back, another frame may be made where it was, and be in service too.
    struct ServingShare {
        std::uint64_t number = 0;
        BudgetShare share;
    };
    Mutex servingMutex_;
    std::unordered_map<const ByteStream*, ServingShare> serving_ RELAY_GUARDED_BY(servingMutex_);
    std::uint64_t servingNumber_ RELAY_GUARDED_BY(servingMutex_) = 0;

    // Owned by the holder of the reader role.
    FrameReader reader_;
    // The long request or reply read as it is decoded, if any (see ReadFrame).
    ArrivingPayload arrival_;
    // Whether it is a caller's reply, and whether that client reads on once it is in.
    bool arrivalIsReply_ = false;
    bool arrivalKeepsReading_ = false;
    SpinPolicy readSpin_;
    SpinPolicy wakeSpin_;
};

}  // namespace vexo::basekit::relay::detail
