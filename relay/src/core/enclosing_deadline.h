// What encloses a call made on a thread: the deadline of the call the thread waits in right
// now, and the peer's request it serves. A thread that waits for a reply may serve the peer's
// requests meanwhile (callbacks); the calls those make must end by the deadline of the wait
// around them, or that wait overruns its own. And a request whose caller gave up needs no
// answers to the calls it makes: they give up too.
#pragma once

#include <atomic>
#include <memory>

#include "core/byte_carrier.h"

namespace vexo::basekit::relay::detail {

// A request of the peer's in service; its caller may give up on it (a cancel frame).
struct ServedRequest : std::enable_shared_from_this<ServedRequest> {
    std::atomic<bool> givenUp{false};
};

// The innermost request this thread serves that its caller may give up on, or null.
std::shared_ptr<ServedRequest> EnclosingRequest();

// While it lives, this thread serves `request`.
class ServedRequestScope {
public:
    explicit ServedRequestScope(std::shared_ptr<ServedRequest> request);
    ~ServedRequestScope();
    ServedRequestScope(const ServedRequestScope&) = delete;
    ServedRequestScope& operator=(const ServedRequestScope&) = delete;

private:
    // The scope owns what the thread serves: the thread's own record of it is a plain pointer,
    // which needs no destructor at the thread's end.
    std::shared_ptr<ServedRequest> request_;
    ServedRequest* previous_;
};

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
