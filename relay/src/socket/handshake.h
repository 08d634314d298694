// Reading a handshake message from a Unix socket; the messages themselves are in
// handshake_codec.h.
#pragma once

#include <memory>
#include <string>

#include <relay/bytestream.h>

#include "core/handshake_codec.h"
#include "socket/socket_io.h"

namespace vexo::basekit::relay::detail {

// What ReadMessage says when the peer left before sending a byte (a liveness probe).
extern const char kNothingSent[];

// Reads one whole handshake message with the magic `magic` before the deadline: empty text on
// success (header and body set), else what went wrong.
std::string ReadMessage(int fd, std::uint32_t magic, Clock::time_point deadline,
                        HandshakeHeader& header, std::shared_ptr<ByteStream>& body);

}  // namespace vexo::basekit::relay::detail
