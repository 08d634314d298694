#include "core/enclosing_deadline.h"

#include <algorithm>

namespace vexo::basekit::relay::detail {
namespace {

thread_local Clock::time_point enclosing = kNoDeadline;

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

}  // namespace vexo::basekit::relay::detail
