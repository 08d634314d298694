// The scheduler of a connection: who reads the carrier, who serves the peer's requests, and
// how long anyone waits. The frames are in frame_codec.h, their reading in frame_reader.h, the
// bytes they may hold in buffer_budget.h; the carrier (byte_carrier.h) moves the bytes.
//
// A longer frame, a truncated one, an unknown kind or a reply to a call id that never existed
// ends the connection with one fault record; a late reply to a call that gave up is dropped.
//
// Threads (leader/follower). At most one thread at a time holds the reader role and reads the
// socket. A caller waiting for its reply takes the role when it is free, so a caller that reads
// its own reply returns without any handoff. A reader that gets someone else's reply hands it
// over and reads on. A reader that gets a request serves it itself and lends the role meanwhile:
// an idle caller gets it at once; else the process-wide lend watcher (lend_watcher.h) has a
// worker take it over once the request has been in service for kLendLimit, and otherwise the
// reader takes it back when done. So a short request costs no thread handoff at all, a long
// one holds up the next request of the connection by at most about twice kLendLimit, and a busy
// connection needs no thread of its own to watch over it.
//
// Writes. Frames wait in a write queue, and the first thread to find no write in progress sends
// everything queued in one sendmsg, so that many callers on one connection share their system
// calls; a caller then waits for its reply, not for its write. A server reader that has another
// whole request buffered holds its reply back for the next send, so the replies of one read go
// out together; whoever next waits for the socket, or the worker taking over from a long
// request, sends them. A reader that reads its own reply first hands out the other replies it
// has buffered, so that their callers need no reader woken.
//
// Bounds. The runtime's own threads (workers) serve while fewer than
// Settings::maxRequestsInService requests of the connection are in service; beyond that
// requests queue. A caller blocked in a call serves requests that arrive meanwhile whatever
// that bound (so nested calls deeper than it go on without more threads), but only to
// Settings::maxNestedServing deep, so that no peer can grow a stack; a caller that deep leaves
// the reader role to others, and what it cannot serve waits for a worker, which may then go
// beyond the bound. Once the queue holds as many requests as the bound, reading stops, unless
// callers wait for replies that may be behind those requests: then a peer whose queued and
// in-service requests reach the hard limit keeps sending requests that it never lets finish,
// and is dropped. Frames in progress and queued hold bytes of the buffer budget; a frame begun
// must complete within the partial-frame timeout, and a write must progress within the write
// timeout.
//
// Idle. A server's reader that finds nothing more to read hands the carrier to its poller
// (ByteCarrier::Watch; the idle poller for a socket) at once, whose threads wait for the bytes
// of every idle connection of the process; the poller's thread that is woken for it reads and
// serves right there, so a request costs no thread handoff, a connection holds no thread
// between requests, and the few threads that serve many connections stay warm. A server
// connection starts that way. A client reads only while it waits for replies, serves objects
// of its own or is watched for loss (a notice of loss is registered); its worker reader hands
// the carrier to the poller after the carrier's idle read time without bytes. A carrier that
// cannot be watched keeps a reader thread instead. A server connection whose peer sends again
// right after its answers (kQuickReturn, twice in a row) is busy: its reader waits on the
// carrier like a client's, with the poller's reports stopped, since the poller's round trip
// would cost more than the thread.
//
// Waiting. A caller about to block polls first (spin_wait.h): for its reply on the socket when
// it holds the reader role, else for a wake, which every hand-over signals.
#include "core/connection_core.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <relay/call_timeout.h>

#include "call_timeout.h"
#include "core/lend_watcher.h"
#include "records.h"

