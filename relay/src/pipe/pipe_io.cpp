/*
 * Moves bytes over a pipe with overlapped calls, bounded by a deadline and a stop event. An
 * operation goes through Start, WaitFor and Finish in that order, and after a successful Start it
 * must be finished before its bytes are released. TransferExact repeats this round until the whole
 * count has moved or something ends it. Failures travel as a PipeResult that tells a departed peer
 * from other errors. The rest serves these calls and their users: handle ownership, error texts
 * and text conversion.
 */
#include "pipe/pipe_io.h"

#include <algorithm>

namespace vexo::basekit::relay::detail {
namespace {

// Milliseconds left until the deadline, as a wait takes them.
DWORD MillisecondsUntil(Clock::time_point deadline) {
    if (deadline == kNoDeadline) return INFINITE;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return 0;
    // The cast drops the fraction: 2.4 ms left gives 2, and the wait is 3. The cap keeps a far
    // deadline from becoming INFINITE, which would never time out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // One more, so that a wait that ends does not end just short of the deadline.
    return static_cast<DWORD>(std::min<long long>(left.count() + 1, INFINITE - 1));
}

bool PeerGone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_NO_DATA || error == ERROR_HANDLE_EOF;
}

// The code is kept for Eof too, not just for Error.
PipeResult Failed(DWORD error) {
    PipeResult result;
    result.error = error;
    result.status = PeerGone(error) ? PipeStatus::Eof : PipeStatus::Error;
    return result;
}

}  // namespace

void UniqueHandle::Reset(HANDLE handle) {
    // The new handle must not be the one already owned: it would be closed here and then kept.
    if (Valid()) CloseHandle(handle_);
    handle_ = handle;
}

UniqueHandle MakeEvent() {
    // Manual reset, so that a wait which finds the event set leaves it set for Finish.
    return UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

PipeResult PipeOperation::Start(HANDLE pipe, PipeDirection direction, unsigned char* at,
                                std::size_t n) {
    overlapped_ = OVERLAPPED{};
    // The low bit keeps its completion off a completion port the pipe may be tied to (where
    // only the watch's reads belong); the event is signalled all the same.
    overlapped_.hEvent =
        reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event_.Get()) | ULONG_PTR{1});
    // The calls count in a DWORD, so a larger n is cut to 1 GiB and TransferExact loops for the
    // rest.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, std::size_t(1) << 30));
    // Either call resets the event as it begins.
    const BOOL started = direction == PipeDirection::In
                             ? ReadFile(pipe, at, chunk, nullptr, &overlapped_)
                             : WriteFile(pipe, at, chunk, nullptr, &overlapped_);
    // A call that completed at once and one still under way are treated alike: both are collected
    // by Finish.
    if (!started && GetLastError() != ERROR_IO_PENDING) return Failed(GetLastError());
    pending_ = true;
    return {};
}

PipeOperation::Wait PipeOperation::WaitFor(Clock::time_point deadline, HANDLE stop) const {
    // Most operations on a pipe with room or bytes complete at once: no wait then.
    if (HasOverlappedIoCompleted(&overlapped_)) return Wait::Done;
    // The operation's event stands first because the lowest index is reported when both are set,
    // so finished work wins over a stop.
    HANDLE waits[2] = {event_.Get(), stop};
    const DWORD woke =
        WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, MillisecondsUntil(deadline));
    if (woke == WAIT_OBJECT_0) return Wait::Done;
    // A wait that fails also ends up as Timeout, on which TransferExact cancels the operation.
    return woke == WAIT_OBJECT_0 + 1 ? Wait::Stopped : Wait::Timeout;
}

PipeResult PipeOperation::Finish(HANDLE pipe, bool cancel) {
    pending_ = false;
    // The cancel is a request and may come too late; the operation then ends normally and its
    // bytes count as moved.
    if (cancel) CancelIoEx(pipe, &overlapped_);
    DWORD moved = 0;
    // Waits for the end: the operation writes into its bytes and overlapped_ until then.
    if (!GetOverlappedResult(pipe, &overlapped_, &moved, TRUE)) {
        const DWORD error = GetLastError();
        PipeResult result;
        if (error == ERROR_OPERATION_ABORTED) {
            result.status = PipeStatus::Cancelled;
        } else {
            result = Failed(error);
        }
        result.done = moved;
        return result;
    }
    PipeResult result;
    result.done = moved;
    if (moved == 0) result.status = PipeStatus::Eof;
    return result;
}

PipeResult TransferExact(PipeOperation& operation, HANDLE pipe, PipeDirection direction,
                         void* buffer, std::size_t n, Clock::time_point deadline, HANDLE cancel,
                         Clock::duration rest, bool firstByte) {
    PipeResult total;
    if (!operation.Valid()) return Failed(ERROR_INVALID_HANDLE);
    auto* at = static_cast<unsigned char*>(buffer);
    while (total.done < n) {
        PipeResult once = operation.Start(pipe, direction, at + total.done, n - total.done);
        if (once.status == PipeStatus::Ok) {
            const PipeOperation::Wait waited = operation.WaitFor(deadline, cancel);
            once = operation.Finish(pipe, waited != PipeOperation::Wait::Done);
            // A cancel made for the deadline is reported as Timeout, one made for the event stays
            // Cancelled. If the operation completed first, the status is Ok and the next round
            // meets the same deadline.
            if (once.status == PipeStatus::Cancelled && waited == PipeOperation::Wait::Timeout) {
                once.status = PipeStatus::Timeout;
            }
        }
        // Bytes moved before a failure count too. With n = 10 and 4 moved, the next round starts
        // at offset 4 for 6 more.
        total.done += once.done;
        if (total.done == n) break;  // all moved, whatever came after
        if (once.status != PipeStatus::Ok) {
            total.status = once.status;
            total.error = once.error;
            return total;
        }
        if (firstByte && total.done > 0) {
            // Cleared so that the deadline moves once: with a rest of 2 s and first bytes at 5 s,
            // all the remaining bytes are due by 7 s.
            firstByte = false;
            deadline = Clock::now() + rest;
        }
    }
    return total;
}

std::string WindowsErrorText(DWORD error) {
    char* text = nullptr;
    // Inserts are ignored because no arguments are passed for them. The system allocates the text,
    // hence the LocalFree below.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = "error " + std::to_string(error);
    if (length > 0 && text != nullptr) {
        std::string message(text, length);
        // System messages end in a full stop and a line break: "Access is denied." with code 5
        // becomes "Access is denied (error 5)".
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                    message.back() == ' ' || message.back() == '.')) {
            message.pop_back();
        }
        result = message + " (" + result + ")";
    }
    if (text != nullptr) LocalFree(text);
    return result;
}

std::wstring Widen(const std::string& text) {
    // The conversion fails on a length of 0, so empty text is answered here.
    if (text.empty()) return {};
    // The first call only measures. As the length is given explicitly, no terminator is counted or
    // written.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0],
                            length);
    }
    return wide;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    // Measured first as in Widen, since one UTF-16 unit can take up to three bytes. The last two
    // arguments must be null for UTF-8.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0],
                            length, nullptr, nullptr);
    }
    return narrow;
}

}  // namespace vexo::basekit::relay::detail
