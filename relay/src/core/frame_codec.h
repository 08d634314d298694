// The frames of a connection between processes after its handshake, over every carrier: one
// 9-byte header, then the payload. Integers are least significant byte first:
//   u32 payload length   at most the maximum message size, checked before anything is allocated
//   u32 call id          pairs a reply with its request; 0 for one-way requests
//   u8  kind             FrameKind
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <relay/little_endian.h>

namespace vexo::basekit::relay::detail {

enum FrameKind : unsigned char {
    kRequest = 1,  // a request expecting a reply
    kReply = 2,
    kNoReply = 3,  // the "no reply" answer to a request; empty payload
    kOneWay = 4,   // a request expecting nothing back
    // The caller of the call id gave up at its deadline: its request need not be served, nor
    // answered (a reply may still come, and is dropped). Empty payload. Only between peers that
    // both said in the handshake that they understand it.
    kCancel = 5,
};

struct FrameHeader {
    static constexpr std::size_t kSize = 9;

    std::uint32_t length = 0;
    std::uint32_t callId = 0;
    unsigned char kind = 0;
};

inline void EncodeFrameHeader(const FrameHeader& header, unsigned char* out) {
    le::PutU32(out, header.length);
    le::PutU32(out + 4, header.callId);
    out[8] = header.kind;
}

inline FrameHeader DecodeFrameHeader(const unsigned char* in) {
    FrameHeader header;
    header.length = le::GetU32(in);
    header.callId = le::GetU32(in + 4);
    header.kind = in[8];
    return header;
}

// Why a header breaks the protocol for a peer allowed frames up to `maxMessage` bytes (and
// cancel frames with `cancels`), or empty.
inline std::string CheckFrameHeader(const FrameHeader& header, std::size_t maxMessage,
                                    bool cancels = false) {
    if (header.kind < kRequest || header.kind > (cancels ? kCancel : kOneWay)) {
        return "unknown frame kind " + std::to_string(header.kind);
    }
    if (header.length > maxMessage) {
        return "a frame of " + std::to_string(header.length) +
               " bytes exceeds the maximum message size of " + std::to_string(maxMessage) +
               " bytes";
    }
    if (header.kind == kNoReply && header.length != 0) {
        return "a 'no reply' frame carries " + std::to_string(header.length) + " bytes";
    }
    if (header.kind == kCancel && (header.length != 0 || header.callId == 0)) {
        return "a cancel frame carries " + std::to_string(header.length) + " bytes for call id " +
               std::to_string(header.callId);
    }
    return {};
}

}  // namespace vexo::basekit::relay::detail
