// Frames in from a carrier: the reader's buffer, the header and payload of each frame, and the
// pieces of a long payload taken as it arrives. Owned by the holder of the reader role.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/buffer_budget.h"
#include "core/byte_carrier.h"
#include "core/frame_codec.h"

namespace vexo::basekit::relay::detail {

enum class ReadStatus {
    Ok,
    Timeout,  // the deadline for the next frame passed before any byte of it came
    Ended,    // the peer closed its end between frames
    Lost,     // the carrier failed (or, inside a frame's payload, was shut down)
    Fault     // the protocol was broken (the text says how)
};

// Small frames arrive with their header in one read; the rest of a long one goes straight into
// its destination.
class FrameReader {
public:
    // A blocking read of `carrier` ends after its IdleRead() at the latest.
    explicit FrameReader(ByteCarrier& carrier)
        : carrier_(carrier), receiveTimeout_(carrier.IdleRead()) {}

    // The next header. `deadline` bounds the wait for its first byte; once a frame has begun,
    // every further wait is bounded by `partialTimeout` from then.
    ReadStatus ReadHeader(FrameHeader& header, Clock::time_point deadline,
                          Clock::duration partialTimeout, std::string& fault);
    // The n payload bytes that follow a header, into `to`; with a `room`, read no further
    // than it has room for.
    ReadStatus ReadPayload(unsigned char* to, std::size_t n, Clock::duration partialTimeout,
                           std::string& fault, FrameRoom* room = nullptr);
    // For a long payload taken as it arrives (the frame's first `done` of `total` bytes are
    // in; the texts of faults say so). The bytes of the reader's buffer come first:
    std::size_t TakeBuffered(unsigned char* to, std::size_t most);
    // then at least `least` and at most `most` bytes into `to` by `deadline` (`got`: how many),
    // each read no longer than `room` (if any) has room for, and `deadline` moved on by the
    // waits for it,
    ReadStatus ReadSome(unsigned char* to, std::size_t least, std::size_t most,
                        Clock::time_point deadline, std::size_t done, std::size_t total,
                        std::size_t& got, std::string& fault, FrameRoom* room = nullptr);
    // or exactly n through a small buffer that stays in the cache, appended to `out` (dropped
    // if it is null).
    ReadStatus PassPayload(std::string* out, std::size_t n, Clock::time_point deadline,
                           std::size_t done, std::size_t total, std::string& fault,
                           FrameRoom* room = nullptr);
    // Polls the carrier without blocking for up to `window` (or until bytes come); true if
    // bytes came. What came waits in the buffer for the next read.
    bool SpinForBytes(Clock::duration window);
    // Whether bytes of a next frame are already here.
    bool HasBuffered() const { return begin_ != end_; }
    std::size_t Buffered() const { return end_ - begin_; }
    // Whether all that was here has been taken, and the last read of the carrier gave less than
    // there was room for and only one frame: a peer that sends one frame at a time is a round
    // trip away from the next, and a read now would most likely find nothing. (After a batch,
    // more may be on the way.)
    bool Drained() const { return drained_ && begin_ == end_ && framesOfLastRead_ <= 1; }
    // The carrier is handed to its poller, which wakes its reader only once bytes are there.
    void ForgetDrained() { drained_ = false; }
    // Whether a whole next frame, header and payload, is already here; its header in `header`.
    // Reading it then takes no system call.
    bool HasWholeFrame(FrameHeader& header) const {
        if (end_ - begin_ < FrameHeader::kSize) return false;
        header = DecodeFrameHeader(buffer_.get() + begin_);
        return header.length <= end_ - begin_ - FrameHeader::kSize;
    }

    static constexpr std::size_t kBufferSize = 32 * 1024;

private:
    ByteCarrier& carrier_;
    const Clock::duration receiveTimeout_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool drained_ = false;
    int framesOfLastRead_ = 0;
};

}  // namespace vexo::basekit::relay::detail
