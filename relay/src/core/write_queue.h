// The frames a connection sends, and the one thread at a time that sends them. Every thread
// queues its frame; the first to find no write in progress sends everything queued, in as few
// gather-writes of the carrier as the batch bounds allow, so that many callers on one
// connection share their system calls. A caller waits for its reply, not for its write; a
// served request's reply may be held back for the next send, so that the replies of one read
// go out together; a frame's lent run (ByteStream::WriteLent) goes out from where it is.
//
// A writer with a deadline (a caller's, `leaveBy`) writes for the others only until then: when
// the carrier is full past it, the rest of the batch, begun or not, and what is queued behind
// go to another thread (Events::WriterWanted), so that no frame is torn. A submitter whose lent
// run is being sent when it must return has the rest of the run copied in by the writer first,
// between the short waits it then makes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <relay/bytestream.h>

#include "core/byte_carrier.h"
#include "core/frame_codec.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {

// A frame on its way out. Its submitter owns it; the queue's fields are guarded by the queue's
// lock once it is queued.
struct WriteEntry {
    unsigned char head[FrameHeader::kSize] = {};
    const unsigned char* payload = nullptr;
    std::size_t length = 0;
    // The payload's stream, held until the frame is sent (or never will be).
    std::shared_ptr<ByteStream> keep;
    // The queue's:
    std::condition_variable wake;  // a submitter that waits for the write (`waited`)
    IoStatus status = IoStatus::Ok;
    bool heldBack = false;  // a reply that may wait for the next send
    bool waited = false;    // its submitter waits for it
    bool queued = false;    // in the queue
    bool taken = false;     // a writer sends it (until done)
    bool done = false;
    bool pooled = false;     // the queue's own, back to its spares once sent
    bool leaving = false;    // taken, and its submitter returns: its lent run is copied in
    bool lentOwned = false;  // the rest of its lent run is the stream's own

    void Fill(unsigned char kind, std::uint32_t callId, std::shared_ptr<ByteStream> stream);
};

class WriteQueue {
public:
    // Combined writes: one gather-write takes at most this many frames, and beyond the first at
    // most this many bytes, so that a batch still moves within the write timeout.
    static constexpr std::size_t kMaxBatch = 64;
    static constexpr std::size_t kMaxBatchBytes = 1024 * 1024;
    // A submitter with a deadline queues behind at most this many frames: beyond, it waits for
    // room until its deadline, so that callers that give up cannot pile up frames without end
    // while the peer reads slowly.
    static constexpr std::size_t kMaxQueued = 1024;

    // What the queue tells its connection, on the writing thread and with no lock of the
    // queue held.
    class Events {
    public:
        // A write found the carrier full and waits for the peer (true), or is done waiting:
        // meanwhile someone must read, as the peer may wait for us to read its answers before
        // it reads on.
        virtual void WriteBlocked(bool blocked) = 0;
        // A write failed (`fault`: why, for a peer that took nothing for the write timeout;
        // empty for a plain loss). Nothing more goes out.
        virtual void WriteFailed(const std::string& fault) = 0;
        // A writer past its deadline hands on the writing: true once a thread is on its way to
        // go on with it (Resume); false when none can be had (the writer goes on itself).
        virtual bool WriterWanted() = 0;

    protected:
        ~Events() = default;
    };

    WriteQueue(ByteCarrier& carrier, Clock::duration writeTimeout, Events& events);
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // The replies one reader holds back for its next send.
    struct HeldBack {
        std::size_t count = 0;
        std::size_t bytes = 0;

        // Whether one more of `size` bytes may wait with them.
        bool Admits(std::size_t size) const {
            return count + 1 < kMaxBatch && bytes + size < kMaxBatchBytes;
        }
        void Add(std::size_t size) {
            ++count;
            bytes += size;
        }
    };

    enum class Submission {
        Wait,  // returns once the entry is written
        Send,  // sends it (and all queued) if nobody is writing, else leaves it to the writer
        Hold   // queues it for the next send
    };
    // Queues `entry` (not Hold: that is for replies, below). With Send, `owner` keeps the entry
    // alive while it is queued, for a submitter that may return first (a caller whose reply
    // came before its request went out). Error when the queue can write no more, or (Wait)
    // when its write failed. A submitter that writes stops writing at `leaveBy`; Timeout when
    // no room came in the queue by then (the entry is not queued).
    IoStatus Submit(WriteEntry& entry, Submission how, std::shared_ptr<void> owner = nullptr,
                    Clock::time_point leaveBy = kNoDeadline) RELAY_EXCLUDES(mutex_);
    // Queues `count` entries as Send does, each kept alive by its owner while it is queued, and
    // sends them together if nobody is writing: they go in as few gather-writes as the batch
    // bounds allow.
    IoStatus SubmitRun(WriteEntry* const* entries, std::shared_ptr<void>* owners, std::size_t count)
        RELAY_EXCLUDES(mutex_);
    // Queues the reply of a served request: held back for the next send with `holdBack` (while
    // the replies held back stay within one batch), else sent and waited for, so that a peer
    // that reads slowly holds back the threads serving it; unless its thread must be done by
    // `leaveBy` (it serves inside a wait with a deadline): then nobody waits for it.
    IoStatus SubmitReply(unsigned char kind, std::uint32_t callId,
                         std::shared_ptr<ByteStream> reply, bool holdBack,
                         Clock::time_point leaveBy = kNoDeadline) RELAY_EXCLUDES(mutex_);
    // Queues a frame that nobody waits for (in the queue's own entry; nothing of it may be lent),
    // and sends it as Submit's Send does. With `always`, it is queued even beyond kMaxQueued:
    // for a frame that must follow one already sent (at most one each), such as its cancel.
    IoStatus SubmitOwned(unsigned char kind, std::uint32_t callId,
                         std::shared_ptr<ByteStream> payload, Clock::time_point leaveBy,
                         bool always = false) RELAY_EXCLUDES(mutex_);
    IoStatus SubmitSignal(unsigned char kind, std::uint32_t callId,
                          Clock::time_point leaveBy = kNoDeadline, bool always = false) {
        return SubmitOwned(kind, callId, nullptr, leaveBy, always);
    }
    // Sends what is queued (held-back replies), if nobody is writing.
    void SendHeldBack(Clock::time_point leaveBy = kNoDeadline) RELAY_EXCLUDES(mutex_);
    // On the thread that WriterWanted promised: goes on with the writing handed on.
    void Resume() RELAY_EXCLUDES(mutex_);
    // Whether held-back replies wait, without the lock.
    bool HasHeldBack() const { return heldBackQueued_.load() != 0; }
    // Before the submitter of `entry` returns: no writer uses its lent bytes any more (copied
    // in when it is still queued or being sent, else the write that used them is done).
    void ReleaseLent(WriteEntry& entry) RELAY_EXCLUDES(mutex_);