namespace vexo::basekit::relay::detail {
namespace {

// Idle workers beyond this many end after kIdleTimeout.
constexpr int kSpareWorkers = 1;
constexpr auto kIdleTimeout = std::chrono::seconds(2);
// A request in service longer than this has the reader role it lent taken over by a worker.
// The lend watcher looks that often.
constexpr auto kLendLimit = LendWatcher::kPeriod;
// A server connection whose socket has bytes again this soon after it was parked, this many
// times in a row, has its reader wait on the socket: the poller's round trip would cost more
// than the thread.
constexpr auto kQuickReturn = std::chrono::milliseconds(1);
constexpr int kQuickReturnsForBusy = 2;
// A frame with more than this still to come has the poller's reports stopped while it is read.
constexpr std::size_t kLongPayload = 256 * 1024;
// The hard limit: this many times the bound (or the floor, when the bound is smaller) of
// requests queued or in service, while callers wait for the peer's answers.
constexpr std::size_t kQueueHardFactor = 8;
constexpr int kHardLimitFloor = 64;
// Ids of calls that gave up, remembered so that their late replies are dropped quietly. A peer
// that leaves more of them unanswered gets the oldest forgotten (a reply to one then ends the
// connection as any stray reply does).
constexpr std::size_t kMaxExpiredCalls = 4096;
// Requests at least this large keep their buffer bytes until the request is given back, so
// that frames in service count too; smaller ones give them back as their service begins.
constexpr std::size_t kLargeFrame = 64 * 1024;

// Combined writes: one sendmsg takes at most this many queued frames, and beyond the first
// at most this many bytes, so that a batch still moves within the write timeout.
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

// Whether one more reply of `size` bytes may wait with those held back for one send.
bool HoldsBack(const ConnectionCore::HeldBack& heldBack, std::size_t size) {
    return heldBack.count + 1 < kMaxBatch && heldBack.bytes + size < kMaxBatchBytes;
}

// Requests a thread is serving nested inside its waits for replies, on every connection.
thread_local int servingDepth = 0;

std::size_t MaxMessage(const Settings& settings) {
    // A frame length is a u32 and a ByteStream's size an unsigned.
    return settings.maxMessageSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : settings.maxMessageSize;
}

Clock::duration Milliseconds(int ms) {
    return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

}  // namespace

ConnectionCore::ConnectionCore(std::shared_ptr<ByteCarrier> byteCarrier, Side side,
                               std::string peerName)
    : ConnectionCore(std::move(byteCarrier), side, std::move(peerName), Settings::Get()) {}

ConnectionCore::ConnectionCore(std::shared_ptr<ByteCarrier> byteCarrier, Side side,
                               std::string peerName, const Settings& settings)
    : carrier(std::move(byteCarrier)),
      server(side == Side::Server),
      peer(std::move(peerName)),
      maxMessage(MaxMessage(settings)),
      bound(settings.maxRequestsInService < 1 ? 1 : settings.maxRequestsInService),
      maxNested(settings.maxNestedServing < 1 ? 1 : settings.maxNestedServing),
      partialTimeout(Milliseconds(settings.partialFrameTimeoutMs)),
      writeTimeout(Milliseconds(settings.writeTimeoutMs)),
      callTimeoutMs(settings.callTimeoutMs < 0 ? 0 : settings.callTimeoutMs),
      credentials(carrier->Peer()),
      // A legitimate message of the largest size always fits a connection's budget.
      budget(settings.maxConnectionBuffer < maxMessage ? maxMessage : settings.maxConnectionBuffer,
             settings.maxProcessBuffer),
      reader(*carrier),
      arrival(reader, [this](const std::string& fault) { Fail(fault); }),
      readSpin(std::chrono::microseconds(settings.spinMicroseconds)),
      wakeSpin(std::chrono::microseconds(settings.spinMicroseconds)) {}

void ConnectionCore::Start(std::weak_ptr<Ipc::TransportOwner> owner) {
    Lock lock(mutex);
    handler = std::move(owner);
    // A server takes a thread for its client only once the client sends something.
    if (server) Park();
    Schedule();
}

bool ConnectionCore::Park() {
    if (parked || !open) return true;
    if (!watching) {
        std::weak_ptr<ConnectionCore> weak = shared_from_this();
        watching = carrier->Watch([weak](bool ended) {
            if (std::shared_ptr<ConnectionCore> core = weak.lock()) core->OnReady(ended);
        });
        armed = watching;
        if (!watching) {
            // A reader thread stays, as without a poller.
            unpolled.store(true);
            return true;
        }
    } else if (!armed) {
        armed = true;
        carrier->Arm();
    }
    if (bytesTold) {
        // Bytes came since the reader last looked (or just before): it reads again.
        bytesTold = false;
        return false;
    }
    parked = true;
    parkedAt = Clock::now();
    return true;
}

void ConnectionCore::TakeSocketBack() {
    parked = false;
    if (armed) {
        armed = false;
        carrier->Disarm();
    }
}

void ConnectionCore::OnReady(bool ended) {
    // The end may have come with the last bytes: no later report would tell of it.
    if (ended) peerEnded.store(true);
    Lock lock(mutex);
    if (!parked) {
        // Someone reads already: it looks again before it leaves the socket.
        bytesTold = true;
        return;
    }
    parked = false;
    // A peer that keeps sending again right after its answers gets a reader that waits on the
    // socket itself.
    quickReturns = Clock::now() - parkedAt < kQuickReturn ? quickReturns + 1 : 0;
    if (quickReturns >= kQuickReturnsForBusy) busy.store(true);
    if (open && !readerBusy && !readPaused && !lent && !handler.expired() && NeedsReader() &&
        IdleCaller() == nullptr) {
        // Read on the poller's thread that was told of these bytes; one that waits on the
        // socket itself needs no more reports.
        readerBusy = true;
        if (WaitsOnSocket()) TakeSocketBack();
        lock.Unlock();
        ReadLoop(nullptr);
        return;
    }
    Schedule();
}

Clock::time_point ConnectionCore::CallDeadline() const {
    const int threadMs = ThreadCallTimeoutMs();
    const int ms = threadMs >= 0 ? threadMs : callTimeoutMs.load();
    return ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : kNoDeadline;
}

std::shared_ptr<ByteStream> ConnectionCore::Call(std::shared_ptr<ByteStream> request,
                                                 bool expectReply) {
    if (!request) return nullptr;
    if (request->Size() > maxMessage) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Call",
               kMessageTooLarge,
               "a request of " + std::to_string(request->Size()) +
                   " bytes exceeds the maximum message size of " + std::to_string(maxMessage) +
                   " bytes and is not sent to " + peer);
        return nullptr;
    }
    if (!expectReply) {
        if (closing.load()) return nullptr;
        // Its caller does not wait for the send: nothing lent may stay in it.
        request->OwnLent();
        WriteFrame(kOneWay, 0, std::move(request));
        return nullptr;
    }

