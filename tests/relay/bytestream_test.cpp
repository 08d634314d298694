// Message buffers and the primitive encodings: exact sizes, exact bytes, and bounds errors that
// leave the stream as it was.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <relay/bytestream.h>
#include <relay/errors.h>
#include <relay/marshallers.h>

namespace {

namespace relay = vexo::basekit::relay;
using relay::ByteStream;
using relay::StreamError;
using Bytes = std::vector<unsigned char>;

std::shared_ptr<ByteStream> StreamOf(const Bytes& bytes) {
    auto stream = ByteStream::Make(static_cast<unsigned>(bytes.size()));
    stream->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
    return stream;
}

TEST(ByteStream, HoldsExactlyItsCapacity) {
    for (unsigned capacity : {0u, 1u, 9u, 13u, 4096u}) {
        SCOPED_TRACE(capacity);
        auto stream = ByteStream::Make(capacity);
        EXPECT_EQ(stream->Capacity(), capacity);
        EXPECT_EQ(stream->Size(), 0u);
        const Bytes fill(capacity, 0xAB);
        stream->Write(fill.data(), capacity);
        EXPECT_EQ(stream->Size(), capacity);
        const unsigned char one = 1;
        EXPECT_THROW(stream->Write(&one, 1), StreamError);
        EXPECT_THROW(stream->Extend(1), StreamError);
        EXPECT_EQ(stream->Size(), capacity);
        EXPECT_EQ(Bytes(stream->Data(), stream->Data() + capacity), fill);
    }
}

TEST(ByteStream, WritePastCapacityWritesNothing) {
    auto stream = ByteStream::Make(5);
    const unsigned char bytes[] = {1, 2, 3};
    stream->Write(bytes, 3);
    EXPECT_THROW(stream->Write(bytes, 3), StreamError);
    EXPECT_EQ(stream->Size(), 3u);
    EXPECT_THROW(stream->Extend(UINT_MAX), StreamError);  // no wrap-around
    stream->Write(bytes, 2);
    EXPECT_EQ(Bytes(stream->Data(), stream->Data() + 5), (Bytes{1, 2, 3, 1, 2}));
}

TEST(ByteStream, ReadPastWrittenEndLeavesCursor) {
    // Capacity beyond the written end is not readable: only what was written is.
    auto stream = ByteStream::Make(8);
    const unsigned char bytes[] = {10, 11, 12, 13, 14};
    stream->Write(bytes, 5);
    EXPECT_EQ(*stream->Read(2), 10);
    const struct {
        unsigned n;
        bool fits;
    } reads[] = {{4, false}, {UINT_MAX, false}, {0, true}, {3, true}, {1, false}, {0, true}};
    unsigned position = 2;
    for (const auto& read : reads) {
        SCOPED_TRACE(read.n);
        if (read.fits) {
            EXPECT_EQ(stream->Read(read.n), stream->Data() + position);
            position += read.n;
        } else {
            EXPECT_THROW(stream->Read(read.n), StreamError);
        }
        EXPECT_EQ(stream->Position(), position);
    }
    EXPECT_EQ(stream->Remaining(), 0u);
}

// A long run written with WriteLent is referenced on a stream that allows lending, and copied in
// before anyone reads the stream; elsewhere it is copied at once, as Write would.
TEST(ByteStream, LentRunsAreReferencedUntilTheStreamIsRead) {
    constexpr unsigned kLong = ByteStream::kMinLent;
    struct Case {
        const char* name;
        bool lendable;
        unsigned size;
        bool secondRun;   // a lent run already written before
        bool readByData;  // read with Data(), else with Read()
        bool lent;        // expected: the run is only referenced
    };
    const Case cases[] = {
        {"LongRunOnALendingStream", true, kLong, false, true, true},
        {"LongRunReadWithRead", true, kLong + 5, false, false, true},
        {"ShortRun", true, kLong - 1, false, true, false},
        {"StreamThatDoesNotLend", false, kLong, false, true, false},
        {"SecondLongRun", true, kLong, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned before = c.secondRun ? kLong : 0;
        std::vector<unsigned char> first(before, 1);
        std::vector<unsigned char> source(c.size, 7);
        auto stream = ByteStream::Make(3 + before + c.size + 2);
        if (c.lendable) stream->AllowLending();
        stream->Write("abc", 3);
        if (c.secondRun) stream->WriteLent(first.data(), before);
        stream->WriteLent(source.data(), c.size);
        stream->Write("yz", 2);
        EXPECT_EQ(stream->Size(), 3 + before + c.size + 2);
        const ByteStream::LentRun run = stream->Lent();
        // The source changes after the write: a referenced run shows it, a copied one not.
        source[0] = 9;
        if (c.lent) {
            EXPECT_EQ(run.data, source.data());
            EXPECT_EQ(run.at, 3u);
            EXPECT_EQ(run.size, c.size);
        } else if (!c.secondRun) {
            EXPECT_EQ(run.data, nullptr);
        }
        const unsigned char* bytes = c.readByData ? stream->Data() : stream->Read(stream->Size());
        EXPECT_EQ(stream->Lent().data, nullptr) << "read streams hold all their bytes";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 3), "abc");
        EXPECT_EQ(bytes[3 + before], c.lent ? 9 : 7);
        EXPECT_EQ(bytes[3 + before + c.size - 1], 7);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 3 + before + c.size, 2), "yz");
        // Once copied in, the source may go.
        source.assign(source.size(), 0);
        EXPECT_EQ(bytes[3 + before + 1], 7);
    }
}

