// The frame reader over an in-memory carrier: frames in pieces or many to a read, the waits
// for a frame's first byte and for the rest of it, and what the faults say.
#include "core/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_carrier.h"

namespace {

namespace detail = vexo::basekit::relay::detail;
using detail::Clock;
using detail::FrameHeader;
using detail::FrameReader;
using detail::ReadStatus;

// The time a started frame may take to go on. It is far above the 1 ms gaps between pieces below,
// yet short enough that the cases which have to run into it stay quick.
constexpr auto kPartial = std::chrono::milliseconds(200);

// Builds the frame as it travels, header directly followed by payload. "one" gives 9 + 3 = 12
// bytes.
std::vector<unsigned char> FrameBytes(std::uint32_t id, const std::string& payload,
                                      unsigned char kind = detail::kRequest) {
    FrameHeader header;
    header.length = static_cast<std::uint32_t>(payload.size());
    header.callId = id;
    header.kind = kind;
    std::vector<unsigned char> bytes(FrameHeader::kSize + payload.size());
    detail::EncodeFrameHeader(header, bytes.data());
    std::copy(payload.begin(), payload.end(), bytes.begin() + FrameHeader::kSize);
    return bytes;
}

// The tests write raw bytes at the second end, which plays the peer, and the reader takes them
// from the first.
class FrameReaderTest : public testing::Test {
protected:
    FrameReaderTest() : ends_(support::MemoryCarrier::Pair()), reader_(*ends_.first) {}

    void Put(const std::vector<unsigned char>& bytes) {
        // IoPart has a pointer to writable bytes because it also serves other uses; sending needs
        // the cast from the const vector.
        detail::IoPart part{const_cast<unsigned char*>(bytes.data()), bytes.size()};
        std::size_t first = 0;
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(ends_.second->Send(&part, 1, detail::kNoDeadline, first).status,
                  detail::IoStatus::Ok);
    }
    // Reads a frame's header and payload.
    ReadStatus Read(FrameHeader& header, std::string& payload, std::string& fault,
                    Clock::time_point deadline = detail::kNoWait) {
        // The deadline limits the wait for the first byte of the frame, and kPartial the wait for
        // the rest of it. With the default kNoWait the frame has to be there already.
        const ReadStatus status = reader_.ReadHeader(header, deadline, kPartial, fault);
        if (status != ReadStatus::Ok) return status;
        payload.assign(header.length, '\0');
        return reader_.ReadPayload(reinterpret_cast<unsigned char*>(&payload[0]), header.length,
                                   kPartial, fault);
    }

    std::pair<std::shared_ptr<support::MemoryCarrier>, std::shared_ptr<support::MemoryCarrier>>
        ends_;
    // Holds on to the first end by reference, so it must stay declared after ends_: members are
    // built in this order and destroyed in reverse.
    FrameReader reader_;
};

// The 50009 bytes go out as seven pieces of 7000 and one of 1009. The header comes whole with the
// first piece, and the payload has to be gathered over all of them.
TEST_F(FrameReaderTest, AFrameInPiecesIsReadWhole) {
    const std::vector<unsigned char> bytes = FrameBytes(5, std::string(50000, 'x'));
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += 7000) {
            Put(std::vector<unsigned char>(
                bytes.begin() + static_cast<long>(at),
                bytes.begin() + static_cast<long>(std::min(at + 7000, bytes.size()))));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    FrameHeader header;
    std::string payload;
    std::string fault;
    // No deadline here, as the writer thread may not have started when the read begins.
    EXPECT_EQ(Read(header, payload, fault, detail::kNoDeadline), ReadStatus::Ok) << fault;
    writer.join();
    EXPECT_EQ(header.callId, 5u);
    EXPECT_EQ(payload, std::string(50000, 'x'));
}

// Both 12-byte frames go out in one send, and reading the first brings the second into the buffer
// as well.
TEST_F(FrameReaderTest, FramesThatCameTogetherAreWholeInTheBufferAndNotDrained) {
    std::vector<unsigned char> two = FrameBytes(1, "one");
    const std::vector<unsigned char> second = FrameBytes(2, "two", detail::kReply);
    two.insert(two.end(), second.begin(), second.end());
    Put(two);
    FrameHeader header;
    std::string payload;
    std::string fault;
    ASSERT_EQ(Read(header, payload, fault, detail::kNoDeadline), ReadStatus::Ok);
    FrameHeader next;
    // This only looks ahead: it fills in the header of the buffered frame but consumes nothing, so
    // the Read below still gets the same frame whole.
    ASSERT_TRUE(reader_.HasWholeFrame(next));
    EXPECT_EQ(next.callId, 2u);
    EXPECT_EQ(next.kind, detail::kReply);
    ASSERT_EQ(Read(header, payload, fault), ReadStatus::Ok);
    EXPECT_EQ(payload, "two");
    // After a read of two frames more may be on the way.
    EXPECT_FALSE(reader_.Drained());
}

// The counterpart to the test above: a read that brought exactly one frame, fully taken, counts as
// drained. That is a remembered state and not just an empty buffer, since ForgetDrained clears it
// with no bytes moving.
TEST_F(FrameReaderTest, AllOfTheOnlyFrameOfAReadTakenIsDrained) {
    Put(FrameBytes(1, "one"));
    FrameHeader header;
    std::string payload;
    std::string fault;
    ASSERT_EQ(Read(header, payload, fault, detail::kNoDeadline), ReadStatus::Ok);
    EXPECT_FALSE(reader_.HasBuffered());
    EXPECT_TRUE(reader_.Drained());
    reader_.ForgetDrained();
    EXPECT_FALSE(reader_.Drained());
}

// A timeout is no fault and leaves the reader usable, so the three reads share one reader. A close
// with no frame begun is a regular end and leaves the fault text empty.
TEST_F(FrameReaderTest, NothingBeforeTheDeadlineIsATimeoutAndAnEndBetweenFramesTheEnd) {
    FrameHeader header;
    std::string payload;
    std::string fault;
    EXPECT_EQ(Read(header, payload, fault, detail::kNoWait), ReadStatus::Timeout);
    // Taken before the read, and the deadline is counted from it, so a correct timeout can never
    // measure less than 30 ms. There is no upper bound, as that would depend on the machine's
    // load.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Read(header, payload, fault, start + std::chrono::milliseconds(30)),
              ReadStatus::Timeout);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    ends_.second->Shutdown();
    EXPECT_EQ(Read(header, payload, fault, detail::kNoDeadline), ReadStatus::Ended);
    EXPECT_TRUE(fault.empty());
}

