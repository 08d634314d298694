// The reader of a connection: the holder of the reader role reads frames (ReadLoop), hands
// each to the handler of its kind, and serves the requests it keeps. See connection_core.cpp
// for how the threads share this.
#include "core/connection_core.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <relay/errors.h>

#include "core/enclosing_deadline.h"
#include "core/flake.h"
#include "large_blocks.h"
#include "records.h"

namespace vexo::basekit::relay::detail {
namespace {

// A frame with more than this still to come has the poller's reports stopped while it is read.
constexpr std::size_t kLongPayload = 256 * 1024;

bool IsReply(unsigned char kind) {
    return kind == kReply || kind == kNoReply;
}

bool IsRequest(unsigned char kind) {
    return kind == kRequest || kind == kOneWay;
}

}  // namespace

void ConnectionCore::ReadLoop(PendingCall* self, bool replyMayArrive) {
    ReadTurn turn;
    turn.self = self;
    turn.replyMayArrive = self != nullptr && replyMayArrive;
    while (ReadNext(turn) == Next::ReadOn) {
    }
    if (turn.heldBack.count != 0)
        writes_.SendHeldBack(self != nullptr ? self->deadline : kNoDeadline);
}

ConnectionCore::Next ConnectionCore::ReadNext(ReadTurn& turn) {
    FrameHeader next;
    const bool whole = reader_.HasWholeFrame(next);
    if (turn.ownDone && !(whole && IsReply(next.kind))) return HandOn(turn);
    const bool byCaller = turn.self != nullptr;
    // Its request was given up on (a cancel it read itself, maybe): it gives up too. So does a
    // caller past its deadline, however many frames are still to read: a peer with a backlog
    // would otherwise keep it reading for others.
    if (byCaller && !turn.ownDone && (GivenUp(*turn.self) || Overdue(*turn.self)))
        return OnQuiet(turn, kNoDeadline);
    if (!whole) {
        // About to wait for the carrier: replies held back go out first.
        writes_.SendHeldBack(byCaller ? turn.self->deadline : kNoDeadline);
        turn.heldBack = WriteQueue::HeldBack();
        // A caller's reply may be microseconds away, and so may a busy peer's next request.
        if ((byCaller || (server_ && busy_.load())) && !reader_.HasBuffered()) SpinForBytes();
    }
    const Clock::time_point between = ReadWait::Between(
        byCaller, byCaller ? turn.self->deadline : kNoDeadline, !byCaller && WaitsOnCarrier());
    Frame frame;
    std::string fault;
    // Only a worker takes a request as it arrives: a caller may have to hand the role on.
    const ReadStatus status = ReadWait::LeavesDrained(between, reader_.Drained(), peerEnded_.load())
                                  ? ReadStatus::Timeout
                                  : ReadFrame(frame, between, !byCaller,
                                              turn.replyMayArrive ? turn.self : nullptr, fault);
    if (status == ReadStatus::Timeout) return OnQuiet(turn, between);
    if (status == ReadStatus::Ended) return OnPeerEnd();
    if (status != ReadStatus::Ok) {
        Fail(status == ReadStatus::Fault ? fault : std::string());
        return Next::Leave;
    }
    if (frame.kind == kCancel) return OnCancel(frame);
    return IsReply(frame.kind) ? OnReply(turn, frame) : OnRequest(turn, frame);
}

ConnectionCore::Next ConnectionCore::HandOn(ReadTurn& turn) {
    PassRoleOn(turn.keepReading);
    return Next::Leave;
}

void ConnectionCore::PassRoleOn(bool keepReading) {
    std::shared_ptr<PendingCall> successor;
    {
        Lock lock(mutex_);
        keepReading_ = keepReading;
        role_.Release();
        Schedule(&successor);
    }
    if (successor) {
        Flake::Point();
        successor->Wake();
    }
}

ConnectionCore::Next ConnectionCore::OnQuiet(const ReadTurn& turn, Clock::time_point between) {
    // The calling caller's deadline passed between frames, or a worker found nothing to read
    // for a while: the role is given up, a worker's to the poller.
    reader_.ForgetDrained();
    // A busy peer that went quiet for the idle read time is one no longer.
    if (between == kUntilIdle) busy_.store(false);
    Lock lock(mutex_);
    if (turn.self != nullptr) {
        role_.Release();
    } else if (!LeaveToPoller()) {
        return Next::ReadOn;  // bytes were told meanwhile
    }
    Schedule();
    return Next::Leave;
}

ConnectionCore::Next ConnectionCore::OnPeerEnd() {
    // A peer that only stopped writing still gets the answers to what it asked for; one that
    // went gets none, and lets go of everything at once.
    const bool reads = !carrier_->HungUp();
    {
        Lock lock(mutex_);
        // Calls waiting for replies get none now; with none, what the peer asked for is still
        // answered, and nobody reads meanwhile.
        if (reads && open_ && calls_.Empty() && (inService_ > 0 || !queue_.empty())) {
            endSeen_ = true;
            role_.Release();
            Schedule();
            return Next::Leave;
        }
    }
    Fail(std::string());
    return Next::Leave;
}

void ConnectionCore::EndAfterLast() {
    writes_.SendHeldBack();
    Fail(std::string());
}

ReadStatus ConnectionCore::ReadFrame(Frame& frame, Clock::time_point deadline, bool mayArrive,
                                     const PendingCall* arrivingReplyTo, std::string& fault) {
    FrameHeader header;
    const ReadStatus status = reader_.ReadHeader(header, deadline, partialTimeout_, fault);
    if (status != ReadStatus::Ok) return status;
    frame.callId = header.callId;
    frame.kind = header.kind;
    fault = CheckFrameHeader(header, maxMessage_, cancels_.load());
    if (!fault.empty()) return ReadStatus::Fault;
    if (frame.kind == kNoReply || frame.kind == kCancel) {
        frame.payload.reset();
        ++framesReceived_;
        bytesReceived_ += FrameHeader::kSize;
        return ReadStatus::Ok;
    }
    // Nothing is read meanwhile: a peer that finds no room is held back by its own carrier. A
    // small frame takes its room at once; a long one as it comes, so that one only announced
    // holds next to nothing. Room is waited for as long as it takes: it is held only by frames
    // that come whole or end within their partial-frame timeout, and by requests in service.
    FrameRoom* room = nullptr;
    if (header.length <= BufferBudget::kSmallFrame) {
        if (!budget_.Take(header.length, kNoDeadline)) return ReadStatus::Lost;
        frame.budget = BudgetShare(&budget_, header.length);
    } else {
        std::unique_ptr<FrameRoom> taken = budget_.BeginFrame(header.length);
        room = taken.get();
        frame.budget = BudgetShare(std::move(taken));
    }
    const std::size_t reused = ReusedBlocksTaken();
    frame.payload = ByteStream::Make(header.length);
    if (room != nullptr && ReusedBlocksTaken() != reused && !room->TakeAll()) {
        // A reused block is in memory already, all of it: its frame takes room for all of it,
        // or fresh pages, which cost memory only as its bytes come.
        frame.payload.reset();
        const FreshBlocks fresh;
        frame.payload = ByteStream::Make(header.length);
    }
    unsigned char* to = frame.payload->Extend(header.length);
    const std::size_t buffered = reader_.Buffered();
    const bool longOne = header.length > buffered && header.length - buffered > kLongPayload;
    if (longOne) {
        // The rest of a long frame comes in many pieces: the poller would be told of each one
        // while this reader waits for it anyway. Parking arms the carrier again.
        Lock lock(mutex_);
        TakeCarrierBack();
    }
    const bool ownReply =
        arrivingReplyTo != nullptr && frame.kind == kReply && frame.callId == arrivingReplyTo->id;
    if (longOne && ((mayArrive && IsRequest(frame.kind)) || ownReply)) {
        // Its stub, or its caller, reads the rest as it decodes it; counted once it is in
        // (EndArrival).
        arrivalIsReply_ = ownReply;
        const std::size_t have = reader_.TakeBuffered(to, header.length);
        arrival_.Begin(frame.payload, have, Clock::now() + partialTimeout_, room);
        return ReadStatus::Ok;
    }
    const ReadStatus read = reader_.ReadPayload(to, header.length, partialTimeout_, fault, room);
    if (room != nullptr) room->Stop();
    if (read == ReadStatus::Ok) {
        ++framesReceived_;
        bytesReceived_ += FrameHeader::kSize + header.length;
    }
    return read;
}

ConnectionCore::Next ConnectionCore::OnReply(ReadTurn& turn, Frame& frame) {
    const bool mine = turn.self != nullptr && frame.callId == turn.self->id;
    // Whether a client must go on reading once its caller is gone: only while it serves objects
    // of its own. Asked here, outside the lock.
    const bool keep = mine && !server_ && StubsExist();
    bool arriving = arrival_.Holds(frame.payload.get());
    Lock lock(mutex_);
    CallTable::Match match = calls_.Take(frame.callId);
    if (arriving && !(match.fate == CallTable::Fate::Mine && match.call.get() == turn.self)) {
        // Its caller is gone meanwhile: it comes in whole, and goes where any other reply goes.
        lock.Unlock();
        if (!CompleteArrival()) return Next::Leave;
        arriving = false;
        lock.Relock();
    }
    if (match.fate == CallTable::Fate::Late) {
        lock.Unlock();
        // Its caller gave up: the bytes go back with the frame, or to what it left for them.
        return match.onLate ? RunLate(turn, match.onLate, frame) : Next::ReadOn;
    }
    if (match.fate == CallTable::Fate::Stray) {
        lock.Unlock();
        Fail("a reply to call id " + std::to_string(frame.callId) + ", which no caller waits for");
        return Next::Leave;
    }
    PendingCall& target = *match.call;
    target.reply = std::move(frame.payload);
    target.done = true;
    if (arriving) {
        // Its room is read into until the caller frees it (OnFree).
        Lock serving(servingMutex_);
        serving_[target.reply.get()] = ServingShare{++servingNumber_, std::move(frame.budget)};
    } else {
        frame.budget.Release();
    }
    if (&target == turn.self) {
        turn.ownDone = true;
        turn.keepReading = keep;
        if (!arriving) return Next::ReadOn;
        // Its caller keeps the role while it decodes the rest, and passes it on once it frees
        // the reply (EndArrival).
        arrivalKeepsReading_ = keep;
        return Next::Leave;
    }
    Next next = Next::ReadOn;
    if (turn.self == nullptr && !NeedsReader()) {
        // Nothing else to wait for: the next caller reads its own reply.
        role_.Release();
        Schedule();
        next = Next::Leave;
    }
    lock.Unlock();
    Flake::Point();
    target.Wake();
    return next;
}

ConnectionCore::Next ConnectionCore::RunLate(ReadTurn& turn, LateReply& onLate, Frame& frame) {
    frame.budget.Release();
    {
        Lock lock(mutex_);
        // A connection that ended meanwhile drops it uncalled.
        if (!open_) return Next::Leave;
        // What it does may take long, or call the peer: others read meanwhile.
        LendRole();
    }
    Flake::Point();
    try {
        onLate(std::move(frame.payload));
    } catch (const std::exception& error) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::RunLate",
               kServeFailed,
               std::string("handling a late reply of ") + peer_ + " failed: " + error.what());
    }
    onLate = nullptr;
    Lock lock(mutex_);
    return AfterLending(turn);
}

