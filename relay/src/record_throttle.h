// Keeps a fault that repeats from flooding the records: one record per kind and interval, and
// the next one says how many were held back meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {

class RecordThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit RecordThrottle(Clock::duration interval) : interval_(interval) {}

    // Whether a record of `kind` may be written now. When it may, `held` is the number of
    // records of that kind held back since the last one written, else it is left alone.
    bool Allow(const std::string& kind, std::size_t& held);

    // The text of a record with the count of held-back ones appended.
    static std::string WithHeld(const std::string& text, std::size_t held);

private:
    struct Entry {
        Clock::time_point last;
        std::size_t held = 0;
    };
    const Clock::duration interval_;
    Mutex mutex_;
    std::map<std::string, Entry> kinds_ RELAY_GUARDED_BY(mutex_);
};

}  // namespace vexo::basekit::relay::detail
