#include "platform/process.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <thread>

namespace vexo::basekit::relay::detail::platform {

std::int64_t ProcessId() {
    return static_cast<std::int64_t>(::getpid());
}

std::int64_t UserId() {
    return static_cast<std::int64_t>(::geteuid());
}

std::int64_t GroupId() {
    return static_cast<std::int64_t>(::getegid());
}

bool ToLocalTime(std::time_t seconds, std::tm& local) {
    return ::localtime_r(&seconds, &local) != nullptr;
}

int UsableCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores > 0 ? cores : 1;
}

}  // namespace vexo::basekit::relay::detail::platform
