// What the diagnostics library needs of the operating system, one implementation per platform
// (platform/posix/, platform/windows/), chosen by the build.
#pragma once

#include <ctime>
#include <string>

namespace kio::platform {

// `seconds` as UTC calendar time; false if the system cannot convert it.
bool ToUtc(std::time_t seconds, std::tm& utc);

// Writes one finished record line (newline included) where records go when no sink is set.
void WriteRecordLine(const std::string& line);

}  // namespace kio::platform
