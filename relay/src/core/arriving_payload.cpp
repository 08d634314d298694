/*
 * Feeds a stream the part of its frame that is still on the carrier, as the stream asks for it.
 * Begin ties the two together, Bring and BringInto then count down the bytes left, and Finish
 * drops the unread rest so that the next frame starts at the right place. Abandon lets go without
 * reading. A failed read ends the connection and makes later reads throw at once.
 */
#include "core/arriving_payload.h"

#include <relay/errors.h>

namespace vexo::basekit::relay::detail {

void ArrivingPayload::Begin(std::shared_ptr<ByteStream> stream, std::size_t arrived,
                            Clock::time_point deadline, FrameRoom* room) {
    room_ = room;
    total_ = stream->Size();
    // Needs arrived to be no more than the total, or the unsigned difference wraps.
    left_ = total_ - arrived;
    deadline_ = deadline;
    failed_ = false;
    stream->AwaitRest(this, static_cast<unsigned>(arrived));
    held_ = std::move(stream);
    // Stored before the pointer: a thread that sees the new stream also sees its number.
    number_.store(number_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    stream_.store(held_.get(), std::memory_order_release);
}

void ArrivingPayload::Failed(ReadStatus status, const std::string& fault) {
    // Set first, so that Finish reports the loss and does not read from the carrier again.
    failed_ = true;
    Stop();
    onFault_(status == ReadStatus::Fault ? fault : std::string());
    throw StreamError(status == ReadStatus::Fault ? fault : "the connection ended inside a frame");
}

unsigned ArrivingPayload::Bring(unsigned char* to, unsigned least, unsigned most) {
    if (failed_) throw StreamError("the rest of this frame did not come");
    // The stream asks for no more than the frame holds; checked all the same, since a read
    // past it would take the next frame's bytes.
    if (most > left_) most = static_cast<unsigned>(left_);
    // With 10 bytes left, a call for 4 to 64 is cut to 4 to 10, while one for at least 12 throws.
    // That does not mark the frame failed, so Finish can still drop the rest.
    if (least > most) throw StreamError("read past the end of an arriving frame");
    std::size_t got = 0;
    std::string fault;
    const ReadStatus status =
        reader_.ReadSome(to, least, most, Deadline(), total_ - left_, total_, got, fault, room_);
    if (status != ReadStatus::Ok) Failed(status, fault);
    left_ -= got;
    return static_cast<unsigned>(got);
}

void ArrivingPayload::BringInto(std::string& out, unsigned n) {
    if (failed_) throw StreamError("the rest of this frame did not come");
    if (n > left_) throw StreamError("read past the end of an arriving frame");
    std::string fault;
    const ReadStatus status =
        reader_.PassPayload(&out, n, Deadline(), total_ - left_, total_, fault, room_);
    if (status != ReadStatus::Ok) Failed(status, fault);
    left_ -= n;
}

void ArrivingPayload::Stop() {
    if (room_ == nullptr) return;
    room_->Stop();
    // Keeps the time already granted: 2 seconds of waiting for room move the deadline by 2 seconds
    // both before and after this call.
    deadline_ += room_->Waited();
    room_ = nullptr;
}

Clock::time_point ArrivingPayload::Deadline() const {
    // A wait for room is not the peer's delay.
    return room_ != nullptr ? deadline_ + room_->Waited() : deadline_;
}

void ArrivingPayload::Abandon() {
    if (!held_) return;
    failed_ = true;
    Stop();
    held_->StopArriving();
    stream_.store(nullptr, std::memory_order_release);
    held_.reset();
}

bool ArrivingPayload::Finish() {
    // With no stream held, repeats the last outcome: false after Abandon or a failure, true
    // otherwise.
    if (!held_) return !failed_;
    bool whole = !failed_;
    // What the stub did not read is dropped as it comes: it needs no room.
    Stop();
    if (whole && left_ != 0) {
        std::string fault;
        const ReadStatus status =
            reader_.PassPayload(nullptr, left_, Deadline(), total_ - left_, total_, fault);
        if (status == ReadStatus::Ok) {
            left_ = 0;
        } else {
            failed_ = true;
            whole = false;
            onFault_(status == ReadStatus::Fault ? fault : std::string());
        }
    }
    // Other owners may keep the stream, so it is cut off from this source before being let go.
    held_->StopArriving();
    stream_.store(nullptr, std::memory_order_release);
    held_.reset();
    return whole;
}

}  // namespace vexo::basekit::relay::detail
