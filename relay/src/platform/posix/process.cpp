/*
 * Answers questions about this process and the machine through POSIX calls, with Linux-only
 * sources for core affinity and load. Where those fail, the core count falls back to the standard
 * library's and the load to -1.
 */
#include "platform/process.h"

#include <fcntl.h>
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
    // hardware_concurrency may return 0 when it cannot tell.
    return cores > 0 ? cores : 1;
}

int RunnableThreads() {
#if defined(__linux__)
    // The fourth field of /proc/loadavg: "runnable/all" threads, e.g. "0.20 0.18 0.12 3/456 789".
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    // One byte is kept back for the terminator written below.
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* at = text;
    // Stops just past the third space, in the example at the 3 of "3/456".
    for (int spaces = 0; *at != '\0' && spaces < 3; ++at) {
        if (*at == ' ') ++spaces;
    }
    int count = 0;
    bool digits = false;
    // The bound keeps the int from overflowing; a longer number stops at a digit instead of the
    // slash and gives -1.
    for (; *at >= '0' && *at <= '9' && count < 1000000; ++at) {
        count = count * 10 + (*at - '0');
        digits = true;
    }
    return digits && *at == '/' ? count : -1;
#else
    return -1;
#endif
}

int OnlineCores() {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<int>(cores) : -1;
}

}  // namespace vexo::basekit::relay::detail::platform
