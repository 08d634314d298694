#include "platform/process.h"

#include <time.h>
#include <unistd.h>

namespace vexo::basekit::relay::detail::platform {

std::int64_t ProcessId() {
    return static_cast<std::int64_t>(::getpid());
}

bool ToLocalTime(std::time_t seconds, std::tm& local) {
    return ::localtime_r(&seconds, &local) != nullptr;
}

}  // namespace vexo::basekit::relay::detail::platform
