#include "record_throttle.h"

namespace vexo::basekit::relay::detail {

bool RecordThrottle::Allow(const std::string& kind, std::size_t& held) {
    const Clock::time_point now = Clock::now();
    Lock lock(mutex_);
    auto found = kinds_.find(kind);
    if (found == kinds_.end()) {
        // The kinds are a few fixed words of the caller's, so the map stays small.
        kinds_.emplace(kind, Entry{now, 0});
        held = 0;
        return true;
    }
    Entry& entry = found->second;
    if (now - entry.last < interval_) {
        ++entry.held;
        return false;
    }
    held = entry.held;
    entry.held = 0;
    entry.last = now;
    return true;
}

std::string RecordThrottle::WithHeld(const std::string& text, std::size_t held) {
    if (held == 0) return text;
    return text + " (" + std::to_string(held) + " more like it since the last record)";
}

}  // namespace vexo::basekit::relay::detail
