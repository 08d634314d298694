// Text forms of every type of the interface and parsing of the two enumerations.
#include <depoti/tostring.h>

#include <climits>
#include <cstddef>
#include <iomanip>
#include <ios>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kio/diagnostics.h>
#include <cstdint>

namespace vexo::iface::depoti {
namespace {

// The explicit template argument turns an int literal into an unsigned char, so 65 prints as the
// character "A" and not as the digits "65".
TEST(ToStringTest, UnsignedCharIsOneCharacter) {
    EXPECT_EQ(ToString<unsigned char>(65), "A");
    // Length and character are given apart because a plain "\0" literal would convert to an empty
    // string, and the zero byte must show up as a text of length one.
    EXPECT_EQ(ToString<unsigned char>(0), std::string(1, '\0'));
    // A byte above 127 comes out as that same single byte; it is not widened into a two-byte UTF-8
    // sequence.
    EXPECT_EQ(ToString<unsigned char>(0xC3), std::string(1, '\xC3'));
}

// Doubles are expected in the default stream format of six significant digits. 100000.0 has
// exponent 5 and stays plain, while 2500000.0 has exponent 6 and turns to "2.5e+06"; 1234567.0 is
// also rounded, to "1.23457e+06". At the small end 0.0001 is still plain and 0.00001 becomes
// "1e-05".
TEST(ToStringTest, NumbersAndBooleans) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {ToString(true), "1"},
        {ToString(false), "0"},
        {ToString(-5), "-5"},
        {ToString(INT_MIN), "-2147483648"},
        {ToString(-9000000000LL), "-9000000000"},
        {ToString(LLONG_MAX), "9223372036854775807"},
        {ToString(1.5), "1.5"},
        {ToString(0.1), "0.1"},
        {ToString(2500000.0), "2.5e+06"},
        {ToString(100000.0), "100000"},
        {ToString(1234567.0), "1.23457e+06"},
        {ToString(0.0001), "0.0001"},
        {ToString(0.00001), "1e-05"},
    };
    for (const auto& row : cases) EXPECT_EQ(row.text, row.expected);
}

TEST(ToStringTest, StringIsEveryByteUnquoted) {
    // The length 11 has to be passed: without it the string would end at the embedded zero, right
    // after "a". It counts the escapes as one byte each, so a change to the literal needs a new
    // count.
    const std::string bytes("a\0\xC3 \"q\" %s\n", 11);
    EXPECT_EQ(ToString(bytes), bytes);
    EXPECT_EQ(ToString(std::string()), "");
}

// The casts make values that have no enumerator, including negative ones. Their text names the
// enumeration but not the number, so 5, 3 and -1 all read "unknown FileType".
TEST(ToStringTest, EnumeratorsByNameAndOtherValuesAsUnknown) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {ToString(FILETYPE_BITMAP), "FILETYPE_BITMAP"},
        {ToString(FILETYPE_SPOOL), "FILETYPE_SPOOL"},
        {ToString(FILETYPE_JDFJMF), "FILETYPE_JDFJMF"},
        {ToString(static_cast<FileType>(5)), "unknown FileType"},
        {ToString(static_cast<FileType>(3)), "unknown FileType"},
        {ToString(static_cast<FileType>(-1)), "unknown FileType"},
        {ToString(OPENMODE_WRITE), "OPENMODE_WRITE"},
        {ToString(OPENMODE_READ), "OPENMODE_READ"},
        {ToString(OPENMODE_EXCLUSIVEREAD), "OPENMODE_EXCLUSIVEREAD"},
        {ToString(static_cast<OpenMode>(3)), "unknown OpenMode"},
        {ToString(static_cast<OpenMode>(INT_MIN)), "unknown OpenMode"},
    };
    for (const auto& row : cases) EXPECT_EQ(row.text, row.expected);
}