ConnectionCore::Next ConnectionCore::OnRequest(ReadTurn& turn, Frame& frame) {
    bool arriving = arrival_.Holds(frame.payload.get());
    Lock lock(mutex_);
    // The bound holds back workers; a caller serves inside its wait whatever the bound, but only
    // to a depth. Beyond, the request waits for a worker or for a shallower caller.
    // A caller near its deadline leaves it to a worker: serving it could hold the caller past.
    bool queueIt =
        bounds_.Queues(turn.self != nullptr, inService_, ServingDepth::Now(), queue_.size()) ||
        (turn.self != nullptr && Clock::now() >= turn.self->serveUntil);
    if (open_ && arriving && queueIt) {
        // Another thread will serve it: all of it comes in first.
        lock.Unlock();
        if (!CompleteArrival()) return Next::Leave;
        arriving = false;
        lock.Relock();
        queueIt = bounds_.Queues(false, inService_, 0, queue_.size());
    }
    if (!open_) {
        if (arriving) arrival_.Abandon();
        return Next::Leave;
    }
    if (!queueIt) return ServeAsReader(turn, frame, arriving);
    std::string fault;
    std::vector<std::uint32_t> shed;
    const Next next = QueueRequest(frame, fault, shed);
    if (!fault.empty() || !shed.empty()) lock.Unlock();
    for (const std::uint32_t id : shed) writes_.SubmitSignal(kNoReply, id);
    if (!fault.empty()) Fail(fault);
    return next;
}

