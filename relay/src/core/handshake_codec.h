// The handshake of the between-process transports (Unix sockets, Windows pipes), integers least
// significant byte first, strings as a length and their bytes:
//   client -> server   u32 magic "RLYC", u32 protocol version, u32 body length (at most
//                      kMaxHandshakeBody), body: u8 length + server name, u8 module count,
//                      then per module u8 length + name
//   server -> client   u32 magic "RLYS", u32 status, u32 body length (at most
//                      kMaxHandshakeBody), body when accepted: u8 module count, one u8 id per
//                      module in the order asked, u16 length + protocol checksum; otherwise
//                      u16 length + the reason
// Status 0 accepts, 1 refuses, 2 refuses for now (the server is busy: the client may try
// again). A server may answer before it has read the client's part.
//
// Version 2 is version 1 with a u32 of options at the end of the hello's body (those the client
// understands) and of an accepted answer's body (those of them the server understands too, and
// uses). A server speaks both, and answers a version 1 hello in version 1, so that a client of
// before sees exactly what it always saw; a client offers version 2 and, refused by a server of
// before for its version, asks again in version 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <relay/bytestream.h>

namespace vexo::basekit::relay::detail {

constexpr std::uint32_t kClientMagic = 0x43594C52;  // "RLYC"
constexpr std::uint32_t kServerMagic = 0x53594C52;  // "RLYS"
constexpr std::uint32_t kProtocolVersion = 2;       // the newest this end speaks
constexpr std::uint32_t kFirstProtocolVersion = 1;  // the oldest
// Options. Cancel: a call that gives up at its deadline tells its peer (frame_codec.h).
constexpr std::uint32_t kOptionCancel = 1;
constexpr std::uint32_t kOptionsUnderstood = kOptionCancel;
constexpr std::uint32_t kAccepted = 0;
constexpr std::uint32_t kRefused = 1;
constexpr std::uint32_t kBusy = 2;
constexpr std::size_t kHandshakeHeader = 12;
constexpr std::uint32_t kMaxHandshakeBody = 16 * 1024;
constexpr std::size_t kMaxModules = 255;  // module ids are bytes, 0 means "unknown"
constexpr std::size_t kMaxModuleName = 255;

struct HandshakeHeader {
    std::uint32_t magic = 0;
    std::uint32_t second = 0;  // the client's version, or the server's status
    std::uint32_t length = 0;  // of the body
};

// Reads a header; empty text when its magic is `magic` and its length within bounds, else what
// is wrong with it.
std::string ParseHeader(const unsigned char* bytes, std::uint32_t magic, HandshakeHeader& out);

// Whether a server speaks a client's version.
inline bool SpeaksVersion(std::uint32_t version) {
    return version >= kFirstProtocolVersion && version <= kProtocolVersion;
}
// Whether a refusal's reason is a server's of before refusing our version (it then speaks
// version 1 only).
bool RefusesVersion(const std::string& reason);

// The client's message in `version`, or a std::runtime_error for names that do not fit in it.
std::shared_ptr<ByteStream> EncodeHello(const std::string& serverName,
                                        const std::vector<std::string>& modules,
                                        std::uint32_t version = kProtocolVersion);
struct Hello {
    std::string serverName;
    std::vector<std::string> modules;
    std::uint32_t options = 0;  // version 2: those the client understands
};
// Decodes a hello body in `version`; false when it is malformed.
bool DecodeHello(ByteStream& body, std::uint32_t version, Hello& out);

// The server's answers, header included. An acceptance of a hello in `version` (options only
// from version 2).
std::shared_ptr<ByteStream> EncodeAccepted(const std::vector<unsigned char>& ids,
                                           const std::string& checksum, std::uint32_t version,
                                           std::uint32_t options);
std::shared_ptr<ByteStream> EncodeRefusal(std::uint32_t status, const std::string& reason);

struct Answer {
    std::uint32_t status = kRefused;
    std::string reason;              // refused
    std::vector<unsigned char> ids;  // accepted
    std::string checksum;            // accepted
    std::uint32_t options = 0;       // accepted in version 2: those both ends use
};
// Decodes an answer body for `status` to a hello in `version`; empty text on success, else
// what is wrong.
std::string DecodeAnswer(std::uint32_t status, ByteStream& body, std::size_t moduleCount,
                         Answer& out, std::uint32_t version = kProtocolVersion);

}  // namespace vexo::basekit::relay::detail
