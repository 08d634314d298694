#include "core/write_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/flake.h"

namespace vexo::basekit::relay::detail {

void WriteEntry::Fill(unsigned char kind, std::uint32_t callId,
                      std::shared_ptr<ByteStream> stream) {
    FrameHeader header;
    header.length = stream ? stream->Size() : 0;
    header.callId = callId;
    header.kind = kind;
    EncodeFrameHeader(header, head);
    length = header.length;
    // A lent run is sent from where it is (see AddParts).
    payload = length != 0 ? stream->OwnBytes() : nullptr;
    keep = std::move(stream);
}

// Filled up to `count` and `partCount` before it is read: left uninitialized, as it is made for
// every send.
struct WriteQueue::Batch {
    static constexpr std::size_t kNoPart = ~std::size_t(0);

    WriteEntry* entries[kMaxBatch];
    std::shared_ptr<void> owners[kMaxBatch];
    // Sent (or never to be): let go of outside the lock.
    std::shared_ptr<ByteStream> streams[kMaxBatch];
    // A frame takes at most four parts: its header, and its payload around a lent run.
    IoPart parts[4 * kMaxBatch];
    std::size_t lentPart[kMaxBatch];  // each entry's lent run among the parts, or kNoPart
    std::size_t count = 0;
    std::size_t partCount = 0;
    std::size_t bytes = 0;
    std::size_t first = 0;       // the first part not all sent
    bool begun = false;          // its first send was tried
    Clock::time_point deadline;  // the write timeout's, from its first send

    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // What is filled of `from` (its writer hands it on).
    void Take(Batch& from) {
        for (std::size_t i = 0; i < from.count; ++i) {
            entries[i] = from.entries[i];
            owners[i] = std::move(from.owners[i]);
            lentPart[i] = from.lentPart[i];
        }
        std::copy(from.parts, from.parts + from.partCount, parts);
        count = from.count;
        partCount = from.partCount;
        bytes = from.bytes;
        first = from.first;
        begun = from.begun;
        deadline = from.deadline;
        from.count = 0;
    }
};

namespace {

void AddPart(IoPart* parts, std::size_t& count, const unsigned char* data, std::size_t n) {
    // The carrier only reads what it is given to send.
    parts[count].iov_base = const_cast<unsigned char*>(data);
    parts[count++].iov_len = n;
}

// The parts of one frame; `lentPart` is where its lent run is, if it has one.
void AddParts(IoPart* parts, std::size_t& count, const WriteEntry& entry, std::size_t& lentPart) {
    AddPart(parts, count, entry.head, FrameHeader::kSize);
    const ByteStream::LentRun lent = entry.keep ? entry.keep->Lent() : ByteStream::LentRun();
    if (lent.data == nullptr) {
        if (entry.length != 0) AddPart(parts, count, entry.payload, entry.length);
        return;
    }
    // The caller's long argument goes from its own memory: before it returns, the send is
    // done or the rest of the run copied in (ReleaseLent).
    const std::size_t after = lent.at + lent.size;
    if (lent.at != 0) AddPart(parts, count, entry.payload, lent.at);
    lentPart = count;
    AddPart(parts, count, lent.data, lent.size);
    if (after != entry.length) AddPart(parts, count, entry.payload + after, entry.length - after);
}

// How long a blocked writer waits on the carrier at a time while a lent run of its batch may
// have to be copied in for a submitter that returns.
constexpr auto kLentSlice = std::chrono::milliseconds(2);

#if defined(_WIN32)
// The pipe carrier cancels a send from the caller's memory that its deadline cuts short, and
// does not yet go on from where it stopped: there a send is never cut short. A writer with a
// deadline hands on as soon as the pipe is full instead, and a lent run is the caller's until
// its send ends.
constexpr bool kCutsSends = false;
#else
constexpr bool kCutsSends = true;
#endif

}  // namespace

WriteQueue::WriteQueue(ByteCarrier& carrier, Clock::duration writeTimeout, Events& events)
    : carrier_(carrier), writeTimeout_(writeTimeout), events_(events) {}

WriteQueue::~WriteQueue() {
    Lock lock(mutex_);
    for (Queued& queued : queue_) {
        if (queued.entry->pooled) delete queued.entry;  // NOLINT(cppcoreguidelines-owning-memory)
    }
    if (!handedOn_) return;
    for (std::size_t i = 0; i < handedOn_->count; ++i) {
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
        if (handedOn_->entries[i]->pooled) delete handedOn_->entries[i];
    }
}

IoStatus WriteQueue::Submit(WriteEntry& entry, Submission how, std::shared_ptr<void> owner,
                            Clock::time_point leaveBy) {
    Lock lock(mutex_);
    return Queue(lock, entry, how, std::move(owner), leaveBy);
}

IoStatus WriteQueue::SubmitReply(unsigned char kind, std::uint32_t callId,
                                 std::shared_ptr<ByteStream> reply, bool holdBack,
                                 Clock::time_point leaveBy) {
    if (!holdBack && leaveBy != kNoDeadline) {
        return SubmitOwned(kind, callId, std::move(reply), leaveBy);
    }
    WriteEntry waited;  // used when the reply is written before its thread serves on
    Lock lock(mutex_);
    if (broken_) return IoStatus::Error;
    // What waits unsent with nobody waiting for it stays within one batch: beyond, the replier
    // waits for its write, as a peer that reads slowly must hold back the threads serving it.
    const std::size_t size = FrameHeader::kSize + (reply ? reply->Size() : 0);
    const bool hold = holdBack && heldBackBytes_ + size <= kMaxBatchBytes;
    WriteEntry& entry = hold ? Spare() : waited;
    entry.Fill(kind, callId, std::move(reply));
    return Queue(lock, entry, hold ? Submission::Hold : Submission::Wait, nullptr, kNoDeadline);
}

IoStatus WriteQueue::SubmitOwned(unsigned char kind, std::uint32_t callId,
                                 std::shared_ptr<ByteStream> payload, Clock::time_point leaveBy,
                                 bool always) {
    if (payload) payload->OwnLent();
    Lock lock(mutex_);
    if (broken_) return IoStatus::Error;
    WriteEntry& entry = Spare();
    entry.Fill(kind, callId, std::move(payload));
    return Queue(lock, entry, Submission::Send, nullptr, leaveBy, always);
}

IoStatus WriteQueue::SubmitRun(WriteEntry* const* entries, std::shared_ptr<void>* owners,
                               std::size_t count) {
    Lock lock(mutex_);
    if (broken_) return IoStatus::Error;
    for (std::size_t i = 0; i < count; ++i) {
        Enqueue(*entries[i], Submission::Send, std::move(owners[i]));
    }
    // As with Send, a failed write has ended the connection: the callers learn it from their
    // waits for the replies.
    if (!writing_) SendQueued(kNoDeadline);
    return IoStatus::Ok;
}

void WriteQueue::Enqueue(WriteEntry& entry, Submission how, std::shared_ptr<void> owner) {
    entry.heldBack = how == Submission::Hold;
    entry.waited = how == Submission::Wait;
    entry.queued = true;
    entry.taken = false;
    entry.done = false;
    entry.leaving = false;
    entry.lentOwned = false;
    queue_.push_back(Queued{&entry, std::move(owner)});
}

IoStatus WriteQueue::Queue(Lock& lock, WriteEntry& entry, Submission how,
                           std::shared_ptr<void> owner, Clock::time_point leaveBy, bool always) {
    if (broken_) return IoStatus::Error;
    if (how == Submission::Send && leaveBy != kNoDeadline && !always) {
        while (queue_.size() >= kMaxQueued && !broken_ && Clock::now() < leaveBy) {
            ++roomWaiters_;
            lock.WaitUntil(room_, leaveBy);
            --roomWaiters_;
        }
        if (broken_ || queue_.size() >= kMaxQueued) {
            // Not queued: the queue's own entry goes back to its spares.
            if (entry.pooled) Recycle(entry);
            return broken_ ? IoStatus::Error : IoStatus::Timeout;
        }
    }
    Enqueue(entry, how, std::move(owner));
    if (how == Submission::Hold) {
        heldBackBytes_ += FrameHeader::kSize + entry.length;
        heldBackQueued_.fetch_add(1);
        return IoStatus::Ok;
    }
    if (!writing_) SendQueued(leaveBy);
    // A failed send has ended the connection: a caller learns it from its wait for the reply.
    if (how == Submission::Send) return IoStatus::Ok;
    while (!entry.done) lock.Wait(entry.wake);
    return entry.status;
}

void WriteQueue::SendHeldBack(Clock::time_point leaveBy) {
    if (!HasHeldBack()) return;
    Lock lock(mutex_);
    if (!writing_ && !queue_.empty()) SendQueued(leaveBy);
}

void WriteQueue::ReleaseLent(WriteEntry& entry) {
    Lock lock(mutex_);
    if (entry.queued) {
        // Not sent yet (the reply came first, or the caller gives up): the bytes are copied in,
        // and whoever sends the frame later needs nothing of the caller's.
        entry.keep->OwnLent();
        return;
    }
    if (!entry.taken) return;
    // A writer sends from the caller's memory right now: the rest of it is copied in, by the
    // writer between its short waits on the carrier, or here while nobody sends.
    entry.waited = true;
    entry.leaving = true;
    if (!sending_ && current_ != nullptr) CopyForLeavers(*current_);
    while (entry.taken && !entry.lentOwned) lock.Wait(entry.wake);
}

void WriteQueue::Resume() {
    Lock lock(mutex_);
    if (!handedOn_) return;
    Batch batch;
    batch.Take(*handedOn_);
    handedOn_.reset();
    Write(batch, true, kNoDeadline);
}

void WriteQueue::SendQueued(Clock::time_point leaveBy) {
    Batch batch;
    Write(batch, false, leaveBy);
}

void WriteQueue::Write(Batch& batch, bool begun, Clock::time_point leaveBy) {
    writing_ = true;
    current_ = &batch;
    for (;;) {
        if (!begun) {
            if (queue_.empty()) break;
            TakeBatch(batch);
        }
        begun = false;
        bool left = false;
        const IoStatus status = SendBatch(batch, leaveBy, left);
        if (left) {
            if (HandOn(batch)) return;  // writing_ stays set: another thread goes on with it
            // Nobody to hand it to: this writer goes on, whatever its deadline.
            leaveBy = kNoDeadline;
            begun = true;
            continue;
        }
        FinishBatch(batch, status);
        mutex_.Unlock();
        for (std::size_t i = 0; i < batch.count; ++i) batch.streams[i].reset();
        mutex_.Lock();
    }
    current_ = nullptr;
    writing_ = false;
}

bool WriteQueue::HandOn(Batch& batch) {
    handedOn_ = std::make_unique<Batch>();
    handedOn_->Take(batch);
    current_ = handedOn_.get();
    mutex_.Unlock();
    const bool taken = events_.WriterWanted();
    mutex_.Lock();
    if (taken) return true;
    batch.Take(*handedOn_);
    handedOn_.reset();
    current_ = &batch;
    return false;
}

void WriteQueue::TakeBatch(Batch& batch) {
    batch.count = 0;
    batch.partCount = 0;
    batch.bytes = 0;
    batch.first = 0;
    batch.begun = false;
    int heldBack = 0;
    while (!queue_.empty() && batch.count < kMaxBatch) {
        Queued& next = queue_.front();
        WriteEntry& entry = *next.entry;
        const std::size_t size = FrameHeader::kSize + entry.length;
        if (batch.count != 0 && batch.bytes + size > kMaxBatchBytes) break;
        batch.bytes += size;
        if (entry.heldBack) {
            ++heldBack;
            heldBackBytes_ -= size;
        }
        batch.lentPart[batch.count] = Batch::kNoPart;
        AddParts(batch.parts, batch.partCount, entry, batch.lentPart[batch.count]);
        entry.queued = false;
        entry.taken = true;
        batch.entries[batch.count] = &entry;
        batch.owners[batch.count++] = std::move(next.owner);
        queue_.pop_front();
    }
    if (heldBack != 0) heldBackQueued_.fetch_sub(heldBack);
    if (roomWaiters_ != 0 && queue_.size() < kMaxQueued) room_.notify_all();
}

IoResult WriteQueue::SendSome(Batch& batch, Clock::time_point until) {
    sending_ = true;
    mutex_.Unlock();
    Flake::Point();
    const IoResult result = carrier_.Send(batch.parts, batch.partCount, until, batch.first);
    mutex_.Lock();
    sending_ = false;
    return result;
}

IoStatus WriteQueue::SendBatch(Batch& batch, Clock::time_point leaveBy, bool& left) {
    IoResult result;
    result.status = IoStatus::Timeout;
    if (!batch.begun) {
        // The first attempt never waits.
        batch.begun = true;
        batch.deadline = Clock::now() + writeTimeout_;
        result = SendSome(batch, kNoWait);
    }
    if (result.status == IoStatus::Timeout) {
        // A blocked one makes sure that someone reads, since the peer may be waiting for us to
        // read its answers before it reads on.
        mutex_.Unlock();
        events_.WriteBlocked(true);
        mutex_.Lock();
        result = SendBlocked(batch, leaveBy, left);
        mutex_.Unlock();
        events_.WriteBlocked(false);
        mutex_.Lock();
        if (left) return IoStatus::Timeout;
    }
    mutex_.Unlock();
    Tell(batch, result.status);
    mutex_.Lock();
    return result.status;
}

IoResult WriteQueue::SendBlocked(Batch& batch, Clock::time_point leaveBy, bool& left) {
    IoResult result;
    result.status = IoStatus::Timeout;
    if (!kCutsSends) {
        if (leaveBy != kNoDeadline) {
            left = true;
            return result;
        }
        return SendSome(batch, batch.deadline);
    }
    for (;;) {
        CopyForLeavers(batch);
        const Clock::time_point now = Clock::now();
        if (now >= batch.deadline) return result;
        if (now >= leaveBy) {
            left = true;
            return result;
        }
        Clock::time_point until = std::min(batch.deadline, leaveBy);
        // With lent runs in it, it looks up now and then for submitters that return.
        if (HasLent(batch)) until = std::min(until, now + kLentSlice);
        result = SendSome(batch, until);
        if (result.status != IoStatus::Timeout) return result;
    }
}

bool WriteQueue::HasLent(const Batch& batch) const {
    for (std::size_t i = 0; i < batch.count; ++i) {
        if (batch.lentPart[i] != Batch::kNoPart && !batch.entries[i]->lentOwned) return true;
    }
    return false;
}

void WriteQueue::Tell(const Batch& batch, IoStatus status) {
    if (status == IoStatus::Timeout) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout_);
        events_.WriteFailed("the peer took nothing of a frame for " + std::to_string(ms.count()) +
                            " ms");
    } else if (status != IoStatus::Ok) {
        events_.WriteFailed({});
    } else {
        framesSent_ += batch.count;
        bytesSent_ += batch.bytes;
    }
}

