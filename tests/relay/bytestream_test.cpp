// Message buffers and the primitive encodings: exact sizes, exact bytes, and bounds errors that
// leave the stream as it was.
#include <climits>
#include <cmath>
#include <functional>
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

TEST(StringMarshaller, LeavesBytesAfterTheString) {
    auto stream = StreamOf({2, 0, 0, 0, 'h', 'i', 7});
    EXPECT_EQ(relay::StringMarshaller::Decode(stream, nullptr), "hi");
    EXPECT_EQ(stream->Remaining(), 1u);
}

}  // namespace
