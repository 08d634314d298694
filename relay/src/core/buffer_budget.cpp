#include "core/buffer_budget.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <vector>

#include "core/byte_carrier.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {

struct BudgetUser {
    std::atomic<std::size_t> held{0};
    int budgets = 0;  // connections of the user, under the process's lock
};

namespace {

// The process-wide share. Takers that found no room wait on one condition: bytes given back by
// any connection may be what they wait for.
struct ProcessBudget {
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> longHeld{0};  // by the rooms of long frames
    std::atomic<int> waiting{0};
    Mutex mutex;
    std::condition_variable freed;
    std::map<std::string, BudgetUser> users RELAY_GUARDED_BY(mutex);
    // The long frames under way and those read but not yet served, oldest first.
    std::vector<FrameRoom*> rooms RELAY_GUARDED_BY(mutex);
};

ProcessBudget& Process() {
    static ProcessBudget* process = new ProcessBudget;  // never destroyed: threads may outlive exit
    return *process;
}

// Adds n to `counter` unless that would pass `limit` while it holds anything besides `own`.
bool Add(std::atomic<std::size_t>& counter, std::size_t n, std::size_t limit, std::size_t own = 0) {
    std::size_t now = counter.load();
    for (;;) {
        if (now != own && (n > limit || now > limit - n)) return false;
        if (counter.compare_exchange_weak(now, now + n)) return true;
    }
}

std::size_t LongLimit(std::size_t processLimit, std::size_t largest) {
    return std::max(processLimit - processLimit / 8, largest);
}

// A frame of `largest` bytes fits next to the whole reserve.
std::size_t ProcessLimit(std::size_t processLimit, std::size_t largest) {
    return LongLimit(processLimit, largest) + processLimit / 8;
}

}  // namespace

// What the budget and the rooms do with the process's lock held.
struct BudgetAccess {
    // Takes n more bytes for `room` if every share has them and no older long frame is kept
    // from coming whole by it.
    static bool Grow(ProcessBudget& process, FrameRoom& room, std::size_t n)
        RELAY_REQUIRES(process.mutex) {
        BufferBudget& budget = room.budget_;
        if (!Safe(process, room, n)) return false;
        const std::size_t own = room.charged_.load();
        if (!Add(budget.held_, n, budget.limit_, own)) return false;
        if (budget.user_ != nullptr && !Add(budget.user_->held, n, budget.userLimit_, own)) {
            budget.held_ -= n;
            return false;
        }
        if (Add(process.longHeld, n, budget.longLimit_, own)) {
            if (Add(process.held, n, budget.processLimit_, own)) {
                room.charged_ += n;
                return true;
            }
            process.longHeld -= n;
        }
        if (budget.user_ != nullptr) budget.user_->held -= n;
        budget.held_ -= n;
        return false;
    }

    // Whether, with n more bytes for `room`, each older long frame could still come whole:
    // with the room now left, and what the frames before it give back once they are served.
    static bool Safe(const ProcessBudget& process, const FrameRoom& room, std::size_t n)
        RELAY_REQUIRES(process.mutex) {
        const BufferBudget& budget = room.budget_;
        const auto Left = [n](std::size_t limit, std::size_t held) {
            return static_cast<long long>(limit) - static_cast<long long>(held) -
                   static_cast<long long>(n);
        };
        long long left = std::min(Left(budget.longLimit_, process.longHeld.load()),
                                  Left(budget.processLimit_, process.held.load()));
        long long userLeft =
            budget.user_ == nullptr ? 0 : Left(budget.userLimit_, budget.user_->held.load());
        for (const FrameRoom* older : process.rooms) {
            if (older == &room) break;
            const std::size_t charged = older->charged_.load();
            const auto need = static_cast<long long>(older->total_ - charged);
            if (need > left) return false;
            left += static_cast<long long>(charged);
            if (budget.user_ != nullptr && older->budget_.user_ == budget.user_) {
                if (need > userLeft) return false;
                userLeft += static_cast<long long>(charged);
            }
        }
        return true;
    }

    static void Leave(ProcessBudget& process, const FrameRoom& room) RELAY_REQUIRES(process.mutex) {
        auto found = std::find(process.rooms.begin(), process.rooms.end(), &room);
        if (found != process.rooms.end()) process.rooms.erase(found);
    }
};

BufferBudget::BufferBudget(std::size_t limit, std::size_t processLimit, const std::string& user,
                           std::size_t largest)
    : limit_(std::max(limit, largest)),
      processLimit_(ProcessLimit(processLimit, largest)),
      longLimit_(LongLimit(processLimit, largest)),
      userLimit_(std::max(LongLimit(processLimit, largest) / 2, largest)),
      user_([&]() -> BudgetUser* {
          if (user.empty()) return nullptr;
          ProcessBudget& process = Process();
          Lock lock(process.mutex);
          BudgetUser& entry = process.users[user];
          ++entry.budgets;
          return &entry;
      }()) {}

