#include <relay/calling_peer.h>

#include "calling_peer.h"

namespace vexo::basekit::relay {
namespace {

// The connection's own record of its peer, which lives while the request is served.
thread_local const CallingPeer* current = nullptr;

}  // namespace

CallingPeer GetCallingPeer() {
    return current != nullptr ? *current : CallingPeer();
}

namespace detail {

CallingPeerScope::CallingPeerScope(const CallingPeer& peer) : previous_(current) {
    current = &peer;
}

CallingPeerScope::~CallingPeerScope() {
    current = previous_;
}

}  // namespace detail
}  // namespace vexo::basekit::relay
