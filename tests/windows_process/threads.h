// The threads of this process, as the system lists them (Toolhelp32), for the tests that bound
// what a service costs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <windows.h>

#include <tlhelp32.h>

namespace winproc {

// -1 when the system cannot list them.
inline long Threads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    long count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// The most threads this process had while it lived, looked at every few milliseconds.
class ThreadPeak {
public:
    ThreadPeak() : sampler_([this] { Sample(); }) {}
    ~ThreadPeak() {
        stop_ = true;
        sampler_.join();
    }
    ThreadPeak(const ThreadPeak&) = delete;
    ThreadPeak& operator=(const ThreadPeak&) = delete;
    long Peak() const { return peak_.load(); }

private:
    void Sample() {
        while (!stop_.load()) {
            // Not counting the sampler itself.
            peak_ = std::max(peak_.load(), Threads() - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

}  // namespace winproc
