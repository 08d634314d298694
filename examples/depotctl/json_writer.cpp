/*
 * Builds JSON by appending to one string per object or array, which holds the members without the
 * outer brackets. Text() adds those, so a nested value goes in as finished text and later changes
 * to it do not reach its parent. Strings and keys pass through one escaper, which checks UTF-8
 * sequence by sequence.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace depotctl {
namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF included).
std::size_t Utf8Length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint32_t code = 0;
    // Smallest code point that needs this length; anything below it is overlong. C0 AF gives code
    // 0x2F, under 0x80, and is rejected; E2 82 AC gives 0x20AC, above 0x800, and returns 3.
    std::uint32_t least = 0;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    // Must precede the loop, which would otherwise read past a sequence cut off at the end.
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const std::size_t length = Utf8Length(text, at);
        if (length == 0) {
            out += "\\ufffd";
            // Skips one byte only, so valid text after a broken sequence survives: E2 82 41 gives
            // two replacements, then A.
            ++at;
            continue;
        }
        if (length > 1) {
            out.append(text, at, length);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // Six characters and the terminator fit, as c is at most 0x7F here.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
        at += length;
    }
    return out + "\"";
}

std::string JsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminator, so the end comes from result.ptr.
    return std::string(buffer, result.ptr);
}

// Leaves the object waiting for a value, which the caller must append at once. Repeated keys are
// not detected; both are written.
std::string& JsonObject::Key(const char* key) {
    if (!body_.empty()) body_ += ',';
    body_ += JsonString(key);
    body_ += ':';
    return body_;
}

JsonObject& JsonObject::Set(const char* key, const std::string& text) {
    Key(key) += JsonString(text);
    return *this;
}
// Without this overload a literal would convert to bool and be written as true. text must not be
// null.
JsonObject& JsonObject::Set(const char* key, const char* text) {
    return Set(key, std::string(text));
}
JsonObject& JsonObject::Set(const char* key, bool value) {
    Key(key) += value ? "true" : "false";
    return *this;
}
JsonObject& JsonObject::Set(const char* key, int value) {
    Key(key) += std::to_string(value);
    return *this;
}
JsonObject& JsonObject::Set(const char* key, long long value) {
    Key(key) += std::to_string(value);
    return *this;
}
JsonObject& JsonObject::Set(const char* key, double value) {
    Key(key) += JsonNumber(value);
    return *this;
}
JsonObject& JsonObject::Set(const char* key, const JsonObject& object) {
    Key(key) += object.Text();
    return *this;
}
JsonObject& JsonObject::Set(const char* key, const JsonArray& array) {
    Key(key) += array.Text();
    return *this;
}

std::string& JsonArray::Next() {
    // Works as a first-element test because every value adds at least one character, even an empty
    // string its two quotes.
    if (!body_.empty()) body_ += ',';
    return body_;
}

JsonArray& JsonArray::Add(const std::string& text) {
    Next() += JsonString(text);
    return *this;
}
JsonArray& JsonArray::Add(int value) {
    Next() += std::to_string(value);
    return *this;
}
JsonArray& JsonArray::Add(const JsonObject& object) {
    Next() += object.Text();
    return *this;
}

}  // namespace depotctl
