// A strict JSON reader for the tests that read depotctl --json: any text that is not valid JSON
// fails the parse, so the tests also check that the output is JSON at all.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace samples {

struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    bool Has(const std::string& key) const { return fields.count(key) != 0; }
    // These throw std::runtime_error when the value is of another type or the field is missing.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](std::size_t index) const;
    int Int() const;
    bool Bool() const;
    const std::string& Str() const;
    std::size_t Size() const;
};

// Throws std::runtime_error for anything but exactly one JSON value (white space around it).
Json ParseJson(const std::string& text);

// One value per line, as depotctl --json writes them.
std::vector<Json> ParseJsonLines(const std::string& text);

}  // namespace samples
