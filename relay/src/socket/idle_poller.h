// The threads that watch the sockets nobody reads, for the whole process: a connection with
// nothing to read lets its reader go and leaves its socket to be watched here, so that a
// connection costs no thread while it waits for its peer. When bytes (or the end) arrive, the
// connection is told on one of the poller's threads, and may read and serve right there. A
// socket stays in its epoll set for its whole life, so that handing it over costs no system
// call.
//
// The sockets are spread by descriptor over shards (one per 16 cores, at most kMaxShards),
// each an epoll set with threads of its own, so that busy connections do not all queue on the
// lock of one set. A shard's threads take turns (leader/follower): every one waits on the
// shard's set, the one that waited last gets the next socket (its stack and caches are warm),
// and once none is left waiting while others run wakes, one more starts. Beyond kSpareThreads
// waiting, a thread of a shard that got nothing for kIdleTimeout ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vexo::basekit::relay::detail {

class IdlePoller {
public:
    static constexpr int kMaxShards = 8;
    static constexpr int kSpareThreads = 1;  // per shard
    static constexpr std::chrono::seconds kIdleTimeout{2};

    // Watches `fd` until Remove, armed: whenever bytes (or the end) arrive while it is armed,
    // `ready` runs on one of the poller's threads (edge-triggered: once per arrival, and maybe
    // on two threads at once), told whether the peer has hung up or the socket failed: then
    // the end is there to be read, even after the bytes that came with it. `ready` may take
    // long; other threads watch the rest meanwhile. Returns a ticket, or 0 when the socket
    // cannot be watched (the caller keeps reading it itself).
    using Ready = std::function<void(bool ended)>;
    static std::uint64_t Add(int fd, Ready ready);
    // Stops reports, for a socket whose reader waits on it itself; Arm starts them again and
    // reports at once bytes that are already there.
    static void Disarm(std::uint64_t ticket, int fd);
    static void Arm(std::uint64_t ticket, int fd);
    // No more reports for this ticket (`ready` may be running right now).
    static void Remove(std::uint64_t ticket, int fd);
};

}  // namespace vexo::basekit::relay::detail
