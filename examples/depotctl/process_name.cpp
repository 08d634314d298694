/*
 * Reads a process's name from procfs; a failed open leaves the string empty.
 */
#include "process_name.h"

#include <fstream>

namespace depotctl {

std::string ProcessName(std::int64_t pid) {
    if (pid <= 0) return {};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace depotctl
