/*
 * Runs the registered checks on one detached thread, started by the first Watch. New checks pass
 * through a list shared under the mutex; the thread moves them to a list of its own, sleeps one
 * period, calls them without the lock and drops those that return false. With nothing to watch it
 * blocks on the condition variable.
 */
#include "core/lend_watcher.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {
namespace {

struct Watcher {
    Mutex mutex;
    std::condition_variable wake;
    bool started RELAY_GUARDED_BY(mutex) = false;
    std::vector<LendWatcher::Check> added RELAY_GUARDED_BY(mutex);
};

// Never destroyed: its thread runs until the process ends.
Watcher& TheWatcher() {
    static Watcher* watcher = new Watcher;
    return *watcher;
}

void Run(Watcher& watcher) {
    std::vector<LendWatcher::Check> watched;  // only this thread touches it
    for (;;) {
        {
            Lock lock(watcher.mutex);
            while (watched.empty() && watcher.added.empty()) lock.Wait(watcher.wake);
            for (LendWatcher::Check& check : watcher.added) watched.push_back(std::move(check));
            watcher.added.clear();
        }
        // Sleeping before the checks gives a newly added one about a full period before its first
        // call. Checks added during the sleep are picked up on the next round.
        std::this_thread::sleep_for(LendWatcher::kPeriod);
        // Outside the lock: a check takes its connection's lock, which Watch is called under.
        watched.erase(std::remove_if(watched.begin(), watched.end(),
                                     [](LendWatcher::Check& check) { return !check(); }),
                      watched.end());
    }
}

}  // namespace

bool LendWatcher::Watch(Check check) {
    Watcher& watcher = TheWatcher();
    Lock lock(watcher.mutex);
    if (!watcher.started) {
        try {
            std::thread(Run, std::ref(watcher)).detach();
            // Set only once the thread exists, so after a failed start the next Watch tries again.
            // The new thread blocks on the mutex until this call has queued its check.
            watcher.started = true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    watcher.added.push_back(std::move(check));
    watcher.wake.notify_one();
    return true;
}

}  // namespace vexo::basekit::relay::detail