    std::uint64_t FramesSent() const { return framesSent_.load(); }
    std::uint64_t BytesSent() const { return bytesSent_.load(); }

    ~WriteQueue();

private:
    struct Queued {
        WriteEntry* entry;
        std::shared_ptr<void> owner;
    };
    struct Batch;

    IoStatus Queue(Lock& lock, WriteEntry& entry, Submission how, std::shared_ptr<void> owner,
                   Clock::time_point leaveBy, bool always = false) RELAY_REQUIRES(mutex_);
    void Enqueue(WriteEntry& entry, Submission how, std::shared_ptr<void> owner)
        RELAY_REQUIRES(mutex_);
    // Sends what is queued, batch by batch (`batch` first when `begun`), until the queue is
    // empty or the writing is handed on at `leaveBy`; a failed send breaks the queue.
    void Write(Batch& batch, bool begun, Clock::time_point leaveBy) RELAY_REQUIRES(mutex_);
    void SendQueued(Clock::time_point leaveBy) RELAY_REQUIRES(mutex_);
    void TakeBatch(Batch& batch) RELAY_REQUIRES(mutex_);
    // Sends the batch, the lock let go of meanwhile; `left` when its writer leaves at `leaveBy`
    // with some of it unsent.
    IoStatus SendBatch(Batch& batch, Clock::time_point leaveBy, bool& left) RELAY_REQUIRES(mutex_);
    // One send of the carrier, without the lock.
    IoResult SendSome(Batch& batch, Clock::time_point until) RELAY_REQUIRES(mutex_);
    // Sends on while the carrier is full, until the write timeout or `leaveBy` (`left`).
    IoResult SendBlocked(Batch& batch, Clock::time_point leaveBy, bool& left)
        RELAY_REQUIRES(mutex_);
    // Whether lent runs of the batch are still sent from their submitters' memory.
    bool HasLent(const Batch& batch) const RELAY_REQUIRES(mutex_);
    // Tells how the batch's send ended: counted, or a failure for the connection.
    void Tell(const Batch& batch, IoStatus status) RELAY_EXCLUDES(mutex_);
    // The batch goes to another thread; false (still this writer's) when none can be had.
    bool HandOn(Batch& batch) RELAY_REQUIRES(mutex_);
    // Copies in the rest of the lent runs whose submitters are leaving; only while nobody sends.
    void CopyForLeavers(Batch& batch) RELAY_REQUIRES(mutex_);
    void FinishBatch(Batch& batch, IoStatus status) RELAY_REQUIRES(mutex_);
    // Everything still queued fails with the connection.
    void Break() RELAY_REQUIRES(mutex_);
    // An entry for a held-back reply, and its way back once it is done.
    WriteEntry& Spare() RELAY_REQUIRES(mutex_);
    void Recycle(WriteEntry& entry) RELAY_REQUIRES(mutex_);

    ByteCarrier& carrier_;
    const Clock::duration writeTimeout_;
    Events& events_;

    // One thread at a time (`writing_`) sends, without the lock, all that is queued.
    Mutex mutex_;
    std::deque<Queued> queue_ RELAY_GUARDED_BY(mutex_);
    std::condition_variable room_;  // the queue went below kMaxQueued
    int roomWaiters_ RELAY_GUARDED_BY(mutex_) = 0;
    bool writing_ RELAY_GUARDED_BY(mutex_) = false;
    bool sending_ RELAY_GUARDED_BY(mutex_) = false;             // in the carrier's Send right now
    Batch* current_ RELAY_GUARDED_BY(mutex_) = nullptr;         // the batch being written
    std::unique_ptr<Batch> handedOn_ RELAY_GUARDED_BY(mutex_);  // for Resume
    bool broken_ RELAY_GUARDED_BY(mutex_) = false;  // a send failed: nothing more goes out
    std::size_t heldBackBytes_ RELAY_GUARDED_BY(mutex_) = 0;
    // Entries for held-back replies, kept for the next ones.
    std::vector<std::unique_ptr<WriteEntry>> spares_ RELAY_GUARDED_BY(mutex_);
    std::atomic<int> heldBackQueued_{0};
    std::atomic<std::uint64_t> framesSent_{0};
    std::atomic<std::uint64_t> bytesSent_{0};
};

}  // namespace vexo::basekit::relay::detail
