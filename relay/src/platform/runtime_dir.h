// What the runtime needs of the operating system beyond the standard library, one implementation
// per platform (platform/posix/, platform/windows/), chosen by the build. The between-process
// transport has its own entry points (socket_transport.h).
#pragma once

#include <string>

namespace vexo::basekit::relay::detail::platform {

// The per-user directory of server endpoints when RELAY_RUNTIME_DIR names none.
std::string DefaultRuntimeDir();

}  // namespace vexo::basekit::relay::detail::platform