ConnectionCore::Next ConnectionCore::OnCancel(const Frame& frame) {
    Lock lock(mutex_);
    for (Frame& queued : queue_) {
        if (queued.kind == kRequest && queued.callId == frame.callId && !queued.cancelled) {
            queued.cancelled = true;
            ++cancelledQueued_;
            return Next::ReadOn;
        }
    }
    auto serving = served_.find(frame.callId);
    if (serving != served_.end()) {
        // The calls it makes give up now: it is answered soon, and holds a thread no longer.
        const std::shared_ptr<ServedRequest> request = serving->second;
        if (!request->givenUp.exchange(true)) ++cancelledInService_;
        calls_.ForEach([&request](PendingCall& call) {
            if (call.within == request) call.Wake();
        });
    }
    // Otherwise answered already: the reply crossed the cancel, and the peer drops it.
    return Next::ReadOn;
}

std::shared_ptr<ServedRequest> ConnectionCore::ServiceBegins(const Frame& frame) {
    if (frame.kind != kRequest || !cancels_.load()) return nullptr;
    auto served = std::make_shared<ServedRequest>();
    if (frame.cancelled) {
        served->givenUp.store(true);
        ++cancelledInService_;
    }
    served_[frame.callId] = served;
    return served;
}

void ConnectionCore::ServiceEnds(const Frame& frame, const std::shared_ptr<ServedRequest>& served) {
    if (!served) return;
    Lock lock(mutex_);
    if (served->givenUp.load()) --cancelledInService_;
    auto serving = served_.find(frame.callId);
    // A peer that reused the id meanwhile has the newer one there.
    if (serving != served_.end() && serving->second == served) served_.erase(serving);
}

