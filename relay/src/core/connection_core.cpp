// How a connection's threads share its work. The units: the call table (call_table.h) pairs
// replies with calls, the write queue (write_queue.h) sends, the reader role (reader_role.h)
// says who reads, and the policies (serving_bounds.h, read_policy.h) decide; this file keeps
// the calls, connection_reader.cpp the reading and serving, connection_scheduler.cpp who gets
// the role and the queued requests.
//
// A longer frame, a truncated one, an unknown kind or a reply to a call id that nobody waits
// for and that never gave up ends the connection with one fault record; a late reply to a call
// that gave up is dropped, or handed to what the call left for it.
//
// Threads (leader/follower). At most one thread at a time holds the reader role and reads the
// carrier. A caller waiting for its reply takes the role when it is free, so a caller that reads
// its own reply returns without any handoff. A reader that gets someone else's reply hands it
// over and reads on. A reader that gets a request serves it itself and lends the role meanwhile:
// an idle caller gets it at once; else the process-wide lend watcher (lend_watcher.h) has a
// worker take it over once the request has been in service for LendPolicy::kLimit, and
// otherwise the reader takes it back when done. So a short request costs no thread handoff at
// all, a long one holds up the next request of the connection by at most about twice the
// limit, and a busy connection needs no thread of its own to watch over it.
//
// Writes. Frames wait in the write queue, and the first thread to find no write in progress
// sends everything queued in one gather-write, so that many callers on one connection share
// their system calls; a caller then waits for its reply, not for its write. A server reader that
// has another whole request buffered holds its reply back for the next send, so the replies of
// one read go out together; whoever next waits for the carrier, or the worker taking over from a
// long request, sends them. A reader that reads its own reply first hands out the other replies
// it has buffered, so that their callers need no reader woken.
//
// Bounds (ServingBounds). The runtime's own threads (workers) serve while fewer than
// Settings::maxRequestsInService requests of the connection are in service; beyond that
// requests queue. A caller blocked in a call serves requests that arrive meanwhile whatever
// that bound (so nested calls deeper than it go on without more threads), but only to
// Settings::maxNestedServing deep, so that no peer can grow a stack; a caller that deep leaves
// the reader role to others, and what it cannot serve waits for a worker, which may then go
// beyond the bound, but only a few at once (ServingBounds::ExtraWorkers). However the requests
// come, fast or one by one, no more than the ceiling of them are in service at once, nested
// ones included; past it they queue. Once the queue holds as many requests as the bound,
// reading stops, unless callers wait for replies that may be behind those requests: then a
// peer whose queued and in-service requests reach the hard limit keeps sending requests that
// it never lets finish, and is dropped. So that a good peer never gets there however many of
// its threads call, each end keeps its own calls within a window (ServingBounds::CallWindow,
// CallTable): a caller that finds it full waits for a place, until its deadline. Calls made for
// a request of the peer's that the thread serves take no place and never wait for one, as that
// request waits for them; there are at most as many as this end serves at once, the ceiling,
// and the window is the hard limit less the ceiling. Frames in progress and queued hold bytes of
// the buffer budget; a frame begun must complete within the partial-frame timeout, and a write must
// progress within the write timeout.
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
// right after its answers is busy (BusyPeer): its reader waits on the carrier like a client's,
// with the poller's reports stopped, since the poller's round trip would cost more than the
// thread.
//
// Waiting. A caller about to block polls first (spin_wait.h): for its reply on the carrier when
// it holds the reader role, else for a wake, which every hand-over signals.
//
// The end. A reader that meets the peer's end closes the connection, unless the peer only
// stopped writing (ByteCarrier::HungUp) while its requests are in service or queued and no
// call waits for a reply: then nobody reads any more, no call is sent, and the last of those
// requests closes the connection once its reply is out.
#include "core/connection_core.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <relay/call_timeout.h>

#include "call_timeout.h"
#include "core/enclosing_deadline.h"
#include "core/flake.h"
#include "core/handshake_codec.h"
#include "large_blocks.h"
#include "records.h"

