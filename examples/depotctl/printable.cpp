/*
 * Copies text byte by byte, escaping what a terminal could act on.
 */
#include "printable.h"

#include <cstdio>

namespace depotctl {

std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // A signed char from 0x80 up is negative and would pass the < 0x20 test, breaking UTF-8
        // text.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace depotctl
