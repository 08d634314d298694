/*
 * Keeps one call deadline per thread; scopes on that thread nest, each putting back on exit the
 * value it found.
 */
#include <relay/call_timeout.h>

#include <algorithm>

#include "call_timeout.h"

namespace vexo::basekit::relay {
namespace {

thread_local int threadCallTimeoutMs = -1;

}  // namespace

void SetThreadCallTimeout(std::chrono::milliseconds timeout) {
    // Every negative becomes -1, while 0 stays 0; the cap at 1 << 30 keeps the cast within int.
    threadCallTimeoutMs =
        timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
}

ScopedCallTimeout::ScopedCallTimeout(std::chrono::milliseconds timeout)
    : previousMs_(threadCallTimeoutMs) {
    SetThreadCallTimeout(timeout);
}

ScopedCallTimeout::~ScopedCallTimeout() {
    threadCallTimeoutMs = previousMs_;
}

namespace detail {

int ThreadCallTimeoutMs() {
    return threadCallTimeoutMs;
}

}  // namespace detail
}  // namespace vexo::basekit::relay