namespace vexo::basekit::relay::detail {
namespace {

std::size_t MaxMessage(const Settings& settings) {
    // A frame length is a u32 and a ByteStream's size an unsigned.
    return settings.maxMessageSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : settings.maxMessageSize;
}

// Whose share of the buffer budget a peer's frames take: its uid, else its account; none
// when it is not known.
std::string BudgetUserOf(const PeerIdentity& identity) {
    if (!identity.known) return {};
    if (identity.uid >= 0) return "uid " + std::to_string(identity.uid);
    return identity.user.empty() ? std::string() : "user " + identity.user;
}

Clock::duration Milliseconds(int ms) {
    return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

}  // namespace

ConnectionCore::ConnectionCore(std::shared_ptr<ByteCarrier> carrier, Side side, std::string peer)
    : ConnectionCore(std::move(carrier), side, std::move(peer), Settings::Get()) {}

ConnectionCore::ConnectionCore(std::shared_ptr<ByteCarrier> carrier, Side side, std::string peer,
                               const Settings& settings)
    : carrier_(std::move(carrier)),
      server_(side == Side::Server),
      peer_(std::move(peer)),
      maxMessage_(MaxMessage(settings)),
      bounds_(settings.maxRequestsInService, settings.maxNestedServing),
      partialTimeout_(Milliseconds(settings.partialFrameTimeoutMs)),
      identity_(carrier_->Peer()),
      callTimeoutMs_(settings.callTimeoutMs < 0 ? 0 : settings.callTimeoutMs),
      // A legitimate message of the largest size always fits every share of the budget.
      budget_(settings.maxConnectionBuffer, settings.maxProcessBuffer, BudgetUserOf(identity_),
              maxMessage_),
      writes_(*carrier_, Milliseconds(settings.writeTimeoutMs), *this),
      reader_(*carrier_),
      arrival_(reader_, [this](const std::string& fault) { Fail(fault); }),
      readSpin_(std::chrono::microseconds(settings.spinMicroseconds)),
      wakeSpin_(std::chrono::microseconds(settings.spinMicroseconds)) {
    // Blocks kept for large messages stay within what the budget lets in at once.
    BoundLargeBlocks(settings.maxProcessBuffer);
}

ConnectionCore::~ConnectionCore() = default;

void ConnectionCore::Start(std::weak_ptr<Ipc::TransportOwner> owner) {
    Lock lock(mutex_);
    owner_ = std::move(owner);
    // A server takes a thread for its client only once the client sends something.
    if (server_) LeaveToPoller();
    Schedule();
}

Clock::time_point ConnectionCore::CallDeadline() const {
    const int threadMs = ThreadCallTimeoutMs();
    const int ms = threadMs >= 0 ? threadMs : callTimeoutMs_.load();
    const Clock::time_point own =
        ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : kNoDeadline;
    // A call made by what its thread serves inside a wait ends by that wait's deadline.
    return std::min(own, EnclosingDeadline());
}

std::shared_ptr<ByteStream> ConnectionCore::Call(std::shared_ptr<ByteStream> request,
                                                 bool expectReply) {
    if (!Sendable(request.get())) return nullptr;
    if (expectReply) return Exchange(std::move(request), nullptr);
    if (closing_.load()) return nullptr;
    // Its caller does not wait for the send: nothing lent may stay in it.
    request->OwnLent();
    WriteFrame(kOneWay, 0, std::move(request));
    return nullptr;
}

std::shared_ptr<ByteStream> ConnectionCore::CallWithLateReply(std::shared_ptr<ByteStream> request,
                                                              LateReply onLate) {
    if (!Sendable(request.get())) return nullptr;
    return Exchange(std::move(request), std::move(onLate));
}

bool ConnectionCore::Sendable(const ByteStream* request) const {
    if (request == nullptr) return false;
    if (request->Size() <= maxMessage_) return true;
    Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Call",
           kMessageTooLarge,
           "a request of " + std::to_string(request->Size()) +
               " bytes exceeds the maximum message size of " + std::to_string(maxMessage_) +
               " bytes and is not sent to " + peer_);
    return false;
}

std::shared_ptr<ByteStream> ConnectionCore::Exchange(std::shared_ptr<ByteStream> request,
                                                     LateReply onLate) {
    // Wants a core until it blocks: what its polling and that of others goes by.
    const RunningCaller running;
    const auto call = std::make_shared<PendingCall>();
    call->deadline = CallDeadline();
    call->within = EnclosingRequest();
    if (call->within && call->within->givenUp.load()) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Call",
               kCallTimedOut,
               "a call to " + peer_ +
                   " is made for a request whose caller gave up; it returns without a reply");
        return nullptr;
    }
    if (call->deadline != kNoDeadline) {
        const Clock::time_point now = Clock::now();
        if (call->deadline <= now) {
            // Made by what a caller serves past that caller's deadline: nobody would wait for
            // the reply, so the request does not go.
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Call",
                   kCallTimedOut,
                   "a call to " + peer_ +
                       " got no time before its deadline; it returns without a reply");
            return nullptr;
        }
        call->serveUntil = call->deadline - (call->deadline - now) / 8;
    }
    call->depth = ServingDepth::Now();
    // One made for the peer's own request takes no place in the window: that request waits
    // for it, and the peer's requests bound how many there are.
    call->windowed = !ServingDepth::Serves(this);
    call->onLate = std::move(onLate);
    {
        Lock lock(mutex_);
        // After the peer's end no reply can come.
        if (!open_ || endSeen_) return nullptr;
        if (call->windowed && !WaitForRoom(lock, *call)) return nullptr;
        calls_.Add(call);
    }
    // The caller waits for its reply, not for its write: whoever is writing sends it.
    const bool replyMayArrive = request->ArrivingReplyAllowed();
    call->request.Fill(kRequest, call->id, std::move(request));
    const bool lent = call->request.keep && call->request.keep->Lent().data != nullptr;
    // Writing for others too, it stops at its deadline: someone else goes on.
    if (writes_.Submit(call->request, WriteQueue::Submission::Send, call, call->deadline) ==
        IoStatus::Timeout) {
        // No room to queue it in time: it never went, and nothing of it is left anywhere.
        {
            Lock lock(mutex_);
            calls_.Forget(*call);
        }
        Report(
            __FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Call", kCallTimedOut,
            "a call to " + peer_ + " found no room to be sent in time; it returns without a reply");
        return nullptr;
    }
    std::shared_ptr<ByteStream> reply = AwaitReply(*call, replyMayArrive);
    if (lent) writes_.ReleaseLent(call->request);
    // Behind its request: the peer need not serve it any more, nor hold it against us. It goes
    // however full the queue is, as its request is queued or went.
    if (call->expired && cancels_.load() && !closing_.load())
        writes_.SubmitSignal(kCancel, call->id, call->deadline, true);
    // Answered or closed: what the call left for a late reply goes now, on its own thread.
    call->onLate = nullptr;
    return reply;
}

