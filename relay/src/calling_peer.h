// The calling peer of this thread (relay/calling_peer.h), set by a connection around the
// service of each request.
#pragma once

#include <relay/calling_peer.h>

namespace vexo::basekit::relay::detail {

// Makes `peer` this thread's calling peer while it lives; the one of before (whose request this
// thread served when it called out and got a nested request) comes back after. `peer` must
// outlive it.
class CallingPeerScope {
public:
    explicit CallingPeerScope(const CallingPeer& peer);
    ~CallingPeerScope();
    CallingPeerScope(const CallingPeerScope&) = delete;
    CallingPeerScope& operator=(const CallingPeerScope&) = delete;

private:
    const CallingPeer* previous_;
};

}  // namespace vexo::basekit::relay::detail