// One way for a frame to be left unfinished, with the complete text the reader must report.
struct Broken {
    const char* name;
    std::size_t keep;  // bytes of the frame that come
    bool close;        // then the peer closes; else it stalls
    const char* fault;
};

// The frame is 9 header bytes and 10 of payload. Keeping 4 stops inside the header, so ReadHeader
// faults; keeping 9 + 3 = 12 lets the header through, and ReadPayload faults after 3 of 10 bytes.
TEST_F(FrameReaderTest, AFrameCutShortOrLeftIncompleteIsAFaultThatSaysSo) {
    const std::vector<Broken> cases = {
        {"header cut", 4, true,
         "truncated frame: the peer closed the connection inside a frame header (4 of 9 bytes)"},
        {"header stalls", 4, false,
         "a frame header stayed incomplete for longer than the partial-frame timeout"},
        {"payload cut", 9 + 3, true,
         "truncated frame: the peer closed the connection after 3 of 10 payload bytes"},
        {"payload stalls", 9 + 3, false,
         "a frame stayed incomplete for longer than the partial-frame timeout (3 of 10 payload "
         "bytes)"},
    };
    for (const Broken& c : cases) {
        // Each case needs a pair of its own, because the one before leaves its carrier closed or
        // with half a frame in it.
        auto ends = support::MemoryCarrier::Pair();
        FrameReader reader(*ends.first);
        const std::vector<unsigned char> bytes = FrameBytes(1, "0123456789");
        std::vector<unsigned char> part(bytes.begin(), bytes.begin() + static_cast<long>(c.keep));
        detail::IoPart io{part.data(), part.size()};
        std::size_t first = 0;
        ends.second->Send(&io, 1, detail::kNoDeadline, first);
        // The close comes after the send, and the reader must still count the bytes that arrived
        // ahead of it.
        if (c.close) ends.second->Shutdown();
        FrameHeader header;
        std::string fault;
        // Without a deadline for the first byte, the stalled cases can end only through the
        // partial-frame timeout.
        ReadStatus status = reader.ReadHeader(header, detail::kNoDeadline, kPartial, fault);
        if (status == ReadStatus::Ok) {
            // Large enough because the header, when it is read, gives the length of the ten digits
            // above.
            unsigned char payload[10];
            status = reader.ReadPayload(payload, header.length, kPartial, fault);
        }
        EXPECT_EQ(status, ReadStatus::Fault) << c.name;
        EXPECT_EQ(fault, c.fault) << c.name;
    }
}

