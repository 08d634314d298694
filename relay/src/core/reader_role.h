// Who reads a connection's carrier. At most one thread at a time holds the reader role: a
// caller that reads its own reply, a worker, or a poller's thread woken for the carrier. The
// role is one of five states, and moves between them only by the transitions below; each names
// the states it starts from, and a move from any other is a fault of the scheduler (checked in
// debug builds).
//
// Not locked: its connection's lock guards it.
#pragma once

#include <cassert>

namespace vexo::basekit::relay::detail {

class ReaderRole {
public:
    enum class State : unsigned char {
        Free,      // nobody reads, and nobody is promised the role
        Held,      // a thread reads, or a caller has been handed the role and is about to
        Promised,  // handed to an idle worker that has not taken it yet
        Lent,      // its holder serves a request meanwhile; free for anyone who needs it
        Parked,    // the carrier's poller watches for arrivals
    };

    State Now() const { return state_; }
    bool Is(State state) const { return state_ == state; }
    // Whether a thread holds the role or is about to (Held, Promised): nobody else may read.
    bool Taken() const { return state_ == State::Held || state_ == State::Promised; }

    // Free, Lent or Parked to Held: a caller takes the role to read its own reply, or a thread
    // of the poller, or a new thread, starts reading.
    void Take() {
        assert(!Taken());
        state_ = State::Held;
    }
    // Free to Promised: handed to an idle worker, which will Claim it.
    void Promise() { Move(State::Free, State::Promised); }
    // Promised to Held: the worker takes what it was promised.
    void Claim() { Move(State::Promised, State::Held); }
    // Held to Lent: its holder serves a request and lets others read meanwhile.
    void Lend() { Move(State::Held, State::Lent); }
    // Lent to Held: the holder is done serving and nobody took the role: it reads on.
    void Reclaim() { Move(State::Lent, State::Held); }
    // Lent to Free: the request takes too long; the role goes to another thread.
    void Recall() { Move(State::Lent, State::Free); }
    // Held or Promised to Free: given up (nothing to read for now, or a promise that cannot be
    // kept).
    void Release() {
        assert(Taken());
        state_ = State::Free;
    }
    // Held or Free to Parked: the carrier is left to its poller.
    void Park() {
        assert(state_ == State::Held || state_ == State::Free);
        state_ = State::Parked;
    }
    // Parked to Free: bytes came (or someone must read them).
    void Unpark() { Move(State::Parked, State::Free); }

private:
    void Move(State from, State to) {
        assert(state_ == from);
        (void)from;
        state_ = to;
    }

    State state_ = State::Free;
};

}  // namespace vexo::basekit::relay::detail
