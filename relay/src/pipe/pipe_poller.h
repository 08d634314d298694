// The threads that watch the pipes nobody reads, for the whole process: the Windows
// counterpart of the socket's idle poller. Every watched pipe is tied to one I/O completion
// port; while a pipe is armed, a zero-byte overlapped read of it stays pending, which completes
// when bytes (or the end) arrive and moves nothing, so the bytes stay in the pipe for its
// reader and no read of the connection's own ever meets them out of order. A few threads wait
// on the port; the one that gets a completion tells its connection, which may read and serve
// right there. So an idle connection holds no thread, only a pending read.
//
// The zero-byte read tells of an arrival once. It is posted again when the pipe's reader found
// it empty (Drained) or when the watch is armed again, so an arrival after the pipe was read dry
// is always told, and bytes that wait for a busy reader are not told over and over.
//
// Every other overlapped operation on a watched pipe keeps its completion off the port (the
// low bit of its event, see PipeOperation), so the port carries only these reads.
//
// Threads take turns as the idle poller's do: once none is left waiting while others run
// wakes, one more starts, at once up to kQuickThreads, and beyond them only once none of the
// busy ones came back for kStartDelay (a mass of ends is got through by a few threads); beyond
// kSpareThreads waiting, a thread that got nothing for kIdleTimeout ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <windows.h>  // the build defines NOMINMAX and WIN32_LEAN_AND_MEAN

#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {

class PipeWatch {
public:
    static constexpr int kSpareThreads = 1;
    static constexpr int kQuickThreads = 4;
    static constexpr std::chrono::milliseconds kStartDelay{50};
    static constexpr std::chrono::seconds kIdleTimeout{2};

    // `ended`: the pipe's end (or a failure) is there to be read.
    using Ready = std::function<void(bool ended)>;

    // Ties `pipe` to the process's port and watches it, armed. Null when it cannot: the caller
    // keeps reading the pipe itself. Every call below is made while `pipe` is open.
    static std::shared_ptr<PipeWatch> Add(HANDLE pipe, Ready ready);

    // Reports again; bytes already there are told at once.
    void Arm(HANDLE pipe) RELAY_EXCLUDES(mutex_);
    // No reports, for a reader that waits on the pipe itself (a pending read may stay).
    void Disarm() RELAY_EXCLUDES(mutex_);
    // The pipe's reader found it empty: the next arrival is told, if armed.
    void Drained(HANDLE pipe) RELAY_EXCLUDES(mutex_);
    // No more reports (`ready` may be running right now); a pending read is cancelled.
    void Remove(HANDLE pipe) RELAY_EXCLUDES(mutex_);

    // For the port's threads: the read posted by this watch completed with `error` (0: bytes
    // are there). Returns what to run, or null when nothing is to be told.
    std::shared_ptr<const Ready> Completed(DWORD error, bool& ended) RELAY_EXCLUDES(mutex_);

    PipeWatch(HANDLE port, Ready ready);
    PipeWatch(const PipeWatch&) = delete;
    PipeWatch& operator=(const PipeWatch&) = delete;

    // The completion's own record: the port hands it back with each completion.
    OVERLAPPED* Overlapped() { return &overlapped_; }

private:
    // Posts the zero-byte read unless one is pending.
    void Post(HANDLE pipe) RELAY_REQUIRES(mutex_);

    const HANDLE port_;
    // Written only by the system while a read is pending, and by Post before it.
    OVERLAPPED overlapped_{};
    unsigned char unused_ = 0;  // the buffer of the zero-byte read
    Mutex mutex_;
    std::shared_ptr<const Ready> ready_ RELAY_GUARDED_BY(mutex_);
    bool armed_ RELAY_GUARDED_BY(mutex_) = true;
    bool removed_ RELAY_GUARDED_BY(mutex_) = false;
    bool pending_ RELAY_GUARDED_BY(mutex_) = false;
    // The read failed as it was posted (the peer is gone): told as the end.
    bool failedAtPost_ RELAY_GUARDED_BY(mutex_) = false;
    // Held while a read is pending: the system writes into overlapped_ until it completes.
    std::shared_ptr<PipeWatch> self_ RELAY_GUARDED_BY(mutex_);
    std::weak_ptr<PipeWatch> weakSelf_ RELAY_GUARDED_BY(mutex_);
};

}  // namespace vexo::basekit::relay::detail