    const auto waiting = std::make_shared<Pending>();
    waiting->deadline = CallDeadline();
    waiting->depth = servingDepth;
    {
        Lock lock(mutex);
        if (!open) return nullptr;
        waiting->id = nextCallId++;
        if (nextCallId == 0) nextCallId = 1;  // 0 stays the id of one-way requests
        pending.emplace(waiting->id, waiting);
    }
    // The caller waits for its reply, not for its write: whoever is writing sends it.
    waiting->request.Fill(kRequest, waiting->id, std::move(request));
    const bool lent = waiting->request.keep && waiting->request.keep->Lent().data != nullptr;
    Submit(std::shared_ptr<WriteEntry>(waiting, &waiting->request), Submission::Send);
    std::shared_ptr<ByteStream> reply = AwaitReply(*waiting);
    if (lent) ReleaseLent(waiting->request);
    return reply;
}

void ConnectionCore::ReleaseLent(WriteEntry& entry) {
    Lock lock(writeMutex);
    if (entry.queued) {
        // Not sent yet (the reply came first, or the caller gives up): the bytes are copied in,
        // and whoever sends the frame later needs nothing of the caller's.
        entry.keep->OwnLent();
        return;
    }
    // A writer sends from the caller's memory right now: that send ends within the write
    // timeout, done or failed.
    entry.waited = true;
    while (entry.taken) lock.Wait(entry.wake);
}

std::shared_ptr<ByteStream> ConnectionCore::AwaitReply(Pending& waiting) {
    Lock lock(mutex);
    bool spun = false;  // since the last time it blocked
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
        if (waiting.deadline != kNoDeadline && Clock::now() >= waiting.deadline) {
            Expire(waiting);
            break;
        }
        // A caller serving as deep as allowed leaves the role to others: what it would read it
        // could not serve.
        if (waiting.granted || (!readerBusy && !readPaused && waiting.depth < maxNested)) {
            waiting.granted = false;
            readerBusy = true;
            lent = false;
            // It reads its reply itself: the poller need not tell of it.
            if (parked || armed) TakeSocketBack();
            lock.Unlock();
            ReadLoop(&waiting);
            lock.Relock();
            continue;
        }
        // Workers serve below the bound; above it, a caller that can still go deeper does.
        if (!queue.empty() && inService >= bound && waiting.depth < maxNested) {
            ServeQueued();
            continue;
        }
        waiting.idle = true;
        if (!spun) {
            // Whatever came meanwhile, the loop looks again before it blocks.
            spun = true;
            SpinForWake(waiting);
            waiting.idle = false;
            continue;
        }
        spun = false;
        waiting.signaled.store(false, std::memory_order_relaxed);
        if (waiting.deadline == kNoDeadline) {
            lock.Wait(waiting.wake);
        } else {
            lock.WaitUntil(waiting.wake, waiting.deadline);
        }
        waiting.idle = false;
    }
    return std::move(waiting.reply);
}

bool ConnectionCore::SpinForWake(Pending& waiting) {
    const Clock::duration window = wakeSpin.Window();
    if (window == Clock::duration::zero()) return false;
    SpinSlot slot(SpinSlot::Kind::Wake);
    if (!slot) return false;
    // Idle meanwhile: it may be handed the reader role or a request, and sees that as a wake.
    waiting.signaled.store(false, std::memory_order_relaxed);
    mutex.Unlock();
    const bool woken =
        SpinUntil(window, [&] { return waiting.signaled.load(std::memory_order_acquire); });
    mutex.Lock();
    wakeSpin.Record(woken);
    return woken;
}

void ConnectionCore::SpinForBytes() {
    const Clock::duration window = readSpin.Window();
    if (window == Clock::duration::zero()) return;
    SpinSlot slot(SpinSlot::Kind::Socket);
    if (slot) readSpin.Record(reader.SpinForBytes(window));
}

void ConnectionCore::Expire(Pending& waiting) {
    pending.erase(waiting.id);
    if (expired.size() >= kMaxExpiredCalls) {
        expired.erase(expiredOrder.front());
        expiredOrder.pop_front();
    }
    expired.insert(waiting.id);
    expiredOrder.push_back(waiting.id);
    if (waiting.granted) {
        waiting.granted = false;
        readerBusy = false;
        Schedule();
    }
    Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Call", kCallTimedOut,
           "a call to " + peer + " got no reply in time; it returns without one");
}

bool ConnectionCore::Close() {
    std::deque<Frame> dropped;
    bool wasWatched = false;
    {
        Lock lock(mutex);
        if (!open) return false;
        open = false;
        closing.store(true);
        for (auto& entry : pending) {
            entry.second->done = true;
            entry.second->reply.reset();
            entry.second->Wake();
        }
        pending.clear();
        dropped.swap(queue);
        workerWake.notify_all();
        wasWatched = watching;
        watching = false;
        parked = false;
        armed = false;
    }
    if (wasWatched) carrier->Unwatch();
    budget.Abandon();
    // Wakes a blocked reader and writer; the carrier's handle is closed only with the carrier,
    // which lives as long as the core, so no other thread can be handed its number meanwhile.
    carrier->Shutdown();
    return true;
}

