// depotctl's JSON writer, read back by the tests' strict reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json_writer.h"
#include "samples/json_reader.h"

namespace {

using depotctl::JsonArray;
using depotctl::JsonNumber;
using depotctl::JsonObject;
using depotctl::JsonString;

// Pins down the exact text the writer produces and then parses it, since either check alone would
// miss something: fixed text could be wrong JSON, and a round trip would hide a change of format.
// Strings, broken UTF-8, numbers and nested values are taken in turn. The last test turns to the
// reader itself, because the others prove little if it lets bad text through.
TEST(JsonWriter, StringsAreEscapedAndReadBack) {
    struct Case {
        std::string text;
        std::string written;
    };
    // Control bytes and 0x7f are escaped, while valid UTF-8 of two, three and four bytes is
    // written as it is. The nul case gives its length of 8, as the string would otherwise end at
    // the nul.
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"job 1.prn", "\"job 1.prn\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
        {"shift\x1b[2J\x7f", "\"shift\\u001b[2J\\u007f\""},
        {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonString(c.text), c.written);
        EXPECT_EQ(samples::ParseJson(JsonString(c.text)).Str(), c.text);
    }
}

// A file name is any bytes; the output stays valid UTF-8.
TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
    // One replacement for each byte that cannot be used, so the overlong pair gives two and the
    // surrogate three; a good byte after a broken one, like the bracket, is kept. The first
    // literal is split because \xffb would be read as a single escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\xff"
         "b",
         "\"a\\ufffdb\""},
        {"\xc3", "\"\\ufffd\""},                                   // cut short at the end
        {"\xc3(", "\"\\ufffd(\""},                                 // continuation missing
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonString(c.first), c.second);
        // The original bytes are gone, so only the syntax is checked.
        EXPECT_NO_THROW(samples::ParseJson(JsonString(c.first)));
    }
}

TEST(JsonWriter, NumbersReadBackExactly) {
    // Compared for equality, so the writer must print enough digits; six fixed decimals would turn
    // 1e-300 into 0.
    for (double value : {0.0, -5.0, 1.5, 0.1, 1700000000.0, 1798087554.4694772, 2.5e6, 1e-300}) {
        EXPECT_EQ(samples::ParseJson(JsonNumber(value)).number, value) << JsonNumber(value);
    }
    // JSON has no notation for NaN or infinity.
    EXPECT_EQ(JsonNumber(std::nan("")), "null");
    EXPECT_EQ(JsonNumber(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, ObjectsAndArraysNest) {
    JsonArray empty;
    JsonArray files;
    files.Add(JsonObject().Set("id", 7).Set("name", "a.prn")).Add(JsonObject());
    const std::string text = JsonObject()
                                 .Set("call", "method18")
                                 .Set("last", true)
                                 .Set("readable", false)
                                 .Set("time", 1.5)
                                 .Set("files", files)
                                 .Set("none", empty)
                                 .Set("ids", JsonArray().Add(-1).Add(2))
                                 .Set("inner", JsonObject().Set("text", std::string("x")))
                                 .Text();
    // Fields appear in the order they were set, not sorted by name.
    EXPECT_EQ(text,
              "{\"call\":\"method18\",\"last\":true,\"readable\":false,\"time\":1.5,"
              "\"files\":[{\"id\":7,\"name\":\"a.prn\"},{}],\"none\":[],\"ids\":[-1,2],"
              "\"inner\":{\"text\":\"x\"}}");
    const samples::Json read = samples::ParseJson(text);
    EXPECT_EQ(read["files"][0]["id"].Int(), 7);
    EXPECT_EQ(read["files"][1].Size(), 0u);
    EXPECT_EQ(read["ids"][0].Int(), -1);
    EXPECT_FALSE(read["readable"].Bool());
}

// The reader is strict, so a test that reads depotctl's output also checks that it is JSON.
TEST(JsonReader, RefusesWhatIsNotJson) {
    // Nearly every text breaks a rule of its own, among them a trailing comma, a leading zero, a
    // raw tab, an unknown escape, half a surrogate pair and a second value. The repeated key is
    // refused by the reader's own choice.
    for (const char* text :
         {"", "{", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "01", "1.", "-", "+1", "\"raw\ttab\"",
          "\"\\x41\"", "\"\\ud800\"", "{\"a\":1}{}", "tru", "{\"a\":1,\"a\":2}", "'a'"}) {
        EXPECT_THROW(samples::ParseJson(text), std::runtime_error) << text;
    }
    EXPECT_EQ(samples::ParseJson(" {\"a\" : [ true , null ] } ")["a"].Size(), 2u);
    // A surrogate pair must come out as one four-byte character, not as two of three bytes.
    EXPECT_EQ(samples::ParseJson("\"\\ud83d\\udcc4\"").Str(), "\xf0\x9f\x93\x84");
}

}  // namespace