// The bytes of a message that has not all come in, brought by a source as they are read.
class FakeSource final : public ByteStream::Source {
public:
    explicit FakeSource(Bytes rest) : rest_(std::move(rest)) {}

    unsigned Bring(unsigned char* to, unsigned least, unsigned most) override {
        const unsigned n = std::min<unsigned>(most, static_cast<unsigned>(rest_.size() - at_));
        if (n < least) throw StreamError("the fake source ran dry");
        std::copy_n(rest_.begin() + at_, n, to);
        at_ += n;
        ++brings;
        return n;
    }
    void BringInto(std::string& out, unsigned n) override {
        if (n > rest_.size() - at_) throw StreamError("the fake source ran dry");
        out.append(rest_.begin() + static_cast<std::ptrdiff_t>(at_),
                   rest_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        ++straight;
    }

    int brings = 0;    // Bring calls
    int straight = 0;  // BringInto calls

private:
    Bytes rest_;
    std::size_t at_ = 0;
};

// A message of an int, a string of `length` bytes and another int, of which only the first
// `arrived` bytes are in; the rest comes from `source`.
struct Arriving {
    std::shared_ptr<ByteStream> stream;
    std::unique_ptr<FakeSource> source;
    std::string text;
};

Arriving ArrivingMessage(unsigned length, unsigned arrived, unsigned missing = 0) {
    Arriving out;
    for (unsigned i = 0; i < length; ++i) out.text.push_back(static_cast<char>('a' + i % 26));
    auto whole = ByteStream::Make(12 + length);
    relay::IntMarshaller::Encode(whole, 42, nullptr);
    relay::StringMarshaller::Encode(whole, out.text, nullptr);
    relay::IntMarshaller::Encode(whole, 99, nullptr);
    const unsigned char* bytes = whole->Data();
    out.stream = ByteStream::Make(whole->Size());
    std::copy_n(bytes, arrived, out.stream->Extend(whole->Size()));
    out.source =
        std::make_unique<FakeSource>(Bytes(bytes + arrived, bytes + whole->Size() - missing));
    out.stream->AwaitRest(out.source.get(), arrived);
    return out;
}

// A long string that has not come goes from the source straight into the std::string; short
// runs and the bytes around it come into the stream, each read bringing all there is.
TEST(ByteStream, ArrivingBytesAreBroughtAsTheStreamIsRead) {
    constexpr unsigned kLong = 3 * ByteStream::kMinLent;
    struct Case {
        const char* name;
        unsigned length;
        unsigned arrived;
        int straight;  // expected BringInto calls
    };
    const Case cases[] = {
        {"LongStringMostlyToCome", kLong, 100, 1},
        {"LongStringWithOnlyItsTailToCome", kLong, kLong, 0},
        {"ShortString", 1000, 6, 0},
        {"AllIn", 1000, 1012, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arriving m = ArrivingMessage(c.length, c.arrived);
        EXPECT_EQ(m.stream->Arriving(), c.arrived < m.stream->Size());
        EXPECT_EQ(relay::IntMarshaller::Decode(m.stream, nullptr), 42);
        EXPECT_EQ(relay::StringMarshaller::Decode(m.stream, nullptr), m.text);
        EXPECT_EQ(relay::IntMarshaller::Decode(m.stream, nullptr), 99);
        EXPECT_FALSE(m.stream->Arriving());
        EXPECT_EQ(m.source->straight, c.straight);
        EXPECT_LE(m.source->brings, 2);
        // A string taken straight from the source is not in the stream to be read again.
        m.stream->Seek(8 + c.length - 1);
        if (c.straight != 0) {
            EXPECT_THROW(m.stream->Read(1), StreamError);
        } else {
            EXPECT_EQ(*m.stream->Read(1), m.text.back());
        }
    }
}

// Bytes that never come: the read that wants them throws, and so does a read of bytes the
// source was let go of before they came.
TEST(ByteStream, ArrivingBytesThatNeverComeAreNeverRead) {
    Arriving dry = ArrivingMessage(3 * ByteStream::kMinLent, 100, 50);
    EXPECT_EQ(relay::IntMarshaller::Decode(dry.stream, nullptr), 42);
    EXPECT_THROW(relay::StringMarshaller::Decode(dry.stream, nullptr), StreamError);

    Arriving stopped = ArrivingMessage(1000, 10);
    EXPECT_EQ(relay::IntMarshaller::Decode(stopped.stream, nullptr), 42);
    stopped.stream->StopArriving();
    EXPECT_FALSE(stopped.stream->Arriving());
    EXPECT_EQ(*stopped.stream->Read(6), 0xE8);  // the length and two bytes had come
    EXPECT_THROW(stopped.stream->Read(1), StreamError);
    EXPECT_EQ(stopped.source->brings, 0);
}

TEST(ByteStream, SeekStaysWithinWrittenBytes) {
    auto stream = StreamOf({1, 2, 3});
    stream->Seek(3);
    EXPECT_EQ(stream->Remaining(), 0u);
    EXPECT_THROW(stream->Seek(4), StreamError);
    EXPECT_EQ(stream->Position(), 3u);
    stream->Seek(1);
    EXPECT_EQ(*stream->Read(1), 2);
}

// One row per encoding: how to size and write a value, the exact bytes, and whether decoding
// those bytes gives the value back.
struct Encoding {
    std::string name;
    std::function<int()> sizeOf;
    std::function<void(const std::shared_ptr<ByteStream>&)> encode;
    std::function<bool(const std::shared_ptr<ByteStream>&)> decodesBack;
    Bytes bytes;
};

template <class M, class T>
Encoding Row(std::string name, T value, Bytes bytes) {
    return {
        std::move(name), [value] { return M::SizeOf(value); },
        [value](const std::shared_ptr<ByteStream>& s) { M::Encode(s, value, nullptr); },
        [value](const std::shared_ptr<ByteStream>& s) { return M::Decode(s, nullptr) == value; },
        std::move(bytes)};
}

std::vector<Encoding> Encodings() {
    using relay::BoolMarshaller;
    using relay::ByteMarshaller;
    using relay::DoubleMarshaller;
    using relay::IntMarshaller;
    using relay::StringMarshaller;
    return {
        Row<IntMarshaller>("int_zero", 0, {0, 0, 0, 0}),
        Row<IntMarshaller>("int_one", 1, {1, 0, 0, 0}),
        Row<IntMarshaller>("int_minus_one", -1, {0xFF, 0xFF, 0xFF, 0xFF}),
        Row<IntMarshaller>("int_order", 0x12345678, {0x78, 0x56, 0x34, 0x12}),
        Row<IntMarshaller>("int_min", INT_MIN, {0, 0, 0, 0x80}),
        Row<BoolMarshaller>("bool_true", true, {1}),
        Row<BoolMarshaller>("bool_false", false, {0}),
        Row<DoubleMarshaller>("double_one", 1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}),
        Row<DoubleMarshaller>("double_minus_2_5", -2.5, {0, 0, 0, 0, 0, 0, 0x04, 0xC0}),
        Row<DoubleMarshaller>("double_infinity", HUGE_VAL, {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}),
        Row<StringMarshaller>("string_empty", std::string(), {0, 0, 0, 0}),
        Row<StringMarshaller>("string_abc", std::string("abc"), {3, 0, 0, 0, 'a', 'b', 'c'}),
        Row<StringMarshaller>("string_inner_nul", std::string("a\0b", 3),
                              {3, 0, 0, 0, 'a', 0, 'b'}),
        Row<ByteMarshaller>("byte_zero", static_cast<unsigned char>(0), {0}),
        Row<ByteMarshaller>("byte_max", static_cast<unsigned char>(255), {0xFF}),
    };
}

class EncodingTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(EncodingTest, SizeOfAndBytesAreExactAndDecodeConsumesThemAll) {
    const Encoding& e = GetParam();
    ASSERT_EQ(e.sizeOf(), static_cast<int>(e.bytes.size()));
    auto stream = ByteStream::Make(static_cast<unsigned>(e.sizeOf()));
    e.encode(stream);
    EXPECT_EQ(Bytes(stream->Data(), stream->Data() + stream->Size()), e.bytes);
    EXPECT_TRUE(e.decodesBack(stream));
    EXPECT_EQ(stream->Remaining(), 0u);
}

TEST_P(EncodingTest, EncodeIntoTooSmallStreamWritesNothing) {
    const Encoding& e = GetParam();
    auto stream = ByteStream::Make(static_cast<unsigned>(e.bytes.size() - 1));
    EXPECT_THROW(e.encode(stream), StreamError);
    EXPECT_EQ(stream->Size(), 0u);
}

TEST_P(EncodingTest, EveryShorterPrefixFailsAndLeavesCursor) {
    const Encoding& e = GetParam();
    for (std::size_t n = 0; n < e.bytes.size(); ++n) {
        SCOPED_TRACE(n);
        auto stream = StreamOf(Bytes(e.bytes.begin(), e.bytes.begin() + n));
        EXPECT_THROW(e.decodesBack(stream), StreamError);
        EXPECT_EQ(stream->Position(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Primitives, EncodingTest, ::testing::ValuesIn(Encodings()),
                         [](const auto& info) { return info.param.name; });

TEST(BoolMarshaller, AnyNonZeroByteIsTrue) {
    for (unsigned char byte : {1, 2, 0x80, 0xFF}) {
        EXPECT_TRUE(relay::BoolMarshaller::Decode(StreamOf({byte}), nullptr)) << int(byte);
    }
}

TEST(StringMarshaller, BadLengthThrowsAndLeavesCursor) {
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"one byte short", {4, 0, 0, 0, 'a', 'b', 'c'}},
        {"largest length", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}},
        {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"length over the stream", {0, 0, 0, 0x40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Placed after a leading byte, so that "unmoved" is not simply offset 0.
        Bytes bytes{9};
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        auto stream = StreamOf(bytes);
        stream->Read(1);
        EXPECT_THROW(relay::StringMarshaller::Decode(stream, nullptr), StreamError);
        EXPECT_EQ(stream->Position(), 1u);
    }
}

// Told by length, so that no such string is allocated: a size too large for an int saturates,
// never wraps to a negative or small size that a size check would let through.
TEST(StringMarshaller, SizeSaturatesForStringsTooLongForAnyMessage) {
    struct Case {
        std::size_t length;
        int size;
    };
    const Case cases[] = {
        {0, 4},
        {static_cast<std::size_t>(INT_MAX) - 5, INT_MAX - 1},
        {static_cast<std::size_t>(INT_MAX) - 4, INT_MAX},
        {2147483646u, INT_MAX},    // 4 + length is negative as an int
        {4294967306ull, INT_MAX},  // 4 + length is 14 in 32 bits
        {static_cast<std::size_t>(-1), INT_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relay::StringMarshaller::SizeOfLength(c.length), c.size) << c.length;
    }
    EXPECT_EQ(relay::StringMarshaller::SizeOf(std::string(70000, 'x')),
              relay::StringMarshaller::SizeOfLength(70000));
}

TEST(StringMarshaller, LeavesBytesAfterTheString) {
    auto stream = StreamOf({2, 0, 0, 0, 'h', 'i', 7});
    EXPECT_EQ(relay::StringMarshaller::Decode(stream, nullptr), "hi");
    EXPECT_EQ(stream->Remaining(), 1u);
}

}  // namespace