bool ConnectionCore::WaitForRoom(Lock& lock, const PendingCall& call) {
    const std::size_t window = bounds_.CallWindow();
    if (calls_.HasRoom(window, false)) return true;
    bool timedOut = false;
    {
        // A plain wait: the places are given up at the pace of the peer's replies.
        const RunningCaller::Blocked blocked;
        calls_.WaitsForRoom(true);
        // The places may be held by started calls that nobody collects yet: their replies are
        // read meanwhile (NeedsReader).
        Schedule();
        while (open_ && !endSeen_ && !calls_.HasRoom(window, true)) {
            if (call.deadline == kNoDeadline) {
                lock.Wait(calls_.Room());
            } else if (lock.WaitUntil(calls_.Room(), call.deadline) == std::cv_status::timeout) {
                timedOut = !calls_.HasRoom(window, true);
                break;
            }
        }
        calls_.WaitsForRoom(false);
    }
    const bool placed = open_ && !endSeen_ && !timedOut;
    // Room left beside the place it takes goes to the next waiter, which might have been told
    // of it while still blocked.
    calls_.PassRoomOn(placed ? window - 1 : window);
    if (placed) return true;
    if (timedOut) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Call",
               kCallTimedOut,
               "a call to " + peer_ + " found no room among the calls in flight (" +
                   std::to_string(window) + " at most) in time; it returns without a reply");
    }
    return false;
}

bool ConnectionCore::WriteFrame(unsigned char kind, std::uint32_t callId,
                                std::shared_ptr<ByteStream> payload) {
    // Sent by what a caller serves inside its wait: it is not waited for past that deadline.
    const Clock::time_point leaveBy = EnclosingDeadline();
    if (leaveBy != kNoDeadline) {
        return writes_.SubmitOwned(kind, callId, std::move(payload), leaveBy) == IoStatus::Ok;
    }
    WriteEntry entry;
    entry.Fill(kind, callId, std::move(payload));
    // This thread waits until the writer is done with it.
    return writes_.Submit(entry, WriteQueue::Submission::Wait) == IoStatus::Ok;
}

