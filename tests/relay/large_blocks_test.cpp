// The blocks of large messages: sized in whole mebibytes, a freed block serves the next message
// of its size instead of fresh pages, and the cache keeps no more than was in use at once,
// within its bound, and nothing once idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "large_blocks.h"

namespace {

using vexo::basekit::relay::detail::BoundLargeBlocks;
using vexo::basekit::relay::detail::CountLargeBlocks;
using vexo::basekit::relay::detail::GiveLargeBlock;
using vexo::basekit::relay::detail::kLargeBlockIdle;
using vexo::basekit::relay::detail::LargeBlockCounts;
using vexo::basekit::relay::detail::LargeBlockSize;
using vexo::basekit::relay::detail::TakeLargeBlock;

constexpr std::size_t kMiB = 1024 * 1024;

TEST(LargeBlocksTest, SizesAreWholeMebibytes) {
    const struct {
        std::size_t bytes;
        std::size_t size;
    } cases[] = {{1, kMiB}, {kMiB, kMiB}, {kMiB + 1, 2 * kMiB}, {16 * kMiB + 9, 17 * kMiB}};
    for (const auto& c : cases) EXPECT_EQ(LargeBlockSize(c.bytes), c.size) << c.bytes;
}

TEST(LargeBlocksTest, AFreedBlockServesTheNextMessageOfItsSize) {
    void* first = TakeLargeBlock(5 * kMiB + 100);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xA5, 5 * kMiB + 100);  // the whole block is usable
    GiveLargeBlock(first, 5 * kMiB + 100);
    // Another size of the same class gets the same pages back, bytes and all (fresh pages from
    // the system would be zero).
    void* again = TakeLargeBlock(5 * kMiB + 7);
    EXPECT_EQ(again, first);
    EXPECT_EQ(static_cast<unsigned char*>(again)[5 * kMiB], 0xA5);
    GiveLargeBlock(again, 5 * kMiB + 7);
}

// Eight blocks in use at once, given back, all serve the next eight: what was in flight at the
// busiest is kept, so that the same load again faults in no fresh pages.
TEST(LargeBlocksTest, TheCacheKeepsWhatWasInUseAtOnce) {
    std::vector<void*> given;
    for (int i = 0; i < 8; ++i) {
        void* block = TakeLargeBlock(3 * kMiB);
        ASSERT_NE(block, nullptr);
        for (void* other : given) EXPECT_NE(block, other);
        static_cast<unsigned char*>(block)[0] = static_cast<unsigned char>(i + 1);
        given.push_back(block);
    }
    for (void* block : given) GiveLargeBlock(block, 3 * kMiB);
    EXPECT_EQ(CountLargeBlocks().cached, 24 * kMiB);
    std::vector<void*> taken;
    for (int i = 0; i < 8; ++i) {
        void* block = TakeLargeBlock(3 * kMiB);
        ASSERT_NE(block, nullptr);
        EXPECT_NE(std::find(given.begin(), given.end(), block), given.end()) << i;
        EXPECT_NE(static_cast<unsigned char*>(block)[0], 0) << "fresh pages, not a kept block";
        taken.push_back(block);
    }
    EXPECT_EQ(CountLargeBlocks().cached, 0u);
    for (void* block : taken) GiveLargeBlock(block, 3 * kMiB);
}

// Many calls of a request and a reply each: the same two blocks serve them all, and the cache
// never holds more than the two that were in use at once.
TEST(LargeBlocksTest, ManyLargeCallsKeepOnlyTheirOwnBlocks) {
    constexpr std::size_t kMessage = 17 * kMiB + 13;
    void* request = TakeLargeBlock(kMessage);
    void* reply = TakeLargeBlock(kMessage);
    ASSERT_NE(request, nullptr);
    ASSERT_NE(reply, nullptr);
    GiveLargeBlock(request, kMessage);
    GiveLargeBlock(reply, kMessage);
    for (int call = 0; call < 200; ++call) {
        void* out = TakeLargeBlock(kMessage);
        void* in = TakeLargeBlock(kMessage);
        EXPECT_TRUE((out == request && in == reply) || (out == reply && in == request)) << call;
        GiveLargeBlock(out, kMessage);
        GiveLargeBlock(in, kMessage);
        const LargeBlockCounts counts = CountLargeBlocks();
        EXPECT_LE(counts.cached, 2 * LargeBlockSize(kMessage)) << call;
        EXPECT_EQ(counts.inUse, 0u);
    }
}

// A burst beyond the bound keeps only the bound; once idle, everything goes back to the system
// and the room kept for a burst goes with it.
TEST(LargeBlocksTest, ABurstIsKeptWithinTheBoundAndLetGoOfOnceIdle) {
    BoundLargeBlocks(10 * kMiB);
    std::vector<void*> burst;
    for (int i = 0; i < 12; ++i) {
        burst.push_back(TakeLargeBlock(3 * kMiB));
        ASSERT_NE(burst.back(), nullptr);
    }
    for (void* block : burst) GiveLargeBlock(block, 3 * kMiB);
    EXPECT_LE(CountLargeBlocks().cached, 10 * kMiB);
    EXPECT_GT(CountLargeBlocks().cached, 0u);
    BoundLargeBlocks(256 * kMiB);

    const auto deadline = std::chrono::steady_clock::now() + 10 * kLargeBlockIdle;
    while (CountLargeBlocks().cached != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const LargeBlockCounts idle = CountLargeBlocks();
    EXPECT_EQ(idle.cached, 0u);
    EXPECT_EQ(idle.peak, 0u) << "a burst long past keeps no room";
    // The next block given back is not kept: nothing was in use at once since.
    void* block = TakeLargeBlock(3 * kMiB);
    ASSERT_NE(block, nullptr);
    GiveLargeBlock(block, 3 * kMiB);
    EXPECT_LE(CountLargeBlocks().cached, 3 * kMiB);
}

}  // namespace
