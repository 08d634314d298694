// Who gets a connection's reader role and its queued requests: callers waiting for replies,
// the connection's own worker threads, and the carrier's poller. See connection_core.cpp for
// how the threads share the work.
#include "core/connection_core.h"

#include <system_error>
#include <utility>

#include "core/flake.h"
#include "core/lend_watcher.h"
#include "records.h"

namespace vexo::basekit::relay::detail {
namespace {

// Idle workers beyond this many end after kIdleTimeout.
constexpr int kSpareWorkers = 1;
constexpr auto kIdleTimeout = std::chrono::seconds(2);

}  // namespace

void ConnectionCore::Schedule(std::shared_ptr<PendingCall>* wakeLater) {
    if (!open_ || owner_.expired()) return;
    HandOverRole(wakeLater);
    if (!queue_.empty()) HandOverQueue();
}

void ConnectionCore::HandOverRole(std::shared_ptr<PendingCall>* wakeLater) {
    if (role_.Is(ReaderRole::State::Parked) && reader_.HasBuffered()) {
        // A caller read more than its reply while the carrier was parked: the poller would not
        // see those bytes, so a reader must. (With the role free, nobody touches the reader.)
        role_.Unpark();
        TakeCarrierBack();
    }
    if (role_.Taken() || readPaused_ || endSeen_) return;
    if (std::shared_ptr<PendingCall> caller = IdleCaller()) {
        // An idle caller reads its own reply with no handoff.
        role_.Take();
        caller->granted = true;
        if (wakeLater != nullptr) {
            *wakeLater = std::move(caller);
        } else {
            caller->Wake();
        }
        return;
    }
    if (!role_.Is(ReaderRole::State::Free) || !NeedsReader()) return;
    if (idleWorkers_ + startingWorkers_ > 0) {
        role_.Promise();
        workerWake_.notify_one();
    } else {
        role_.Take();
        Spawn(true);
    }
}

void ConnectionCore::HandOverQueue() {
    if (WorkerMayServe()) {
        const int promised = role_.Is(ReaderRole::State::Promised) ? 1 : 0;
        if (idleWorkers_ + startingWorkers_ - promised > 0) {
            workerWake_.notify_all();
        } else {
            Spawn(false);
        }
    } else if (bounds_.CallerServes(inService_, 0)) {
        if (std::shared_ptr<PendingCall> caller = IdleCaller(true)) caller->Wake();
    }
}

bool ConnectionCore::NeedsReader() const {
    return server_ || keepReading_ || blockedWriters_ > 0 || inService_ > 0 || calls_.WaitForRoom();
}

std::shared_ptr<PendingCall> ConnectionCore::IdleCaller(bool toServe) const {
    const Clock::time_point now = toServe ? Clock::now() : Clock::time_point::min();
    return calls_.Find([this, now](const PendingCall& call) {
        return call.idle && !call.granted && !call.done && bounds_.MayNest(call.depth) &&
               now < call.serveUntil;
    });
}

bool ConnectionCore::WorkerMayServe() const {
    // Beyond the bound only a few more, however the requests come: one by one, each would
    // otherwise find the others stuck and take a thread of its own.
    if (bounds_.WorkerMayServe(inService_, beyondBound_, false)) return true;
    return bounds_.WorkerMayServe(inService_, beyondBound_,
                                  !calls_.Empty() && IdleCaller(true) == nullptr);
}

void ConnectionCore::LendRole() {
    if (!open_ || !LendPolicy::Lends(IdleCaller() != nullptr, NeedsReader())) {
        role_.Release();
        Schedule();
        return;
    }
    role_.Lend();
    lend_.Lent(Clock::now());
    // Requests that lend it while it is still watched find it so.
    if (!lendWatched_) {
        std::weak_ptr<ConnectionCore> weak = shared_from_this();
        lendWatched_ = LendWatcher::Watch([weak] {
            const std::shared_ptr<ConnectionCore> core = weak.lock();
            return core && core->CheckLent();
        });
    }
}

bool ConnectionCore::CheckLent() {
    Lock lock(mutex_);
    if (!open_) {
        lendWatched_ = false;
        return false;
    }
    if (role_.Is(ReaderRole::State::Lent) && !readPaused_ && lend_.Overdue(Clock::now())) {
        // The request that borrowed the role takes long: another thread reads for the others.
        role_.Recall();
        Schedule();
    }
    // Watched only while lent, so that the watcher looks at few connections however many are
    // busy; the next request that lends the role has it watched again.
    if (role_.Is(ReaderRole::State::Lent)) return true;
    lendWatched_ = false;
    return false;
}

bool ConnectionCore::LeaveToPoller() {
    if (!open_ || role_.Is(ReaderRole::State::Parked)) {
        if (role_.Taken()) role_.Release();
        return true;
    }
    if (!watching_ && !unwatched_.load()) {
        std::weak_ptr<ConnectionCore> weak = shared_from_this();
        watching_ = carrier_->Watch([weak](bool ended) {
            if (std::shared_ptr<ConnectionCore> core = weak.lock()) core->OnReady(ended);
        });
        armed_ = watching_;
        if (!watching_) unwatched_.store(true);
    }
    if (unwatched_.load()) {
        // A reader thread stays, as for a carrier without a poller: the one that holds the
        // role reads on while someone must, rather than hand it to another thread each idle
        // read time (which kept a second thread per connection from ever retiring).
        if (role_.Taken() && NeedsReader() && !readPaused_ && !endSeen_) return false;
        if (role_.Taken()) role_.Release();
        return true;
    }
    if (!armed_) {
        armed_ = true;
        carrier_->Arm();
    }
    if (bytesTold_) {
        // Bytes came since the reader last looked (or just before): it reads again.
        bytesTold_ = false;
        return false;
    }
    role_.Park();
    busyPeer_.Parked(Clock::now());
    return true;
}

void ConnectionCore::TakeCarrierBack() {
    if (!armed_) return;
    armed_ = false;
    carrier_->Disarm();
}

void ConnectionCore::OnReady(bool ended) {
    // The end may have come with the last bytes: no later report would tell of it.
    if (ended) peerEnded_.store(true);
    Lock lock(mutex_);
    if (!role_.Is(ReaderRole::State::Parked)) {
        // Someone reads already: it looks again before it leaves the carrier.
        bytesTold_ = true;
        return;
    }
    role_.Unpark();
    if (busyPeer_.Woken(Clock::now())) busy_.store(true);
    if (open_ && !readPaused_ && !endSeen_ && !owner_.expired() && NeedsReader() &&
        IdleCaller() == nullptr) {
        // Read on the poller's thread that was told of these bytes; one that waits on the
        // carrier itself needs no more reports.
        role_.Take();
        if (WaitsOnCarrier()) TakeCarrierBack();
        lock.Unlock();
        Flake::Point();
        ReadLoop(nullptr);
        return;
    }
    Schedule();
}

void ConnectionCore::Spawn(bool asReader) {
    if (stopping_) {
        if (asReader) role_.Release();
        return;
    }
    if (!asReader) ++startingWorkers_;
    try {
        std::thread thread([self = shared_from_this(), asReader] { self->WorkerMain(asReader); });
        const std::thread::id id = thread.get_id();
        workers_.emplace(id, std::move(thread));
    } catch (const std::system_error& error) {
        if (asReader) {
            role_.Release();
        } else {
            --startingWorkers_;
        }
        // Nothing is left to read the carrier for; callers still take the role themselves.
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Spawn", kNoThread,
               std::string("cannot start a worker for ") + peer_ + ": " + error.what());
    }
}

