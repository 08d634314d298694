/*
 * Reads one message off a descriptor in two steps: a fixed-size header, then a body of the length
 * that header gives. ReadMessage turns a failure of either step into text, and an empty string
 * means both parts arrived.
 */
#include "socket/handshake.h"

#include <relay/errors.h>

namespace vexo::basekit::relay::detail {

const char kNothingSent[] = "the peer closed the connection before the handshake";

std::string ReadMessage(int fd, std::uint32_t magic, Clock::time_point deadline,
                        HandshakeHeader& header, std::shared_ptr<ByteStream>& body) {
    unsigned char bytes[kHandshakeHeader];
    IoResult got = ReadExactBefore(fd, bytes, sizeof bytes, deadline);
    if (got.status == IoStatus::Timeout) return "no handshake within the time allowed";
    if (got.status == IoStatus::Eof) {
        return got.done == 0 ? kNothingSent : "the handshake was cut short";
    }
    if (got.status == IoStatus::Error) {
        return "reading the handshake failed: " + ErrorText(got.error);
    }
    std::string problem = ParseHeader(bytes, magic, header);
    if (!problem.empty()) return problem;
    body = ByteStream::Make(header.length);
    // The deadline is a point in time, so both reads share one allowance. Here an early close and
    // a read error get the same text.
    got = ReadExactBefore(fd, body->Extend(header.length), header.length, deadline);
    if (got.status == IoStatus::Timeout) {
        return "the handshake did not arrive within the time allowed";
    }
    if (got.status != IoStatus::Ok) return "the handshake was cut short";
    return {};
}

}  // namespace vexo::basekit::relay::detail
