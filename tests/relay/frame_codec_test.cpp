// The frame header on the wire, byte for byte, and which headers break the protocol.
#include <gtest/gtest.h>

#include <string>

#include "core/frame_codec.h"

namespace {

using namespace vexo::basekit::relay::detail;

// The header is 9 bytes: length, then call id, four bytes each with the lowest first, then the
// kind. Length 0x01020304 becomes 04 03 02 01. All the bytes of the two numbers differ, so a
// swapped pair cannot go unnoticed.
TEST(FrameCodec, HeaderHasItsFixedBytes) {
    FrameHeader header;
    header.length = 0x01020304;
    header.callId = 0xA0B0C0D0;
    header.kind = kReply;
    unsigned char bytes[FrameHeader::kSize] = {};
    EncodeFrameHeader(header, bytes);
    const unsigned char golden[FrameHeader::kSize] = {0x04, 0x03, 0x02, 0x01, 0xD0,
                                                      0xC0, 0xB0, 0xA0, 0x02};
    for (std::size_t i = 0; i < sizeof golden; ++i) EXPECT_EQ(bytes[i], golden[i]) << i;

    // Decoding starts from the fixed bytes and not from the encoder's output, so that matching
    // mistakes in both directions cannot cancel out.
    const FrameHeader back = DecodeFrameHeader(golden);
    EXPECT_EQ(back.length, header.length);
    EXPECT_EQ(back.callId, header.callId);
    EXPECT_EQ(back.kind, header.kind);
}

// The limit is 100 bytes and is inclusive: 100 passes and 101 is refused. A 'no reply' frame must
// have no payload, so a single byte breaks it.
TEST(FrameCodec, HeadersThatBreakTheProtocol) {
    struct Case {
        std::uint32_t length;
        unsigned char kind;
        const char* fault;  // empty: accepted
    };
    const Case cases[] = {
        {0, kRequest, ""},
        {100, kRequest, ""},
        {100, kReply, ""},
        {0, kNoReply, ""},
        {100, kOneWay, ""},
        {101, kRequest, "exceeds the maximum message size of 100 bytes"},
        {0, 0, "unknown frame kind 0"},
        {0, 5, "unknown frame kind 5"},
        {1, kNoReply, "a 'no reply' frame carries 1 bytes"},
    };
    for (const Case& c : cases) {
        FrameHeader header;
        header.length = c.length;
        header.kind = c.kind;
        const std::string fault = CheckFrameHeader(header, 100);
        // Accepted headers need an exact comparison, because a search for an empty text succeeds
        // in any fault.
        if (*c.fault == '\0') {
            EXPECT_EQ(fault, "") << c.length << " " << int(c.kind);
        } else {
            EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        }
    }
}

}  // namespace
