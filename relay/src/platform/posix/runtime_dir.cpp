/*
 * Puts the directory under XDG_RUNTIME_DIR when set, else in /tmp under the effective user id,
 * e.g. /tmp/relay-1000.
 */
#include "platform/runtime_dir.h"

#include <kio/environment.h>

#include <unistd.h>

namespace vexo::basekit::relay::detail::platform {

std::string DefaultRuntimeDir() {
    const std::string xdg = kio::Environment("XDG_RUNTIME_DIR");
    if (!xdg.empty()) return xdg + "/relay";
    return "/tmp/relay-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

}  // namespace vexo::basekit::relay::detail::platform
