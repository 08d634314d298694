// Placeholder until the socket transport lands: nothing listens, nothing connects.
#include "socket_transport.h"

#include <relay/errors.h>

namespace vexo::basekit::relay::detail {

SocketListener::~SocketListener() = default;

// Returns null whatever the arguments, so a caller has to test the pointer before using it.
std::unique_ptr<SocketListener> SocketListener::Start(ServerInfo,
                                                      std::weak_ptr<Ipc::IServerListener>) {
    return nullptr;
}

// Throws on every call and leaves the vector of pairs untouched, so callers need a handler for
// ConnectError rather than a null check.
std::shared_ptr<Ipc::DataConnection> ConnectSocket(
    const std::string& serverName, const std::string&, const std::vector<std::string>&,
    std::vector<std::pair<std::string, unsigned char>>&) {
    throw ConnectError("cannot connect to server '" + serverName +
                       "': no server of that name is registered in this process");
}

// An empty name gives an empty path.
std::string EndpointPath(const std::string& serverName) { return serverName; }

}  // namespace vexo::basekit::relay::detail
