#include "pipe/pipe_carrier.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pipe/pipe_security.h"

namespace vexo::basekit::relay::detail {
namespace {

// The carrier's own buffer for short parts, and the part length from which a part that may be
// waited for goes from where it is instead.
constexpr std::size_t kStageSize = 16 * 1024;
constexpr std::size_t kDirectPart = 4 * 1024;

PeerIdentity PeerOf(HANDLE pipe, PipeEnd end) {
    PeerIdentity peer;
    ULONG pid = 0;
    const BOOL told = end == PipeEnd::Server ? GetNamedPipeClientProcessId(pipe, &pid)
                                             : GetNamedPipeServerProcessId(pipe, &pid);
    if (!told) return peer;
    peer.known = true;
    peer.pid = pid;
    std::string why;
    const std::vector<unsigned char> sid = ProcessUserSid(pid, why);
    if (!sid.empty()) peer.user = SidText(sid);
    return peer;
}

IoResult Status(IoStatus status, DWORD error = 0) {
    IoResult result;
    result.status = status;
    result.error = static_cast<int>(error);
    return result;
}

// What a carrier that was shut down answers: a read meets the end, a write fails.
IoResult Shut(PipeDirection direction) {
    return direction == PipeDirection::In ? Status(IoStatus::Eof)
                                          : Status(IoStatus::Error, ERROR_OPERATION_ABORTED);
}

// A write that moved nothing, or found the peer gone, failed: only reads meet an end.
IoResult WriteFailed(const PipeResult& put) {
    return Status(IoStatus::Error, put.error != 0 ? put.error : ERROR_NO_DATA);
}

void Advance(IoPart& part, std::size_t n) {
    part.iov_base = static_cast<unsigned char*>(part.iov_base) + n;
    part.iov_len -= n;
}

}  // namespace

// A thread inside Receive or Send: the handle stays open until it leaves.
class PipeCarrier::Use {
public:
    explicit Use(PipeCarrier& carrier) : carrier_(carrier), pipe_(carrier.Enter()) {}
    ~Use() {
        if (pipe_ != nullptr) carrier_.Leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // Null once the carrier is shut down.
    HANDLE Pipe() const { return pipe_; }

private:
    PipeCarrier& carrier_;
    HANDLE pipe_;
};

PipeCarrier::PipeCarrier(UniqueHandle pipe, PipeEnd end, Clock::duration idleRead,
                         std::shared_ptr<void> whileOpen, UniqueHandle readEvent)
    : stop_(MakeEvent()),
      idleRead_(idleRead),
      peer_(PeerOf(pipe.Get(), end)),
      reading_(std::move(readEvent)),
      pipe_(std::move(pipe)),
      whileOpen_(std::move(whileOpen)) {}

PipeCarrier::~PipeCarrier() {
    Unwatch();
    std::shared_ptr<void> held;
    Lock lock(mutex_);
    if (pipe_.Valid()) held = CloseNow();
}

bool PipeCarrier::Valid() const {
    return stop_.Valid() && reading_.Valid() && writing_.Valid();
}

HANDLE PipeCarrier::Enter() {
    Lock lock(mutex_);
    if (shut_ || !pipe_.Valid()) return nullptr;
    ++users_;
    return pipe_.Get();
}

void PipeCarrier::Leave() {
    std::shared_ptr<void> held;  // let go of after the lock
    Lock lock(mutex_);
    if (--users_ == 0 && shut_) held = CloseNow();
}

std::shared_ptr<void> PipeCarrier::CloseNow() {
    // Nobody sends now; a staged write may still be in flight, writing from our buffer.
    if (writing_.Pending()) writing_.Finish(pipe_.Get(), true);
    pipe_.Reset();
    return std::move(whileOpen_);
}

void PipeCarrier::Shutdown() {
    std::shared_ptr<void> held;
    Lock lock(mutex_);
    if (shut_) return;
    shut_ = true;
    SetEvent(stop_.Get());
    // Else the last thread inside closes it as it leaves.
    if (users_ == 0 && pipe_.Valid()) held = CloseNow();
}

IoResult PipeCarrier::Receive(unsigned char* to, std::size_t n, Clock::time_point deadline) {
    const Use use(*this);
    HANDLE pipe = use.Pipe();
    if (pipe == nullptr) return Shut(PipeDirection::In);
    if (n == 0) return {};
    const std::size_t asked = n;
    if (deadline == kNoWait) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            const DWORD error = GetLastError();
            return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
                           error == ERROR_NO_DATA
                       ? Status(IoStatus::Eof)
                       : Status(IoStatus::Error, error);
        }
        if (available == 0) {
            Drained(pipe);
            return Status(IoStatus::Timeout);
        }
        // They are here: the read takes them at once.
        n = std::min<std::size_t>(n, available);
        deadline = kNoDeadline;
    } else if (deadline == kUntilIdle) {
        deadline = Clock::now() + idleRead_;
    }
    const PipeResult started = reading_.Start(pipe, PipeDirection::In, to, n);
    if (started.status != PipeStatus::Ok) {
        return Status(started.status == PipeStatus::Eof ? IoStatus::Eof : IoStatus::Error,
                      started.error);
    }
    const PipeOperation::Wait waited = reading_.WaitFor(deadline, stop_.Get());
    const PipeResult got = reading_.Finish(pipe, waited != PipeOperation::Wait::Done);
    IoResult result;
    result.done = got.done;
    // A byte-mode read that took less than it could took all there was.
    if (got.done < asked) Drained(pipe);
    // Bytes that came count, whatever ended the wait.
    if (got.done > 0) return result;
    switch (got.status) {
        case PipeStatus::Cancelled:
            return waited == PipeOperation::Wait::Timeout ? Status(IoStatus::Timeout)
                                                          : Shut(PipeDirection::In);
        case PipeStatus::Error:
            return Status(IoStatus::Error, got.error);
        default:
            return Status(IoStatus::Eof);
    }
}

