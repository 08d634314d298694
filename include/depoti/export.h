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

// An exported class with a member or a base of a standard-library type is one that MSVC warns
// of (C4251, C4275): the DLL does not export that type, so a program must be built with the
// same standard library as the DLL. Private state goes behind a pointer instead; these mark the
// few public members and bases that callers use as they stand, and silence those two warnings
// there only.
#if defined(_MSC_VER)
#define DEPOTI_STD_IN_INTERFACE_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4251 4275))
#define DEPOTI_STD_IN_INTERFACE_END __pragma(warning(pop))
#else
#define DEPOTI_STD_IN_INTERFACE_BEGIN
#define DEPOTI_STD_IN_INTERFACE_END
#endif

namespace vexo::basekit::relay {}

namespace vexo::iface::depoti {
namespace relay = ::vexo::basekit::relay;
}
