/*
 * Tests a frame header's kind and length against fixed rules and returns the first breach as text,
 * or an empty string when it passes.
 */
#include "frame_codec.h"

namespace vexo::basekit::relay::detail {

std::string CheckFrameHeader(const FrameHeader& header, std::size_t maxMessage) {
    if (header.kind < kRequest || header.kind > kOneWay) {
        return "unknown frame kind " + std::to_string(header.kind);
    }
    // A length equal to maxMessage still passes.
    if (header.length > maxMessage) {
        return "a frame of " + std::to_string(header.length) +
               " bytes exceeds the maximum message size of " + std::to_string(maxMessage) +
               " bytes";
    }
    if (header.kind == kNoReply && header.length != 0) {
        return "a 'no reply' frame carries " + std::to_string(header.length) + " bytes";
    }
    return {};
}

}  // namespace vexo::basekit::relay::detail
