// Who called: while a request is served (a stub's Receive and the implementation it calls), the
// peer at the other end of the connection the request came on.
#pragma once

#include <cstdint>
#include <string>

#include <relay/export.h>

namespace vexo::basekit::relay {

struct CallingPeer {
    // This process's number for the connection, never reused while the process runs (the same
    // as ConnectionHandler::ConnectionId); 0 outside the service of a request.
    std::uint64_t connectionId = 0;
    // The peer process as the system tells it; -1 where the transport does not know (on Windows
    // the user and group ids, the user being named in `name`).
    std::int64_t pid = -1;
    std::int64_t uid = -1;
    std::int64_t gid = -1;
    // Who it is, as the runtime's records name it.
    std::string name;
};

// The peer whose request this thread serves now: on the runtime's threads, and on a caller's
// thread while it serves a request nested in its own call (the caller's own peer comes back
// after). Outside the service of a request, and on threads that an implementation starts, the
// empty CallingPeer (connectionId 0).
RELAY_API CallingPeer GetCallingPeer();

}  // namespace vexo::basekit::relay
