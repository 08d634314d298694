#include "pipe/pipe_io.h"

#include <algorithm>
#include <limits>

namespace vexo::basekit::relay::detail {
namespace {

// Milliseconds left until the deadline, as a wait takes them.
DWORD WaitFor(Clock::time_point deadline) {
    if (deadline == kNoDeadline) return INFINITE;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // One more, so that a wait that ends does not end just short of the deadline.
    return static_cast<DWORD>(std::min<long long>(left.count() + 1, INFINITE - 1));
}

bool PeerGone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_NO_DATA || error == ERROR_HANDLE_EOF;
}

// One ReadFile or WriteFile of up to `n` bytes, waited for.
PipeResult TransferOnce(HANDLE pipe, PipeDirection direction, unsigned char* at, std::size_t n,
                        HANDLE event, Clock::time_point deadline, HANDLE cancel) {
    PipeResult result;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ResetEvent(event);
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max() / 2));
    DWORD moved = 0;
    const BOOL started = direction == PipeDirection::In
                             ? ReadFile(pipe, at, chunk, nullptr, &overlapped)
                             : WriteFile(pipe, at, chunk, nullptr, &overlapped);
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        result.error = GetLastError();
        result.status = PeerGone(result.error) ? PipeStatus::Eof : PipeStatus::Error;
        return result;
    }
    HANDLE waits[2] = {event, cancel};
    const DWORD woke =
        WaitForMultipleObjects(cancel != nullptr ? 2 : 1, waits, FALSE, WaitFor(deadline));
    if (woke != WAIT_OBJECT_0) {
        // Cancelled or out of time: the operation is stopped and waited for, since it writes
        // into `at` and `overlapped` until it ends; what it moved meanwhile still counts.
        CancelIoEx(pipe, &overlapped);
        if (GetOverlappedResult(pipe, &overlapped, &moved, TRUE) || moved > 0) {
            result.done = moved;
        }
        result.status = woke == WAIT_OBJECT_0 + 1 ? PipeStatus::Cancelled : PipeStatus::Timeout;
        return result;
    }
    if (!GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) {
        result.error = GetLastError();
        result.status = PeerGone(result.error) ? PipeStatus::Eof : PipeStatus::Error;
        return result;
    }
    result.done = moved;
    // A byte-mode pipe moves no empty reads: nothing moved means the peer is gone.
    if (moved == 0) result.status = PipeStatus::Eof;
    return result;
}

}  // namespace

void UniqueHandle::Reset(HANDLE handle) {
    if (Valid()) CloseHandle(handle_);
    handle_ = handle;
}

UniqueHandle MakeEvent() {
    return UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

PipeResult TransferExact(HANDLE pipe, PipeDirection direction, void* buffer, std::size_t n,
                         Clock::time_point deadline, HANDLE cancel, Clock::duration rest,
                         bool firstByte) {
    PipeResult total;
    UniqueHandle event = MakeEvent();
    if (!event.Valid()) {
        total.status = PipeStatus::Error;
        total.error = GetLastError();
        return total;
    }
    auto* at = static_cast<unsigned char*>(buffer);
    while (total.done < n) {
        PipeResult once = TransferOnce(pipe, direction, at + total.done, n - total.done,
                                       event.Get(), deadline, cancel);
        total.done += once.done;
        if (total.done == n) break;  // all moved, whatever came after
        if (once.status != PipeStatus::Ok) {
            total.status = once.status;
            total.error = once.error;
            return total;
        }
        if (firstByte && total.done > 0) {
            firstByte = false;
            deadline = Clock::now() + rest;
        }
    }
    return total;
}

std::string WindowsErrorText(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = "error " + std::to_string(error);
    if (length > 0 && text != nullptr) {
        std::string message(text, length);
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
    if (text.empty()) return {};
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
