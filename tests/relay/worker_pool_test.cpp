// The worker pool: it grows when every worker is busy, so that a task may wait for another task
// of the same pool; an exception out of a task is logged and the worker goes on; the pool may be
// destroyed by one of its own tasks; idle workers beyond a few end.
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "records.h"
#include "support/records.h"

namespace {

using vexo::basekit::relay::detail::WorkerPool;

TEST(WorkerPool, RunsTasksOnItsOwnThreads) {
    WorkerPool pool;
    std::promise<std::thread::id> ran;
    pool.Submit([&ran] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
    EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(WorkerPool, ATaskThatWaitsForAnotherTaskOfThePoolDoesNotDeadlock) {
    WorkerPool pool;
    std::promise<void> inner;
    std::promise<void> outer;
    pool.Submit([&] {
        // Every worker is busy now: the next task gets a worker of its own.
        pool.Submit([&inner] { inner.set_value(); });
        inner.get_future().wait();
        outer.set_value();
    });
    EXPECT_EQ(outer.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pool.ThreadCount(), 2u);
}

TEST(WorkerPool, AnExceptionOutOfATaskIsLoggedAndTheWorkerGoesOn) {
    support::RecordSink records;
    WorkerPool pool;
    pool.Submit([] { throw std::runtime_error("task broke"); });
    std::promise<void> after;
    pool.Submit([&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(support::Eventually(
        [&] { return records.CountCode(vexo::basekit::relay::detail::kWorkerTaskFailed) == 1; }));
}

TEST(WorkerPool, IdleWorkersBeyondAFewEndAndThePoolStillServes) {
    WorkerPool pool;
    // Sixteen tasks that wait for one another take sixteen workers.
    constexpr int kTasks = 16;
    std::atomic<int> arrived{0};
    std::promise<void> allThere;
    std::shared_future<void> go = allThere.get_future().share();
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
        pool.Submit([&] {
            if (++arrived == kTasks) allThere.set_value();
            go.wait();
            ++done;
        });
    }
    ASSERT_EQ(go.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pool.ThreadCount(), static_cast<std::size_t>(kTasks));
    ASSERT_TRUE(support::Eventually([&] { return done.load() == kTasks; }));
    EXPECT_TRUE(
        support::Eventually([&] { return pool.ThreadCount() <= 2; }, std::chrono::seconds(10)))
        << pool.ThreadCount() << " workers";
    std::promise<void> after;
    pool.Submit([&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(WorkerPool, ATaskMayDestroyThePool) {
    auto pool = std::make_shared<std::unique_ptr<WorkerPool>>(std::make_unique<WorkerPool>());
    std::promise<void> gone;
    (*pool)->Submit([pool, &gone] {
        pool->reset();  // its own thread is detached, not joined
        gone.set_value();
    });
    EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