std::shared_ptr<ByteStream> ConnectionCore::AwaitReply(PendingCall& call, bool replyMayArrive) {
    // Whatever this thread serves meanwhile calls out with at most the time left.
    const EnclosingDeadlineScope enclosing(call.deadline);
    LateReply forgotten;  // let go of after the lock
    Lock lock(mutex_);
    bool spun = false;  // since the last time it blocked
    for (;;) {
        if (call.done) {
            if (call.granted) {
                // Answered (or closed) after the role was promised to us: pass it on.
                call.granted = false;
                role_.Release();
                Schedule();
            }
            break;
        }
        if (!open_) {
            calls_.Forget(call);
            break;
        }
        if ((call.deadline != kNoDeadline && Clock::now() >= call.deadline) || GivenUp(call)) {
            Expire(call, forgotten);
            break;
        }
        if (ReadIfFree(call, replyMayArrive)) continue;
        // Workers serve below the bound; above it, a caller that can still go deeper does.
        if (!queue_.empty() && bounds_.CallerServes(inService_, call.depth) &&
            Clock::now() < call.serveUntil) {
            ServeQueued(false);
            continue;
        }
        WaitForWake(lock, call, spun);
    }
    return std::move(call.reply);
}

bool ConnectionCore::ReadIfFree(PendingCall& call, bool replyMayArrive) {
    if (call.granted) {
        call.granted = false;  // the role is ours already
    } else if (!role_.Taken() && !readPaused_ && bounds_.MayNest(call.depth)) {
        role_.Take();
    } else {
        return false;
    }
    // It reads its reply itself: the poller need not tell of it.
    TakeCarrierBack();
    mutex_.Unlock();
    Flake::Point();
    ReadLoop(&call, replyMayArrive);
    mutex_.Lock();
    return true;
}

void ConnectionCore::WaitForWake(Lock& lock, PendingCall& call, bool& spun) {
    call.idle = true;
    if (!spun) {
        // Whatever came meanwhile, the loop looks again before it blocks.
        spun = true;
        SpinForWake(call);
        call.idle = false;
        return;
    }
    spun = false;
    call.signaled.store(false, std::memory_order_relaxed);
    const RunningCaller::Blocked blocked;
    if (call.deadline == kNoDeadline) {
        lock.Wait(call.wake);
    } else {
        lock.WaitUntil(call.wake, call.deadline);
    }
    call.idle = false;
}

bool ConnectionCore::SpinForWake(PendingCall& call) {
    const Clock::duration window = wakeSpin_.Window();
    if (window == Clock::duration::zero() || !SpinSlot::MachineHasFreeCore()) return false;
    SpinSlot slot(SpinSlot::Kind::Wake);
    if (!slot) return false;
    // Idle meanwhile: it may be handed the reader role or a request, and sees that as a wake.
    call.signaled.store(false, std::memory_order_relaxed);
    mutex_.Unlock();
    const bool woken =
        SpinUntil(window, [&] { return call.signaled.load(std::memory_order_acquire); });
    mutex_.Lock();
    wakeSpin_.Record(woken);
    return woken;
}

void ConnectionCore::SpinForBytes() {
    const Clock::duration window = readSpin_.Window();
    if (window == Clock::duration::zero() || !SpinSlot::MachineHasFreeCore()) return;
    SpinSlot slot(SpinSlot::Kind::Socket);
    if (slot) readSpin_.Record(reader_.SpinForBytes(window));
}

void ConnectionCore::Expire(PendingCall& call, LateReply& forgotten) {
    forgotten = calls_.Expire(call);
    call.expired = true;
    if (call.granted) {
        call.granted = false;
        role_.Release();
        Schedule();
    }
    Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Call", kCallTimedOut,
           "a call to " + peer_ + " got no reply in time; it returns without one");
}

bool ConnectionCore::Close() {
    std::deque<Frame> dropped;
    std::vector<LateReply> unanswered;  // what calls that gave up left, dropped uncalled
    bool watched = false;
    {
        Lock lock(mutex_);
        if (!open_) return false;
        open_ = false;
        closing_.store(true);
        calls_.CloseAll(unanswered);
        dropped.swap(queue_);
        cancelledQueued_ = 0;
        workerWake_.notify_all();
        watched = watching_;
        watching_ = false;
        if (role_.Is(ReaderRole::State::Parked)) role_.Unpark();
        armed_ = false;
    }
    if (watched) carrier_->Unwatch();
    budget_.Abandon();
    // Wakes a blocked reader and writer; the carrier's handle is closed only with the carrier,
    // which lives as long as the core, so no other thread can be handed its number meanwhile.
    carrier_->Shutdown();
    return true;
}

