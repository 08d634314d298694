// The versions built into the shared library, for tools and logs that want to name them.
#pragma once

#include <depoti/export.h>

namespace vexo::iface::depoti {

// The library's release, such as "0.1.0".
DEPOTI_API const char* LibraryVersion();

// The interface version that a client and a service compare when they connect.
DEPOTI_API const char* InterfaceVersion();

}  // namespace vexo::iface::depoti
