// The between-process transport on Windows: not built yet. Servers registered here are reached
// from their own process only (over the loopback pair); connecting to another process fails with
// a clear error rather than hanging or pretending.
#include "socket_transport.h"

#include <stdexcept>

#include <relay/errors.h>

#include "records.h"

namespace vexo::basekit::relay::detail {
namespace {

constexpr const char* kNotBuilt = "between-process transport not built for Windows yet";

// Accepts no client; it exists so that in-process registration works as on other platforms.
class InProcessOnlyListener final : public SocketListener {};

}  // namespace

SocketListener::~SocketListener() = default;

std::unique_ptr<SocketListener> SocketListener::Start(ServerInfo info,
                                                      std::weak_ptr<Ipc::IServerListener>) {
    Trace(1, __FILE__, __LINE__, "vexo::basekit::relay::detail::SocketListener::Start",
          "server '" + info.serverName + "' is served inside this process only: " + kNotBuilt);
    return std::make_unique<InProcessOnlyListener>();
}

std::shared_ptr<Ipc::DataConnection> ConnectSocket(
    const std::string& serverName, const std::string& connectString,
    const std::vector<std::string>&, std::vector<std::pair<std::string, unsigned char>>&) {
    throw ConnectError("cannot connect to server '" + serverName + "'" +
                       (connectString.empty() ? std::string() : " at '" + connectString + "'") +
                       ": it is not registered in this process, and the " + kNotBuilt);
}

}  // namespace vexo::basekit::relay::detail
