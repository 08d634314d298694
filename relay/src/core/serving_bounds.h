// The bounds on serving one connection's requests: how many the runtime's own threads serve at
// once (the in-service bound), how deep one thread serves inside its own waits for replies (the
// nesting bound), and how many requests a peer may leave waiting. Values only; the connection's
// lock guards what they are asked about.
#pragma once

#include <cstddef>

namespace vexo::basekit::relay::detail {

class ServingBounds {
public:
    // The hard limit on requests queued or in service while callers wait for the peer's
    // answers: this many times the in-service bound, or the floor when the bound is smaller.
    static constexpr std::size_t kHardFactor = 8;
    static constexpr int kHardFloor = 64;

    // Each bound is at least 1.
    ServingBounds(int inService, int nesting);

    int InService() const { return inService_; }
    int Nesting() const { return nesting_; }
    // The most requests of one peer in service at once, nested ones included: the hard limit
    // less the room of the queue, so that a peer that goes on past it fills the queue and is
    // dropped, at whatever rate it sends.
    int Ceiling() const { return ceiling_; }
    // The most workers that serve beyond the in-service bound at once: enough to hold the
    // ceiling at the full nesting depth, so that the runtime's threads serving one peer stay
    // within the bound plus this many.
    int ExtraWorkers() const { return extraWorkers_; }

    // Whether a caller blocked `depth` requests deep in its thread may still read or serve
    // inside its wait; a caller that deep leaves the reader role to others, as what it would
    // read it could not serve.
    bool MayNest(int depth) const { return depth < nesting_; }
    // Whether a request that its reader read waits in the queue instead of being served by
    // that reader: a worker's beyond the in-service bound, or behind requests already queued
    // (served first: one it overtook could wait for ever behind it, as a request may wait for
    // an earlier one of its caller); a caller's beyond the nesting bound or at the ceiling,
    // whatever the in-service count below it, so that nested calls deeper than the in-service
    // bound go on without more threads.
    bool Queues(bool byCaller, int inServiceNow, int depth, std::size_t queued) const {
        return byCaller ? !MayNest(depth) || inServiceNow >= ceiling_
                        : inServiceNow >= inService_ || queued != 0;
    }
    // Whether a worker may start a queued request, `beyondNow` workers serving beyond the
    // in-service bound already: below the bound; beyond it only when `stuck`, with calls
    // waiting for replies (the requests in service may wait for nested calls) and no caller
    // free to serve inside its wait, or the queue would wait for ever; and then only below the
    // ceiling and with fewer than ExtraWorkers() beyond the bound.
    bool WorkerMayServe(int inServiceNow, int beyondNow, bool stuck) const {
        return inServiceNow < inService_ ||
               (stuck && inServiceNow < ceiling_ && beyondNow < extraWorkers_);
    }
    // Whether a blocked caller serves a queued request itself: the workers are at the bound,
    // the ceiling is not reached, and it may still go deeper.
    bool CallerServes(int inServiceNow, int depth) const {
        return inServiceNow >= inService_ && inServiceNow < ceiling_ && MayNest(depth);
    }

    std::size_t HardLimit() const { return hardLimit_; }
    // The most calls this end keeps waiting for the peer's replies at once, those it makes for
    // the peer's own requests (nested ones) not counted: the hard limit less the ceiling, so
    // that a peer with the same bounds holds them and as many nested ones as its ceiling lets
    // this end serve, and stays within its hard limit however many threads call.
    std::size_t CallWindow() const { return hardLimit_ - static_cast<std::size_t>(ceiling_); }
    // Whether a peer with `queued` requests waiting and `inServiceNow` in service (which nested
    // calls may hold well beyond a small bound) keeps sending requests that it never lets
    // finish: its connection is dropped.
    bool Overrun(std::size_t queued, int inServiceNow) const {
        return queued + static_cast<std::size_t>(inServiceNow) >= hardLimit_ &&
               queued >= static_cast<std::size_t>(inService_);
    }
    // Whether reading stops with `queued` requests waiting: at the in-service bound, unless a
    // writer is blocked on the peer (lest both ends wait on each other) or calls wait for
    // replies that may be behind those requests.
    bool PausesReading(std::size_t queued, bool writerBlocked, bool callsWait) const {
        return queued >= static_cast<std::size_t>(inService_) && !writerBlocked && !callsWait;
    }
    bool ResumesReading(std::size_t queued) const {
        return queued < static_cast<std::size_t>(inService_);
    }

private:
    int inService_;
    int nesting_;
    std::size_t hardLimit_;
    int ceiling_;
    int extraWorkers_;
};

// Requests the calling thread serves nested inside its waits for replies, on every connection,
// and the connections they came on.
class ServingDepth {
public:
    class Scope;

    static int Now() { return Innermost() != nullptr ? Innermost()->depth_ : 0; }
    // Whether the thread serves, at any depth, a request that came on `connection`: what it
    // calls there is nested in the peer's own request, which waits for it.
    static bool Serves(const void* connection) {
        for (const Scope* scope = Innermost(); scope != nullptr; scope = scope->outer_) {
            if (scope->connection_ == connection) return true;
        }
        return false;
    }

    // One level more, a request of `connection`, while it lives.
    class Scope {
    public:
        explicit Scope(const void* connection)
            : connection_(connection), outer_(Innermost()), depth_(Now() + 1) {
            Innermost() = this;
        }
        ~Scope() { Innermost() = outer_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class ServingDepth;
        const void* const connection_;
        Scope* const outer_;
        const int depth_;
    };

private:
    // A plain pointer: nothing to destroy at the thread's end.
    static Scope*& Innermost() {
        thread_local Scope* innermost = nullptr;
        return innermost;
    }
};

}  // namespace vexo::basekit::relay::detail