void ConnectionCore::Notify() {
    if (notified.exchange(true)) return;
    if (std::shared_ptr<Ipc::TransportOwner> owner = handler.lock()) owner->OnTransportClosed();
    std::shared_ptr<void> token;
    {
        Lock lock(mutex);
        token = std::move(keepToken);
    }
    // Let go of outside the lock: its destructor may take the listener's locks.
    token.reset();
}

void ConnectionCore::Fail(const std::string& fault) {
    // One record per connection, written before the peer can see the connection end.
    if (!fault.empty()) ++faults;
    if (!fault.empty() && !closing.load() && !reported.exchange(true)) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Fail", kBadFrame,
               "closing the connection with " + peer + ": " + fault);
    }
    Close();
    Notify();
}

void ConnectionCore::Shutdown() {
    Close();
    std::vector<std::thread> threads;
    std::shared_ptr<void> token;
    {
        Lock lock(mutex);
        stopping = true;
        for (auto& entry : workers) threads.push_back(std::move(entry.second));
        workers.clear();
        token = std::move(keepToken);
    }
    token.reset();
    for (auto& thread : threads) {
        // The handler, and with it this transport, may be released on one of our own threads.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

ReadStatus ConnectionCore::ReadFrame(Frame& frame, Clock::time_point deadline, bool mayArrive,
                                     std::string& fault) {
    FrameHeader header;
    const ReadStatus status = reader.ReadHeader(header, deadline, partialTimeout, fault);
    if (status != ReadStatus::Ok) return status;
    frame.callId = header.callId;
    frame.kind = header.kind;
    fault = CheckFrameHeader(header, maxMessage);
    if (!fault.empty()) return ReadStatus::Fault;
    if (frame.kind == kNoReply) {
        frame.payload.reset();
        ++framesReceived;
        bytesReceived += FrameHeader::kSize;
        return ReadStatus::Ok;
    }
    // Nothing is read meanwhile: a peer that finds no room is held back by its own socket.
    if (!budget.Take(header.length, Clock::now() + partialTimeout)) {
        if (closing.load()) return ReadStatus::Lost;
        fault = "a frame of " + std::to_string(header.length) +
                " bytes found no room in the buffer budget within the partial-frame timeout";
        return ReadStatus::Fault;
    }
    frame.budget = BudgetShare(&budget, header.length);
    frame.payload = ByteStream::Make(header.length);
    unsigned char* to = frame.payload->Extend(header.length);
    const bool longOne =
        header.length > reader.Buffered() && header.length - reader.Buffered() > kLongPayload;
    if (longOne) {
        // The rest of a long frame comes in many pieces: the poller would be told of each one
        // while this reader waits for it anyway. Parking arms the socket again.
        Lock lock(mutex);
        if (armed) {
            armed = false;
            carrier->Disarm();
        }
    }
    if (longOne && mayArrive && (frame.kind == kRequest || frame.kind == kOneWay)) {
        // Its stub reads the rest as it decodes it; counted once it is in (EndArrival).
        const std::size_t have = reader.TakeBuffered(to, header.length);
        arrival.Begin(frame.payload, have, Clock::now() + partialTimeout);
        return ReadStatus::Ok;
    }
    const ReadStatus read = reader.ReadPayload(to, header.length, partialTimeout, fault);
    if (read == ReadStatus::Ok) {
        ++framesReceived;
        bytesReceived += FrameHeader::kSize + header.length;
    }
    return read;
}

void ConnectionCore::ReadLoop(Pending* self) {
    HeldBack heldBack;
    ReadFrames(self, heldBack);
    if (heldBack.count != 0) SendHeldBack();
}

void ConnectionCore::ReadFrames(Pending* self, HeldBack& heldBack) {
    // Set once the calling caller has its reply: it then delivers the other replies already
    // read before it passes the role on, so that their callers need no reader woken first.
    bool ownDone = false;
    bool ownKeep = false;
    for (;;) {
        FrameHeader next;
        if (ownDone &&
            !(reader.HasWholeFrame(next) && (next.kind == kReply || next.kind == kNoReply))) {
            Lock lock(mutex);
            keepReading = ownKeep;
            readerBusy = false;
            std::shared_ptr<Pending> successor;
            Schedule(&successor);
            lock.Unlock();
            if (successor) successor->Wake();
            return;
        }
        if (!reader.HasWholeFrame(next)) {
            // About to wait for the socket: replies held back go out first.
            SendHeldBack();
            heldBack = HeldBack();
            // A caller's reply may be microseconds away.
            if (self != nullptr && !reader.HasBuffered()) SpinForBytes();
        }
        Frame frame;
        std::string fault;
        // Between frames a caller waits until its deadline; a server's worker not at all (the
        // poller waits for it) unless its peer is busy, and a client's or a busy server's until
        // the socket's idle timeout.
        const Clock::time_point between = self != nullptr   ? self->deadline
                                          : WaitsOnSocket() ? kUntilIdle
                                                            : kNoWait;
        // A server's worker that read the socket dry leaves it to the poller without another
        // read: bytes that come later are told by the poller, but an end that came with the
        // last bytes is not, so a reader that was told of one reads on until it meets it.
        const bool dry = between == kNoWait && reader.Drained() && !peerEnded.load();
        // Only a worker takes a request as it arrives: a caller may have to hand the role on.
        const ReadStatus status =
            dry ? ReadStatus::Timeout : ReadFrame(frame, between, self == nullptr, fault);
        if (status == ReadStatus::Timeout) {
            // The calling caller's deadline passed between frames, or a worker found nothing to
            // read for a while: the role is given up, a worker's to the idle poller.
            reader.ForgetDrained();
            // A busy peer that went quiet for the idle timeout is one no longer.
            if (between == kUntilIdle) busy.store(false);
            Lock lock(mutex);
            // Bytes told meanwhile: the worker reads on.
            if (self == nullptr && !Park()) continue;
            readerBusy = false;
            Schedule();
            return;
        }
        if (status != ReadStatus::Ok) {
            Fail(status == ReadStatus::Fault ? fault : std::string());
            return;
        }

        if (frame.kind == kReply || frame.kind == kNoReply) {
            const bool mine = self != nullptr && frame.callId == self->id;
            // Whether a client must go on reading once its caller is gone: only while it serves
            // objects of its own. Asked here, outside the lock.
            const bool keep = mine && !server && StubsExist();
            Lock lock(mutex);
            auto found = pending.find(frame.callId);
            if (found == pending.end()) {
                if (expired.erase(frame.callId) != 0) {
                    // Its caller gave up; the bytes go back with the frame.
                    continue;
                }
                lock.Unlock();
                Fail("a reply to call id " + std::to_string(frame.callId) +
                     ", which no caller waits for");
                return;
            }
            std::shared_ptr<Pending> target = std::move(found->second);
            pending.erase(found);
            target->reply = std::move(frame.payload);
            target->done = true;
            frame.budget.Release();
            if (target.get() == self) {
                ownDone = true;
                ownKeep = keep;
                continue;
            }
            bool leave = false;
            if (self == nullptr && !NeedsReader()) {
                // Nothing else to wait for: the next caller reads its own reply.
                readerBusy = false;
                Schedule();
                leave = true;
            }
            lock.Unlock();
            target->Wake();
            if (leave) return;
            continue;
        }

        bool arriving = arrival.Holds(frame.payload.get());
        Lock lock(mutex);
        // The bound holds back workers; a caller serves inside its wait whatever the bound
        // (nested calls deeper than it go on without more threads), but only to a depth.
        // Beyond, the request waits for a worker or for a shallower caller.
        bool queueIt = self == nullptr ? inService >= bound : servingDepth >= maxNested;
        if (open && arriving && queueIt) {
            // Another thread will serve it: all of it comes in first.
            lock.Unlock();
            if (!CompleteArrival()) return;
            arriving = false;
            lock.Relock();
            queueIt = inService >= bound;
        }
        if (!open) {
            if (arriving) arrival.Abandon();
            return;
        }
        if (queueIt) {
            // Counted with those in service, which nested calls may hold well beyond a small
            // bound.
            const std::size_t limit =
                kQueueHardFactor * static_cast<std::size_t>(std::max(bound, kHardLimitFloor));
            if (queue.size() + static_cast<std::size_t>(inService) >= limit &&
                queue.size() >= static_cast<std::size_t>(bound)) {
                const std::string fault =
                    "the peer keeps sending requests that it never lets finish (" +
                    std::to_string(queue.size()) + " waiting, " + std::to_string(limit) +
                    " at most with those in service)";
                lock.Unlock();
                Fail(fault);
                return;
            }
            queue.push_back(std::move(frame));
            // A writer blocked on the peer keeps us reading, lest both ends wait on each other;
            // so do callers, whose replies may be behind these requests.
            if (queue.size() >= static_cast<std::size_t>(bound) && blockedWriters == 0 &&
                pending.empty()) {
                readPaused = true;
                readerBusy = false;
                Schedule();
                return;
            }
            Schedule();
            continue;
        }
        // Another request of the same read follows: this reply may wait for the next send,
        // so that the replies of one read go out together. (Asked while the role is ours.)
        FrameHeader following;
        const bool holdBack = reader.HasWholeFrame(following) &&
                              (following.kind == kRequest || following.kind == kOneWay);
        ++inService;
        // An arriving request keeps the role until it is in (EndArrival).
        if (!arriving) {
            readerBusy = false;
            Lend();
        }
        lock.Unlock();
        Serve(frame, holdBack ? &heldBack : nullptr);
        const bool keep = !server && StubsExist();
        lock.Relock();
        --inService;
        if (!server) keepReading = keep;
        if (self == nullptr && lent && !readerBusy && open) {
            // Nobody needed the role meanwhile: read on, with no thread woken at all.
            lent = false;
            readerBusy = true;
            Schedule();
            continue;
        }
        Schedule();
        return;
    }
}

void ConnectionCore::ServeQueued() {
    Frame frame = std::move(queue.front());
    queue.pop_front();
    ++inService;
    if (readPaused && queue.size() < static_cast<std::size_t>(bound)) readPaused = false;
    Schedule();
    mutex.Unlock();
    Serve(frame);
    const bool keep = !server && StubsExist();
    mutex.Lock();
    --inService;
    if (!server) keepReading = keep;
    Schedule();
}

void ConnectionCore::Serve(Frame& frame, HeldBack* heldBack) {
    const ByteStream* request = frame.payload.get();
    const bool arriving = arrival.Holds(request);
    std::shared_ptr<Ipc::TransportOwner> owner = handler.lock();
    if (!owner) {
        // The connection is being taken down; it cannot read on from inside a frame.
        if (arriving) {
            arrival.Abandon();
            Fail(std::string());
        }
        return;
    }
    const bool large = request != nullptr && request->Size() >= kLargeFrame;
    if (large) {
        Lock lock(servingMutex);
        serving[request] = std::move(frame.budget);
    } else {
        frame.budget.Release();
    }
    std::shared_ptr<ByteStream> reply;
    ++servingDepth;
    try {
        reply = owner->Dispatch(std::move(frame.payload));
    } catch (const std::exception& error) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Serve",
               kServeFailed,
               std::string("serving a request of ") + peer + " failed: " + error.what());
        reply.reset();
    }
    --servingDepth;
    // What its stub did not read is dropped before the reply goes: the frame must be whole.
    if (arriving && !EndArrival(request)) reply.reset();
    if (large) {
        // Not given back by the service: its bytes count no longer once it has been served.
        BudgetShare share;
        Lock lock(servingMutex);
        auto found = serving.find(request);
        if (found != serving.end()) {
            share = std::move(found->second);
            serving.erase(found);
        }
    }
    if (frame.kind == kRequest && !closing.load()) {
        if (reply && reply->Size() > maxMessage) {
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Serve",
                   kMessageTooLarge,
                   "a reply of " + std::to_string(reply->Size()) +
                       " bytes exceeds the maximum message size of " + std::to_string(maxMessage) +
                       " bytes; " + peer + " gets no reply");
            reply.reset();
        }
        const unsigned char kind = reply ? kReply : kNoReply;
        const std::size_t size = reply ? reply->Size() : 0;
        const bool hold = heldBack != nullptr && HoldsBack(*heldBack, size);
        auto entry = std::make_shared<WriteEntry>();
        entry->Fill(kind, frame.callId, std::move(reply));
        if (hold) {
            ++heldBack->count;
            heldBack->bytes += size;
        }
        // A reply not held back is written before its thread serves on, so that a peer that
        // reads slowly holds back the threads serving it (and the replies they keep).
        Submit(std::move(entry), hold ? Submission::Hold : Submission::Wait);
    }
}

