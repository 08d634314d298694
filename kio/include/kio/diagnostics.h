// Diagnostics: fatal reports and traces.
//
// A fatal report is built with kio_sds_fatal and handed to kio_sds_log, which takes ownership
// of the record; a trace likewise with kio_trc_msg and kio_trc_log. Records go to stderr, one
// line each, unless a sink is installed with kio::SetSink. On Windows a process without a stderr
// (a GUI program with no console) gets them through OutputDebugString instead.
#pragma once

#include <functional>
#include <string>

#include <kio/export.h>

// Lets GCC and Clang check the arguments of a printf-style function; other compilers take the
// declarations without it. MinGW names the checker that matches the printf its headers select.
#if defined(__MINGW_PRINTF_FORMAT)
#define KIO_PRINTF_FORMAT(string_index, first_to_check) \
    __attribute__((format(__MINGW_PRINTF_FORMAT, string_index, first_to_check)))
#elif defined(__GNUC__) || defined(__clang__)
#define KIO_PRINTF_FORMAT(string_index, first_to_check) \
    __attribute__((format(printf, string_index, first_to_check)))
#else
#define KIO_PRINTF_FORMAT(string_index, first_to_check)
#endif

struct kio_sds_record;
struct kio_trc_record;

extern "C" {

// Formats are printf-style; pass user text as an argument ("%s"), never as the format.
KIO_API kio_sds_record* kio_sds_fatal(int severity, int code, const char* format, ...)
    KIO_PRINTF_FORMAT(3, 4);
KIO_API void kio_sds_log(const char* file, int line, const char* function, const char* tag,
                         kio_sds_record* record);

// Non-zero when the trace level is at least `level`.
KIO_API int trace_enabled(int level);
KIO_API kio_trc_record* kio_trc_msg(const char* format, ...) KIO_PRINTF_FORMAT(1, 2);
KIO_API void kio_trc_log(const char* file, int line, const char* function, const char* tag,
                         kio_trc_record* record);
}

namespace kio {

enum class Kind { Fatal, Trace };

struct Record {
    Kind kind = Kind::Fatal;
    int severity = 0;  // 0 for traces
    int code = 0;      // 0 for traces
    std::string message;
    std::string file;
    int line = 0;
    std::string function;
    std::string tag;
};

// Receives every logged record. An empty sink means stderr.
using Sink = std::function<void(const Record&)>;

// Installs `sink` and returns the one it replaces. Thread-safe; the sink may be called from any
// thread, never under a lock of the caller's.
KIO_API Sink SetSink(Sink sink);

// The trace level starts from the environment variable KIO_TRACE_LEVEL (unset or invalid: 0, off).
KIO_API void SetTraceLevel(int level);
KIO_API int TraceLevel();

// The one-line text written to stderr for a record (without the newline).
KIO_API std::string FormatRecord(const Record& record);

}  // namespace kio
