// The threads that watch the sockets nobody reads, for the whole process: a connection with
// nothing to read lets its reader go and has its socket watched here, so that a connection
// costs no thread while it waits for its peer. When bytes (or the end) arrive, the connection
// is woken once, on one of the poller's threads, and may read and serve right there.
//
// The sockets are spread by descriptor over a few shards (half the cores, at most kMaxShards),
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

    // Runs `wake` once, on one of the poller's threads, when `fd` becomes readable or hangs
    // up; `wake` may take long (another thread then watches the rest). Returns a ticket for
    // Forget, or 0 when the socket cannot be watched (the caller keeps reading it itself).
    static std::uint64_t Watch(int fd, std::function<void()> wake);
    // `wake` will not run for this ticket any more (it may be running right now).
    static void Forget(std::uint64_t ticket);
    // Threads of the poller now, and its shards (tests).
    static int Threads();
    static int Shards();
};

}  // namespace vexo::basekit::relay::detail
