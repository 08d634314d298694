// Blocks for large messages: whole pages from the system, so that their memory goes back when
// the load goes, with a process-wide cache of freed blocks so that a stream of large messages
// does not map, fault in and unmap fresh pages for every one of them. The cache keeps no more
// than the most bytes of blocks in use at once lately (what the messages in flight needed),
// within a bound (the process's buffer budget), and lets go of blocks that no message took for
// a while.
#pragma once

#include <chrono>
#include <cstddef>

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

// What the cache holds now, and the most bytes of blocks in use at once that it keeps room for.
struct LargeBlockCounts {
    std::size_t cached = 0;
    std::size_t inUse = 0;
    std::size_t peak = 0;
};
LargeBlockCounts CountLargeBlocks() noexcept;

}  // namespace vexo::basekit::relay::detail
