// What the runtime needs of the operating system about this process, one implementation per
// platform.
#pragma once

#include <cstdint>
#include <ctime>

namespace vexo::basekit::relay::detail::platform {

std::int64_t ProcessId();
// The effective user and group of this process; -1 where the system has no such numbers.
std::int64_t UserId();
std::int64_t GroupId();

// `seconds` as local calendar time; false if the system cannot convert it.
bool ToLocalTime(std::time_t seconds, std::tm& local);

// The cores this thread may run on (its affinity, as a container's or taskset's limit sets it),
// at least 1. The machine's count would overstate them.
int UsableCores();
// Threads of the whole machine that run or wait for a core now, and the cores it has online; -1
// where the system does not tell.
int RunnableThreads();
int OnlineCores();

}  // namespace vexo::basekit::relay::detail::platform
