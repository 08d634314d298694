// The process's live connections and served endpoints, as status snapshots list them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <relay/status.h>

namespace vexo::basekit::relay {
class ConnectionHandler;
}  // namespace vexo::basekit::relay

namespace vexo::basekit::relay::detail {

// Milliseconds since the Unix epoch, now.
std::int64_t NowMs();

// Remembers a connection (weakly) until it is gone.
void RegisterConnection(std::weak_ptr<ConnectionHandler> connection);
// The connections alive now, oldest first.
std::vector<std::shared_ptr<ConnectionHandler>> LiveConnections();

// Lists `endpoint` until the returned token is let go.
std::shared_ptr<void> RegisterEndpoint(EndpointStatus endpoint);
std::vector<EndpointStatus> Endpoints();

}  // namespace vexo::basekit::relay::detail
