// A long request read from the carrier as its stub decodes it: the rest comes as the stream is
// read, what the stub leaves is dropped, and a rest that never comes ends the connection.
#include "core/arriving_payload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <relay/errors.h>

#include "support/memory_carrier.h"

namespace {

namespace detail = vexo::basekit::relay::detail;
using vexo::basekit::relay::ByteStream;
using vexo::basekit::relay::StreamError;

// Tests write into one end of a memory carrier pair and `reader_` takes from the other, so a test
// decides how much of a payload has come and when. Faults that `arrival_` reports are collected in
// `faults_` instead of ending a real connection.
class ArrivingPayloadTest : public testing::Test {
protected:
    ArrivingPayloadTest()
        : ends_(support::MemoryCarrier::Pair()),
          reader_(*ends_.first),
          arrival_(reader_, [this](const std::string& fault) { faults_.push_back(fault); }) {}

    void Put(const std::string& bytes) {
        detail::IoPart part{const_cast<char*>(bytes.data()), bytes.size()};
        std::size_t first = 0;
        ends_.second->Send(&part, 1, detail::kNoDeadline, first);
    }
    // A stream of `total` bytes of which the first `arrived` are in, the rest to come.
    std::shared_ptr<ByteStream> Begin(const std::string& arrived, std::size_t total,
                                      std::chrono::milliseconds within = std::chrono::seconds(5)) {
        auto stream = ByteStream::Make(static_cast<unsigned>(total));
        // Room for the whole payload is made at once, but only the first `arrived.size()` bytes
        // are filled here. `arrived` must not be longer than `total`, or the copy would run past
        // that room.
        unsigned char* to = stream->Extend(static_cast<unsigned>(total));
        std::copy(arrived.begin(), arrived.end(), to);
        arrival_.Begin(stream, arrived.size(), detail::Clock::now() + within);
        return stream;
    }

    std::pair<std::shared_ptr<support::MemoryCarrier>, std::shared_ptr<support::MemoryCarrier>>
        ends_;
    detail::FrameReader reader_;
    std::vector<std::string> faults_;
    // Declared last because it is built on `reader_`, which is built on `ends_`, and its callback
    // writes to `faults_`; members are constructed in this order and destroyed in reverse.
    detail::ArrivingPayload arrival_;
};

TEST_F(ArrivingPayloadTest, TheRestComesAsTheStreamIsRead) {
    // Four bytes are already in, four more complete the first read, and 100000 make up the string.
    // The read of 8 therefore spans both sources: "abcd" from the stream and "efgh" from the
    // carrier.
    auto stream = Begin("abcd", 4 + 4 + 100000);
    EXPECT_TRUE(arrival_.Holds(stream.get()));
    Put(std::string("efgh") + std::string(100000, 's'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Read(8)), 8), "abcdefgh");
    std::string text;
    stream->ReadInto(text, 100000);
    EXPECT_EQ(text, std::string(100000, 's'));
    EXPECT_TRUE(arrival_.Finish());
    EXPECT_FALSE(arrival_.Holds(stream.get()));
    EXPECT_TRUE(faults_.empty());
}

TEST_F(ArrivingPayloadTest, WhatTheStubLeavesUnreadIsDroppedAndTheNextFrameIsIntact) {
    auto stream = Begin("", 50000);
    // "next" stands for the following frame. Dropping one byte too many or too few of the 50000
    // would show in the four bytes read below.
    Put(std::string(50000, 'r') + "next");
    stream->Read(10);
    EXPECT_TRUE(arrival_.Finish());
    EXPECT_EQ(arrival_.Total(), 50000u);
    unsigned char next[4];
    std::size_t got = 0;
    std::string fault;
    ASSERT_EQ(reader_.ReadSome(next, 4, 4, detail::kNoDeadline, 0, 4, got, fault),
              detail::ReadStatus::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(next), 4), "next");
}

TEST_F(ArrivingPayloadTest, ARestThatStopsComingEndsTheConnectionAndTheReadThrows) {
    auto stream = Begin("ab", 1000, std::chrono::milliseconds(50));
    // With the two bytes from `Begin` this makes 4 of 1000, the count the fault names; nothing
    // more is sent, so the read lasts until the 50 ms are over.
    Put("cd");
    EXPECT_THROW(stream->Read(1000), StreamError);
    ASSERT_EQ(faults_.size(), 1u);
    EXPECT_EQ(faults_[0],
              "a frame stayed incomplete for longer than the partial-frame timeout (4 of 1000 "
              "payload bytes)");
    EXPECT_FALSE(arrival_.Finish());
}

TEST_F(ArrivingPayloadTest, ThePeersEndBeforeTheRestIsToldWhenTheRestIsDropped) {
    auto stream = Begin("ab", 1000);
    ends_.second->Shutdown();
    // Nothing was read from the stream before, so it is `Finish` that meets the closed end.
    EXPECT_FALSE(arrival_.Finish());
    ASSERT_EQ(faults_.size(), 1u);
    EXPECT_EQ(faults_[0],
              "truncated frame: the peer closed the connection after 2 of 1000 payload bytes");
}

TEST_F(ArrivingPayloadTest, AnAbandonedStreamIsLetGoOfAndItsRestNeverRead) {
    auto stream = Begin("ab", 1000);
    std::weak_ptr<ByteStream> weak = stream;
    arrival_.Abandon();
    EXPECT_FALSE(arrival_.Holds(stream.get()));
    EXPECT_THROW(stream->Read(10), StreamError);
    stream.reset();
    // The test held the only reference left, which shows that `arrival_` kept none after
    // `Abandon`.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(faults_.empty());
}

}  // namespace
