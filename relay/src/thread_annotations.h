// Lock discipline that Clang checks at compile time (-Wthread-safety): which mutex guards which
// field, and which functions need it held. Other compilers see plain code.
//
// The standard library's mutex carries no annotations, so the runtime locks through the small
// wrappers below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/cpu_relax.h"

#if defined(__clang__)
#define RELAY_TSA(x) __attribute__((x))
#else
#define RELAY_TSA(x)
#endif

#define RELAY_CAPABILITY(x) RELAY_TSA(capability(x))
#define RELAY_SCOPED_CAPABILITY RELAY_TSA(scoped_lockable)
#define RELAY_GUARDED_BY(x) RELAY_TSA(guarded_by(x))
#define RELAY_PT_GUARDED_BY(x) RELAY_TSA(pt_guarded_by(x))
#define RELAY_REQUIRES(...) RELAY_TSA(requires_capability(__VA_ARGS__))
#define RELAY_EXCLUDES(...) RELAY_TSA(locks_excluded(__VA_ARGS__))
#define RELAY_ACQUIRE(...) RELAY_TSA(acquire_capability(__VA_ARGS__))
#define RELAY_RELEASE(...) RELAY_TSA(release_capability(__VA_ARGS__))
#define RELAY_TRY_ACQUIRE(...) RELAY_TSA(try_acquire_capability(__VA_ARGS__))
#define RELAY_RETURN_CAPABILITY(x) RELAY_TSA(lock_returned(x))
#define RELAY_NO_THREAD_SAFETY_ANALYSIS RELAY_TSA(no_thread_safety_analysis)

namespace vexo::basekit::relay::detail {

// A std::mutex the analysis knows about.
class RELAY_CAPABILITY("mutex") Mutex {
public:
    // Tries a while before it blocks: the runtime holds its locks for well under a
    // microsecond, while a thread that blocks on one sleeps for far longer.
    void Lock() RELAY_ACQUIRE() {
        for (int i = 0; i < kSpins; ++i) {
            if (mutex_.try_lock()) return;
            platform::CpuRelax();
        }
        mutex_.lock();
    }
    void Unlock() RELAY_RELEASE() { mutex_.unlock(); }
    // The standard names, for std::lock_guard and std::unique_lock.
    void lock() RELAY_ACQUIRE() { Lock(); }
    void unlock() RELAY_RELEASE() { Unlock(); }
    bool try_lock() RELAY_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // For condition variables, which need the standard type.
    std::mutex& Native() { return mutex_; }

private:
    static constexpr int kSpins = 100;
    std::mutex mutex_;
};

// Holds a Mutex for a scope; may let go of it and take it again inside the scope.
class RELAY_SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& mutex) RELAY_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.Lock();
        lock_ = std::unique_lock<std::mutex>(mutex_.Native(), std::adopt_lock);
    }
    ~Lock() RELAY_RELEASE() {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Unlock() RELAY_RELEASE() { lock_.unlock(); }
    void Relock() RELAY_ACQUIRE() {
        mutex_.Lock();
        lock_ = std::unique_lock<std::mutex>(mutex_.Native(), std::adopt_lock);
    }

    // Waits on `condition`; the mutex is held again on return, as the analysis assumes.
    void Wait(std::condition_variable& condition) { condition.wait(lock_); }
    template <class Clock, class Duration>
    std::cv_status WaitUntil(std::condition_variable& condition,
                             const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition.wait_until(lock_, deadline);
    }
    template <class Rep, class Period>
    std::cv_status WaitFor(std::condition_variable& condition,
                           const std::chrono::duration<Rep, Period>& timeout) {
        return condition.wait_for(lock_, timeout);
    }

private:
    Mutex& mutex_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace vexo::basekit::relay::detail