void ConnectionCore::ShedCancelled(std::vector<std::uint32_t>& shed) {
    std::deque<Frame> kept;
    for (Frame& queued : queue_) {
        if (!queued.cancelled) {
            kept.push_back(std::move(queued));
        } else {
            shed.push_back(queued.callId);
        }
    }
    // What goes is let go of here: a budget share takes only the budget's own lock.
    queue_.swap(kept);
    cancelledQueued_ = 0;
}

ConnectionCore::Next ConnectionCore::QueueRequest(Frame& frame, std::string& fault,
                                                  std::vector<std::uint32_t>& shed) {
    if (cancelledQueued_ != 0 &&
        queue_.size() + static_cast<std::size_t>(inService_) >= bounds_.HardLimit()) {
        ShedCancelled(shed);
    }
    // Requests the peer gave up on are not held against it.
    if (bounds_.Overrun(queue_.size() - cancelledQueued_, inService_ - cancelledInService_)) {
        fault = "the peer keeps sending requests that it never lets finish (" +
                std::to_string(queue_.size()) + " waiting, " + std::to_string(bounds_.HardLimit()) +
                " at most with those in service)";
        return Next::Leave;
    }
    queue_.push_back(std::move(frame));
    if (bounds_.PausesReading(queue_.size(), blockedWriters_ > 0, !calls_.Empty())) {
        readPaused_ = true;
        role_.Release();
        Schedule();
        return Next::Leave;
    }
    Schedule();
    return Next::ReadOn;
}

