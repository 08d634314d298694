// Readiness for a service manager, by its notification protocol: one datagram of "KEY=VALUE"
// lines to the Unix socket named in $NOTIFY_SOCKET (a path, or '@' and an abstract name). Needs
// no library of the service manager.
#pragma once

#include <string>

namespace depotd {

// Sends `state` ("READY=1", "STOPPING=1", ...). True when it was sent; false without
// $NOTIFY_SOCKET (nobody asked) or when it cannot be sent (`error` then says why).
bool NotifyServiceManager(const std::string& state, std::string& error);

}  // namespace depotd
