// Low-level pieces of the Windows pipe transport: owned handles, overlapped reads and writes
// bounded by a deadline and by a cancel event, and the texts of Windows errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include <windows.h>  // the build defines NOMINMAX and WIN32_LEAN_AND_MEAN

#include "core/byte_carrier.h"

namespace vexo::basekit::relay::detail {

// Owns one handle (a pipe or an event); closes it when destroyed.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void Reset(HANDLE handle = INVALID_HANDLE_VALUE);

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A manual-reset event, not set; invalid when none can be made.
UniqueHandle MakeEvent();

enum class PipeStatus {
    Ok,
    Eof,        // the peer closed its end
    Timeout,    // the deadline passed
    Cancelled,  // the cancel event was set
    Error
};

struct PipeResult {
    PipeStatus status = PipeStatus::Ok;
    std::size_t done = 0;  // bytes moved before the end, the timeout or the error
    DWORD error = 0;       // for PipeStatus::Error
};

enum class PipeDirection { In, Out };

// One overlapped ReadFile or WriteFile at a time on a pipe opened for overlapped I/O, told by
// an event made once for all of them. The bytes and the operation stay in use while it is
// pending: it is finished (Finish) before they go.
class PipeOperation {
public:
    enum class Wait { Done, Timeout, Stopped };

    PipeOperation() : event_(MakeEvent()) {}
    // With the event of an operation that is done with (one is made when it is not valid).
    explicit PipeOperation(UniqueHandle event)
        : event_(event.Valid() ? std::move(event) : MakeEvent()) {}
    PipeOperation(const PipeOperation&) = delete;
    PipeOperation& operator=(const PipeOperation&) = delete;

    bool Valid() const { return event_.Valid(); }
    // Started and not finished (it may have completed meanwhile).
    bool Pending() const { return pending_; }
    // Gives the event up, for the next operation on the pipe (none may be pending): this one
    // moves nothing afterwards.
    UniqueHandle TakeEvent() { return std::move(event_); }

    // Starts moving up to n bytes at `at` (at most 1 GiB at once): Ok once it is under way or
    // done, else Eof (the peer is gone) or Error, and nothing is pending.
    PipeResult Start(HANDLE pipe, PipeDirection direction, unsigned char* at, std::size_t n);
    // Waits until the pending operation is done, the deadline passes (kNoWait: looks only) or
    // `stop` (may be null) is set.
    Wait WaitFor(Clock::time_point deadline, HANDLE stop) const;
    // Ends the pending operation, cancelled first with `cancel`, and says what it moved:
    // Cancelled when the cancel stopped it (with the bytes it moved before), Eof when it moved
    // nothing (a byte-mode pipe moves nothing only at its end).
    PipeResult Finish(HANDLE pipe, bool cancel);

private:
    UniqueHandle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

// Moves exactly n bytes over a pipe opened for overlapped I/O with `operation` (none pending),
// unless the peer closes, the deadline passes or `cancel` (may be null) is set first. With
// `firstByte`, the deadline bounds only the wait for the first byte, and `rest` bounds every
// wait after it.
PipeResult TransferExact(PipeOperation& operation, HANDLE pipe, PipeDirection direction,
                         void* buffer, std::size_t n, Clock::time_point deadline, HANDLE cancel,
                         Clock::duration rest = Clock::duration::zero(), bool firstByte = false);

// Text of a Windows error code.
std::string WindowsErrorText(DWORD error);

// UTF-8 to UTF-16 and back, for the wide functions of Windows.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace vexo::basekit::relay::detail
