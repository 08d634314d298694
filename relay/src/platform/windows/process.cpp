/*
 * Answers the same questions through Win32 and the standard library, giving -1 where there is no
 * number to give.
 */
#include "platform/process.h"

#include <windows.h>

#include <bitset>
#include <thread>

namespace vexo::basekit::relay::detail::platform {

std::int64_t ProcessId() {
    return static_cast<std::int64_t>(::GetCurrentProcessId());
}

// A user is a SID there, not a number.
std::int64_t UserId() {
    return -1;
}

std::int64_t GroupId() {
    return -1;
}

bool ToLocalTime(std::time_t seconds, std::tm& local) {
    // The arguments are in the reverse order of POSIX localtime_r, and 0 means success.
    return ::localtime_s(&local, &seconds) == 0;
}

int UsableCores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // The mask is 0 when the process has threads in several processor groups; the count below then
    // serves instead.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        // One bit per core: a mask of 0x0F gives 4.
        return static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
    }
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores > 0 ? cores : 1;
}

// Not told without the performance counters.
int RunnableThreads() {
    return -1;
}

int OnlineCores() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores > 0 ? cores : -1;
}

}  // namespace vexo::basekit::relay::detail::platform
