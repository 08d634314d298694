// Wire forms of the value types: exact bytes, sizes, round trips, truncated and hostile input.
#include <depoti/marshallers.h>

#include <climits>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <relay/errors.h>
#include <relay/marshallers.h>

#include <depoti/tostring.h>

#include "allocation_probe.h"

namespace vexo::iface::depoti {
namespace {

using Bytes = std::vector<unsigned char>;
using Stream = std::shared_ptr<relay::ByteStream>;
using depoti_test::AllocationProbe;

// Makes a stream just large enough for the bytes and writes them in one go. Writing leaves the
// read position at the start, so a decoder handed this stream begins with the first byte, and
// Position() afterwards tells how many bytes it took.
Stream StreamHolding(const Bytes& bytes) {
    Stream stream = relay::ByteStream::Make(static_cast<unsigned>(bytes.size()));
    stream->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
    return stream;
}

// Copies what was written from offset `from` up to Size(), whatever the read position is, so it
// also works on a stream that has already been decoded. `from` must not exceed Size().
Bytes Written(const Stream& stream, unsigned from = 0) {
    return Bytes(stream->Data() + from, stream->Data() + stream->Size());
}

// The runtime's own encodings, for the items that it writes.
template <class Marshaller, class T>
Bytes Primitive(const T& value) {
    // The stream is made with the marshaller's own SizeOf, so the item has exactly the room that
    // it asks for.
    Stream stream = relay::ByteStream::Make(static_cast<unsigned>(Marshaller::SizeOf(value)));
    Marshaller::Encode(stream, value, nullptr);
    return Written(stream);
}
Bytes Int(int value) {
    return Primitive<relay::IntMarshaller>(value);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The wire form that the tests expect of one RecoveredFile: id, name, time, back to back with
// nothing between them. A change to the field order or an extra field has to be made here as well,
// since the list cases and the hostile cases are built from it.
Bytes FileBytes(int id, const std::string& name, double time) {
    return Cat({Int(id), Primitive<relay::StringMarshaller>(name),
                Primitive<relay::DoubleMarshaller>(time)});
}

// One call shape for the five marshallers, whose signatures differ in the holder.
int SizeOfValue(FileType v) {
    return FileTypeMarshaller::SizeOf(v);
}
int SizeOfValue(OpenMode v) {
    return OpenModeMarshaller::SizeOf(v);
}
int SizeOfValue(const RecoveredFile& v) {
    return RecoveredFileMarshaller::SizeOf(v);
}
int SizeOfValue(const std::vector<RecoveredFile>& v) {
    return RecoveredFilesListMarshaller::SizeOf(v);
}
int SizeOfValue(const FilesList& v) {
    return FilesListMarshaller::SizeOf(v);
}

// The enum marshallers take one trailing argument and the class and list marshallers take two. The
// tests pass null for all of them.
void EncodeValue(const Stream& s, FileType v) {
    FileTypeMarshaller::Encode(s, v, nullptr);
}
void EncodeValue(const Stream& s, OpenMode v) {
    OpenModeMarshaller::Encode(s, v, nullptr);
}
void EncodeValue(const Stream& s, const RecoveredFile& v) {
    RecoveredFileMarshaller::Encode(s, v, nullptr, nullptr);
}
void EncodeValue(const Stream& s, const std::vector<RecoveredFile>& v) {
    RecoveredFilesListMarshaller::Encode(s, v, nullptr, nullptr);
}
void EncodeValue(const Stream& s, const FilesList& v) {
    FilesListMarshaller::Encode(s, v, nullptr, nullptr);
}

// Overloads cannot differ in the return type alone, so decoding uses explicit specialisations and
// the caller names T. The primary template has no body: a new value type needs its own
// specialisation before Case can be used with it.
template <class T>
T DecodeValue(const Stream& s);
template <>
FileType DecodeValue(const Stream& s) {
    return FileTypeMarshaller::Decode(s, nullptr);
}
template <>
OpenMode DecodeValue(const Stream& s) {
    return OpenModeMarshaller::Decode(s, nullptr);
}
template <>
RecoveredFile DecodeValue(const Stream& s) {
    return RecoveredFileMarshaller::Decode(s, nullptr, nullptr);
}
template <>
std::vector<RecoveredFile> DecodeValue(const Stream& s) {
    return RecoveredFilesListMarshaller::Decode(s, nullptr, nullptr);
}
template <>
FilesList DecodeValue(const Stream& s) {
    return FilesListMarshaller::Decode(s, nullptr, nullptr);
}

// Hides the value's type behind functions so that enums, structs and lists fit in one table. The
// name becomes part of the test's name, so it must be unique and made only of letters, digits and
// underscores.
struct WireCase {
    std::string name;
    Bytes expected;
    std::function<int()> sizeOf;
    std::function<void(const Stream&)> encode;
    // Decodes one value and says whether it equals the encoded one.
    std::function<testing::AssertionResult(const Stream&)> decodeMatches;
};

// Each of the three functions captures its own copy of the value, so a case stays valid after the
// expression that built it has ended. T is deduced from the argument and selects the SizeOfValue,
// EncodeValue and DecodeValue to run.
template <class T>
WireCase Case(std::string name, T value, Bytes expected) {
    return {std::move(name), std::move(expected), [value] { return SizeOfValue(value); },
            [value](const Stream& s) { EncodeValue(s, value); },
            [value](const Stream& s) -> testing::AssertionResult {
                // An exception from the decoder passes through here uncaught. The prefix test
                // depends on that to see the StreamError.
                const T decoded = DecodeValue<T>(s);
                if (decoded == value) return testing::AssertionSuccess();
                return testing::AssertionFailure()
                       << "decoded " << ToString(decoded) << ", wrote " << ToString(value);
            }};
}

// Gives the braced list a type: Case cannot deduce T from bare braces.
std::vector<RecoveredFile> Files(std::initializer_list<RecoveredFile> files) {
    return files;
}

const double kInfinity = std::numeric_limits<double>::infinity();
// The length is given because the name starts with a zero byte; without it the constructor would
// stop there and make an empty string. The five bytes are 00, C3, FF, '%' and 's'.
const std::string kBinaryName("\0\xC3\xFF%s", 5);

// Enum values and list counts are spelled out as bytes, so that the byte order is checked against
// literals and not against the runtime's encoder: 0x01020304 must come out as 04 03 02 01, and -2
// as FE FF FF FF. Values without an enumerator, such as 7 for OpenMode, must survive unchanged, so
// a marshaller that rejects or clamps them fails here.
std::vector<WireCase> WireCases() {
    return {
        Case("FileTypeBitmap", FILETYPE_BITMAP, {0x00, 0x00, 0x00, 0x00}),
        Case("FileTypeSpool", FILETYPE_SPOOL, {0x01, 0x00, 0x00, 0x00}),
        Case("FileTypeJdfJmf", FILETYPE_JDFJMF, {0x02, 0x00, 0x00, 0x00}),
        Case("FileTypeNegative", static_cast<FileType>(-2), {0xFE, 0xFF, 0xFF, 0xFF}),
        Case("FileTypeByteOrder", static_cast<FileType>(0x01020304), {0x04, 0x03, 0x02, 0x01}),
        Case("OpenModeWrite", OPENMODE_WRITE, {0x00, 0x00, 0x00, 0x00}),
        Case("OpenModeRead", OPENMODE_READ, {0x01, 0x00, 0x00, 0x00}),
        Case("OpenModeExclusiveRead", OPENMODE_EXCLUSIVEREAD, {0x02, 0x00, 0x00, 0x00}),
        Case("OpenModeSeven", static_cast<OpenMode>(7), {0x07, 0x00, 0x00, 0x00}),
        Case("OpenModeMinimum", static_cast<OpenMode>(INT_MIN), {0x00, 0x00, 0x00, 0x80}),
        Case("RecoveredFileDefault", RecoveredFile(), FileBytes(0, "", 0.0)),
        Case("RecoveredFileJob", RecoveredFile(7, "job.prn", 1.5), FileBytes(7, "job.prn", 1.5)),
        Case("RecoveredFileBinaryName", RecoveredFile(INT_MIN, kBinaryName, -kInfinity),
             FileBytes(INT_MIN, kBinaryName, -kInfinity)),
        Case("RecoveredFilesEmpty", std::vector<RecoveredFile>(), {0x00, 0x00, 0x00, 0x00}),
        Case("RecoveredFilesOne", Files({{7, "job.prn", 1.5}}),
             Cat({{0x01, 0x00, 0x00, 0x00}, FileBytes(7, "job.prn", 1.5)})),
        Case("RecoveredFilesTwo", Files({{1, "a", 0.5}, {-3, "", 2.0}}),
             Cat({{0x02, 0x00, 0x00, 0x00}, FileBytes(1, "a", 0.5), FileBytes(-3, "", 2.0)})),
        Case("FilesListEmpty", FilesList(), {0x00, 0x00, 0x00, 0x00}),
        Case("FilesListThreeMinusFour", FilesList{3, -4},
             Cat({{0x02, 0x00, 0x00, 0x00}, Int(3), Int(-4)})),
        Case("FilesListDuplicatesAndExtremes", FilesList{7, 7, INT_MIN, INT_MAX, 0},
             Cat({{0x05, 0x00, 0x00, 0x00}, Int(7), Int(7), Int(INT_MIN), Int(INT_MAX), Int(0)})),
    };
}

class WireFormTest : public testing::TestWithParam<WireCase> {};

// The stream already holds three bytes, which shows that Encode appends at the end and does not
// start at offset 0. For the empty list SizeOf is 4, so the stream is made for 7 bytes and must
// grow from 3 to 7.
TEST_P(WireFormTest, EncodesExactBytesAndSizeOfIsTheGrowth) {
    const WireCase& wire = GetParam();
    const int size = wire.sizeOf();
    // Stops the test here, because a negative size would be converted to unsigned in the sum below
    // and ask for a meaningless capacity.
    ASSERT_GE(size, 0);
    const Bytes before = {0xAA, 0xBB, 0xCC};
    // Exactly as large as needed: an Encode that writes more than SizeOf throws here.
    Stream stream = relay::ByteStream::Make(static_cast<unsigned>(before.size() + size));
    stream->Write(before.data(), static_cast<unsigned>(before.size()));

    wire.encode(stream);

    EXPECT_EQ(stream->Size() - before.size(), static_cast<unsigned>(size));
    EXPECT_EQ(Written(stream, static_cast<unsigned>(before.size())), wire.expected);
    EXPECT_EQ(Bytes(stream->Data(), stream->Data() + before.size()), before);
}

// The four bytes after the value let a decoder that reads too far succeed instead of throwing, so
// the check of the position is what exposes it. The decode has to run before that check.
TEST_P(WireFormTest, DecodesTheValueAndConsumesExactlyItsBytes) {
    const WireCase& wire = GetParam();
    Stream stream = StreamHolding(Cat({wire.expected, {0xEE, 0xEE, 0xEE, 0xEE}}));

    EXPECT_TRUE(wire.decodeMatches(stream));
    EXPECT_EQ(stream->Position(), wire.expected.size());
}

// Cuts the encoding at each length below the full one. The 12 bytes of FilesListThreeMinusFour
// give lengths 0 to 11: 0 to 3 break the count, 4 to 11 break an element. Only the exception
// counts here; a decoder that returned a shortened value would fail the test.
TEST_P(WireFormTest, EveryShorterPrefixFailsWithStreamError) {
    const WireCase& wire = GetParam();
    for (std::size_t length = 0; length < wire.expected.size(); ++length) {
        SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
        Stream stream = StreamHolding(Bytes(wire.expected.begin(), wire.expected.begin() + length));
        EXPECT_THROW(wire.decodeMatches(stream), relay::StreamError);
    }
}

// Names each test after its case; without the function GoogleTest would number them.
INSTANTIATE_TEST_SUITE_P(Values, WireFormTest, testing::ValuesIn(WireCases()),
                         [](const testing::TestParamInfo<WireCase>& info) {
                             return info.param.name;
                         });

// Reduces a list decoder to the length of its result, so that both list types go through the same
// checks.
struct ListDecoder {
    const char* name;
    std::function<std::size_t(const Stream&)> decodeSize;  // decodes a list, gives its length
};

const ListDecoder kListDecoders[] = {
    {"RecoveredFiles",
     [](const Stream& s) { return DecodeValue<std::vector<RecoveredFile>>(s).size(); }},
    {"FilesList", [](const Stream& s) { return DecodeValue<FilesList>(s).size(); }},
};

// Two integers follow the count as bait. A decoder that took -1 as an unsigned count would go on
// to read them, and the position would move past 4.
TEST(ListDecodeTest, CountOfZeroOrLessIsAnEmptyListAndReadsNothingMore) {
    const struct {
        const char* name;
        Bytes bytes;
    } counts[] = {
        {"0", {0x00, 0x00, 0x00, 0x00}},
        {"-1", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"INT_MIN", {0x00, 0x00, 0x00, 0x80}},
    };
    for (const ListDecoder& decoder : kListDecoders) {
        for (const auto& count : counts) {
            SCOPED_TRACE(std::string(decoder.name) + ", count " + count.name);
            Stream stream = StreamHolding(Cat({count.bytes, Int(1), Int(2)}));
            EXPECT_EQ(decoder.decodeSize(stream), 0u);
            EXPECT_EQ(stream->Position(), 4u);
        }
    }
}

// Counts and lengths that a hostile or broken peer may send; each must end in the stream's error
// without any allocation sized from the claim.
struct HostileCase {
    const char* name;
    Bytes bytes;
    std::function<void(const Stream&)> decode;
};

// These drop the decoded value, since the hostile cases look only at the exception and the
// allocations.
const auto kDecodeFiles = [](const Stream& s) { DecodeValue<std::vector<RecoveredFile>>(s); };
const auto kDecodeFilesList = [](const Stream& s) { DecodeValue<FilesList>(s); };
const auto kDecodeFile = [](const Stream& s) { DecodeValue<RecoveredFile>(s); };
// INT_MAX with its lowest byte first: the largest count that is still positive, so it does not end
// as an empty list the way a negative count does.
const Bytes kMaxCount = {0xFF, 0xFF, 0xFF, 0x7F};

// The eight zero bytes after a bad name length are enough for the time. If a length of -1 were
// taken as an empty name, the element would decode completely and the missing exception would fail
// the test. In the count 3 case two elements decode and the third finds no bytes left.
std::vector<HostileCase> HostileCases() {
    return {
        {"FilesList count 0x7FFFFFFF in 12 bytes", Cat({kMaxCount, Int(1), Int(2)}),
         kDecodeFilesList},
        {"RecoveredFiles count 0x7FFFFFFF in 12 bytes", Cat({kMaxCount, Int(5), Int(0)}),
         kDecodeFiles},
        {"RecoveredFiles count 0x7FFFFFFF after one whole element",
         Cat({kMaxCount, FileBytes(1, "a", 0.5)}), kDecodeFiles},
        {"FilesList count 3 with two elements", Cat({Int(3), Int(1), Int(2)}), kDecodeFilesList},
        {"RecoveredFiles count 2 with one element", Cat({Int(2), FileBytes(1, "a", 0.5)}),
         kDecodeFiles},
        {"RecoveredFiles element with name length 0x7FFFFFFF",
         Cat({Int(1), Int(5), kMaxCount, Bytes(8, 0)}), kDecodeFiles},
        {"RecoveredFiles element with name length -1", Cat({Int(1), Int(5), Int(-1), Bytes(8, 0)}),
         kDecodeFiles},
        {"RecoveredFile with name length 0x7FFFFFFF", Cat({Int(5), kMaxCount, Bytes(8, 0)}),
         kDecodeFile},
    };
}

TEST(ListDecodeTest, ClaimsPastTheEndFailWithStreamErrorWithoutAllocatingForThem) {
    for (const HostileCase& hostile : HostileCases()) {
        SCOPED_TRACE(hostile.name);
        Stream stream = StreamHolding(hostile.bytes);
        // Made after the stream, so the stream's own buffer is not measured. Reserving room for
        // 0x7FFFFFFF four-byte integers would show up as a block of about 8 GB.
        AllocationProbe probe;
        EXPECT_THROW(hostile.decode(stream), relay::StreamError);
        // A few small blocks for the partial list and the error's text, nothing near the claim.
        EXPECT_LT(probe.largest(), 1024u);
    }
}

TEST(RecoveredFileDecodeTest, DecodedValuesAreIndependentOfEachOtherAndOfTheStream) {
    const Bytes encoded = Cat({Int(2), FileBytes(7, "job.prn", 1.5), FileBytes(7, "job.prn", 1.5)});
    Stream stream = StreamHolding(encoded);

    std::vector<RecoveredFile> list = DecodeValue<std::vector<RecoveredFile>>(stream);
    // Goes back to the first byte after the count, so the single value is decoded from the same
    // bytes as list[0].
    stream->Seek(4);
    RecoveredFile single = DecodeValue<RecoveredFile>(stream);
    ASSERT_EQ(list.size(), 2u);

    list[0].setFileName("changed.prn");
    list[0].setId(8);
    EXPECT_EQ(list[1], RecoveredFile(7, "job.prn", 1.5));
    EXPECT_EQ(single, RecoveredFile(7, "job.prn", 1.5));
    // Compares the whole stream, count included, to show that neither decoding nor the setters
    // wrote to it.
    EXPECT_EQ(Written(stream), encoded);
}

// A message is allocated once; sizing and writing the items allocates nothing more, also for
// names too long for a string's inline buffer.
TEST(RecoveredFilesListMarshaller, EncodingAllocatesOnlyTheMessage) {
    // Filled before the probe is made, because the vector and its long strings allocate too.
    std::vector<RecoveredFile> files;
    for (int i = 0; i < 50; ++i) {
        files.emplace_back(i, "a-file-name-well-past-any-inline-buffer-" + std::to_string(i),
                           i * 0.5);
    }
    AllocationProbe probe;
    const int size = RecoveredFilesListMarshaller::SizeOf(files);
    auto stream = relay::ByteStream::Make(static_cast<unsigned>(size));
    RecoveredFilesListMarshaller::Encode(stream, files, nullptr, nullptr);
    // The one block comes from Make. Where the probe cannot see the runtime's allocations the
    // expected count is 0, which still catches a temporary copy made by the marshaller itself.
    EXPECT_EQ(probe.count(), depoti_test::kProbeSeesRuntimeAllocations ? 1u : 0u);
    EXPECT_EQ(stream->Size(), static_cast<unsigned>(size));
}

}  // namespace
}  // namespace vexo::iface::depoti