void ConnectionCore::OnFree(const std::shared_ptr<ByteStream>& stream) {
    if (!stream || stream->Size() < kLargeFrame) return;
    // A stub gives its request back before it calls the implementation, which then runs only
    // on a request that came whole.
    if (arrival.Holds(stream.get()) && !EndArrival(stream.get())) {
        throw StreamError("the rest of the request did not come");
    }
    BudgetShare share;
    Lock lock(servingMutex);
    auto found = serving.find(stream.get());
    if (found == serving.end()) return;
    share = std::move(found->second);
    serving.erase(found);
}

bool ConnectionCore::CompleteArrival() {
    ByteStream* stream = arrival.Stream();
    try {
        stream->Data();  // brings all of it in
    } catch (const StreamError&) {
        // The connection has been ended by the failed read.
        arrival.Abandon();
        return false;
    }
    return FinishArrival();
}

bool ConnectionCore::FinishArrival() {
    if (!arrival.Finish()) return false;
    ++framesReceived;
    bytesReceived += FrameHeader::kSize + arrival.Total();
    return true;
}

bool ConnectionCore::EndArrival(const ByteStream* stream) {
    if (!arrival.Holds(stream)) return true;
    if (!FinishArrival()) return false;
    Lock lock(mutex);
    readerBusy = false;
    Lend();
    return true;
}

