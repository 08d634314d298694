#include "platform/runtime_dir.h"

#include <kio/environment.h>

#include <windows.h>  // the build defines NOMINMAX and WIN32_LEAN_AND_MEAN

namespace vexo::basekit::relay::detail::platform {

// The user's local application data folder is private to the user; the temporary folder (also
// per user on Windows) is the fallback.
std::string DefaultRuntimeDir() {
    const std::string local = kio::Environment("LOCALAPPDATA");
    if (!local.empty()) return local + "\\relay";
    char temp[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof temp, temp);
    if (length == 0 || length > MAX_PATH) return "relay";
    return std::string(temp, length) + "relay";
}

}  // namespace vexo::basekit::relay::detail::platform
