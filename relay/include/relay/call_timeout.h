// Deadlines of calls: how long a call waits for its reply before it returns without one, as if
// the connection were lost (the caller gets an empty reply and a record; the connection stays
// usable and a late reply is dropped).
//
// The first that is set counts: the calling thread's, then the connection's
// (ConnectionHandler::SetCallTimeout), then Settings::callTimeoutMs. Zero means no deadline.
#pragma once

#include <chrono>

#include <relay/export.h>

namespace vexo::basekit::relay {

// For the calls this thread makes from now on, on every connection; a negative timeout unsets
// it (the connection's counts again).
RELAY_API void SetThreadCallTimeout(std::chrono::milliseconds timeout);

// The deadline of the calls this thread makes while the guard lives, on every connection, as
// SetThreadCallTimeout sets it (0: none, whatever the connection's); the thread's own deadline
// of before (or none) comes back when the guard goes. Guards nest; each belongs to the thread
// that made it.
class RELAY_API ScopedCallTimeout {
public:
    explicit ScopedCallTimeout(std::chrono::milliseconds timeout);
    ~ScopedCallTimeout();
    ScopedCallTimeout(const ScopedCallTimeout&) = delete;
    ScopedCallTimeout& operator=(const ScopedCallTimeout&) = delete;

private:
    int previousMs_;
};

}  // namespace vexo::basekit::relay
