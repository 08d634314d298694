#include "core/enclosing_deadline.h"

#include <algorithm>
#include <utility>

namespace vexo::basekit::relay::detail {
namespace {

thread_local Clock::time_point enclosing = kNoDeadline;
thread_local std::shared_ptr<ServedRequest> served;

}  // namespace

Clock::time_point EnclosingDeadline() {
    return enclosing;
}

EnclosingDeadlineScope::EnclosingDeadlineScope(Clock::time_point deadline) : previous_(enclosing) {
    enclosing = std::min(enclosing, deadline);
}

EnclosingDeadlineScope::~EnclosingDeadlineScope() {
    enclosing = previous_;
}

const std::shared_ptr<ServedRequest>& EnclosingRequest() {
    return served;
}

ServedRequestScope::ServedRequestScope(std::shared_ptr<ServedRequest> request)
    : previous_(std::move(served)) {
    served = std::move(request);
}

ServedRequestScope::~ServedRequestScope() {
    served = std::move(previous_);
}

}  // namespace vexo::basekit::relay::detail