std::shared_ptr<PipeWatch> PipeCarrier::Watched() const {
    Lock lock(mutex_);
    return watch_;
}

void PipeCarrier::Drained(HANDLE pipe) {
    if (const std::shared_ptr<PipeWatch> watch = Watched()) watch->Drained(pipe);
}

bool PipeCarrier::Watch(Ready ready) {
    const Use use(*this);
    if (use.Pipe() == nullptr || Watched()) return false;
    std::shared_ptr<PipeWatch> watch = PipeWatch::Add(use.Pipe(), std::move(ready));
    if (!watch) return false;
    Lock lock(mutex_);
    watch_ = std::move(watch);
    return true;
}

void PipeCarrier::Arm() {
    const Use use(*this);
    const std::shared_ptr<PipeWatch> watch = Watched();
    if (watch && use.Pipe() != nullptr) watch->Arm(use.Pipe());
}

void PipeCarrier::Disarm() {
    if (const std::shared_ptr<PipeWatch> watch = Watched()) watch->Disarm();
}

void PipeCarrier::Unwatch() {
    std::shared_ptr<PipeWatch> watch;
    {
        Lock lock(mutex_);
        watch = std::move(watch_);
    }
    if (!watch) return;
    // A closed pipe has no read pending any more; an open one has it cancelled.
    const Use use(*this);
    watch->Remove(use.Pipe());
}

IoResult PipeCarrier::Send(IoPart* parts, std::size_t count, Clock::time_point deadline,
                           std::size_t& first) {
    const Use use(*this);
    HANDLE pipe = use.Pipe();
    if (pipe == nullptr) return Shut(PipeDirection::Out);
    return SendParts(pipe, parts, count, deadline, first);
}

IoResult PipeCarrier::SendParts(HANDLE pipe, IoPart* parts, std::size_t count,
                                Clock::time_point deadline, std::size_t& first) {
    const bool mayWait = deadline != kNoWait;
    std::size_t done = 0;
    for (;;) {
        // What was staged goes out before anything after it.
        IoResult step = writing_.Pending() ? AwaitStaged(pipe, deadline) : IoResult();
        while (first < count && parts[first].iov_len == 0) ++first;
        // All taken, the last of it maybe still in flight: the pipe goes on writing it.
        const bool taken = first == count && (step.status == IoStatus::Ok ||
                                              (step.status == IoStatus::Timeout && !mayWait));
        if (taken || step.status != IoStatus::Ok) {
            if (taken) step.status = IoStatus::Ok;
            step.done = done;
            return step;
        }
        if (mayWait && parts[first].iov_len >= kDirectPart) {
            step = SendDirect(pipe, parts[first], deadline);
            if (parts[first].iov_len == 0) ++first;
        } else {
            step = StartStaged(pipe, parts, count, first, mayWait);
        }
        done += step.done;
        if (step.status != IoStatus::Ok) {
            step.done = done;
            return step;
        }
    }
}

