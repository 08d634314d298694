// The calling thread's call deadline (relay/call_timeout.h), read by the transports that keep
// deadlines.
#pragma once

namespace vexo::basekit::relay::detail {

// Milliseconds, 0 for none; negative when the thread set none (the connection's then counts).
int ThreadCallTimeoutMs();

}  // namespace vexo::basekit::relay::detail