// File names go into the text unescaped: "a b;c" keeps its semicolon, which is also the field
// separator, so the text cannot be split back into fields reliably. A list puts ", " between its
// elements and has brackets even when it is empty.
TEST(ToStringTest, RecoveredFileAndLists) {
    const RecoveredFile job(7, "job.prn", 1.5);
    // Shared by the single default object and by the vector of two, whose elements are
    // value-initialised and so must print the same.
    const std::string defaultText = "RecoveredFile; id=0; fileName=; fileTime=0";
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {job.toString(), "RecoveredFile; id=7; fileName=job.prn; fileTime=1.5"},
        {ToString(job), "RecoveredFile; id=7; fileName=job.prn; fileTime=1.5"},
        {RecoveredFile().toString(), defaultText},
        {RecoveredFile(-1, "a b;c", 2500000.0).toString(),
         "RecoveredFile; id=-1; fileName=a b;c; fileTime=2.5e+06"},
        {ToString(std::vector<RecoveredFile>(2)), "[" + defaultText + ", " + defaultText + "]"},
        {ToString(std::vector<RecoveredFile>()), "[]"},
        {ToString(FilesList{3, -4}), "[3, -4]"},
        {ToString(FilesList{5}), "[5]"},
        {ToString(FilesList()), "[]"},
    };
    for (const auto& row : cases) EXPECT_EQ(row.text, row.expected);
}

// std::hex stays in force on a stream until it is changed. The list follows it, 255 and 16 giving
// "ff" and "10", while the ids 255 and 26 inside RecoveredFile stay decimal, also when the object
// is a vector's element.
TEST(InserterTest, FilesListFollowsTheStreamWhileRecoveredFileKeepsDefaults) {
    std::ostringstream out;
    // The plain 255 at the end must still print as "ff": it shows that inserting a RecoveredFile
    // did not reset the caller's stream to decimal.
    out << std::hex << FilesList{255, 16} << ' ' << RecoveredFile(255, "a", 0.5) << ' '
        << std::vector<RecoveredFile>{RecoveredFile(26, "b", 1.0)} << ' ' << 255;
    EXPECT_EQ(out.str(),
              "[ff, 10] RecoveredFile; id=255; fileName=a; fileTime=0.5 "
              "[RecoveredFile; id=26; fileName=b; fileTime=1] ff");

    // The same rule for floating-point settings: fixed with two decimals would make the file time
    // "1.50", but the object prints "1.5". The number after it does print as "1.50", so the
    // settings outlive the insertion.
    std::ostringstream fixed;
    fixed << std::fixed << std::setprecision(2) << RecoveredFile(1, "a", 1.5) << ' ' << 1.5;
    EXPECT_EQ(fixed.str(), "RecoveredFile; id=1; fileName=a; fileTime=1.5 1.50");
}

TEST(InserterTest, ReturnsTheGivenStream) {
    std::ostringstream out;
    std::ostream& stream = out;
    EXPECT_EQ(&(stream << FILETYPE_SPOOL), &stream);
    EXPECT_EQ(&(stream << OPENMODE_READ), &stream);
    EXPECT_EQ(&(stream << RecoveredFile()), &stream);
    EXPECT_EQ(&(stream << FilesList{1}), &stream);
    EXPECT_EQ(&(stream << std::vector<RecoveredFile>()), &stream);
    // The inserters add no separator or line end of their own, so the five texts run straight into
    // one another.
    EXPECT_EQ(out.str(),
              "FILETYPE_SPOOLOPENMODE_READRecoveredFile; id=0; fileName=; fileTime=0[1][]");
}