void WriteQueue::CopyForLeavers(Batch& batch) {
    for (std::size_t i = 0; i < batch.count; ++i) {
        WriteEntry& entry = *batch.entries[i];
        if (!entry.leaving || entry.lentOwned) continue;
        entry.lentOwned = true;
        const std::size_t at = batch.lentPart[i];
        const ByteStream::LentRun lent = entry.keep ? entry.keep->Lent() : ByteStream::LentRun();
        if (at != Batch::kNoPart && at >= batch.first && lent.data != nullptr) {
            // What of the run is still to go, from the stream's own copy.
            const auto* next = static_cast<const unsigned char*>(batch.parts[at].iov_base);
            const std::size_t sent = static_cast<std::size_t>(next - lent.data);
            entry.keep->OwnLent();
            batch.parts[at].iov_base =
                const_cast<unsigned char*>(entry.keep->OwnBytes() + lent.at + sent);
        }
        entry.wake.notify_all();
    }
}

void WriteQueue::FinishBatch(Batch& batch, IoStatus status) {
    for (std::size_t i = 0; i < batch.count; ++i) {
        WriteEntry& entry = *batch.entries[i];
        // Sent (or never to be): the stream goes outside the lock.
        batch.streams[i] = std::move(entry.keep);
        entry.status = status;
        entry.done = true;
        entry.taken = false;
        if (entry.pooled) {
            Recycle(entry);
        } else if (entry.waited) {
            entry.wake.notify_all();
        }
        // Its submitter, if it has returned meanwhile, is let go of.
        batch.owners[i].reset();
    }
    if (status != IoStatus::Ok) Break();
}

void WriteQueue::Break() {
    // The connection has ended: whatever is still queued fails with it.
    broken_ = true;
    for (Queued& queued : queue_) {
        WriteEntry& entry = *queued.entry;
        entry.status = IoStatus::Error;
        entry.queued = false;
        entry.done = true;
        if (entry.pooled) {
            Recycle(entry);
        } else if (entry.waited) {
            entry.wake.notify_one();
        }
    }
    queue_.clear();
    heldBackQueued_.store(0);
    heldBackBytes_ = 0;
    room_.notify_all();
}

WriteEntry& WriteQueue::Spare() {
    if (spares_.empty()) {
        auto entry = std::make_unique<WriteEntry>();
        entry->pooled = true;
        return *entry.release();
    }
    WriteEntry* entry = spares_.back().release();
    spares_.pop_back();
    return *entry;
}

void WriteQueue::Recycle(WriteEntry& entry) {
    std::unique_ptr<WriteEntry> owned(&entry);
    owned->keep.reset();
    owned->payload = nullptr;
    owned->length = 0;
    // As many as one send takes; beyond, they go.
    if (spares_.size() < kMaxBatch) spares_.push_back(std::move(owned));
}

}  // namespace vexo::basekit::relay::detail
