// What status snapshots need of the operating system, one implementation per platform.
#pragma once

#include <cstdint>
#include <ctime>

namespace vexo::basekit::relay::detail::platform {

std::int64_t ProcessId();

// `seconds` as local calendar time; false if the system cannot convert it.
bool ToLocalTime(std::time_t seconds, std::tm& local);

}  // namespace vexo::basekit::relay::detail::platform