// Interface pointers print as the address they hold; these classes only give them one.
struct FakeDepot : IDepot {
    // The overrides exist to make the class concrete, so that std::make_shared can build one. The
    // pointer test takes just its address, so what they return does not matter.
    void method2(const std::string&) override {}
    std::shared_ptr<IFile> getFile(int) override { return nullptr; }
    std::shared_ptr<IFile> createFile(FileType, int&) override { return nullptr; }
    std::shared_ptr<IFile> createFileWithName(FileType, const std::string&, int&) override {
        return nullptr;
    }
    std::string getFileName(FileType, const std::string&, int) override { return {}; }
    void method7(int) override {}
    void method8(int) override {}
    void method9(const FilesList&) override {}
    std::string getJdfJmfDisk() override { return {}; }
    void method11(std::shared_ptr<IFileRecoveryListener>) override {}
};
struct FakeFile : IFile {
    bool openFile(OpenMode, std::string&) override { return false; }
    void method21(OpenMode) override {}
};
struct FakeRecoveryListener : IFileRecoveryListener {
    void method13(std::shared_ptr<IFileRecoverySession>) override {}
};
struct FakeRecoverySession : IFileRecoverySession {
    bool tryIncrementFilePersistency(int) override { return false; }
    void method16(FileType, std::shared_ptr<IFilesRecoveredListener>) override {}
};
struct FakeRecoveredListener : IFilesRecoveredListener {
    void method18(const std::vector<RecoveredFile>&, bool, bool) override {}
};

