// Blocks for large messages: whole pages from the system, so that their memory goes back when
// the load goes, with a process-wide cache of freed blocks so that a stream of large messages
// does not map, fault in and unmap fresh pages for every one of them. The cache keeps no more
// than the most bytes of blocks in use at once lately (what the messages in flight needed),
// within a bound (the process's buffer budget), and lets go of blocks that no message took for
// a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vexo::basekit::relay::detail {

// Blocks are handed out in whole mebibytes, so that a freed block fits the next message of about
// its size.
std::size_t LargeBlockSize(std::size_t bytes);

// A block of LargeBlockSize(bytes), from the cache or fresh; nullptr when the system has none.
void* TakeLargeBlock(std::size_t bytes) noexcept;
// Gives back a block of TakeLargeBlock(bytes): kept for reuse while the cache has room, else
// returned to the system.
void GiveLargeBlock(void* block, std::size_t bytes) noexcept;

// How many blocks this thread has taken from the cache: their pages are in memory already,
// where fresh ones cost memory only as they are written.
std::size_t ReusedBlocksTaken() noexcept;
// While one lives, the blocks this thread takes are fresh.
class FreshBlocks {
public:
    FreshBlocks() noexcept;
    ~FreshBlocks();
    FreshBlocks(const FreshBlocks&) = delete;
    FreshBlocks& operator=(const FreshBlocks&) = delete;
};
// The most bytes the cache keeps, whatever was in use (the process's buffer budget).
void BoundLargeBlocks(std::size_t bytes) noexcept;
// Blocks kept in the cache longer than this are given back to the system.
constexpr std::chrono::milliseconds kLargeBlockIdle{1000};

// Long strings' buffers are kept alike: the heap maps so long a buffer afresh for every string
// and gives it back when the string goes, so that each one would fault in fresh pages. A string
// that is done with (a served call's argument, a sent reply's result) leaves its buffer for the
// next long string decoded or reserved instead. Two are kept, while they fit the bound with
// the blocks, and let go of once idle as they are.
constexpr std::size_t kLongString = 32 * 1024 * 1024;
// Keeps the buffer of `text` if it is long and there is room; `text` is then empty.
void GiveLongString(std::string&& text) noexcept;
// A kept buffer, empty, that has room for `length` bytes and is at most twice as long; else
// an empty string of no particular room.
std::string TakeLongString(std::size_t length) noexcept;

// What the cache holds now, and the most bytes of blocks in use at once that it keeps room for.
struct LargeBlockCounts {
    std::size_t cached = 0;
    std::size_t inUse = 0;
    std::size_t peak = 0;
    std::size_t strings = 0;  // the room of the strings kept
};
LargeBlockCounts CountLargeBlocks() noexcept;

}  // namespace vexo::basekit::relay::detail
