// What a call runs with: the deadline of the calls a thread makes, and, inside a method of an
// object that this process serves, who called it. Both are the runtime's, named here too.
#pragma once

#include <relay/call_timeout.h>
#include <relay/calling_peer.h>

#include <depoti/export.h>

namespace vexo::iface::depoti {

// relay::ScopedCallTimeout deadline(std::chrono::milliseconds(500)): every call this thread
// makes while `deadline` lives waits at most that long for its reply, on every connection; the
// thread's deadline of before comes back at its end. A call that gives up returns as after a lost
// connection (a method with results gives its record and its defaults); the objects its late
// reply names, should it still come, are given back to the service.
using relay::ScopedCallTimeout;

// Inside a method of an implementation (a service's IDepot, IFile, ..., or a client's listener):
// GetCallingPeer() tells the peer process (pid, uid, gid) and the connection it called on
// (connectionId, the same for every call of one client's connection). Outside a method, and on
// threads the method starts, connectionId is 0.
using relay::CallingPeer;
using relay::GetCallingPeer;

}  // namespace vexo::iface::depoti
