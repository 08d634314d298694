// The binding's diagnostics records: every fatal report has severity 1, code 11504 and the tag
// "DEPOTI", and names the source, line and qualified function that made it.
#pragma once

#include <string>

#include <kio/diagnostics.h>

namespace vexo::iface::depoti::records {

constexpr const char* kTag = "DEPOTI";
constexpr int kSeverity = 1;
constexpr int kCode = 11504;

// The message is printed as it stands, never read as a format.
inline void Fatal(const char* file, int line, const char* function, const std::string& message) {
    kio_sds_log(file, line, function, kTag, kio_sds_fatal(kSeverity, kCode, "%s", message.c_str()));
}

inline void Fatal(const char* file, int line, const std::string& function,
                  const std::string& message) {
    Fatal(file, line, function.c_str(), message);
}

// An entry trace at level 2, with an empty text.
inline void Trace(const char* file, int line, const char* function) {
    if (trace_enabled(2)) kio_trc_log(file, line, function, kTag, kio_trc_msg("%s", ""));
}

}  // namespace vexo::iface::depoti::records
