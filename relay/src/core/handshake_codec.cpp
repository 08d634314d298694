/*
 * Builds and takes apart the handshake messages exchanged before a connection carries frames. An
 * encoder works out the exact body size first, has StartMessage write the 12-byte header with it,
 * then appends the fields in wire order. On the receiving side ParseHeader goes first: its second
 * word is the version that DecodeHello needs or the status that DecodeAnswer needs. The decoders
 * read the same fields in the same order and reject a body with bytes left over, so both sides
 * must agree on the version.
 */
#include "core/handshake_codec.h"

#include <stdexcept>

#include <relay/errors.h>
#include <relay/little_endian.h>

namespace vexo::basekit::relay::detail {
namespace {

// The length byte holds at most 255: a text of 300 bytes would announce 44 and still write all
// 300, shifting every later field. EncodeHello checks the server name and the module names before
// it calls this.
void PutString8(ByteStream& stream, const std::string& text) {
    const auto length = static_cast<unsigned char>(text.size());
    stream.Write(&length, 1);
    stream.Write(text.data(), static_cast<unsigned>(text.size()));
}

// The size must fit in 16 bits; both callers cut their text to 0xFFFF bytes first.
void PutString16(ByteStream& stream, const std::string& text) {
    unsigned char length[2];
    le::PutU16(length, static_cast<std::uint16_t>(text.size()));
    stream.Write(length, 2);
    stream.Write(text.data(), static_cast<unsigned>(text.size()));
}

// The bytes are copied out, so the string does not depend on the stream's memory. A length of 0
// gives an empty string.
std::string GetString8(ByteStream& stream) {
    const unsigned length = *stream.Read(1);
    const unsigned char* at = stream.Read(length);
    return std::string(reinterpret_cast<const char*>(at), length);
}

std::string GetString16(ByteStream& stream) {
    const unsigned length = le::GetU16(stream.Read(2));
    const unsigned char* at = stream.Read(length);
    return std::string(reinterpret_cast<const char*>(at), length);
}

// A message of `body` bytes with its header written; the caller writes the body.
std::shared_ptr<ByteStream> StartMessage(std::uint32_t magic, std::uint32_t second,
                                         std::size_t body) {
    // The header states the body's length before the body exists, so `body` must equal exactly
    // what the caller then writes: a field added to a message has to be added to its size too.
    std::shared_ptr<ByteStream> message =
        ByteStream::Make(static_cast<unsigned>(kHandshakeHeader + body));
    unsigned char* header = message->Extend(kHandshakeHeader);
    le::PutU32(header, magic);
    le::PutU32(header + 4, second);
    le::PutU32(header + 8, static_cast<std::uint32_t>(body));
    return message;
}

void PutU32(ByteStream& stream, std::uint32_t value) {
    unsigned char bytes[4];
    le::PutU32(bytes, value);
    stream.Write(bytes, 4);
}

}  // namespace

// A reason shorter than the prefix, or empty, compares unequal and gives false.
bool RefusesVersion(const std::string& reason) {
    static const std::string kPrefix = "protocol version ";
    return reason.compare(0, kPrefix.size(), kPrefix) == 0;
}

// Needs kHandshakeHeader readable bytes. `out` is filled even when an error is returned. The magic
// is checked before the length, so a stranger's bytes are reported as such and not as an oversized
// handshake. A length of exactly kMaxHandshakeBody passes.
std::string ParseHeader(const unsigned char* bytes, std::uint32_t magic, HandshakeHeader& out) {
    out.magic = le::GetU32(bytes);
    out.second = le::GetU32(bytes + 4);
    out.length = le::GetU32(bytes + 8);
    if (out.magic != magic) return "wrong magic";
    if (out.length > kMaxHandshakeBody) {
        return "a handshake of " + std::to_string(out.length) + " bytes exceeds the limit of " +
               std::to_string(kMaxHandshakeBody);
    }
    return {};
}

std::shared_ptr<ByteStream> EncodeHello(const std::string& serverName,
                                        const std::vector<std::string>& modules,
                                        std::uint32_t version) {
    if (serverName.size() > 255) throw std::runtime_error("the name is too long");
    if (modules.size() > kMaxModules) throw std::runtime_error("too many modules");
    // Counts the name's length byte, the name and the module count. For the name "ab", modules "x"
    // and "yz" and version 2 the body is 4 + 2 + 3 + 4 = 13 bytes, the message 25.
    std::size_t bodySize = 1 + serverName.size() + 1;
    for (const std::string& module : modules) {
        if (module.empty() || module.size() > kMaxModuleName) {
            throw std::runtime_error("the module name '" + module + "' is empty or too long");
        }
        bodySize += 1 + module.size();
    }
    const bool options = version >= 2;
    if (options) bodySize += 4;
    // The checks on single names do not bound the sum: 255 modules of 255 bytes would pass them
    // and still far exceed 16 KiB, which ParseHeader refuses at the other end.
    if (bodySize > kMaxHandshakeBody) throw std::runtime_error("the module list is too long");
    std::shared_ptr<ByteStream> message = StartMessage(kClientMagic, version, bodySize);
    PutString8(*message, serverName);
    const auto count = static_cast<unsigned char>(modules.size());
    message->Write(&count, 1);
    for (const std::string& module : modules) PutString8(*message, module);
    if (options) PutU32(*message, kOptionsUnderstood);
    return message;
}

// `version` is the one from the hello's header and decides whether four option bytes are expected.
// On false, `out` may be partly filled and must not be used.
bool DecodeHello(ByteStream& body, std::uint32_t version, Hello& out) {
    try {
        out.serverName = GetString8(body);
        const unsigned count = *body.Read(1);
        out.modules.clear();
        for (unsigned i = 0; i < count; ++i) out.modules.push_back(GetString8(body));
        // Options this end does not know of are not used.
        out.options = version >= 2 ? le::GetU32(body.Read(4)) & kOptionsUnderstood : 0;
        // Leftover bytes mean the two ends disagree on the layout: a version 2 body read as
        // version 1 leaves its four option bytes here.
        return body.Remaining() == 0;
    } catch (const StreamError&) {
        return false;
    }
}

std::shared_ptr<ByteStream> EncodeAccepted(const std::vector<unsigned char>& ids,
                                           const std::string& checksum, std::uint32_t version,
                                           std::uint32_t options) {
    const std::string sent = checksum.substr(0, 0xFFFF);
    const bool withOptions = version >= 2;
    // Two ids and a checksum of 8 bytes make 1 + 2 + 2 + 8 = 13 bytes, or 17 with the options.
    std::shared_ptr<ByteStream> message = StartMessage(
        kServerMagic, kAccepted, 1 + ids.size() + 2 + sent.size() + (withOptions ? 4 : 0));
    const auto count = static_cast<unsigned char>(ids.size());
    message->Write(&count, 1);
    message->Write(ids.data(), static_cast<unsigned>(ids.size()));
    PutString16(*message, sent);
    if (withOptions) PutU32(*message, options & kOptionsUnderstood);
    return message;
}

// The layout is the same in every version, so a client can read the refusal whatever version it
// offered.
std::shared_ptr<ByteStream> EncodeRefusal(std::uint32_t status, const std::string& reason) {
    const std::string sent = reason.substr(0, 0xFFFF);
    std::shared_ptr<ByteStream> message = StartMessage(kServerMagic, status, 2 + sent.size());
    PutString16(*message, sent);
    return message;
}

// Empty text means only that the answer was well formed: a refusal or a busy server also gives it,
// so the caller must still look at `out.status`. After an error `out` may be partly filled.
std::string DecodeAnswer(std::uint32_t status, ByteStream& body, std::size_t moduleCount,
                         Answer& out, std::uint32_t version) {
    out.status = status;
    try {
        if (status == kRefused || status == kBusy) {
            out.reason = GetString16(body);
        } else if (status == kAccepted) {
            const unsigned given = *body.Read(1);
            // Ids are matched to modules by position alone, so a different count leaves no way to
            // tell which id belongs to which module.
            if (given != moduleCount) {
                return "the server gave " + std::to_string(given) + " module ids for " +
                       std::to_string(moduleCount) + " modules";
            }
            const unsigned char* ids = body.Read(given);
            out.ids.assign(ids, ids + given);
            out.checksum = GetString16(body);
            // What the server uses of what we offered; never more.
            out.options = version >= 2 ? le::GetU32(body.Read(4)) & kOptionsUnderstood : 0;
        } else {
            return "unknown handshake status " + std::to_string(status);
        }
    } catch (const StreamError&) {
        return "a malformed handshake answer";
    }
    if (body.Remaining() != 0) return "a malformed handshake answer";
    return {};
}

}  // namespace vexo::basekit::relay::detail