bool ConnectionCore::StubsExist() {
    std::shared_ptr<Ipc::TransportOwner> owner = handler.lock();
    return owner && owner->NeedsWatching();
}

bool ConnectionCore::WriteFrame(unsigned char kind, std::uint32_t callId,
                                std::shared_ptr<ByteStream> payload) {
    WriteEntry entry;
    entry.Fill(kind, callId, std::move(payload));
    // Not owned: this thread waits until the writer is done with it.
    return Submit(std::shared_ptr<WriteEntry>(std::shared_ptr<void>(), &entry), Submission::Wait) ==
           IoStatus::Ok;
}

IoStatus ConnectionCore::Submit(std::shared_ptr<WriteEntry> entry, Submission how) {
    Lock lock(writeMutex);
    if (writeBroken) return IoStatus::Error;
    const std::size_t size = FrameHeader::kSize + entry->length;
    // What waits unsent with nobody waiting for it stays within one batch: beyond, the replier
    // waits for its write, as a peer that reads slowly must hold back the threads serving it.
    if (how == Submission::Hold && heldBackBytes + size > kMaxBatchBytes) how = Submission::Wait;
    entry->heldBack = how == Submission::Hold;
    entry->waited = how == Submission::Wait;
    entry->queued = true;
    writeQueue.push_back(entry);
    if (how == Submission::Hold) {
        heldBackBytes += size;
        heldBackQueued.fetch_add(1);
        return IoStatus::Ok;
    }
    if (!writing) SendQueued();
    // A failed send has ended the connection: a caller learns it from its wait for the reply.
    if (how == Submission::Send) return IoStatus::Ok;
    while (!entry->done) lock.Wait(entry->wake);
    return entry->status;
}

