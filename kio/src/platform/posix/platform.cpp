/*
 * Converts times to UTC and writes record lines to stderr.
 */
#include "platform/platform.h"

#include <cstdio>

namespace kio::platform {

bool ToUtc(std::time_t seconds, std::tm& utc) {
    // gmtime_r fills the caller's struct, not a shared static one.
    return gmtime_r(&seconds, &utc) != nullptr;
}

void WriteRecordLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kio::platform
