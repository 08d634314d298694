// One end of a Unix-socket connection after its handshake: the connection core over the
// socket's carrier.
#pragma once

#include <cstdint>
#include <string>

#include "core/carried_connection.h"
#include "socket/socket_io.h"

namespace vexo::basekit::relay::detail {

class SocketConnection final : public CarriedConnection {
public:
    // Takes the connected socket; `peer` names the other end in diagnostics records, `options`
    // are the handshake's (handshake_codec.h).
    SocketConnection(UniqueFd socket, Side side, std::string peer, std::uint32_t options = 0);
};

}  // namespace vexo::basekit::relay::detail
