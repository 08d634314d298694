#include "pipe/pipe_poller.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pipe/pipe_io.h"
#include "records.h"

namespace vexo::basekit::relay::detail {
namespace {

struct Port {
    Mutex mutex;
    HANDLE port RELAY_GUARDED_BY(mutex) = nullptr;
    int threads RELAY_GUARDED_BY(mutex) = 0;
    int waiting RELAY_GUARDED_BY(mutex) = 0;  // in GetQueuedCompletionStatus, or about to be
    // Times a thread came back from telling a connection: while it grows, the busy threads
    // get through what the port holds, and no thread is added.
    unsigned long long returns RELAY_GUARDED_BY(mutex) = 0;
    bool checking RELAY_GUARDED_BY(mutex) = false;  // a Check thread runs
    bool failed RELAY_GUARDED_BY(mutex) = false;
};

// Never destroyed: its threads run until the process ends.
Port& ThePort() {
    static Port* port = new Port;
    return *port;
}

void Run(Port& port, HANDLE handle);
void Check(Port& port, HANDLE handle);

bool Launch(Port& port, void (*body)(Port&, HANDLE)) RELAY_REQUIRES(port.mutex) {
    try {
        std::thread(body, std::ref(port), port.port).detach();
    } catch (const std::system_error& error) {
        if (!port.failed) {
            port.failed = true;
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeWatch::Add", kNoThread,
                   std::string("cannot start a thread to watch idle pipes: ") + error.what());
        }
        return false;
    }
    return true;
}

// One more thread, which counts as waiting from now on.
bool StartThread(Port& port) RELAY_REQUIRES(port.mutex) {
    if (!Launch(port, Run)) return false;
    ++port.threads;
    ++port.waiting;
    return true;
}

// No thread waits on the port any more. Up to kQuickThreads, one more starts at once. Beyond
// them, a thread that tells a connection usually comes back within moments (a mass of ends,
// each a short close), and one that does not is serving a request: one more starts only once
// none of the busy ones has come back for kStartDelay, so that the threads stay a few whatever
// the rate of completions, and pipes are still told while requests hold every thread.
void NoneWaiting(Port& port) RELAY_REQUIRES(port.mutex) {
    if (port.threads < PipeWatch::kQuickThreads) {
        StartThread(port);
        return;
    }
    if (port.checking) return;
    port.checking = Launch(port, Check);
}

void Check(Port& port, HANDLE handle) {
    constexpr DWORD kDelayMs = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(PipeWatch::kStartDelay).count());
    Lock lock(port.mutex);
    for (;;) {
        const unsigned long long seen = port.returns;
        lock.Unlock();
        Sleep(kDelayMs);
        lock.Relock();
        if (port.waiting > 0) break;
        if (port.returns == seen) {
            // Every thread is held: this one waits on the port from now on.
            port.checking = false;
            ++port.threads;
            ++port.waiting;
            lock.Unlock();
            Run(port, handle);
            return;
        }
    }
    port.checking = false;
}

void Run(Port& port, HANDLE handle) {
    constexpr DWORD kIdleMs = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(PipeWatch::kIdleTimeout).count());
    for (;;) {
        DWORD moved = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(handle, &moved, &key, &overlapped, kIdleMs);
        const DWORD error = ok ? 0 : GetLastError();
        if (overlapped == nullptr) {
            Lock lock(port.mutex);
            if (error == WAIT_TIMEOUT) {
                if (port.waiting > PipeWatch::kSpareThreads) {
                    --port.waiting;
                    --port.threads;
                    return;
                }
                continue;
            }
            --port.waiting;
            --port.threads;
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeWatch::Run",
                   kEndpointFault, "waiting for idle pipes failed: " + WindowsErrorText(error));
            return;
        }
        // Only the watches' reads complete on the port; the key is the watch.
        auto* watch = reinterpret_cast<PipeWatch*>(key);
        bool ended = false;
        std::shared_ptr<const PipeWatch::Ready> ready = watch->Completed(error, ended);
        if (!ready) continue;
        {
            Lock lock(port.mutex);
            // This thread may be gone for long: the pipes still watched need another.
            --port.waiting;
            if (port.waiting == 0) NoneWaiting(port);
        }
        // Outside every lock: it takes the connection's, which Arm is called under.
        (*ready)(ended);
        ready.reset();  // what it holds goes before this thread waits again
        Lock lock(port.mutex);
        ++port.returns;
        ++port.waiting;
    }
}

}  // namespace

