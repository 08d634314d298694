// Two connected ends of an in-memory byte stream, each a connection core's byte carrier: what one
// end sends, the other receives. Each direction holds at most `capacity` bytes, so that a writer
// can find the carrier full; an end can be made to fail its sends or send in short pieces, and
// records its gather-writes.
// Neither end can be watched: a core over it keeps a reader thread, as over any carrier without
// a poller.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/byte_carrier.h"

namespace support {

namespace detail = vexo::basekit::relay::detail;

class MemoryCarrier final : public detail::ByteCarrier {
public:
    using Clock = detail::Clock;

    // One direction of the stream.
    struct Pipe {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<unsigned char> bytes;
        std::size_t capacity = 1u << 20;
        bool closed = false;
    };

    // The two ends, connected.
    static std::pair<std::shared_ptr<MemoryCarrier>, std::shared_ptr<MemoryCarrier>> Pair(
        std::size_t capacity = 1u << 20) {
        auto there = std::make_shared<Pipe>();
        auto back = std::make_shared<Pipe>();
        there->capacity = back->capacity = capacity;
        return {std::make_shared<MemoryCarrier>(back, there),
                std::make_shared<MemoryCarrier>(there, back)};
    }

    MemoryCarrier(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    detail::IoResult Receive(unsigned char* to, std::size_t n,
                             Clock::time_point deadline) override {
        std::unique_lock<std::mutex> lock(in_->mutex);
        if (!WaitFor(lock, *in_, deadline, [&] { return !in_->bytes.empty() || in_->closed; })) {
            return {detail::IoStatus::Timeout, 0, 0};
        }
        if (in_->bytes.empty()) return {detail::IoStatus::Eof, 0, 0};
        const std::size_t got = std::min(n, in_->bytes.size());
        std::copy_n(in_->bytes.begin(), got, to);
        in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<long>(got));
        in_->changed.notify_all();
        return {detail::IoStatus::Ok, got, 0};
    }

    detail::IoResult Send(detail::IoPart* parts, std::size_t count, Clock::time_point deadline,
                          std::size_t& first) override {
        {
            std::lock_guard<std::mutex> lock(recordMutex_);
            sends_.push_back(count - first);
        }
        detail::IoResult result;
        std::unique_lock<std::mutex> lock(out_->mutex);
        while (first < count) {
            if (failSends_ || out_->closed) return {detail::IoStatus::Error, result.done, 32};
            // Short sends: full again after each piece, whatever the deadline.
            if (shortSends_ != 0 && result.done >= shortSends_) {
                return {detail::IoStatus::Timeout, result.done, 0};
            }
            const bool room = WaitFor(lock, *out_, deadline, [&] {
                return out_->bytes.size() < out_->capacity || out_->closed || failSends_;
            });
            if (!room) return {detail::IoStatus::Timeout, result.done, 0};
            if (failSends_ || out_->closed) continue;
            detail::IoPart& part = parts[first];
            std::size_t n = std::min(part.iov_len, out_->capacity - out_->bytes.size());
            if (shortSends_ != 0) n = std::min(n, shortSends_ - result.done);
            const auto* from = static_cast<const unsigned char*>(part.iov_base);
            out_->bytes.insert(out_->bytes.end(), from, from + n);
            out_->changed.notify_all();
            result.done += n;
            part.iov_base = const_cast<unsigned char*>(from + n);
            part.iov_len -= n;
            if (part.iov_len == 0) ++first;
        }
        return result;
    }

    void Shutdown() override {
        for (Pipe* pipe : {in_.get(), out_.get()}) {
            std::lock_guard<std::mutex> lock(pipe->mutex);
            pipe->closed = true;
            pipe->changed.notify_all();
        }
    }

    Clock::duration IdleRead() const override { return std::chrono::milliseconds(50); }

    detail::PeerIdentity Peer() const override {
        detail::PeerIdentity identity;
        identity.known = true;
        identity.pid = 42;
        identity.uid = 7;
        return identity;
    }

    // From now on every send fails, as over a carrier whose peer went.
    void FailSends() {
        std::lock_guard<std::mutex> lock(out_->mutex);
        failSends_ = true;
        out_->changed.notify_all();
    }
    // From now on each send moves at most `most` bytes and then finds the carrier full, as a
    // peer that reads in small pieces makes it (0: as much as there is room for).
    void ShortSends(std::size_t most) {
        std::lock_guard<std::mutex> lock(out_->mutex);
        shortSends_ = most;
    }
    // The parts of each gather-write so far (what was left to send at each call).
    std::vector<std::size_t> Sends() const {
        std::lock_guard<std::mutex> lock(recordMutex_);
        return sends_;
    }
    std::size_t Unread() const {
        std::lock_guard<std::mutex> lock(out_->mutex);
        return out_->bytes.size();
    }

private:
    // Waits for `ready` within `deadline`; false if it passed first.
    template <class Ready>
    bool WaitFor(std::unique_lock<std::mutex>& lock, Pipe& pipe, Clock::time_point deadline,
                 Ready ready) {
        if (ready()) return true;
        if (deadline == detail::kNoWait) return false;
        if (deadline == detail::kNoDeadline) {
            pipe.changed.wait(lock, ready);
            return true;
        }
        const Clock::time_point until =
            deadline == detail::kUntilIdle ? Clock::now() + IdleRead() : deadline;
        return pipe.changed.wait_until(lock, until, ready);
    }

    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
    bool failSends_ = false;      // guarded by out_->mutex
    std::size_t shortSends_ = 0;  // guarded by out_->mutex
    mutable std::mutex recordMutex_;
    std::vector<std::size_t> sends_;
};

}  // namespace support