// No header is involved: the bytes are 300 KiB of 'p' and a final '!'. The first call appends 200
// KiB to out, the second drops 100 KiB because its target is null. Reading '!' next proves that
// neither took a byte too many or too few.
TEST_F(FrameReaderTest, PassingAPayloadAppendsOrDropsExactlyItsBytes) {
    const std::string big(300 * 1024, 'p');
    std::vector<unsigned char> bytes(big.begin(), big.end());
    bytes.push_back('!');
    Put(bytes);
    std::string out;
    std::string fault;
    ASSERT_EQ(reader_.PassPayload(&out, 200 * 1024, detail::kNoDeadline, 0, big.size(), fault),
              ReadStatus::Ok);
    EXPECT_EQ(out, std::string(200 * 1024, 'p'));
    ASSERT_EQ(reader_.PassPayload(nullptr, 100 * 1024, detail::kNoDeadline, 0, big.size(), fault),
              ReadStatus::Ok);
    unsigned char next = 0;
    std::size_t got = 0;
    ASSERT_EQ(reader_.ReadSome(&next, 1, 1, detail::kNoDeadline, 0, 1, got, fault), ReadStatus::Ok);
    EXPECT_EQ(next, '!');
}

// A long payload read with a room: while the room waits for the budget nothing is read, and the
// wait does not count against the peer's partial-frame timeout.
TEST_F(FrameReaderTest, AWaitForRoomIsNotThePeersDelay) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // Whatever the process holds already is added on top, so that 2 MiB remain for this test. Long
    // frames may use seven eighths of the limit: with nothing held before, that is 1792 KiB of
    // 2048.
    const std::size_t limit = detail::BufferBudget::ProcessHeld() + 2 * kMiB;
    const std::size_t longLimit = limit - limit / 8;
    detail::BufferBudget other(limit, limit);
    detail::BufferBudget mine(limit, limit);
    // Another connection's frame holds all long frames may hold but 100 KiB.
    std::unique_ptr<detail::FrameRoom> hog = other.BeginFrame(longLimit - 100 * 1024);
    while (hog->Charged() < longLimit - 100 * 1024) ASSERT_NE(hog->Ahead(hog->Charged()), 0u);

    const std::string payload(300 * 1024, 'r');
    const std::vector<unsigned char> bytes = FrameBytes(4, payload);
    // The 150 KiB sent at first are more than the 100 KiB left for long frames, so it is the
    // missing room that stops the reader and not a lack of bytes.
    const std::size_t firstPart = FrameHeader::kSize + 150 * 1024;
    Put(std::vector<unsigned char>(bytes.begin(), bytes.begin() + firstPart));
    FrameHeader header;
    std::string fault;
    ASSERT_EQ(reader_.ReadHeader(header, detail::kNoWait, kPartial, fault), ReadStatus::Ok);
    std::unique_ptr<detail::FrameRoom> room = mine.BeginFrame(header.length);
    // The room is given after three partial-frame timeouts, and the peer sends the rest soon
    // after: within its timeout once the wait is not counted, long past it if it were.
    std::thread peer([&] {
        std::this_thread::sleep_for(3 * kPartial);
        // From the start of this thread until the join, only this thread touches hog.
        hog.reset();
        std::this_thread::sleep_for(kPartial / 2);
        Put(std::vector<unsigned char>(bytes.begin() + firstPart, bytes.end()));
    });
    // The header's length was charged to no one yet; the room grows as the payload is read.
    std::string got(header.length, '\0');
    const ReadStatus status = reader_.ReadPayload(reinterpret_cast<unsigned char*>(&got[0]),
                                                  header.length, kPartial, fault, room.get());
    peer.join();
    EXPECT_EQ(status, ReadStatus::Ok) << fault;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300 KiB.
    EXPECT_TRUE(got == payload) << "the payload read differs from the one sent";
    // The room comes after about 600 ms, and 400 are asked for, which leaves slack for the time
    // before the reader starts to wait.
    EXPECT_GE(room->Waited(), 2 * kPartial);
    // The charge covers the payload alone, without the 9 header bytes.
    EXPECT_EQ(room->Charged(), payload.size());
}

// With nothing sent, the short window runs out and the answer is false. The second window is far
// longer than the 2 ms delay, so a slow machine does not fail the test.
TEST_F(FrameReaderTest, SpinningSeesBytesThatComeWithinTheWindow) {
    EXPECT_FALSE(reader_.SpinForBytes(std::chrono::microseconds(200)));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Put(FrameBytes(9, "spun"));
    });
    EXPECT_TRUE(reader_.SpinForBytes(std::chrono::seconds(5)));
    writer.join();
    FrameHeader header;
    std::string payload;
    std::string fault;
    // Spinning must not use up what it sees: the frame is still read whole from its first byte.
    ASSERT_EQ(Read(header, payload, fault, detail::kNoDeadline), ReadStatus::Ok);
    EXPECT_EQ(payload, "spun");
}

}  // namespace