// The address in lower-case hexadecimal after "0x", as the platform's C++ library prints a
// pointer; written out digit by digit here rather than by printing a pointer again.
std::string HexAddress(const void* address) {
    static const char digits[] = "0123456789abcdef";
    // The remainders below need an integer; uintptr_t is wide enough to hold the whole address.
    auto value = reinterpret_cast<std::uintptr_t>(address);
    std::string text;
    // The body runs before the test so that a zero address still gives one digit, "0x0" and not a
    // bare "0x".
    do {
        // Digits come out lowest first and are therefore put in front. For 418 the remainders are
        // 2, 10 and 1, and the text grows from "2" to "a2" to "1a2".
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + text;
}

// Callers name Interface explicitly. Left to deduction it would be the fake class, and ToString
// would be tried on a pointer to the fake instead of a pointer to the interface. The converted
// shared_ptr lives until the call ends, so the address stays valid for both checks.
template <class Interface>
void ExpectAddressTexts(const char* name, const std::shared_ptr<Interface>& held) {
    SCOPED_TRACE(name);
    const std::shared_ptr<Interface> empty;
    // An empty pointer prints as a bare "0", without the "0x" prefix, so it is compared with a
    // literal: HexAddress would give "0x0" here.
    EXPECT_EQ(ToString(empty), "0");
    EXPECT_EQ(ToString(held), HexAddress(held.get()));
}

TEST(ToStringTest, PointersAreTheirAddresses) {
    ExpectAddressTexts<IDepot>("IDepot", std::make_shared<FakeDepot>());
    ExpectAddressTexts<IFile>("IFile", std::make_shared<FakeFile>());
    ExpectAddressTexts<IFileRecoveryListener>("IFileRecoveryListener",
                                              std::make_shared<FakeRecoveryListener>());
    ExpectAddressTexts<IFileRecoverySession>("IFileRecoverySession",
                                             std::make_shared<FakeRecoverySession>());
    ExpectAddressTexts<IFilesRecoveredListener>("IFilesRecoveredListener",
                                                std::make_shared<FakeRecoveredListener>());
    // Only the address is printed, so the holder needs no broker, nor even to be complete here:
    // the pointer shares ownership of a plain block and is never dereferenced.
    const auto block = std::make_shared<std::max_align_t>();
    // This shared_ptr constructor takes ownership from its first argument and the address from its
    // second. On release the plain block is destroyed as what it is, and no InterfaceBrokers
    // destructor runs.
    ExpectAddressTexts<InterfaceBrokers>(
        "InterfaceBrokers",
        std::shared_ptr<InterfaceBrokers>(block, reinterpret_cast<InterfaceBrokers*>(block.get())));
}

// Collects the records logged during a test; the previous sink comes back afterwards.
class FromStringTest : public testing::Test {
protected:
    void SetUp() override {
        // The sink holds a pointer to this fixture and appends to its records, so it must not stay
        // installed after the fixture is gone.
        previous_ = kio::SetSink([this](const kio::Record& record) { records_.push_back(record); });
    }
    // GoogleTest calls this after a failed assertion in the test body too, so the sink is put back
    // before records_ is destroyed.
    void TearDown() override { kio::SetSink(previous_); }

    void ExpectOneFatalReport(const std::string& message) {
        // A wrong count leaves the helper here, before records_[0] could be read from an empty
        // vector. It leaves just the helper: the calling test goes on with its next text.
        ASSERT_EQ(records_.size(), 1u);
        const kio::Record& record = records_[0];
        EXPECT_EQ(record.kind, kio::Kind::Fatal);
        EXPECT_EQ(record.severity, 1);
        EXPECT_EQ(record.code, 11504);
        EXPECT_EQ(record.tag, "DEPOTI");
        // The expected function name carries no template argument, so it is the same for both
        // enumerations; the message tells them apart.
        EXPECT_EQ(record.function, "vexo::iface::depoti::FromString");
        EXPECT_EQ(record.file, "depoti_tostring.cpp");
        // The exact number is left open, so code may move within the reporting source file without
        // breaking this test.
        EXPECT_GT(record.line, 0);
        EXPECT_EQ(record.message, message);
    }

    // Grows with every record logged while the sink is installed; loops over several texts must
    // clear it before each one.
    std::vector<kio::Record> records_;
    kio::Sink previous_;
};

// Checks both directions for each name, so FromString and ToString cannot drift apart on an
// enumerator. A known name must also leave the log empty.
TEST_F(FromStringTest, NamesGiveTheirEnumeratorsAndTheirOwnText) {
    const struct {
        const char* text;
        FileType value;
    } fileTypes[] = {
        {"FILETYPE_BITMAP", FILETYPE_BITMAP},
        {"FILETYPE_SPOOL", FILETYPE_SPOOL},
        {"FILETYPE_JDFJMF", FILETYPE_JDFJMF},
    };
    for (const auto& row : fileTypes) {
        EXPECT_EQ(FromString<FileType>(row.text), row.value);
        EXPECT_EQ(ToString(row.value), row.text);
    }
    const struct {
        const char* text;
        OpenMode value;
    } openModes[] = {
        {"OPENMODE_WRITE", OPENMODE_WRITE},
        {"OPENMODE_READ", OPENMODE_READ},
        {"OPENMODE_EXCLUSIVEREAD", OPENMODE_EXCLUSIVEREAD},
    };
    for (const auto& row : openModes) {
        EXPECT_EQ(FromString<OpenMode>(row.text), row.value);
        EXPECT_EQ(ToString(row.value), row.text);
    }
    EXPECT_TRUE(records_.empty());
}

// A name has to match exactly. Surrounding spaces, other case, a missing last letter, two names in
// one text and a name of the other enumeration are all refused, with FILETYPE_BITMAP as the
// result. A caller cannot tell this from a real "FILETYPE_BITMAP" by the value alone; the report
// is the difference.
TEST_F(FromStringTest, OtherFileTypeTextGivesOneReportAndBitmap) {
    const std::string texts[] = {
        "FILETYPE_SPOOL ",
        "filetype_spool",
        "",
        " FILETYPE_SPOOL",
        "FILETYPE_SPOO",
        "OPENMODE_READ",
        "FILETYPE_%s",
        "FILETYPE_SPOOL FILETYPE_JDFJMF",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE("text \"" + text + "\"");
        // ExpectOneFatalReport wants exactly one record in total, so the record of the previous
        // text has to go first.
        records_.clear();
        EXPECT_EQ(FromString<FileType>(text), FILETYPE_BITMAP);
        // The refused text is repeated whole and as it stands: "FILETYPE_%s" keeps its percent
        // sign, and for the empty text the message ends in the space after the colon.
        ExpectOneFatalReport("Value is not a FileType: " + text);
    }
}

// The same rules for the other enumeration, whose fallback is OPENMODE_WRITE. "OPENMODE_READX"
// shows that a valid name at the start is not enough.
TEST_F(FromStringTest, OtherOpenModeTextGivesOneReportAndWrite) {
    const std::string texts[] = {
        "", "OPENMODE_READ ", "openmode_read", "OPENMODE_READX", "FILETYPE_SPOOL", "\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE("text \"" + text + "\"");
        records_.clear();
        EXPECT_EQ(FromString<OpenMode>(text), OPENMODE_WRITE);
        ExpectOneFatalReport("Value is not a OpenMode: " + text);
    }
}

