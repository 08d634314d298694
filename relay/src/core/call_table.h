// The calls of one connection that wait for their replies: their ids, their deadlines, and what
// becomes of a reply when it comes. One rule for every carrier: a reply to a waiting call is its
// caller's; one to a call that gave up at its deadline is late, and dropped, or handed to what
// the call left for it (Ipc::DataConnection::LateReply); one to any other id is stray, a fault
// of the peer that ends the connection.
//
// Top-level calls wait in a window (PendingCall::windowed): a caller that finds it full waits
// for a place to be given up, so that however many threads call, the peer holds at most that
// many of them, and room stays for the calls this end makes for the peer's own requests, which
// never wait for a place (the peer's request they serve would wait for them in turn).
//
// Not locked: its connection's lock guards it. What it hands back to be let go of (late
// handlers, which hold what their callers captured) goes outside that lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include <relay/bytestream.h>
#include <relay/transport.h>

#include "core/byte_carrier.h"
#include "core/enclosing_deadline.h"
#include "core/write_queue.h"

namespace vexo::basekit::relay::detail {

using LateReply = Ipc::DataConnection::LateReply;

// A caller waiting for its reply. Shared with the table, so that the reader may wake it after
// letting go of the lock (the woken caller then finds the lock free) even if it has already
// seen its answer and gone. Its fields are guarded by the connection's lock.
struct PendingCall {
    std::condition_variable wake;
    // Set with every wake, so that a caller polling for a while before it blocks sees it.
    std::atomic<bool> signaled{false};
    std::shared_ptr<ByteStream> reply;
    // Kept by the table once the call gives up, for its reply should that still come.
    LateReply onLate;
    Clock::time_point deadline = kNoDeadline;
    // Past this, near its deadline, the caller starts serving no request inside its wait: what
    // it would serve could hold it past the deadline, and a worker serves it instead.
    Clock::time_point serveUntil = kNoDeadline;
    std::uint32_t id = 0;
    bool done = false;     // answered (reply, or none), or the connection ended
    bool expired = false;  // gave up at its deadline
    // The peer's request its thread serves it for: once that one is given up on, so is this.
    std::shared_ptr<ServedRequest> within;
    // A top-level call, not one made for the peer's own request: it holds a place in the
    // connection's window of calls while it waits (CallTable).
    bool windowed = false;
    // Its thread's part in the connection's scheduling:
    int depth = 0;         // requests its thread is serving around this wait
    bool idle = false;     // waiting on `wake`, free to read or to serve
    bool granted = false;  // the reader role was handed to this caller
    WriteEntry request;    // its request on the way out

    void Wake() {
        signaled.store(true, std::memory_order_release);
        wake.notify_one();
    }
};

class CallTable {
public:
    // Ids of calls that gave up, remembered so that their late replies are dropped quietly. A
    // peer that leaves more of them unanswered gets the oldest forgotten (a reply to one then
    // ends the connection as any stray reply does).
    static constexpr std::size_t kMaxExpired = 4096;

    // Gives `call` the next id (never 0, the id of one-way requests) and waits it in.
    void Add(std::shared_ptr<PendingCall> call);

    enum class Fate {
        Mine,  // a waiting call's: `call`, taken out of the table
        Late,  // a call's that gave up: `onLate` is what it left for it (maybe nothing)
        Stray  // nobody's: the peer broke the protocol
    };
    struct Match {
        Fate fate = Fate::Stray;
        std::shared_ptr<PendingCall> call;
        LateReply onLate;
    };
    // What a reply to `id` is; each id matches once.
    Match Take(std::uint32_t id);

    // `call` gives up at its deadline; its `onLate` stays here. Returns the late handler of
    // the oldest call forgotten to make room, if any, to be let go of outside the lock.
    LateReply Expire(PendingCall& call);
    // `call` returns without a reply, the connection closed.
    void Forget(const PendingCall& call) {
        if (waiting_.erase(call.id) != 0) Left(call);
    }
    // The connection ends: every waiting call is done without a reply and woken, and what the
    // calls that gave up left goes to `dropped`, uncalled.
    void CloseAll(std::vector<LateReply>& dropped);

    // The window: whether a top-level call may take a place in it now; callers that wait for
    // one block on Room(), which each place given up tells (one waiter at a time), counted
    // with WaitsForRoom. A newcomer takes no place before those that wait already.
    bool HasRoom(std::size_t window, bool waited) const {
        return windowed_ < window && (waited || roomWaiters_ == 0);
    }
    std::condition_variable& Room() { return room_; }
    void WaitsForRoom(bool waits) { roomWaiters_ += waits ? 1 : -1; }
    bool WaitForRoom() const { return roomWaiters_ > 0; }
    // A waiter that leaves passes on the tell it may have had, if there is room beside the place
    // it takes (`window` less that one).
    void PassRoomOn(std::size_t window) {
        if (roomWaiters_ > 0 && windowed_ < window) room_.notify_one();
    }

    bool Empty() const { return waiting_.empty(); }
    std::size_t Waiting() const { return waiting_.size(); }
    // The ids remembered for calls that gave up, answered late or not (bounded, see Expire).
    std::size_t Remembered() const { return expiredOrder_.size(); }

    template <class Visit>
    void ForEach(Visit visit) const {
        for (const auto& entry : waiting_) visit(*entry.second);
    }

    // The first waiting call that `accept` takes, or null.
    template <class Accept>
    std::shared_ptr<PendingCall> Find(Accept accept) const {
        for (const auto& entry : waiting_) {
            if (accept(*entry.second)) return entry.second;
        }
        return nullptr;
    }

private:
    // `call` leaves the waiting calls: its place in the window, if any, goes to a waiter.
    void Left(const PendingCall& call);

    std::uint32_t nextId_ = 1;
    std::size_t windowed_ = 0;
    int roomWaiters_ = 0;
    std::condition_variable room_;
    std::unordered_map<std::uint32_t, std::shared_ptr<PendingCall>> waiting_;
    std::unordered_map<std::uint32_t, LateReply> expired_;
    // The order in which they gave up, answered ones among them until the next compaction.
    std::deque<std::uint32_t> expiredOrder_;
};

}  // namespace vexo::basekit::relay::detail
