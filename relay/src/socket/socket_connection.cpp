/*
 * Hands the socket's ownership to a carrier, wraps that in a core and gives the core to the base
 * class.
 */
#include "socket/socket_connection.h"

#include <memory>
#include <utility>

#include "socket/socket_carrier.h"

namespace vexo::basekit::relay::detail {

SocketConnection::SocketConnection(UniqueFd socket, Side side, std::string peer,
                                   std::uint32_t options)
    : CarriedConnection(std::make_shared<ConnectionCore>(
          std::make_shared<SocketCarrier>(std::move(socket)), side, std::move(peer))) {
    // Set in the body, since Core() is usable only once the base is constructed.
    Core().UseOptions(options);
}

}  // namespace vexo::basekit::relay::detail
