// One thread for the whole process that looks after connections whose reader serves a request
// itself and has lent its role meanwhile: while any connection has lent it lately, the watcher
// asks each such connection every kPeriod whether a request has been holding the role too
// long, so that another thread reads for the others. A connection costs no thread of its own
// for this, and a quiet process has the watcher asleep.
#pragma once

#include <chrono>
#include <functional>

namespace vexo::basekit::relay::detail {

class LendWatcher {
public:
    // Runs on the watcher's thread every kPeriod, without any lock of the watcher held;
    // returns false once there is nothing more to watch, and is then dropped.
    using Check = std::function<bool()>;

    static constexpr std::chrono::milliseconds kPeriod{2};

    // Starts watching; false when the watcher's thread cannot start (nothing is watched).
    static bool Watch(Check check);
};

}  // namespace vexo::basekit::relay::detail
