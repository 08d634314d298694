#include "platform/runtime_dir.h"

#include <cstdlib>

#include <unistd.h>

namespace vexo::basekit::relay::detail::platform {

std::string DefaultRuntimeDir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/relay";
    return "/tmp/relay-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

}  // namespace vexo::basekit::relay::detail::platform