void ConnectionCore::SendQueued() {
    writing = true;
    std::shared_ptr<WriteEntry> batch[kMaxBatch];
    while (!writeQueue.empty()) {
        IoPart parts[4 * kMaxBatch];
        std::size_t count = 0;
        std::size_t partCount = 0;
        std::size_t bytes = 0;
        int heldBack = 0;
        while (!writeQueue.empty() && count < kMaxBatch) {
            WriteEntry& entry = *writeQueue.front();
            const std::size_t size = FrameHeader::kSize + entry.length;
            if (count != 0 && bytes + size > kMaxBatchBytes) break;
            bytes += size;
            if (entry.heldBack) {
                ++heldBack;
                heldBackBytes -= size;
            }
            parts[partCount].iov_base = entry.head;
            parts[partCount++].iov_len = FrameHeader::kSize;
            const ByteStream::LentRun lent =
                entry.keep ? entry.keep->Lent() : ByteStream::LentRun();
            if (lent.data != nullptr) {
                // The caller's long argument goes from its own memory: it waits in Call until
                // this send is done (ReleaseLent).
                const std::size_t after = lent.at + lent.size;
                if (lent.at != 0) {
                    parts[partCount].iov_base = const_cast<unsigned char*>(entry.payload);
                    parts[partCount++].iov_len = lent.at;
                }
                parts[partCount].iov_base = const_cast<unsigned char*>(lent.data);
                parts[partCount++].iov_len = lent.size;
                if (after != entry.length) {
                    parts[partCount].iov_base = const_cast<unsigned char*>(entry.payload + after);
                    parts[partCount++].iov_len = entry.length - after;
                }
            } else if (entry.length != 0) {
                parts[partCount].iov_base = const_cast<unsigned char*>(entry.payload);
                parts[partCount++].iov_len = entry.length;
            }
            entry.queued = false;
            entry.taken = true;
            batch[count++] = std::move(writeQueue.front());
            writeQueue.pop_front();
        }
        if (heldBack != 0) heldBackQueued.fetch_sub(heldBack);
        writeMutex.Unlock();

        // The first attempt never waits; a blocked one makes sure that someone reads, since the
        // peer may be waiting for us to read its answers before it reads on.
        const Clock::time_point deadline = Clock::now() + writeTimeout;
        std::size_t first = 0;
        IoResult result = carrier->Send(parts, partCount, kNoWait, first);
        if (result.status == IoStatus::Timeout) {
            {
                Lock lock(mutex);
                ++blockedWriters;
                readPaused = false;
                Schedule();
            }
            result = carrier->Send(parts, partCount, deadline, first);
            Lock lock(mutex);
            --blockedWriters;
        }
        if (result.status == IoStatus::Timeout) {
            Fail("the peer took nothing of a frame for " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout).count()) +
                 " ms");
        } else if (result.status != IoStatus::Ok) {
            Fail({});
        } else {
            framesSent += count;
            bytesSent += bytes;
        }
        // Sent (or never to be): the streams go now, outside the lock.
        for (std::size_t i = 0; i < count; ++i) batch[i]->keep.reset();

        writeMutex.Lock();
        for (std::size_t i = 0; i < count; ++i) {
            batch[i]->status = result.status;
            batch[i]->done = true;
            batch[i]->taken = false;
            if (batch[i]->waited) batch[i]->wake.notify_one();
            batch[i].reset();
        }
        if (result.status != IoStatus::Ok) {
            // The connection has ended: whatever is still queued fails with it.
            writeBroken = true;
            for (const std::shared_ptr<WriteEntry>& entry : writeQueue) {
                entry->status = IoStatus::Error;
                entry->queued = false;
                entry->done = true;
                if (entry->waited) entry->wake.notify_one();
            }
            writeQueue.clear();
            heldBackQueued.store(0);
            heldBackBytes = 0;
        }
    }
    writing = false;
}

void ConnectionCore::SendHeldBack() {
    if (heldBackQueued.load() == 0) return;
    Lock lock(writeMutex);
    if (!writing && !writeQueue.empty()) SendQueued();
}

// Callers waiting for replies are not counted: each takes the role itself when it is free.
// Requests in service may wait for replies to nested calls.
bool ConnectionCore::NeedsReader() const {
    return server || keepReading || blockedWriters > 0 || inService > 0;
}

std::shared_ptr<ConnectionCore::Pending> ConnectionCore::IdleCaller() const {
    for (const auto& entry : pending) {
        const std::shared_ptr<Pending>& candidate = entry.second;
        if (candidate->idle && !candidate->granted && !candidate->done &&
            candidate->depth < maxNested) {
            return candidate;
        }
    }
    return nullptr;
}

bool ConnectionCore::WorkerMayServe() const {
    if (inService < bound) return true;
    // Beyond the bound only when the requests in service wait for nested calls and no caller
    // can serve any more inside its wait: else the queue would wait for ever. The queue's hard
    // limit bounds the threads this takes (each serves a depth of requests).
    return !pending.empty() && IdleCaller() == nullptr;
}

