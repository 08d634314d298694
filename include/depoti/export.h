#pragma once

#if defined(_WIN32)
#if defined(DEPOTI_STATIC)
#define DEPOTI_API  // linked from the static archive: nothing to import
#elif defined(DEPOTI_BUILDING)
#define DEPOTI_API __declspec(dllexport)
#else
#define DEPOTI_API __declspec(dllimport)
#endif
#else
#define DEPOTI_API __attribute__((visibility("default")))
#endif

namespace vexo::basekit::relay {}

namespace vexo::iface::depoti {
namespace relay = ::vexo::basekit::relay;
}
