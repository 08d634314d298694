// Bytes of frames read from peers and not yet handed on (in progress or queued), bounded per
// connection, per user and for the whole process. A reader that finds no room waits, reading
// nothing meanwhile: the peer is slowed down through its carrier instead of growing this process.
//
// What is charged. A small frame takes its bytes before it is read. A long one takes them as
// they come, a little ahead of its reads (FrameRoom), so that a peer that only announces a long
// frame holds next to nothing while the others go on.
//
// Shares. An eighth of the process budget is kept for small frames: however many long frames
// are under way, a small call still gets room. No user (the peer's uid, or its account where
// there is no uid) holds more than half of the rest, and no connection more than its own limit.
// Each share holds at least one frame of the largest size (`largest`).
//
// Long frames never lock each other out. A long frame gets more room only if afterwards every
// long frame under way, taken oldest first, could still come whole with the room left plus what
// the ones before it give back once served; checked for the process and for the frame's user.
// So the oldest always can go on, and a frame that waits for room waits only for frames to be
// served, never for another frame that waits itself. Its wait is not the peer's delay: the
// partial-frame deadline moves on by it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vexo::basekit::relay::detail {

class FrameRoom;
struct BudgetUser;
struct BudgetAccess;

class BufferBudget {
public:
    // `limit` bytes for one connection, within `processLimit` for all of them; `user` names the
    // peer's user for its share (empty: the connection has no share beyond its own); every
    // share holds a frame of `largest` bytes.
    BufferBudget(std::size_t limit, std::size_t processLimit, const std::string& user = {},
                 std::size_t largest = 0);
    ~BufferBudget();
    BufferBudget(const BufferBudget&) = delete;
    BufferBudget& operator=(const BufferBudget&) = delete;

    // Takes n bytes of a small frame, waiting until the budgets have room (until `deadline`;
    // kNoDeadline: for as long as it takes); false once the deadline passes or after Abandon.
    // An empty budget always admits one frame, so that a frame as large as the budget passes.
    bool Take(std::size_t n, std::chrono::steady_clock::time_point deadline);
    void Give(std::size_t n);
    // The room of a long frame of `total` bytes about to be read, charged as it is read.
    std::unique_ptr<FrameRoom> BeginFrame(std::size_t total);
    // Ends every wait, now and later; bytes held are still given back.
    void Abandon();

    std::size_t Held() const { return held_.load(); }
    // Bytes held by all connections of the process.
    static std::size_t ProcessHeld();
    // Bytes held by all connections of `user`.
    static std::size_t UserHeld(const std::string& user);

    // A long frame takes its room this far ahead of its reads at most; its first step is the
    // smallest, and each further one as large as what it already holds.
    static constexpr std::size_t kFirstStep = 64 * 1024;
    static constexpr std::size_t kStep = 1024 * 1024;
    // Frames at most this long are small.
    static constexpr std::size_t kSmallFrame = 64 * 1024;

private:
    friend class FrameRoom;
    friend struct BudgetAccess;
    bool TryTake(std::size_t n);
    // Wakes those waiting for room.
    void Freed();

    const std::size_t limit_;
    // Of the process: in all, and for long frames (the rest is the small frames' reserve).
    const std::size_t processLimit_;
    const std::size_t longLimit_;
    const std::size_t userLimit_;
    BudgetUser* const user_;  // null: no share of its own
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> abandoned_{false};
};

// The room of one long frame, taken as its bytes come; given back when it goes.
class FrameRoom {
public:
    ~FrameRoom();
    FrameRoom(const FrameRoom&) = delete;
    FrameRoom& operator=(const FrameRoom&) = delete;

    // How many of the frame's bytes from `arrived` on may be read now (at least one), taking
    // more room when none is left and waiting for it; 0 after the budget was abandoned.
    std::size_t Ahead(std::size_t arrived);
    // Takes room for all of the frame if there is some now, without waiting; whether it did.
    bool TakeAll();
    // No more of the frame is kept (it is in, or its rest is dropped or never comes).
    void Stop();
    std::size_t Charged() const { return charged_.load(); }
    // How long the frame has waited for room in all: its peer's deadlines move on by it.
    std::chrono::steady_clock::duration Waited() const { return waited_; }

private:
    friend class BufferBudget;
    friend struct BudgetAccess;
    FrameRoom(BufferBudget& budget, std::size_t total) : budget_(budget), total_(total) {}

    BufferBudget& budget_;
    // Both change under the process's lock; Charged reads without it.
    std::size_t total_;
    std::atomic<std::size_t> charged_{0};
    std::chrono::steady_clock::duration waited_{};  // the reader's own
};

// Bytes taken from a budget, or the room of a long frame, given back when the holder goes (or
// Release is called).
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(BufferBudget* budget, std::size_t n) : budget_(budget), bytes_(n) {}
    explicit BudgetShare(std::unique_ptr<FrameRoom> room) : room_(std::move(room)) {}
    ~BudgetShare() { Release(); }
    BudgetShare(BudgetShare&& other) noexcept
        : budget_(other.budget_), bytes_(other.bytes_), room_(std::move(other.room_)) {
        other.budget_ = nullptr;
    }
    BudgetShare& operator=(BudgetShare&& other) noexcept {
        if (this != &other) {
            Release();
            budget_ = other.budget_;
            bytes_ = other.bytes_;
            room_ = std::move(other.room_);
            other.budget_ = nullptr;
        }
        return *this;
    }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    void Release() {
        if (budget_ != nullptr) budget_->Give(bytes_);
        budget_ = nullptr;
        room_.reset();
    }

private:
    BufferBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::unique_ptr<FrameRoom> room_;
};

}  // namespace vexo::basekit::relay::detail
