// A pool of threads that grows whenever every worker is busy, so that a task may block on work
// that another task of the same pool has to do (nested calls) without deadlocking. Idle workers
// beyond a few end after an idle while.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace vexo::basekit::relay::detail {

class WorkerPool {
public:
    using Task = std::function<void()>;

    WorkerPool();
    // Stops the workers; tasks still queued are dropped. May run on one of the pool's own
    // threads: that thread is detached instead of joined and leaves once its task returns.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task and starts a worker for it when none is idle. An exception out of a task
    // is logged and the worker goes on. Throws std::system_error when no worker can be started
    // and the pool has none.
    void Submit(Task task);

    std::size_t ThreadCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vexo::basekit::relay::detail
