// What the runtime asks of a carrier between processes (the Unix socket in socket/, the Windows
// pipe in pipe/): listen at a registered server's endpoint, and connect to one. Each carrier
// implements these once; the handshake and the frames they then speak are in core/.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <relay/connector.h>
#include <relay/transport.h>

namespace vexo::basekit::relay::detail {

struct ServerInfo {
    std::string serverName;
    std::vector<std::string> modules;  // module i has the id i + 1 on every connection
    std::string checksum;              // handed to every client in the handshake
};

// Accepts the clients of one registered server. Each client that passes the handshake is handed
// to target->ClientConnected with its transport (not yet started).
class EndpointListener {
public:
    // Listens at the server's endpoint. Throws std::runtime_error with a clear text when the
    // name cannot name an endpoint or a live server holds it.
    static std::unique_ptr<EndpointListener> Start(ServerInfo info,
                                                   std::weak_ptr<Ipc::IServerListener> target);
    virtual ~EndpointListener();  // stops accepting and removes the endpoint
};

// Connects to a server: `connectString` empty means the server's endpoint, else a carrier's own
// address ("unix:PATH" for a socket path). Runs the handshake and returns the transport (not
// yet started) with the ids of `modules` on that connection. Throws ConnectError.
std::shared_ptr<Ipc::DataConnection> ConnectEndpoint(
    const std::string& serverName, const std::string& connectString,
    const std::vector<std::string>& modules,
    std::vector<std::pair<std::string, unsigned char>>& moduleIds);

}  // namespace vexo::basekit::relay::detail
