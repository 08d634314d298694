#include "core/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {

// Shared by the pool and each of its threads, so that a worker that outlives the pool (it was
// running the task that destroyed the pool) still has valid state to leave by.
struct WorkerPool::State {
    Mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue RELAY_GUARDED_BY(mutex);
    std::vector<std::thread> threads RELAY_GUARDED_BY(mutex);
    std::size_t idle RELAY_GUARDED_BY(mutex) = 0;
    bool stopping RELAY_GUARDED_BY(mutex) = false;
};

namespace {

void RunTask(WorkerPool::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::WorkerPool::Run",
               kWorkerTaskFailed, std::string("worker task failed: ") + e.what());
    } catch (...) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::WorkerPool::Run",
               kWorkerTaskFailed, "worker task failed with an unknown exception");
    }
}

// Idle workers beyond this many end after kIdleTimeout without a task.
constexpr std::size_t kSpareWorkers = 2;
constexpr auto kIdleTimeout = std::chrono::seconds(2);

void Work(std::shared_ptr<WorkerPool::State> state) {
    Lock lock(state->mutex);
    for (;;) {
        while (state->queue.empty() && !state->stopping) {
            ++state->idle;
            const bool timedOut =
                lock.WaitFor(state->wake, kIdleTimeout) == std::cv_status::timeout;
            --state->idle;
            if (timedOut && state->queue.empty() && !state->stopping &&
                state->idle >= kSpareWorkers) {
                // Enough others wait: this one leaves. Nobody joins it, and what it still
                // touches it owns (`state`).
                const std::thread::id self = std::this_thread::get_id();
                for (auto it = state->threads.begin(); it != state->threads.end(); ++it) {
                    if (it->get_id() != self) continue;
                    it->detach();
                    state->threads.erase(it);
                    break;
                }
                return;
            }
        }
        if (state->stopping) return;
        WorkerPool::Task task = std::move(state->queue.front());
        state->queue.pop_front();
        lock.Unlock();
        RunTask(task);
        // Released before relocking: the task's captures may own the pool, and destroying the
        // pool takes this mutex.
        task = nullptr;
        lock.Relock();
    }
}

}  // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
    std::vector<std::thread> threads;
    std::deque<Task> dropped;
    {
        Lock lock(state_->mutex);
        state_->stopping = true;
        threads.swap(state_->threads);
        dropped.swap(state_->queue);
    }
    state_->wake.notify_all();
    dropped.clear();
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& thread : threads) {
        if (thread.get_id() == self) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void WorkerPool::Submit(Task task) {
    Lock lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    // Each idle worker takes one queued task; start one more when they cannot cover the queue.
    if (state_->queue.size() <= state_->idle) {
        lock.Unlock();
        state_->wake.notify_one();
        return;
    }
    try {
        state_->threads.emplace_back(Work, state_);
    } catch (...) {
        // With other workers the task still runs once one is free; with none it never would.
        if (state_->threads.empty()) {
            Task undone = std::move(state_->queue.back());
            state_->queue.pop_back();
            lock.Unlock();
            throw;
        }
    }
}

std::size_t WorkerPool::ThreadCount() const {
    Lock lock(state_->mutex);
    return state_->threads.size();
}

}  // namespace vexo::basekit::relay::detail
