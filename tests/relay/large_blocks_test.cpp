// The blocks of large messages: sized in whole mebibytes, a freed block serves the next message
// of its size instead of fresh pages, and the cache keeps no more than was in use at once,
// within its bound, and nothing once idle. Long strings' buffers likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "large_blocks.h"

#if defined(__SANITIZE_ADDRESS__)
#define RELAY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELAY_TEST_ASAN 1
#endif
#endif
#ifdef RELAY_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using vexo::basekit::relay::detail::BoundLargeBlocks;
using vexo::basekit::relay::detail::CountLargeBlocks;
using vexo::basekit::relay::detail::GiveLargeBlock;
using vexo::basekit::relay::detail::GiveLongString;
using vexo::basekit::relay::detail::kLargeBlockIdle;
using vexo::basekit::relay::detail::kLongString;
using vexo::basekit::relay::detail::LargeBlockCounts;
using vexo::basekit::relay::detail::LargeBlockSize;
using vexo::basekit::relay::detail::TakeLargeBlock;
using vexo::basekit::relay::detail::TakeLongString;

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

// A string of `room` bytes of room, its buffer's address in `at`.
std::string Long(std::size_t room, const char*& at) {
    std::string text;
    text.reserve(room);
    text.assign(room / 2, 'q');
    at = text.data();
    return text;
}

// Takes whatever strings are kept (each fits one of these lengths), so that a case starts from
// none.
void TakeAllStrings() {
    for (int kept = 0; kept < 2; ++kept) {
        for (std::size_t length = kLongString; length <= 1024 * kMiB; length *= 2) {
            (void)TakeLongString(length);
        }
    }
}

// Which buffer a string given back serves: one of about its room, not a much shorter one, nor
// one longer than its room; a short string's is not kept, and two are kept at most.
TEST(LargeBlocksTest, AGivenBackStringServesTheNextLongStringOfItsSize) {
    TakeAllStrings();
    const char* first = nullptr;
    GiveLongString(Long(kLongString + kMiB, first));
    EXPECT_EQ(CountLargeBlocks().strings, kLongString + kMiB);
    {
        const std::string none = TakeLongString(kLongString + 2 * kMiB);  // longer than its room
        EXPECT_LT(none.capacity(), kLongString + 2 * kMiB);
        const std::string halfAsLong = TakeLongString((kLongString + kMiB) / 2 - kMiB);
        EXPECT_LT(halfAsLong.capacity(), kLongString);
    }
#ifdef RELAY_TEST_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(first)) << "a kept buffer is nobody's to touch";
#endif
    std::string taken = TakeLongString(kLongString);
    EXPECT_EQ(taken.data(), first);
#ifdef RELAY_TEST_ASAN
    EXPECT_FALSE(__asan_address_is_poisoned(taken.data() + kLongString));
#endif
    EXPECT_TRUE(taken.empty()) << "handed out empty";
    EXPECT_GE(taken.capacity(), kLongString + kMiB);
    EXPECT_EQ(CountLargeBlocks().strings, 0u);

    const char* shortAt = nullptr;
    GiveLongString(Long(kLongString - kMiB, shortAt));
    EXPECT_EQ(CountLargeBlocks().strings, 0u) << "the heap keeps a short one's buffer itself";

    const char* second = nullptr;
    const char* third = nullptr;
    const char* fourth = nullptr;
    GiveLongString(std::move(taken));
    GiveLongString(Long(kLongString + 8 * kMiB, second));
    const std::size_t two = CountLargeBlocks().strings;
    GiveLongString(Long(kLongString, third));
    EXPECT_EQ(CountLargeBlocks().strings, two) << "a third one is not kept";
    // Of the two that fit, the shorter.
    EXPECT_EQ(TakeLongString(kLongString).data(), first);
    EXPECT_EQ(TakeLongString(kLongString).data(), second);
    GiveLongString(Long(kLongString, fourth));
    EXPECT_EQ(TakeLongString(kLongString).data(), fourth);
}

// Strings kept count with the blocks against the bound, and take room from kept blocks, whose
// pages are often not in memory; once idle they go as the blocks do.
TEST(LargeBlocksTest, KeptStringsStayWithinTheBoundAndGoOnceIdle) {
    TakeAllStrings();
    BoundLargeBlocks(kLongString + 4 * kMiB);
    void* block = TakeLargeBlock(3 * kMiB);
    ASSERT_NE(block, nullptr);
    GiveLargeBlock(block, 3 * kMiB);
    ASSERT_EQ(CountLargeBlocks().cached, 3 * kMiB);
    const char* at = nullptr;
    GiveLongString(Long(kLongString + 2 * kMiB, at));
    LargeBlockCounts counts = CountLargeBlocks();
    EXPECT_EQ(counts.strings, kLongString + 2 * kMiB);
    EXPECT_EQ(counts.cached, 0u) << "the block made room for the string";
    const char* beyond = nullptr;
    GiveLongString(Long(kLongString, beyond));
    EXPECT_EQ(CountLargeBlocks().strings, kLongString + 2 * kMiB) << "beyond the bound";
    BoundLargeBlocks(256 * kMiB);

    const auto deadline = std::chrono::steady_clock::now() + 10 * kLargeBlockIdle;
    while (CountLargeBlocks().strings != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(CountLargeBlocks().strings, 0u);
    EXPECT_LT(TakeLongString(kLongString).capacity(), kLongString);
}

}  // namespace