void ConnectionCore::Notify() {
    if (notified_.exchange(true)) return;
    if (std::shared_ptr<Ipc::TransportOwner> owner = owner_.lock()) owner->OnTransportClosed();
    std::shared_ptr<void> token;
    {
        Lock lock(mutex_);
        token = std::move(keepToken_);
    }
    // Let go of outside the lock: its destructor may take the listener's locks.
    token.reset();
}

void ConnectionCore::Fail(const std::string& fault) {
    // One record per connection, written before the peer can see the connection end.
    if (!fault.empty()) ++faults_;
    if (!fault.empty() && !closing_.load() && !reported_.exchange(true)) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Fail", kBadFrame,
               "closing the connection with " + peer_ + ": " + fault);
    }
    Close();
    Notify();
}

void ConnectionCore::Shutdown() {
    Close();
    std::vector<std::thread> threads;
    std::shared_ptr<void> token;
    {
        Lock lock(mutex_);
        stopping_ = true;
        for (auto& entry : workers_) threads.push_back(std::move(entry.second));
        workers_.clear();
        token = std::move(keepToken_);
    }
    token.reset();
    for (auto& thread : threads) {
        // The owner, and with it this transport, may be released on one of our own threads.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ConnectionCore::WriteBlocked(bool blocked) {
    Lock lock(mutex_);
    if (!blocked) {
        --blockedWriters_;
        return;
    }
    ++blockedWriters_;
    readPaused_ = false;
    Schedule();
}

void ConnectionCore::WriteFailed(const std::string& fault) {
    Fail(fault);
}

bool ConnectionCore::WriterWanted() {
    Lock lock(mutex_);
    if (stopping_) return false;
    try {
        std::thread thread([self = shared_from_this()] { self->WriterMain(); });
        const std::thread::id id = thread.get_id();
        workers_.emplace(id, std::move(thread));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void ConnectionCore::WriterMain() {
    writes_.Resume();
    Lock lock(mutex_);
    if (stopping_) return;
    // Done on its own: nobody joins it, and what it still touches it owns (`self`).
    auto self = workers_.find(std::this_thread::get_id());
    if (self != workers_.end()) {
        self->second.detach();
        workers_.erase(self);
    }
}

void ConnectionCore::OnFree(const std::shared_ptr<ByteStream>& stream) {
    if (!stream || stream->Size() < kLargeFrame) return;
    // A stub gives its request back before it calls the implementation, which then runs only
    // on a request that came whole. (A reply's caller has seen any failure as it decoded.)
    if (arrival_.Holds(stream.get())) {
        const bool reply = arrivalIsReply_;
        if (!EndArrival(stream.get()) && !reply) {
            throw StreamError("the rest of the request did not come");
        }
    }
    BudgetShare share;
    Lock lock(servingMutex_);
    auto found = serving_.find(stream.get());
    if (found == serving_.end()) return;
    share = std::move(found->second.share);
    serving_.erase(found);
}

void ConnectionCore::WatchForLoss() {
    // A client reads only while it waits or serves; a watched one notices a lost peer at once.
    Lock lock(mutex_);
    if (server_) return;
    keepReading_ = true;
    Schedule();
}

Ipc::TransportStatistics ConnectionCore::Statistics() const {
    Ipc::TransportStatistics counted;
    counted.peer = peer_;
    if (identity_.known) {
        counted.peerPid = identity_.pid;
        counted.peerUid = identity_.uid;
        counted.peerGid = identity_.gid;
    }
    counted.bytesSent = writes_.BytesSent();
    counted.bytesReceived = bytesReceived_.load();
    counted.framesSent = writes_.FramesSent();
    counted.framesReceived = framesReceived_.load();
    counted.faults = faults_.load();
    return counted;
}

void ConnectionCore::UseOptions(std::uint32_t options) {
    cancels_.store((options & kOptionCancel) != 0);
}

void ConnectionCore::SetCallTimeout(std::chrono::milliseconds timeout) {
    callTimeoutMs_.store(timeout.count() < 0 ? 0 : static_cast<int>(timeout.count()));
}

void ConnectionCore::KeepUntilClosed(std::shared_ptr<void> token) {
    {
        Lock lock(mutex_);
        // Once closed, the token goes at once; either way whatever is let go goes outside the
        // lock.
        if (open_) std::swap(keepToken_, token);
    }
    token.reset();
}

}  // namespace vexo::basekit::relay::detail
