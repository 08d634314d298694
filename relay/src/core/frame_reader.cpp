#include "core/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/spin_wait.h"

namespace vexo::basekit::relay::detail {
namespace {

// What a read that got nothing before a frame began means.
ReadStatus BetweenFrames(IoStatus status) {
    if (status == IoStatus::Timeout) return ReadStatus::Timeout;
    return status == IoStatus::Eof ? ReadStatus::Ended : ReadStatus::Lost;
}

// `deadline` moved on by `by`; one that never comes stays.
Clock::time_point Later(Clock::time_point deadline, Clock::duration by) {
    if (deadline == kNoDeadline || deadline == kUntilIdle || deadline == kNoWait) return deadline;
    return deadline + by;
}

}  // namespace

bool FrameReader::SpinForBytes(Clock::duration window) {
    if (!buffer_) buffer_.reset(new unsigned char[kBufferSize]);
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == kBufferSize) return true;
    // Also ends at once on end of file or an error, which the next read then meets.
    bool ended = false;
    const bool came = SpinUntil(window, [&] {
        const IoResult got = carrier_.Receive(buffer_.get() + end_, kBufferSize - end_, kNoWait);
        if (got.status == IoStatus::Ok) {
            drained_ = got.done < kBufferSize - end_;
            if (begin_ == end_) framesOfLastRead_ = 0;
            end_ += got.done;
            return true;
        }
        ended = got.status != IoStatus::Timeout;
        return ended;
    });
    return came && !ended;
}

ReadStatus FrameReader::ReadHeader(FrameHeader& header, Clock::time_point deadline,
                                   Clock::duration partialTimeout, std::string& fault) {
    if (!buffer_) buffer_.reset(new unsigned char[kBufferSize]);
    constexpr std::size_t wanted = FrameHeader::kSize;
    Clock::time_point partialDeadline = kNoDeadline;
    while (end_ - begin_ < wanted) {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (kBufferSize - begin_ < wanted) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        const bool begun = end_ != begin_;
        if (begun && partialDeadline == kNoDeadline)
            partialDeadline = Clock::now() + partialTimeout;
        const IoResult got = carrier_.Receive(buffer_.get() + end_, kBufferSize - end_,
                                              begun ? partialDeadline : deadline);
        if (got.status == IoStatus::Ok) {
            drained_ = got.done < kBufferSize - end_;
            if (!begun) framesOfLastRead_ = 0;
            end_ += got.done;
            continue;
        }
        if (!begun) return BetweenFrames(got.status);
        if (got.status == IoStatus::Eof) {
            fault = "truncated frame: the peer closed the connection inside a frame header (" +
                    std::to_string(end_ - begin_) + " of " + std::to_string(wanted) + " bytes)";
            return ReadStatus::Fault;
        }
        if (got.status == IoStatus::Timeout) {
            fault = "a frame header stayed incomplete for longer than the partial-frame timeout";
            return ReadStatus::Fault;
        }
        return ReadStatus::Lost;
    }
    header = DecodeFrameHeader(buffer_.get() + begin_);
    begin_ += wanted;
    ++framesOfLastRead_;
    return ReadStatus::Ok;
}

ReadStatus FrameReader::ReadPayload(unsigned char* to, std::size_t n,
                                    Clock::duration partialTimeout, std::string& fault,
                                    FrameRoom* room) {
    const std::size_t have = TakeBuffered(to, n);
    if (have == n) return ReadStatus::Ok;
    std::size_t got = 0;
    return ReadSome(to + have, n - have, n - have, Clock::now() + partialTimeout, have, n, got,
                    fault, room);
}

std::size_t FrameReader::TakeBuffered(unsigned char* to, std::size_t most) {
    std::size_t have = end_ - begin_;
    if (have > most) have = most;
    if (have != 0) std::memcpy(to, buffer_.get() + begin_, have);
    begin_ += have;
    return have;
}

ReadStatus FrameReader::ReadSome(unsigned char* to, std::size_t least, std::size_t most,
                                 Clock::time_point deadline, std::size_t done, std::size_t total,
                                 std::size_t& got, std::string& fault, FrameRoom* room) {
    drained_ = false;  // read straight into the destination: whether more waits is unknown
    got = 0;
    while (got < least) {
        std::size_t wanted = most - got;
        if (room != nullptr) {
            // Nothing is read meanwhile: a peer that finds no room is held back by its carrier.
            const Clock::duration before = room->Waited();
            const std::size_t ahead = room->Ahead(done + got);
            if (ahead == 0) return ReadStatus::Lost;  // the connection ends
            wanted = std::min(wanted, ahead);
            // A wait for room is not the peer's delay.
            deadline = Later(deadline, room->Waited() - before);
        }
        // A blocking read takes one system call per piece where waiting with poll takes three;
        // it is used while the socket's receive timeout ends before the deadline.
        const bool blocking = Clock::now() + receiveTimeout_ <= deadline;
        const IoResult step = carrier_.Receive(to + got, wanted, blocking ? kUntilIdle : deadline);
        if (step.status == IoStatus::Ok) {
            got += step.done;
            continue;
        }
        if (step.status == IoStatus::Timeout && blocking) continue;
        const std::size_t at = done + got;
        if (step.status == IoStatus::Eof) {
            fault = "truncated frame: the peer closed the connection after " + std::to_string(at) +
                    " of " + std::to_string(total) + " payload bytes";
        } else if (step.status == IoStatus::Timeout) {
            fault = "a frame stayed incomplete for longer than the partial-frame timeout (" +
                    std::to_string(at) + " of " + std::to_string(total) + " payload bytes)";
        } else {
            return ReadStatus::Lost;
        }
        return ReadStatus::Fault;
    }
    return ReadStatus::Ok;
}

namespace {

// Small enough to stay in the cache between the kernel's copy and ours, large enough that a
// long payload takes few reads.
constexpr std::size_t kPassSize = 256 * 1024;

}  // namespace

ReadStatus FrameReader::PassPayload(std::string* out, std::size_t n, Clock::time_point deadline,
                                    std::size_t done, std::size_t total, std::string& fault,
                                    FrameRoom* room) {
    // One buffer per payload passed rather than one per thread: no thread-local then needs a
    // destructor at its thread's end, which under the MinGW runtime has hung a process's exit.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[std::min(kPassSize, n)]);
    unsigned char* pass = buffer.get();
    const Clock::duration waited = room != nullptr ? room->Waited() : Clock::duration();
    std::size_t have = 0;
    while (have < n) {
        const std::size_t most = std::min(kPassSize, n - have);
        std::size_t got = 0;
        const Clock::time_point now =
            room != nullptr ? Later(deadline, room->Waited() - waited) : deadline;
        const ReadStatus status =
            ReadSome(pass, 1, most, now, done + have, total, got, fault, room);
        if (status != ReadStatus::Ok) return status;
        if (out != nullptr) out->append(reinterpret_cast<const char*>(pass), got);
        have += got;
    }
    return ReadStatus::Ok;
}

}  // namespace vexo::basekit::relay::detail
