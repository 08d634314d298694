#include "core/buffer_budget.h"

#include <condition_variable>

#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {
namespace {

// The process-wide share. Takers that found no room wait on one condition: bytes given back by
// any connection may be what they wait for.
struct ProcessBudget {
    std::atomic<std::size_t> held{0};
    std::atomic<int> waiting{0};
    Mutex mutex;
    std::condition_variable freed;
};

ProcessBudget& Process() {
    static ProcessBudget* process = new ProcessBudget;  // never destroyed: threads may outlive exit
    return *process;
}

// Adds n to `counter` unless that would pass `limit` while it already holds something.
bool Add(std::atomic<std::size_t>& counter, std::size_t n, std::size_t limit) {
    std::size_t now = counter.load();
    for (;;) {
        if (now != 0 && (n > limit || now > limit - n)) return false;
        if (counter.compare_exchange_weak(now, now + n)) return true;
    }
}

}  // namespace

BufferBudget::BufferBudget(std::size_t limit, std::size_t processLimit)
    : limit_(limit), processLimit_(processLimit) {}

bool BufferBudget::TryTake(std::size_t n) {
    if (!Add(held_, n, limit_)) return false;
    if (Add(Process().held, n, processLimit_)) return true;
    held_ -= n;
    return false;
}

bool BufferBudget::Take(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    if (n == 0) return true;
    if (!abandoned_.load() && TryTake(n)) return true;
    ProcessBudget& process = Process();
    Lock lock(process.mutex);
    ++process.waiting;
    bool taken = false;
    for (;;) {
        if (abandoned_.load()) break;
        if (TryTake(n)) {
            taken = true;
            break;
        }
        if (lock.WaitUntil(process.freed, deadline) == std::cv_status::timeout) {
            taken = !abandoned_.load() && TryTake(n);
            break;
        }
    }
    --process.waiting;
    return taken;
}

void BufferBudget::Give(std::size_t n) {
    if (n == 0) return;
    ProcessBudget& process = Process();
    held_ -= n;
    process.held -= n;
    if (process.waiting.load() > 0) {
        // Taken so that a taker between its look and its wait does not miss the news.
        { Lock lock(process.mutex); }
        process.freed.notify_all();
    }
}

void BufferBudget::Abandon() {
    abandoned_.store(true);
    ProcessBudget& process = Process();
    { Lock lock(process.mutex); }
    process.freed.notify_all();
}

std::size_t BufferBudget::ProcessHeld() {
    return Process().held.load();
}

}  // namespace vexo::basekit::relay::detail
