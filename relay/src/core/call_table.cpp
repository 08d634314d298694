/*
 * Matches replies to calls by id. An id enters `waiting_` in Add and leaves it when answered,
 * given up or closed; Expire moves it to `expired_`, so Take looks through both maps in turn. The
 * window count follows the windowed calls in `waiting_`.
 */
#include "core/call_table.h"

#include <utility>

namespace vexo::basekit::relay::detail {

void CallTable::Add(std::shared_ptr<PendingCall> call) {
    call->id = nextId_++;
    // After 4294967295 the counter wraps to 0, so it skips on to 1.
    if (nextId_ == 0) nextId_ = 1;
    const std::uint32_t id = call->id;
    if (call->windowed) ++windowed_;
    waiting_.emplace(id, std::move(call));
}

void CallTable::Left(const PendingCall& call) {
    if (!call.windowed) return;
    --windowed_;
    if (roomWaiters_ > 0) room_.notify_one();
}

CallTable::Match CallTable::Take(std::uint32_t id) {
    Match match;
    auto waiting = waiting_.find(id);
    if (waiting != waiting_.end()) {
        match.fate = Fate::Mine;
        match.call = std::move(waiting->second);
        waiting_.erase(waiting);
        Left(*match.call);
        return match;
    }
    auto expired = expired_.find(id);
    if (expired != expired_.end()) {
        match.fate = Fate::Late;
        match.onLate = std::move(expired->second);
        expired_.erase(expired);
    }
    return match;
}

LateReply CallTable::Expire(PendingCall& call) {
    // The erase may drop the table's reference, so the caller must hold its own. A call already
    // taken out gives up no second place.
    if (waiting_.erase(call.id) != 0) Left(call);
    LateReply forgotten;
    // Each Expire adds one entry, so at most one handler is pushed out here and a single
    // `forgotten` holds it.
    while (expired_.size() >= kMaxExpired && !expiredOrder_.empty()) {
        auto oldest = expired_.find(expiredOrder_.front());
        expiredOrder_.pop_front();
        if (oldest == expired_.end()) continue;  // answered already
        forgotten = std::move(oldest->second);
        expired_.erase(oldest);
    }
    expired_.emplace(call.id, std::move(call.onLate));
    expiredOrder_.push_back(call.id);
    // At 8192 ids at most 4096 are unanswered, so a sweep drops about half or more.
    if (expiredOrder_.size() >= 2 * kMaxExpired) {
        // Mostly answered ones: only those still unanswered keep their place.
        std::deque<std::uint32_t> kept;
        for (const std::uint32_t id : expiredOrder_) {
            if (expired_.count(id) != 0) kept.push_back(id);
        }
        expiredOrder_.swap(kept);
    }
    return forgotten;
}

void CallTable::CloseAll(std::vector<LateReply>& dropped) {
    for (auto& entry : waiting_) {
        PendingCall& call = *entry.second;
        call.done = true;
        call.reply.reset();
        call.Wake();
    }
    waiting_.clear();
    windowed_ = 0;
    // Nobody takes a place any more: every waiter sees the end.
    room_.notify_all();
    for (auto& entry : expired_) {
        if (entry.second) dropped.push_back(std::move(entry.second));
    }
    expired_.clear();
    expiredOrder_.clear();
}

}  // namespace vexo::basekit::relay::detail
