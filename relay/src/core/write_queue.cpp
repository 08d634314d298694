#include "core/write_queue.h"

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
    WriteEntry* entries[kMaxBatch];
    std::shared_ptr<void> owners[kMaxBatch];
    // A frame takes at most four parts: its header, and its payload around a lent run.
    IoPart parts[4 * kMaxBatch];
    std::size_t count = 0;
    std::size_t partCount = 0;
    std::size_t bytes = 0;
};

namespace {

void AddPart(IoPart* parts, std::size_t& count, const unsigned char* data, std::size_t n) {
    // The carrier only reads what it is given to send.
    parts[count].iov_base = const_cast<unsigned char*>(data);
    parts[count++].iov_len = n;
}

// The parts of one frame.
void AddParts(IoPart* parts, std::size_t& count, const WriteEntry& entry) {
    AddPart(parts, count, entry.head, FrameHeader::kSize);
    const ByteStream::LentRun lent = entry.keep ? entry.keep->Lent() : ByteStream::LentRun();
    if (lent.data == nullptr) {
        if (entry.length != 0) AddPart(parts, count, entry.payload, entry.length);
        return;
    }
    // The caller's long argument goes from its own memory: it waits until this send is done
    // before it returns (ReleaseLent).
    const std::size_t after = lent.at + lent.size;
    if (lent.at != 0) AddPart(parts, count, entry.payload, lent.at);
    AddPart(parts, count, lent.data, lent.size);
    if (after != entry.length) AddPart(parts, count, entry.payload + after, entry.length - after);
}

}  // namespace

WriteQueue::WriteQueue(ByteCarrier& carrier, Clock::duration writeTimeout, Events& events)
    : carrier_(carrier), writeTimeout_(writeTimeout), events_(events) {}

WriteQueue::~WriteQueue() {
    Lock lock(mutex_);
    for (Queued& queued : queue_) {
        if (queued.entry->pooled) delete queued.entry;  // NOLINT(cppcoreguidelines-owning-memory)
    }
}

IoStatus WriteQueue::Submit(WriteEntry& entry, Submission how, std::shared_ptr<void> owner) {
    Lock lock(mutex_);
    return Queue(lock, entry, how, std::move(owner));
}

IoStatus WriteQueue::SubmitReply(unsigned char kind, std::uint32_t callId,
                                 std::shared_ptr<ByteStream> reply, bool holdBack) {
    WriteEntry waited;  // used when the reply is written before its thread serves on
    Lock lock(mutex_);
    if (broken_) return IoStatus::Error;
    // What waits unsent with nobody waiting for it stays within one batch: beyond, the replier
    // waits for its write, as a peer that reads slowly must hold back the threads serving it.
    const std::size_t size = FrameHeader::kSize + (reply ? reply->Size() : 0);
    const bool hold = holdBack && heldBackBytes_ + size <= kMaxBatchBytes;
    WriteEntry& entry = hold ? Spare() : waited;
    entry.Fill(kind, callId, std::move(reply));
    return Queue(lock, entry, hold ? Submission::Hold : Submission::Wait, nullptr);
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
    if (!writing_) SendQueued();
    return IoStatus::Ok;
}

void WriteQueue::Enqueue(WriteEntry& entry, Submission how, std::shared_ptr<void> owner) {
    entry.heldBack = how == Submission::Hold;
    entry.waited = how == Submission::Wait;
    entry.queued = true;
    entry.taken = false;
    entry.done = false;
    queue_.push_back(Queued{&entry, std::move(owner)});
}

IoStatus WriteQueue::Queue(Lock& lock, WriteEntry& entry, Submission how,
                           std::shared_ptr<void> owner) {
    if (broken_) return IoStatus::Error;
    Enqueue(entry, how, std::move(owner));
    if (how == Submission::Hold) {
        heldBackBytes_ += FrameHeader::kSize + entry.length;
        heldBackQueued_.fetch_add(1);
        return IoStatus::Ok;
    }
    if (!writing_) SendQueued();
    // A failed send has ended the connection: a caller learns it from its wait for the reply.
    if (how == Submission::Send) return IoStatus::Ok;
    while (!entry.done) lock.Wait(entry.wake);
    return entry.status;
}

void WriteQueue::SendHeldBack() {
    if (!HasHeldBack()) return;
    Lock lock(mutex_);
    if (!writing_ && !queue_.empty()) SendQueued();
}

void WriteQueue::ReleaseLent(WriteEntry& entry) {
    Lock lock(mutex_);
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

void WriteQueue::SendQueued() {
    writing_ = true;
    Batch batch;
    while (!queue_.empty()) {
        TakeBatch(batch);
        mutex_.Unlock();
        Flake::Point();
        const IoStatus status = SendBatch(batch);
        mutex_.Lock();
        FinishBatch(batch, status);
    }
    writing_ = false;
}

void WriteQueue::TakeBatch(Batch& batch) {
    batch.count = 0;
    batch.partCount = 0;
    batch.bytes = 0;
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
        AddParts(batch.parts, batch.partCount, entry);
        entry.queued = false;
        entry.taken = true;
        batch.entries[batch.count] = &entry;
        batch.owners[batch.count++] = std::move(next.owner);
        queue_.pop_front();
    }
    if (heldBack != 0) heldBackQueued_.fetch_sub(heldBack);
}

IoStatus WriteQueue::SendBatch(Batch& batch) {
    // The first attempt never waits; a blocked one makes sure that someone reads, since the
    // peer may be waiting for us to read its answers before it reads on.
    const Clock::time_point deadline = Clock::now() + writeTimeout_;
    std::size_t first = 0;
    IoResult result = carrier_.Send(batch.parts, batch.partCount, kNoWait, first);
    if (result.status == IoStatus::Timeout) {
        events_.WriteBlocked(true);
        result = carrier_.Send(batch.parts, batch.partCount, deadline, first);
        events_.WriteBlocked(false);
    }
    if (result.status == IoStatus::Timeout) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout_);
        events_.WriteFailed("the peer took nothing of a frame for " + std::to_string(ms.count()) +
                            " ms");
    } else if (result.status != IoStatus::Ok) {
        events_.WriteFailed({});
    } else {
        framesSent_ += batch.count;
        bytesSent_ += batch.bytes;
    }
    // Sent (or never to be): the streams go now, outside the lock.
    for (std::size_t i = 0; i < batch.count; ++i) batch.entries[i]->keep.reset();
    return result.status;
}

void WriteQueue::FinishBatch(Batch& batch, IoStatus status) {
    for (std::size_t i = 0; i < batch.count; ++i) {
        WriteEntry& entry = *batch.entries[i];
        entry.status = status;
        entry.done = true;
        entry.taken = false;
        if (entry.pooled) {
            Recycle(entry);
        } else if (entry.waited) {
            entry.wake.notify_one();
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
