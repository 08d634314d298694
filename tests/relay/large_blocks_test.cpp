// The blocks of large messages: sized in whole mebibytes, and a freed block serves the next
// message of its size instead of fresh pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "large_blocks.h"

namespace {

using vexo::basekit::relay::detail::GiveLargeBlock;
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

TEST(LargeBlocksTest, TheCacheKeepsOnlyAFewBlocks) {
    // Eight blocks at once are all distinct; given back, only the cache's four are reused.
    std::vector<void*> given;
    for (int i = 0; i < 8; ++i) {
        void* block = TakeLargeBlock(3 * kMiB);
        ASSERT_NE(block, nullptr);
        for (void* other : given) EXPECT_NE(block, other);
        static_cast<unsigned char*>(block)[0] = static_cast<unsigned char>(i + 1);
        given.push_back(block);
    }
    for (void* block : given) GiveLargeBlock(block, 3 * kMiB);
    std::vector<void*> taken;
    for (int i = 0; i < 8; ++i) {
        void* block = TakeLargeBlock(3 * kMiB);
        ASSERT_NE(block, nullptr);
        // The newest four are kept, marked as they were given back; the rest are fresh (zero).
        const unsigned char mark = static_cast<unsigned char*>(block)[0];
        if (i < 4) {
            EXPECT_GE(mark, 5) << i;
        } else {
            EXPECT_EQ(mark, 0) << i;
        }
        taken.push_back(block);
    }
    for (void* block : taken) GiveLargeBlock(block, 3 * kMiB);
}

}  // namespace