PipeWatch::PipeWatch(HANDLE port, Ready ready)
    : port_(port), ready_(std::make_shared<const Ready>(std::move(ready))) {}

std::shared_ptr<PipeWatch> PipeWatch::Add(HANDLE pipe, Ready ready) {
    Port& port = ThePort();
    HANDLE handle = nullptr;
    {
        Lock lock(port.mutex);
        if (port.port == nullptr) {
            port.port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
            if (port.port == nullptr) return nullptr;
        }
        if (port.threads == 0 && !StartThread(port)) return nullptr;
        handle = port.port;
    }
    auto watch = std::make_shared<PipeWatch>(handle, std::move(ready));
    // A handle is tied to one port for good, and its completions name the watch: a pipe is
    // watched once in its life.
    if (CreateIoCompletionPort(pipe, handle, reinterpret_cast<ULONG_PTR>(watch.get()), 0) ==
        nullptr) {
        return nullptr;
    }
    Lock lock(watch->mutex_);
    watch->weakSelf_ = watch;
    watch->Post(pipe);
    return watch;
}

void PipeWatch::Post(HANDLE pipe) {
    if (pending_ || removed_ || !armed_) return;
    overlapped_ = OVERLAPPED{};
    pending_ = true;
    self_ = weakSelf_.lock();
    // A zero-byte read moves nothing: it only waits until bytes, or the end, are there. (It is
    // given a buffer all the same: a null one is refused on some systems.)
    if (ReadFile(pipe, &unused_, 0, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
        return;  // its completion comes through the port, even when it is done already
    }
    // Failed at once (the peer is gone): no completion is queued, so this one is, for a thread
    // of the port to tell; the caller may hold the connection's lock.
    failedAtPost_ = true;
    if (!PostQueuedCompletionStatus(port_, 0, reinterpret_cast<ULONG_PTR>(this), &overlapped_)) {
        pending_ = false;
        failedAtPost_ = false;
        self_.reset();
    }
}

void PipeWatch::Arm(HANDLE pipe) {
    Lock lock(mutex_);
    armed_ = true;
    Post(pipe);
}

void PipeWatch::Disarm() {
    Lock lock(mutex_);
    armed_ = false;
}

void PipeWatch::Drained(HANDLE pipe) {
    Lock lock(mutex_);
    Post(pipe);
}

void PipeWatch::Remove(HANDLE pipe) {
    std::shared_ptr<const Ready> dropped;  // let go of after the lock
    Lock lock(mutex_);
    removed_ = true;
    armed_ = false;
    dropped = std::move(ready_);
    // Its completion still comes, and lets go of this watch.
    if (pending_ && !failedAtPost_ && pipe != nullptr) CancelIoEx(pipe, &overlapped_);
    lock.Unlock();
}

std::shared_ptr<const PipeWatch::Ready> PipeWatch::Completed(DWORD error, bool& ended) {
    std::shared_ptr<PipeWatch> self;  // let go of after the lock: it may be the last hold
    std::shared_ptr<const Ready> ready;
    Lock lock(mutex_);
    self = std::move(self_);
    pending_ = false;
    ended = failedAtPost_ || error != 0;
    failedAtPost_ = false;
    // A cancelled read tells nothing: the watch was removed or the pipe closed.
    if (armed_ && !removed_ && error != ERROR_OPERATION_ABORTED) ready = ready_;
    lock.Unlock();
    return ready;
}

}  // namespace vexo::basekit::relay::detail
