// A small JSON writer for depotctl's --json output: objects and arrays built in place, written
// as one line of valid UTF-8.
#pragma once

#include <string>

namespace depotctl {

class JsonArray;

class JsonObject {
public:
    JsonObject& Set(const char* key, const std::string& text);
    JsonObject& Set(const char* key, const char* text);
    JsonObject& Set(const char* key, bool value);
    JsonObject& Set(const char* key, int value);
    JsonObject& Set(const char* key, long long value);
    JsonObject& Set(const char* key, double value);  // NaN and infinities become null
    JsonObject& Set(const char* key, const JsonObject& object);
    JsonObject& Set(const char* key, const JsonArray& array);

    std::string Text() const { return "{" + body_ + "}"; }

private:
    std::string& Key(const char* key);
    std::string body_;
};

class JsonArray {
public:
    JsonArray& Add(const std::string& text);
    JsonArray& Add(int value);
    JsonArray& Add(const JsonObject& object);

    std::string Text() const { return "[" + body_ + "]"; }

private:
    std::string& Next();
    std::string body_;
};

// `text` as a JSON string with its quotes. Bytes that are not valid UTF-8 become U+FFFD, so that
// any file name gives valid JSON.
std::string JsonString(const std::string& text);

// The shortest text that reads back as the same double; null for NaN and infinities.
std::string JsonNumber(double value);

}  // namespace depotctl
