// The decisions of a connection's reader: how it waits for the next frame (polling), whether its
// peer is busy, and whether it lends its role while it serves. Values only; the connection's lock
// guards them where they keep state.
#pragma once

#include <chrono>

#include "core/byte_carrier.h"
#include "core/lend_watcher.h"

namespace vexo::basekit::relay::detail {

// How a reader waits for the next frame.
class ReadWait {
public:
    // Whether a worker that reads waits on the carrier for the next frame (a client's, a busy
    // server's, or one whose carrier cannot be watched) rather than leaving it to the carrier's
    // poller at once.
    static bool WaitsOnCarrier(bool server, bool unwatched, bool busy) {
        return !server || unwatched || busy;
    }
    // How long a reader waits for the next frame's first byte: a caller until its own deadline;
    // a worker that waits on the carrier for the carrier's idle read time; any other worker not
    // at all, as the poller waits for it.
    static Clock::time_point Between(bool byCaller, Clock::time_point callerDeadline,
                                     bool waitsOnCarrier) {
        if (byCaller) return callerDeadline;
        return waitsOnCarrier ? kUntilIdle : kNoWait;
    }
    // Whether a worker that has read all there was leaves the carrier to the poller without
    // another read. Bytes that come later are told by the poller, but an end that came with
    // the last bytes is not: a reader told of one reads on until it meets it.
    static bool LeavesDrained(Clock::time_point between, bool drained, bool peerEnded) {
        return between == kNoWait && drained && !peerEnded;
    }
};

// Whether a server's peer is busy: one that sends again right after its answers, this many
// times in a row, has its reader wait on the carrier like a client's, since the poller's round
// trip would cost more than the thread.
class BusyPeer {
public:
    static constexpr Clock::duration kQuickReturn = std::chrono::milliseconds(1);
    static constexpr int kQuickReturnsForBusy = 2;

    // The reader left the carrier to the poller.
    void Parked(Clock::time_point now) { parkedAt_ = now; }
    // The poller told of bytes: true when the peer is busy from now on.
    bool Woken(Clock::time_point now) {
        quickReturns_ = now - parkedAt_ < kQuickReturn ? quickReturns_ + 1 : 0;
        return quickReturns_ >= kQuickReturnsForBusy;
    }

private:
    Clock::time_point parkedAt_{};
    int quickReturns_ = 0;
};

// A reader that serves a request itself lends the role meanwhile: anyone who needs it takes
// it, and after kLimit the lend watcher has another thread take it over. So a short request
// costs no handoff, and a long one holds up the others for about twice kLimit at most.
class LendPolicy {
public:
    static constexpr Clock::duration kLimit = LendWatcher::kPeriod;

    // Whether a reader about to serve lends the role rather than giving it up: only while
    // someone must read and no caller is free to take it at once.
    static bool Lends(bool callerFree, bool needsReader) { return needsReader && !callerFree; }

    void Lent(Clock::time_point now) { since_ = now; }
    // Whether the request that borrowed the role has held it too long.
    bool Overdue(Clock::time_point now) const { return now - since_ >= kLimit; }

private:
    Clock::time_point since_{};
};

}  // namespace vexo::basekit::relay::detail
