#include "platform/process.h"

#include <windows.h>

namespace vexo::basekit::relay::detail::platform {

std::int64_t ProcessId() {
    return static_cast<std::int64_t>(::GetCurrentProcessId());
}

bool ToLocalTime(std::time_t seconds, std::tm& local) {
    return ::localtime_s(&local, &seconds) == 0;
}

}  // namespace vexo::basekit::relay::detail::platform