void ConnectionCore::WorkerMain(bool asReader) {
    Lock lock(mutex_);
    if (!asReader) --startingWorkers_;
    bool reads = asReader;
    for (;;) {
        if (reads) {
            reads = false;
            lock.Unlock();
            Flake::Point();
            // Taking over from a long request: the replies it held back go out now.
            writes_.SendHeldBack();
            ReadLoop(nullptr);
            lock.Relock();
            continue;
        }
        if (!open_) break;
        if (role_.Is(ReaderRole::State::Promised)) {
            role_.Claim();
            reads = true;
            continue;
        }
        if (!queue_.empty() && WorkerMayServe()) {
            ServeQueued(true);
            continue;
        }
        ++idleWorkers_;
        const bool woken = lock.WaitFor(workerWake_, kIdleTimeout) == std::cv_status::no_timeout;
        --idleWorkers_;
        if (WorkerLeaves(woken)) break;
    }
    if (!stopping_) {
        // Leaves on its own: nobody joins it, and what it still touches it owns (`self`).
        auto self = workers_.find(std::this_thread::get_id());
        if (self != workers_.end()) {
            self->second.detach();
            workers_.erase(self);
        }
    }
}

bool ConnectionCore::WorkerLeaves(bool woken) const {
    // One spare stays while the connection is active (nobody woke it for an idle while, but
    // requests are in service); a parked or idle one keeps none.
    return !woken && open_ && !role_.Is(ReaderRole::State::Promised) &&
           !role_.Is(ReaderRole::State::Lent) && (queue_.empty() || !WorkerMayServe()) &&
           (idleWorkers_ >= kSpareWorkers || role_.Is(ReaderRole::State::Parked) ||
            (inService_ == 0 && queue_.empty()));
}

}  // namespace vexo::basekit::relay::detail
