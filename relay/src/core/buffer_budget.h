// Bytes of frames read from peers and not yet handed on (in progress or queued), bounded per
// connection and for the whole process. A reader takes its frame's bytes before allocating them
// and waits, reading nothing meanwhile, while either budget is spent: the peer is slowed down
// through its socket instead of growing this process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

namespace vexo::basekit::relay::detail {

class BufferBudget {
public:
    // `limit` bytes for one connection, within `processLimit` for all of them.
    BufferBudget(std::size_t limit, std::size_t processLimit);
    BufferBudget(const BufferBudget&) = delete;
    BufferBudget& operator=(const BufferBudget&) = delete;

    // Takes n bytes, waiting until both budgets have room; false once the deadline passes or
    // after Abandon. An empty budget always admits one frame, so that a frame as large as the
    // budget still passes.
    bool Take(std::size_t n, std::chrono::steady_clock::time_point deadline);
    void Give(std::size_t n);
    // Ends every wait, now and later; bytes held are still given back.
    void Abandon();

    std::size_t Held() const { return held_.load(); }
    // Bytes held by all connections of the process.
    static std::size_t ProcessHeld();

private:
    bool TryTake(std::size_t n);

    const std::size_t limit_;
    const std::size_t processLimit_;
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> abandoned_{false};
};

// Bytes taken from a budget, given back when the holder goes (or Release is called).
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(BufferBudget* budget, std::size_t n) : budget_(budget), bytes_(n) {}
    ~BudgetShare() { Release(); }
    BudgetShare(BudgetShare&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
        other.budget_ = nullptr;
    }
    BudgetShare& operator=(BudgetShare&& other) noexcept {
        if (this != &other) {
            Release();
            budget_ = other.budget_;
            bytes_ = other.bytes_;
            other.budget_ = nullptr;
        }
        return *this;
    }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    void Release() {
        if (budget_ != nullptr) budget_->Give(bytes_);
        budget_ = nullptr;
    }

private:
    BufferBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace vexo::basekit::relay::detail