ConnectionCore::Next ConnectionCore::ServeAsReader(ReadTurn& turn, Frame& frame, bool arriving) {
    // Another request of the same read follows: this reply may wait for the next send, so that
    // the replies of one read go out together. (Asked while the role is ours.)
    FrameHeader following;
    const bool holdBack = reader_.HasWholeFrame(following) && IsRequest(following.kind);
    ++inService_;
    std::shared_ptr<ServedRequest> served = ServiceBegins(frame);
    // An arriving request keeps the role until it is in (EndArrival).
    if (!arriving) LendRole();
    mutex_.Unlock();
    Flake::Point();
    Serve(frame, std::move(served), holdBack ? &turn.heldBack : nullptr);
    const bool keep = !server_ && StubsExist();
    mutex_.Lock();
    --inService_;
    if (!server_) keepReading_ = keep;
    if (LastServed()) {
        mutex_.Unlock();
        EndAfterLast();
        mutex_.Lock();
        return Next::Leave;
    }
    return AfterLending(turn);
}

ConnectionCore::Next ConnectionCore::AfterLending(const ReadTurn& turn) {
    // Nobody needed the role meanwhile: a worker reads on, with no thread woken at all, and so
    // does a caller that has its reply (it hands on the other replies read with it).
    const bool readsOn = turn.self == nullptr || turn.ownDone;
    if (readsOn && role_.Is(ReaderRole::State::Lent) && open_) {
        role_.Reclaim();
        Schedule();
        return Next::ReadOn;
    }
    Schedule();
    return Next::Leave;
}

bool ConnectionCore::CompleteArrival() {
    ByteStream* stream = arrival_.Stream();
    try {
        stream->Data();  // brings all of it in
    } catch (const StreamError&) {
        // The connection has been ended by the failed read.
        arrival_.Abandon();
        return false;
    }
    return FinishArrival();
}

bool ConnectionCore::FinishArrival() {
    if (!arrival_.Finish()) return false;
    ++framesReceived_;
    bytesReceived_ += FrameHeader::kSize + arrival_.Total();
    return true;
}

bool ConnectionCore::EndArrival(const ByteStream* stream) {
    if (!arrival_.Holds(stream)) return true;
    if (arrivalIsReply_) {
        arrivalIsReply_ = false;
        const bool whole = FinishArrival();
        PassRoleOn(arrivalKeepsReading_);
        return whole;
    }
    if (!FinishArrival()) return false;
    Lock lock(mutex_);
    LendRole();
    return true;
}

void ConnectionCore::ServeQueued(bool byWorker) {
    Frame frame = std::move(queue_.front());
    queue_.pop_front();
    const bool beyond = byWorker && inService_ >= bounds_.InService();
    if (beyond) ++beyondBound_;
    ++inService_;
    Dequeued(frame);
    std::shared_ptr<ServedRequest> served = ServiceBegins(frame);
    if (readPaused_ && bounds_.ResumesReading(queue_.size())) readPaused_ = false;
    Schedule();
    mutex_.Unlock();
    Flake::Point();
    Serve(frame, std::move(served));
    const bool keep = !server_ && StubsExist();
    mutex_.Lock();
    --inService_;
    if (beyond) --beyondBound_;
    if (!server_) keepReading_ = keep;
    if (LastServed()) {
        mutex_.Unlock();
        EndAfterLast();
        mutex_.Lock();
        return;
    }
    Schedule();
}

