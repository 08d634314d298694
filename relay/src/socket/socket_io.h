// Low-level pieces of the Unix-socket transport: descriptors, exact reads and writes, the
// little-endian integers of the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>

#include <relay/little_endian.h>

#include "core/byte_carrier.h"
#include "records.h"  // the transports' record codes

namespace vexo::basekit::relay::detail {

// Owns one file descriptor; closes it when destroyed.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

using le::GetU32;
using le::PutU32;

// Reads exactly n bytes unless end of file, the deadline or an error comes first. The
// descriptor may be blocking: every read is preceded by a poll bounded by the deadline.
IoResult ReadExactBefore(int fd, void* buffer, std::size_t n, Clock::time_point deadline);
// Writes exactly n bytes, likewise bounded by the deadline. Never raises SIGPIPE.
IoResult WriteExactBefore(int fd, const void* buffer, std::size_t n, Clock::time_point deadline);

// Moves at least one byte of `message` (recvmsg or sendmsg), waiting until `deadline`;
// Timeout when it passes with nothing moved, Eof when the peer closed (reads only). Retries on
// EINTR and never raises SIGPIPE.
enum class Direction { In, Out };
IoResult TransferSome(int fd, Direction direction, msghdr& message, Clock::time_point deadline);

// Sends the parts, from part `first` on (advanced as they go out), waiting until `deadline`
// (Clock::time_point::min(): never waits, Timeout when the socket is full).
IoResult SendParts(int fd, iovec* parts, std::size_t count, Clock::time_point deadline,
                   std::size_t& first);

// Text of an errno value.
std::string ErrorText(int error);

}  // namespace vexo::basekit::relay::detail
