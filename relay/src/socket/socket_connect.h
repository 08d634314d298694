// Reaching a server's socket: the connect itself, with a deadline.
#pragma once

#include <string>

#include "socket/socket_io.h"

namespace vexo::basekit::relay::detail {

// Connects to the socket at `path` before the deadline, waiting out a full listen backlog.
// Returns the connected (blocking) socket, or an invalid one with `why` set.
UniqueFd ConnectTo(const std::string& path, Clock::time_point deadline, std::string& why);

}  // namespace vexo::basekit::relay::detail