void ConnectionCore::Schedule(std::shared_ptr<Pending>* wakeLater) {
    if (!open || handler.expired()) return;
    if (parked && !readerBusy && reader.HasBuffered()) {
        // A caller read more than its reply while the socket was parked: the poller would not
        // see those bytes, so a reader must. (With the role free, nobody touches the reader.)
        TakeSocketBack();
    }
    if (!readerBusy && !readPaused) {
        if (std::shared_ptr<Pending> caller = IdleCaller()) {
            // An idle caller reads its own reply with no handoff.
            readerBusy = true;
            lent = false;
            caller->granted = true;
            if (wakeLater != nullptr) {
                *wakeLater = std::move(caller);
            } else {
                caller->Wake();
            }
        } else if (!lent && !parked && NeedsReader()) {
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
        if (WorkerMayServe()) {
            const int available = idleWorkers + startingWorkers - (workerGrant ? 1 : 0);
            if (available > 0) {
                workerWake.notify_all();
            } else {
                Spawn(false);
            }
        } else if (std::shared_ptr<Pending> caller = IdleCaller()) {
            caller->Wake();
        }
    }
}

void ConnectionCore::Lend() {
    if (!open) return;
    if (IdleCaller() != nullptr || !NeedsReader()) {
        Schedule();
        return;
    }
    lent = true;
    lentSince = Clock::now();
    // Requests that lend it while it is still watched find it so.
    if (!watched) {
        std::weak_ptr<ConnectionCore> weak = shared_from_this();
        watched = LendWatcher::Watch([weak] {
            const std::shared_ptr<ConnectionCore> core = weak.lock();
            return core && core->CheckLent();
        });
    }
}

bool ConnectionCore::CheckLent() {
    Lock lock(mutex);
    if (!open) {
        watched = false;
        return false;
    }
    const Clock::time_point now = Clock::now();
    if (lent && !readerBusy && !readPaused && now - lentSince >= kLendLimit) {
        // The request that borrowed the role takes long: another thread reads for the others.
        lent = false;
        Schedule();
    }
    // Watched only while lent, so that the watcher looks at few connections however many are
    // busy; the next request that lends the role has it watched again.
    if (lent) return true;
    watched = false;
    return false;
}

void ConnectionCore::Spawn(bool asReader) {
    if (stopping) return;
    if (!asReader) ++startingWorkers;
    try {
        std::thread thread([self = shared_from_this(), asReader] { self->WorkerMain(asReader); });
        const std::thread::id id = thread.get_id();
        workers.emplace(id, std::move(thread));
    } catch (const std::system_error& error) {
        if (!asReader) --startingWorkers;
        if (asReader) readerBusy = false;
        // Nothing is left to read the socket for; callers still take the role themselves.
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Spawn", kNoThread,
               std::string("cannot start a worker for ") + peer + ": " + error.what());
    }
}

void ConnectionCore::WorkerMain(bool asReader) {
    Lock lock(mutex);
    if (!asReader) --startingWorkers;
    bool reader = asReader;
    for (;;) {
        if (reader) {
            reader = false;
            lock.Unlock();
            // Taking over from a long request: the replies it held back go out now.
            SendHeldBack();
            ReadLoop(nullptr);
            lock.Relock();
            continue;
        }
        if (!open) break;
        if (workerGrant) {
            workerGrant = false;
            reader = true;
            continue;
        }
        if (!queue.empty() && WorkerMayServe()) {
            ServeQueued();
            continue;
        }
        ++idleWorkers;
        const bool woken = lock.WaitFor(workerWake, kIdleTimeout) == std::cv_status::no_timeout;
        --idleWorkers;
        // One spare stays while the connection is active; a parked one keeps none.
        if (!woken && open && !workerGrant && !lent && (queue.empty() || !WorkerMayServe()) &&
            (idleWorkers >= kSpareWorkers || parked)) {
            break;
        }
    }
    if (!stopping) {
        // Leaves on its own: nobody joins it, and what it still touches it owns (`self`).
        auto self = workers.find(std::this_thread::get_id());
        if (self != workers.end()) {
            self->second.detach();
            workers.erase(self);
        }
    }
}

void ConnectionCore::WatchForLoss() {
    // A client reads only while it waits or serves; a watched one notices a lost peer at once.
    Lock lock(mutex);
    if (server) return;
    keepReading = true;
    Schedule();
}

Ipc::TransportStatistics ConnectionCore::Statistics() const {
    Ipc::TransportStatistics counted;
    counted.peer = peer;
    if (credentials.known) {
        counted.peerPid = credentials.pid;
        counted.peerUid = credentials.uid;
    }
    counted.bytesSent = bytesSent.load();
    counted.bytesReceived = bytesReceived.load();
    counted.framesSent = framesSent.load();
    counted.framesReceived = framesReceived.load();
    counted.faults = faults.load();
    return counted;
}

void ConnectionCore::SetCallTimeout(std::chrono::milliseconds timeout) {
    callTimeoutMs.store(timeout.count() < 0 ? 0 : static_cast<int>(timeout.count()));
}

void ConnectionCore::KeepUntilClosed(std::shared_ptr<void> token) {
    {
        Lock lock(mutex);
        // Once closed, the token goes at once; either way whatever is let go goes outside the
        // lock.
        if (open) std::swap(keepToken, token);
    }
    token.reset();
}

}  // namespace vexo::basekit::relay::detail
