/*
 * Parses JSON by recursive descent and gives typed access to the result. ParseJson runs a Reader
 * over one text: Value looks at the next character, calls itself for nested items, and moves one
 * shared position forward without ever going back past a token. The first mistake throws
 * std::runtime_error with the position, so no partial value gets out. The accessors of Json throw
 * the same type when a value is not what the caller asks for, which makes a wrong shape fail a
 * test just as bad syntax does.
 */
#include "samples/json_reader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace samples {
namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    // Without the check for the end, {"a":1}{} would pass as its first object.
    Json Document() {
        Json value = Value();
        Space();
        if (at_ != text_.size()) Fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error("bad JSON at " + std::to_string(at_) + ": " + what + " in " +
                                 text_);
    }

    // Just the four characters JSON allows; isspace would also let through form feed and vertical
    // tab.
    void Space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // Moves on only when the whole word matches, so a failed try costs nothing and the caller can
    // test the next one. Near the end of the text compare sees a shorter piece, which does not
    // match.
    bool Take(const char* word) {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }

    Json Value() {
        Space();
        if (at_ >= text_.size()) Fail("no value");
        Json value;
        const char c = text_[at_];
        if (c == '{') {
            value.type = Json::Type::Object;
            ++at_;
            Space();
            // The empty object is settled before the loop. After a comma the loop insists on a
            // key, so {"a":1,} fails at the closing brace.
            if (Take("}")) return value;
            do {
                Space();
                const std::string key = String();
                Space();
                if (!Take(":")) Fail("':' expected");
                // emplace does not replace an existing key, so a duplicate is reported instead of
                // silently dropped.
                if (!value.fields.emplace(key, Value()).second) Fail("key twice: " + key);
                Space();
            } while (Take(","));
            if (!Take("}")) Fail("'}' expected");
        } else if (c == '[') {
            value.type = Json::Type::Array;
            ++at_;
            Space();
            if (Take("]")) return value;
            do {
                value.items.push_back(Value());
                Space();
            } while (Take(","));
            // Also catches a missing comma: in [1 2] the loop ends after 1 and finds 2 here.
            if (!Take("]")) Fail("']' expected");
        } else if (c == '"') {
            value.type = Json::Type::String;
            value.text = String();
        } else if (Take("true")) {
            value.type = Json::Type::Bool;
            value.boolean = true;
        } else if (Take("false")) {
            value.type = Json::Type::Bool;
        } else if (Take("null")) {
        } else {
            // Whatever fits nothing above is tried as a number, so tru and 'a' fail with "bad
            // number".
            value.type = Json::Type::Number;
            value.number = Number();
        }
        return value;
    }

    // The grammar's number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    double Number() {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ - from;
        };
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        const std::size_t first = at_;
        const std::size_t whole = digits();
        // No digits at all refuses "-" and "+1"; more than one with a leading zero refuses "01",
        // while "0" and "0.5" pass.
        if (whole == 0 || (whole > 1 && text_[first] == '0')) Fail("bad number");
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (digits() == 0) Fail("bad fraction");
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (digits() == 0) Fail("bad exponent");
        }
        // strtod alone would accept more, such as hex or "inf", so it only gets the piece the
        // grammar has already approved.
        return std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
    }

    unsigned Hex4() {
        // at_ never exceeds the size, so the unsigned subtraction cannot wrap.
        if (text_.size() - at_ < 4) Fail("short \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            // Each digit pushes the earlier ones up by four bits: 00e9 goes 0, 0, 0xe, 0xe9.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                Fail("bad \\u escape");
            }
        }
        return value;
    }

    // Picks the shortest form for the code: 0xE9 becomes c3 a9, and 0x1F4C4 becomes f0 9f 93 84.
    // Surrogates must be joined or refused before this, as they would be encoded here like any
    // other code.
    static void PutUtf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::string String() {
        if (!Take("\"")) Fail("'\"' expected");
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) Fail("unterminated string");
            const char c = text_[at_++];
            if (c == '"') return out;
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and be taken for control bytes.
            if (static_cast<unsigned char>(c) < 0x20) Fail("raw control byte in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) Fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = Hex4();
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        // The low half must follow at once as a second escape.
                        if (!Take("\\u")) Fail("lone high surrogate");
                        const unsigned low = Hex4();
                        if (low < 0xDC00 || low > 0xDFFF) Fail("bad low surrogate");
                        // Each half carries ten bits. For d83d dcc4: 0x3d << 10 is 0xf400, plus
                        // 0xc4 and 0x10000 gives 0x1f4c4.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        Fail("lone low surrogate");
                    }
                    PutUtf8(out, code);
                    break;
                }
                default:
                    Fail("unknown escape");
            }
        }
    }

    // A reference, so the text must outlive the Reader; in ParseJson the Reader lives for one
    // expression only.
    const std::string& text_;
    std::size_t at_ = 0;
};

// Hands back the value it was given, so the accessors can check and read in one expression.
const Json& Expect(const Json& value, Json::Type type, const char* what) {
    if (value.type != type) throw std::runtime_error(std::string("JSON value is not ") + what);
    return value;
}

}  // namespace

const Json& Json::operator[](const std::string& key) const {
    const auto it = Expect(*this, Type::Object, "an object").fields.find(key);
    if (it == fields.end()) throw std::runtime_error("JSON object has no field " + key);
    return it->second;
}

const Json& Json::operator[](std::size_t index) const {
    if (Expect(*this, Type::Array, "an array").items.size() <= index) {
        throw std::runtime_error("JSON array has no item " + std::to_string(index));
    }
    return items[index];
}

int Json::Int() const {
    const double value = Expect(*this, Type::Number, "a number").number;
    // Refuses fractions, and also infinity, which strtod returns for a number like 1e999. The
    // limit is on the magnitude, so -2147483648 throws as well.
    if (value != std::trunc(value) || std::fabs(value) > 2147483647.0) {
        throw std::runtime_error("JSON number is not an int");
    }
    return static_cast<int>(value);
}

bool Json::Bool() const {
    return Expect(*this, Type::Bool, "a boolean").boolean;
}

const std::string& Json::Str() const {
    return Expect(*this, Type::String, "a string").text;
}

// Counts fields or items; a string has no size here and throws.
std::size_t Json::Size() const {
    return type == Type::Object ? fields.size()
                                : Expect(*this, Type::Array, "an array").items.size();
}

Json ParseJson(const std::string& text) {
    return Reader(text).Document();
}

// Splitting at each newline is sound because a valid JSON string cannot hold a raw one. Empty text
// gives no values, and an empty line throws, as it holds no value.
std::vector<Json> ParseJsonLines(const std::string& text) {
    std::vector<Json> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without its newline counts as output that was cut off.
        if (end == std::string::npos) throw std::runtime_error("JSON line without its newline");
        values.push_back(ParseJson(text.substr(start, end - start)));
        start = end + 1;
    }
    return values;
}

}  // namespace samples