IoResult PipeCarrier::StartStaged(HANDLE pipe, IoPart* parts, std::size_t count, std::size_t& first,
                                  bool direct) {
    stagedAt_ = 0;
    stagedEnd_ = Stage(parts, count, first, direct);
    const PipeResult started = writing_.Start(pipe, PipeDirection::Out, staging_, stagedEnd_);
    IoResult result = started.status == PipeStatus::Ok ? IoResult() : WriteFailed(started);
    // Taken either way: the pipe has them, or it has failed.
    result.done = stagedEnd_;
    return result;
}

IoResult PipeCarrier::AwaitStaged(HANDLE pipe, Clock::time_point deadline) {
    for (;;) {
        const PipeOperation::Wait waited = writing_.WaitFor(deadline, stop_.Get());
        // Left in flight: its bytes are the carrier's (a shut carrier ends it as it closes).
        if (waited == PipeOperation::Wait::Timeout) return Status(IoStatus::Timeout);
        if (waited == PipeOperation::Wait::Stopped) return Shut(PipeDirection::Out);
        const PipeResult put = writing_.Finish(pipe, false);
        if (put.status != PipeStatus::Ok) return WriteFailed(put);
        stagedAt_ += put.done;
        if (stagedAt_ >= stagedEnd_) return {};
        const PipeResult started =
            writing_.Start(pipe, PipeDirection::Out, staging_ + stagedAt_, stagedEnd_ - stagedAt_);
        if (started.status != PipeStatus::Ok) return WriteFailed(started);
    }
}

IoResult PipeCarrier::SendDirect(HANDLE pipe, IoPart& part, Clock::time_point deadline) {
    const PipeResult started = writing_.Start(
        pipe, PipeDirection::Out, static_cast<unsigned char*>(part.iov_base), part.iov_len);
    if (started.status != PipeStatus::Ok) return WriteFailed(started);
    // The caller's bytes: the write ends here, cancelled if it must.
    const PipeOperation::Wait waited = writing_.WaitFor(deadline, stop_.Get());
    const PipeResult put = writing_.Finish(pipe, waited != PipeOperation::Wait::Done);
    Advance(part, std::min(put.done, part.iov_len));
    IoResult result;
    result.done = put.done;
    if (put.status == PipeStatus::Ok) return result;
    if (put.status == PipeStatus::Cancelled) {
        result = waited == PipeOperation::Wait::Timeout ? Status(IoStatus::Timeout)
                                                        : Shut(PipeDirection::Out);
    } else {
        result = WriteFailed(put);
    }
    result.done = put.done;
    return result;
}

std::size_t PipeCarrier::Stage(IoPart* parts, std::size_t count, std::size_t& first, bool direct) {
    // What fits the carrier's small buffer goes there: a connection that only ever sent a short
    // answer (an idle one) never takes the large buffer.
    std::size_t wanted = 0;
    for (std::size_t i = first; i < count && wanted <= kSmallStage; ++i) {
        if (direct && parts[i].iov_len >= kDirectPart) break;
        wanted += parts[i].iov_len;
    }
    std::size_t room = kSmallStage;
    staging_ = small_;
    if (wanted > kSmallStage) {
        if (!stage_) stage_.reset(new unsigned char[kStageSize]);
        staging_ = stage_.get();
        room = kStageSize;
    }
    std::size_t size = 0;
    while (first < count && size < room) {
        IoPart& part = parts[first];
        if (part.iov_len == 0) {
            ++first;
            continue;
        }
        // A long part that may be waited for goes from where it is, after these.
        if (direct && part.iov_len >= kDirectPart) break;
        const std::size_t take = std::min(part.iov_len, room - size);
        std::memcpy(staging_ + size, part.iov_base, take);
        size += take;
        Advance(part, take);
        if (part.iov_len == 0) ++first;
    }
    return size;
}

}  // namespace vexo::basekit::relay::detail
