#include <depoti/version.h>

#include "depotiprotocol.h"

namespace vexo::iface::depoti {

// Set by the build from the project's version, so that it names the library actually loaded.
const char* LibraryVersion() {
    return DEPOTI_LIBRARY_VERSION;
}

const char* InterfaceVersion() {
    return protocol::kVersion;
}

}  // namespace vexo::iface::depoti
