// The byte carrier of a Windows pipe connection: one end of a named pipe opened for overlapped
// I/O, under the connection core. Reads and writes are overlapped operations waited for until
// their deadline; each direction reuses one event for all of its operations.
//
// Writes. Short parts are copied together into one of the carrier's buffers and go out in one
// WriteFile, which may stay in flight after Send returns, as a socket's buffer takes bytes; so
// a Send that may not wait (kNoWait) still moves bytes while the pipe has room, and says
// Timeout once it is full. A long part goes from the caller's memory while Send waits for it.
// Either way at most one write is in flight, so bytes leave in the order given.
//
// One thread at a time receives and one at a time sends (the core's reader role and its write
// queue see to that); Shutdown, Peer and the destructor may come from any thread. The pipe's
// handle is closed once the carrier is shut down and no thread uses it any more, so the peer
// sees the end at once, and no operation ever meets a handle number given to something else.
//
// Watched (PipeWatch) while nobody reads: a zero-byte read of the pipe stays pending on the
// process's completion port, and every read that finds the pipe empty has it posted again.
#pragma once

#include <cstddef>
#include <memory>

#include "core/byte_carrier.h"
#include "pipe/pipe_io.h"
#include "pipe/pipe_poller.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {

enum class PipeEnd { Server, Client };

class PipeCarrier final : public ByteCarrier {
public:
    static constexpr Clock::duration kDefaultIdleRead = std::chrono::milliseconds(500);

    // Takes the connected pipe; `end` says which end of it this is (the peer is the other).
    // `whileOpen` is held until the pipe's handle is closed. `readEvent` (made when not
    // valid) is the reads' event: the one the handshake used.
    PipeCarrier(UniqueHandle pipe, PipeEnd end, Clock::duration idleRead = kDefaultIdleRead,
                std::shared_ptr<void> whileOpen = nullptr, UniqueHandle readEvent = UniqueHandle());
    ~PipeCarrier() override;
    PipeCarrier(const PipeCarrier&) = delete;
    PipeCarrier& operator=(const PipeCarrier&) = delete;

    // False when the events it waits on could not be made: it then moves nothing.
    bool Valid() const;

    IoResult Receive(unsigned char* to, std::size_t n, Clock::time_point deadline) override;
    IoResult Send(IoPart* parts, std::size_t count, Clock::time_point deadline,
                  std::size_t& first) override;
    void Shutdown() override;
    Clock::duration IdleRead() const override { return idleRead_; }
    PeerIdentity Peer() const override { return peer_; }

    bool Watch(Ready ready) override;
    void Arm() override;
    void Disarm() override;
    void Unwatch() override;

private:
    class Use;

    HANDLE Enter() RELAY_EXCLUDES(mutex_);
    void Leave() RELAY_EXCLUDES(mutex_);
    std::shared_ptr<void> CloseNow() RELAY_REQUIRES(mutex_);
    std::shared_ptr<PipeWatch> Watched() const RELAY_EXCLUDES(mutex_);
    // A read found the pipe empty: its watch waits for the next arrival.
    void Drained(HANDLE pipe);

    IoResult SendParts(HANDLE pipe, IoPart* parts, std::size_t count, Clock::time_point deadline,
                       std::size_t& first);
    IoResult StartStaged(HANDLE pipe, IoPart* parts, std::size_t count, std::size_t& first,
                         bool direct);
    IoResult AwaitStaged(HANDLE pipe, Clock::time_point deadline);
    IoResult SendDirect(HANDLE pipe, IoPart& part, Clock::time_point deadline);
    std::size_t Stage(IoPart* parts, std::size_t count, std::size_t& first, bool direct);

    const UniqueHandle stop_;  // set by Shutdown: every wait on the pipe ends, now and later
    const Clock::duration idleRead_;
    const PeerIdentity peer_;

    PipeOperation reading_;  // the receiving thread's
    PipeOperation writing_;  // the sending thread's, or in flight with staged bytes
    // Staged bytes are in one of two buffers: the small one in the carrier, or the large one,
    // made when a send first needs it.
    static constexpr std::size_t kSmallStage = 256;
    unsigned char small_[kSmallStage] = {};
    std::unique_ptr<unsigned char[]> stage_;
    unsigned char* staging_ = small_;  // the one the staged bytes are in
    std::size_t stagedAt_ = 0;         // of the staged bytes, those before this are written
    std::size_t stagedEnd_ = 0;

    mutable Mutex mutex_;
    UniqueHandle pipe_ RELAY_GUARDED_BY(mutex_);
    std::shared_ptr<void> whileOpen_ RELAY_GUARDED_BY(mutex_);
    int users_ RELAY_GUARDED_BY(mutex_) = 0;  // threads inside Receive or Send
    bool shut_ RELAY_GUARDED_BY(mutex_) = false;
    std::shared_ptr<PipeWatch> watch_ RELAY_GUARDED_BY(mutex_);  // null while not watched
};

}  // namespace vexo::basekit::relay::detail
