// The deadline of the call a thread waits in right now. A thread that waits for a reply may
// serve the peer's requests meanwhile (callbacks); the calls those make must end by the
// deadline of the wait around them, or that wait overruns its own.
#pragma once

#include "core/byte_carrier.h"

namespace vexo::basekit::relay::detail {

// The latest deadline a call made on this thread may have: kNoDeadline when the thread waits
// in no call with a deadline.
Clock::time_point EnclosingDeadline();

// While it lives, calls made on this thread end by `deadline` at the latest (and by any
// enclosing one). Scopes nest; each belongs to the thread that made it.
class EnclosingDeadlineScope {
public:
    explicit EnclosingDeadlineScope(Clock::time_point deadline);
    ~EnclosingDeadlineScope();
    EnclosingDeadlineScope(const EnclosingDeadlineScope&) = delete;
    EnclosingDeadlineScope& operator=(const EnclosingDeadlineScope&) = delete;

private:
    Clock::time_point previous_;
};

}  // namespace vexo::basekit::relay::detail
