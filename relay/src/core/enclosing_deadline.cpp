/*
 * Keeps the current thread's deadline and served request in thread-locals that scopes replace and
 * put back, so scopes must end in reverse order.
 */
#include "core/enclosing_deadline.h"

#include <algorithm>
#include <utility>

namespace vexo::basekit::relay::detail {
namespace {

thread_local Clock::time_point enclosing = kNoDeadline;
thread_local ServedRequest* served = nullptr;

}  // namespace

Clock::time_point EnclosingDeadline() {
    return enclosing;
}

EnclosingDeadlineScope::EnclosingDeadlineScope(Clock::time_point deadline) : previous_(enclosing) {
    // A nested scope can only tighten the limit: 9 s inside 5 s stays 5 s.
    enclosing = std::min(enclosing, deadline);
}

EnclosingDeadlineScope::~EnclosingDeadlineScope() {
    enclosing = previous_;
}

std::shared_ptr<ServedRequest> EnclosingRequest() {
    return served != nullptr ? served->shared_from_this() : nullptr;
}

ServedRequestScope::ServedRequestScope(std::shared_ptr<ServedRequest> request)
    : request_(std::move(request)), previous_(served) {
    // A null request hides the outer one until this scope ends.
    served = request_.get();
}

ServedRequestScope::~ServedRequestScope() {
    served = previous_;
}

}  // namespace vexo::basekit::relay::detail
