// The rest of a long request, read from the carrier as its stub decodes it: a long string goes
// from the carrier to its std::string through a buffer that stays in the cache, instead of into
// the message first and then copied out of it. Used only by the holder of the reader role, on
// its own thread, which keeps the role until the frame is in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <relay/bytestream.h>

#include "core/frame_reader.h"

namespace vexo::basekit::relay::detail {

class ArrivingPayload final : public ByteStream::Source {
public:
    // `onFault` ends the connection (with the text of the fault, empty for a plain loss); it
    // runs on the reading thread before the read that failed throws.
    ArrivingPayload(FrameReader& reader, std::function<void(const std::string&)> onFault)
        : reader_(reader), onFault_(std::move(onFault)) {}

    // `stream` has all its bytes of room and `arrived` of them in; the rest must come by
    // `deadline`, and is read only as far as `room` has room for (`room` outlives the arrival).
    // It is kept until Finish or Abandon, which its reader may call after the stream's last
    // other owner has let go of it.
    void Begin(std::shared_ptr<ByteStream> stream, std::size_t arrived, Clock::time_point deadline,
               FrameRoom* room = nullptr);
    // Whether `stream` is the one still arriving. Any thread may ask.
    bool Holds(const ByteStream* stream) const {
        return stream != nullptr && stream_.load(std::memory_order_acquire) == stream;
    }
    // Which arrival this is: one begun later has another number, even for a stream made where
    // an earlier one was.
    std::uint64_t Number() const { return number_.load(std::memory_order_acquire); }
    // Whether arrival `number` of `stream` is still going on. For one who holds only the
    // stream's address, not the stream: once let go of, another frame may have its memory.
    bool Holds(const ByteStream* stream, std::uint64_t number) const {
        return Holds(stream) && Number() == number;
    }
    // Reads and drops what the stream's reader left on the carrier, and lets go of the stream.
    // False if the frame did not come whole (the connection is then ended). On the reading
    // thread only.
    bool Finish();
    ByteStream* Stream() const { return held_.get(); }
    // Lets go of the stream on a connection that ends: its rest is never read.
    void Abandon();
    // The frame's size, for the counters, once it is in.
    std::size_t Total() const { return total_; }

    unsigned Bring(unsigned char* to, unsigned least, unsigned most) override;
    void BringInto(std::string& out, unsigned n) override;

private:
    // The rest of the frame is not kept: its room is done with.
    void Stop();
    // By when the rest must have come.
    Clock::time_point Deadline() const;
    // Ends the connection for `status` and throws.
    [[noreturn]] void Failed(ReadStatus status, const std::string& fault);

    FrameReader& reader_;
    const std::function<void(const std::string&)> onFault_;
    std::shared_ptr<ByteStream> held_;
    // The same, for threads that only compare; its number set before it.
    std::atomic<const ByteStream*> stream_{nullptr};
    std::atomic<std::uint64_t> number_{0};
    FrameRoom* room_ = nullptr;
    std::size_t total_ = 0;
    std::size_t left_ = 0;
    Clock::time_point deadline_{};
    bool failed_ = false;
};

}  // namespace vexo::basekit::relay::detail
