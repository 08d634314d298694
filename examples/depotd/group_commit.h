// Group commit: changes that callers hand in while a commit is being written wait, and go
// together in the next one. Each caller still returns only once its own change is on disk, but
// the disk's sync, the cost of a commit, is shared by every caller of a batch.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace depotd {

template <typename Change>
class GroupCommit {
    struct Slot {
        Change change;
        bool done = false;
        std::string error;
    };

public:
    // Writes a batch of changes, in their order, as one commit: one result per change, empty
    // when it was committed, else why not. Called by one thread at a time.
    using Write = std::function<std::vector<std::string>(const std::vector<const Change*>&)>;

    // One staged change; Wait tells its fate. Copies wait for the same change.
    class Ticket {
    public:
        Ticket() = default;
        // Whether it stands for a change (an empty ticket is one of nothing, committed).
        explicit operator bool() const { return slot_ != nullptr; }

    private:
        friend class GroupCommit;
        explicit Ticket(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        std::shared_ptr<Slot> slot_;
    };

    explicit GroupCommit(Write write) : write_(std::move(write)) {}

    // Queues the change behind every change staged before it: a caller that stages under its
    // own lock gets its changes written in the order it made them.
    Ticket Stage(Change change) {
        auto slot = std::make_shared<Slot>();
        slot->change = std::move(change);
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(slot);
        return Ticket(std::move(slot));
    }

    // Returns once the change is committed (an empty string) or could not be (why not). The
    // first waiter while no commit is being written writes everything pending, for all.
    std::string Wait(const Ticket& ticket) {
        const std::shared_ptr<Slot>& slot = ticket.slot_;
        if (!slot) return {};
        std::unique_lock<std::mutex> lock(mutex_);
        while (!slot->done) {
            if (writing_) {
                written_.wait(lock);
                continue;
            }
            writing_ = true;
            std::vector<std::shared_ptr<Slot>> batch;
            batch.swap(pending_);
            lock.unlock();
            std::vector<const Change*> changes;
            changes.reserve(batch.size());
            for (const auto& staged : batch) changes.push_back(&staged->change);
            std::vector<std::string> results;
            try {
                results = write_(changes);
            } catch (const std::exception& error) {
                results.assign(batch.size(), error.what());
            } catch (...) {
                results.assign(batch.size(), "the commit failed");
            }
            results.resize(batch.size(), "the commit gave no result");
            lock.lock();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                batch[i]->error = std::move(results[i]);
                batch[i]->done = true;
            }
            writing_ = false;
            written_.notify_all();
        }
        return slot->error;
    }

private:
    const Write write_;
    std::mutex mutex_;
    std::condition_variable written_;
    std::vector<std::shared_ptr<Slot>> pending_;  // in the order staged
    bool writing_ = false;
};

}  // namespace depotd
