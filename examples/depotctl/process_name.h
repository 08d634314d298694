// The name of a process on this machine, for people who read pids.
#pragma once

#include <cstdint>
#include <string>

namespace depotctl {

// The process's command name (/proc/PID/comm); empty when it is gone, unknown (pid < 0) or
// cannot be read.
std::string ProcessName(std::int64_t pid);

}  // namespace depotctl
