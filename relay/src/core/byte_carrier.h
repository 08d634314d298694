// What the connection core reads and writes through: the connected byte stream of one carrier
// (a Unix socket, a Windows pipe). The core keeps frames, calls, threads, bounds and deadlines;
// a carrier only moves bytes, tells who the peer is, and may watch for arrivals while nobody
// reads, so that an idle connection holds no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#if !defined(_WIN32)
#include <sys/uio.h>
#endif

namespace vexo::basekit::relay::detail {

using Clock = std::chrono::steady_clock;

// Deadlines of a read or a write:
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();  // waits for ever
// Waits as long as the carrier's idle read time (ByteCarrier::IdleRead), then times out.
constexpr Clock::time_point kUntilIdle = Clock::time_point::max() - Clock::duration(1);
constexpr Clock::time_point kNoWait = Clock::time_point::min();  // never waits

enum class IoStatus { Ok, Eof, Timeout, Error };

struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t done = 0;  // bytes moved before the end, the timeout or the error
    int error = 0;         // the system's error code for IoStatus::Error
};

// One run of bytes of a gather-write.
#if defined(_WIN32)
struct IoPart {
    void* iov_base;
    std::size_t iov_len;
};
#else
using IoPart = iovec;
#endif

// Who is at the other end, as the system tells it.
struct PeerIdentity {
    bool known = false;
    std::int64_t pid = -1;
    std::int64_t uid = -1;  // on Windows: -1; the user is `user` (the SID)
    std::int64_t gid = -1;
    std::string user;  // the account, where the system names it so
};

class ByteCarrier {
public:
    virtual ~ByteCarrier() = default;

    // Moves at least one byte and at most n into `to`, waiting until `deadline` (see above).
    // Timeout when it passes with nothing moved, Eof when the peer closed its end.
    virtual IoResult Receive(unsigned char* to, std::size_t n, Clock::time_point deadline) = 0;
    // Sends the parts from part `first` on (advanced, and the part it stops in adjusted, as
    // bytes go out), waiting until `deadline`; kNoWait: Timeout at once when the carrier is
    // full.
    virtual IoResult Send(IoPart* parts, std::size_t count, Clock::time_point deadline,
                          std::size_t& first) = 0;
    // Ends every wait on the carrier, now and later, and the peer sees the end. The handle
    // itself is closed with the carrier, so no other thread is handed its number meanwhile.
    virtual void Shutdown() = 0;
    // How long a read with kUntilIdle waits.
    virtual Clock::duration IdleRead() const = 0;

    virtual PeerIdentity Peer() const = 0;

    // Asked once a Receive met the peer's end: whether the peer is gone altogether (true), or
    // only stopped writing and still reads what is sent to it (false). A carrier that cannot
    // tell says gone.
    virtual bool HungUp() const { return true; }

    // Watching for arrivals while nobody reads (the carrier's poller). Watch starts it, armed:
    // whenever bytes (or the end) arrive while armed, `ready` runs on one of the poller's
    // threads (maybe on two at once), told whether the end is there to be read. False when
    // the carrier cannot be watched: the core then keeps a thread reading it. Disarm stops the
    // reports for a reader that waits on the carrier itself; Arm starts them again and reports
    // at once bytes already there. Unwatch ends them (`ready` may be running right now).
    using Ready = std::function<void(bool ended)>;
    virtual bool Watch(Ready /*ready*/) { return false; }
    virtual void Arm() {}
    virtual void Disarm() {}
    virtual void Unwatch() {}
};

}  // namespace vexo::basekit::relay::detail