BufferBudget::~BufferBudget() {
    if (user_ == nullptr) return;
    ProcessBudget& process = Process();
    Lock lock(process.mutex);
    if (--user_->budgets != 0) return;
    for (auto it = process.users.begin(); it != process.users.end(); ++it) {
        if (&it->second == user_) {
            process.users.erase(it);
            break;
        }
    }
}

bool BufferBudget::TryTake(std::size_t n) {
    if (!Add(held_, n, limit_)) return false;
    if (user_ != nullptr && !Add(user_->held, n, userLimit_)) {
        held_ -= n;
        return false;
    }
    if (Add(Process().held, n, processLimit_)) return true;
    if (user_ != nullptr) user_->held -= n;
    held_ -= n;
    return false;
}

bool BufferBudget::Take(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    if (n == 0) return true;
    if (!abandoned_.load() && TryTake(n)) return true;
    ProcessBudget& process = Process();
    Lock lock(process.mutex);
    ++process.waiting;
    bool taken = false;
    for (;;) {
        if (abandoned_.load()) break;
        if (TryTake(n)) {
            taken = true;
            break;
        }
        if (deadline == kNoDeadline) {
            lock.Wait(process.freed);
        } else if (lock.WaitUntil(process.freed, deadline) == std::cv_status::timeout) {
            taken = !abandoned_.load() && TryTake(n);
            break;
        }
    }
    --process.waiting;
    return taken;
}

void BufferBudget::Give(std::size_t n) {
    if (n == 0) return;
    held_ -= n;
    if (user_ != nullptr) user_->held -= n;
    Process().held -= n;
    Freed();
}

void BufferBudget::Freed() {
    ProcessBudget& process = Process();
    if (process.waiting.load() > 0) {
        // Taken so that a taker between its look and its wait does not miss the news.
        { Lock lock(process.mutex); }
        process.freed.notify_all();
    }
}

std::unique_ptr<FrameRoom> BufferBudget::BeginFrame(std::size_t total) {
    std::unique_ptr<FrameRoom> room(new FrameRoom(*this, total));
    ProcessBudget& process = Process();
    Lock lock(process.mutex);
    process.rooms.push_back(room.get());
    return room;
}

void BufferBudget::Abandon() {
    abandoned_.store(true);
    ProcessBudget& process = Process();
    { Lock lock(process.mutex); }
    process.freed.notify_all();
}

std::size_t BufferBudget::ProcessHeld() {
    return Process().held.load();
}

std::size_t BufferBudget::UserHeld(const std::string& user) {
    ProcessBudget& process = Process();
    Lock lock(process.mutex);
    auto found = process.users.find(user);
    return found == process.users.end() ? 0 : found->second.held.load();
}

std::size_t FrameRoom::Ahead(std::size_t arrived) {
    const std::size_t charged = charged_.load();
    if (charged > arrived) return charged - arrived;
    ProcessBudget& process = Process();
    const Clock::time_point start = Clock::now();
    std::size_t ahead = 0;
    bool waited = false;
    {
        Lock lock(process.mutex);
        ++process.waiting;
        while (!budget_.abandoned_.load()) {
            const std::size_t have = charged_.load();
            // Bytes already in (the reader's buffer) are charged with the step.
            const std::size_t from = std::max(arrived, have);
            const std::size_t step =
                std::min(std::max(have, BufferBudget::kFirstStep), BufferBudget::kStep);
            const std::size_t upTo = std::min(total_, from + step);
            if (upTo <= arrived) break;  // nothing more of the frame is kept
            if (BudgetAccess::Grow(process, *this, upTo - have)) {
                ahead = upTo - arrived;
                break;
            }
            waited = true;
            lock.Wait(process.freed);
        }
        --process.waiting;
    }
    if (waited) waited_ += Clock::now() - start;
    return ahead;
}

bool FrameRoom::TakeAll() {
    ProcessBudget& process = Process();
    Lock lock(process.mutex);
    if (budget_.abandoned_.load()) return false;
    const std::size_t have = charged_.load();
    return have == total_ || BudgetAccess::Grow(process, *this, total_ - have);
}

void FrameRoom::Stop() {
    ProcessBudget& process = Process();
    {
        Lock lock(process.mutex);
        total_ = charged_.load();
    }
    // Older frames may now leave room to younger ones.
    budget_.Freed();
}

FrameRoom::~FrameRoom() {
    ProcessBudget& process = Process();
    std::size_t charged = 0;
    {
        Lock lock(process.mutex);
        BudgetAccess::Leave(process, *this);
        charged = charged_.load();
        process.longHeld -= charged;
    }
    if (charged != 0) {
        budget_.Give(charged);
    } else {
        budget_.Freed();
    }
}

}  // namespace vexo::basekit::relay::detail