// Where the stream's read cursor is, without the sentry of tellg touching the state flags.
std::streamoff ReadPosition(std::istringstream& in) {
    // A move by zero from the current place changes nothing and returns the offset.
    return in.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
}

// One row for ExpectExtraction. The expected value is an int so that the same struct serves both
// enumerations.
struct ExtractCase {
    const char* name;
    std::string text;
    int wordsReadFirst;
    std::ios_base::iostate stateBefore;  // added after the words are read
    int expected;
    bool reported;
};

// Prepares a stream as the row says, extracts one T, then compares the stream with its state just
// before. Unlike usual extraction, this one takes the stream's whole text wherever the cursor is,
// and moves neither cursor nor flags.
template <class T>
void ExpectExtraction(const ExtractCase& row, std::vector<kio::Record>& records) {
    SCOPED_TRACE(row.name);
    records.clear();
    std::istringstream in(row.text);
    // Reading the last word of a text runs into its end and sets eofbit, so a row may start with
    // that flag although its stateBefore is goodbit.
    for (int i = 0; i < row.wordsReadFirst; ++i) {
        std::string word;
        in >> word;
    }
    in.setstate(row.stateBefore);
    // Position and flags are noted after all the preparation and right before the extraction, so a
    // later difference can come from the extraction alone.
    const std::streamoff position = ReadPosition(in);
    const std::ios_base::iostate state = in.rdstate();

    // Starting from -7 makes an operator that leaves its target untouched fail the comparison with
    // the expected enumerator.
    T value = static_cast<T>(-7);
    std::istream& result = in >> value;

    EXPECT_EQ(&result, &in);
    EXPECT_EQ(static_cast<int>(value), row.expected);
    EXPECT_EQ(records.size(), row.reported ? 1u : 0u);
    EXPECT_EQ(ReadPosition(in), position);
    EXPECT_EQ(in.rdstate(), state);
}

// With "FILETYPE_SPOOL FILETYPE_JDFJMF" and one word already read, the cursor is before a valid
// name, yet the result is the fallback with a report, because both names are parsed as one text. A
// single name already read to its end still gives its value, and so does a stream whose failbit
// would stop a usual extraction.
TEST_F(FromStringTest, ExtractionParsesTheWholeTextAndLeavesTheStreamAlone) {
    const std::ios_base::iostate good = std::ios_base::goodbit;
    const ExtractCase fileTypes[] = {
        {"one name", "FILETYPE_JDFJMF", 0, good, FILETYPE_JDFJMF, false},
        {"two names", "FILETYPE_SPOOL FILETYPE_JDFJMF", 0, good, FILETYPE_BITMAP, true},
        {"two names, first already read", "FILETYPE_SPOOL FILETYPE_JDFJMF", 1, good,
         FILETYPE_BITMAP, true},
        {"name already read to the end", "FILETYPE_SPOOL", 1, good, FILETYPE_SPOOL, false},
        {"stream failed before", "FILETYPE_SPOOL", 0, std::ios_base::failbit, FILETYPE_SPOOL,
         false},
    };
    for (const ExtractCase& row : fileTypes) ExpectExtraction<FileType>(row, records_);

    const ExtractCase openModes[] = {
        {"open mode name", "OPENMODE_EXCLUSIVEREAD", 0, good, OPENMODE_EXCLUSIVEREAD, false},
        {"open mode lower case", "openmode_read", 0, good, OPENMODE_WRITE, true},
        {"open mode, stream at end of file", "OPENMODE_READ", 1, std::ios_base::eofbit,
         OPENMODE_READ, false},
    };
    for (const ExtractCase& row : openModes) ExpectExtraction<OpenMode>(row, records_);
}

}  // namespace
}  // namespace vexo::iface::depoti