void ConnectionCore::Serve(Frame& frame, std::shared_ptr<ServedRequest> served,
                           WriteQueue::HeldBack* heldBack) {
    // Only its address is kept: the stub may give the request back while it serves, and a
    // later frame, read meanwhile, may then be made where it was. What is looked up by the
    // address afterwards is checked by its number.
    const ByteStream* request = frame.payload.get();
    const bool arriving = arrival_.Holds(request);
    const std::uint64_t arrival = arriving ? arrival_.Number() : 0;
    const std::shared_ptr<Ipc::TransportOwner> owner = owner_.lock();
    if (!owner) {
        ServiceEnds(frame, served);
        // The connection is being taken down; it cannot read on from inside a frame.
        if (arriving) {
            arrival_.Abandon();
            Fail(std::string());
        }
        return;
    }
    const bool large = request != nullptr && request->Size() >= kLargeFrame;
    std::uint64_t servingNumber = 0;
    if (large) {
        Lock lock(servingMutex_);
        servingNumber = ++servingNumber_;
        serving_[request] = ServingShare{servingNumber, std::move(frame.budget)};
    } else {
        frame.budget.Release();
    }
    std::shared_ptr<ByteStream> reply;
    {
        const ServedRequestScope scope(served);
        reply = Dispatch(*owner, frame);
    }
    ServiceEnds(frame, served);
    // What its stub did not read is dropped before the reply goes: the frame must be whole.
    // (A stub that gave it back has ended its arrival already; the one going on now, if any, is
    // another frame's.)
    if (arriving && arrival_.Holds(request, arrival) && !EndArrival(request)) reply.reset();
    if (large) {
        // Not given back by the service: its bytes count no longer once it has been served.
        BudgetShare share;
        Lock lock(servingMutex_);
        auto found = serving_.find(request);
        if (found != serving_.end() && found->second.number == servingNumber) {
            share = std::move(found->second.share);
            serving_.erase(found);
        }
    }
    // One its peer gave up on is answered all the same: the reply may name objects, which the
    // peer gives back once it comes late.
    if (frame.kind == kRequest && !closing_.load()) Reply(frame, std::move(reply), heldBack);
}

std::shared_ptr<ByteStream> ConnectionCore::Dispatch(Ipc::TransportOwner& owner, Frame& frame) {
    const ServingDepth::Scope serving(this);
    try {
        return owner.Dispatch(std::move(frame.payload));
    } catch (const std::exception& error) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Serve",
               kServeFailed,
               std::string("serving a request of ") + peer_ + " failed: " + error.what());
        return nullptr;
    }
}

void ConnectionCore::Reply(const Frame& frame, std::shared_ptr<ByteStream> reply,
                           WriteQueue::HeldBack* heldBack) {
    if (reply && reply->Size() > maxMessage_) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Serve",
               kMessageTooLarge,
               "a reply of " + std::to_string(reply->Size()) +
                   " bytes exceeds the maximum message size of " + std::to_string(maxMessage_) +
                   " bytes; " + peer_ + " gets no reply");
        reply.reset();
    }
    const unsigned char kind = reply ? kReply : kNoReply;
    const std::size_t size = reply ? reply->Size() : 0;
    // A lent reply is not held back: what keeps its lent bytes may hold the service's objects,
    // let go of by the writer once it is sent, outside the queue's lock.
    const bool lent = reply && reply->Lent().data != nullptr;
    const bool hold = !lent && heldBack != nullptr && heldBack->Admits(size);
    if (hold) heldBack->Add(size);
    // A reply not held back is written before its thread serves on, so that a peer that reads
    // slowly holds back the threads serving it (and the replies they keep); but not past the
    // deadline of a wait its thread serves in.
    writes_.SubmitReply(kind, frame.callId, std::move(reply), hold, EnclosingDeadline());
}

bool ConnectionCore::StubsExist() const {
    const std::shared_ptr<Ipc::TransportOwner> owner = owner_.lock();
    return owner && owner->NeedsWatching();
}

}  // namespace vexo::basekit::relay::detail
