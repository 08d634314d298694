/*
 * Turns printf-style calls into log records and delivers each to the installed sink, or as a line
 * of text to the platform's writer when there is none. Reporting takes two calls: the first
 * formats the message into a heap record, the second takes that record over, adds the source
 * position and frees it, so a record that is never logged leaks. The sink and the trace level are
 * shared by the whole process, the sink under a mutex and the level as an atomic. Logging a trace
 * does not test the level; that is left to the caller.
 */
#include <kio/diagnostics.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <kio/environment.h>

#include "platform/platform.h"

struct kio_sds_record {
    int severity;
    int code;
    std::string message;
};

struct kio_trc_record {
    std::string message;
};

namespace kio {
namespace {

// Formats into a stack buffer first and allocates a larger text only when needed. A null format or
// a formatting error gives "".
std::string FormatV(const char* format, va_list args) {
    if (format == nullptr) return {};
    va_list copy;
    // The first pass uses up its argument list, so it works on a copy and leaves args for a second
    // pass.
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    // n leaves out the terminator: 255 characters still fit in the 256 bytes, while 256 need the
    // second pass.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n), '\0');
    std::vsnprintf(&text[0], text.size() + 1, format, args);
    return text;
}

int LevelFromEnvironment() {
    const std::string value = Environment("KIO_TRACE_LEVEL");
    if (value.empty()) return 0;
    char* end = nullptr;
    const long level = std::strtol(value.c_str(), &end, 10);
    // Text after the number rejects the whole value: "3" gives 3, but "3x" and "1001" give 0. A
    // number too large for long is clamped by strtol and fails the range test too.
    if (*end != '\0' || level < 0 || level > 1000) return 0;
    return static_cast<int>(level);
}

// The environment is read once, on first use; later changes to the variable have no effect.
std::atomic<int>& Level() {
    static std::atomic<int> level{LevelFromEnvironment()};
    return level;
}

// The sink is copied out under the lock and called without it, so a sink may log itself or
// replace the sink without deadlocking. Both are never destroyed: records also come from the
// destructors of other libraries' statics at exit, which may run after these would have gone.
std::mutex& SinkMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<const Sink>& CurrentSink() {
    static auto* sink = new std::shared_ptr<const Sink>;
    return *sink;
}

void Emit(Record&& record) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard<std::mutex> lock(SinkMutex());
        // Copying the pointer keeps this sink alive during the call, even if another thread
        // replaces it meanwhile.
        sink = CurrentSink();
    }
    if (sink && *sink) {
        (*sink)(record);
        return;
    }
    platform::WriteRecordLine(FormatRecord(record) + "\n");
}

// Building a std::string from a null pointer is undefined, so null names from C callers become "".
const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

// An empty sink is stored as a null pointer, which sends records back to the platform's writer.
// Another thread may still be inside the old sink when this returns, so whatever that sink uses
// must outlive such a call.
Sink SetSink(Sink sink) {
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::shared_ptr<const Sink> previous;
    {
        std::lock_guard<std::mutex> lock(SinkMutex());
        previous = std::move(CurrentSink());
        CurrentSink() = std::move(next);
    }
    return previous ? *previous : Sink{};
}

void SetTraceLevel(int level) {
    // Negative levels become 0, so the level never falls below 0.
    Level().store(level < 0 ? 0 : level);
}

int TraceLevel() {
    return Level().load();
}

// The time stamp is taken here, when the line is formatted, not when the record was built.
std::string FormatRecord(const Record& record) {
    using std::chrono::system_clock;
    const system_clock::time_point now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm utc{};
    platform::ToUtc(seconds, utc);
    char stamp[64];
    // tm counts years from 1900 and months from 0, hence the additions. A clock before 1970 leaves
    // a negative remainder, so -250 is printed as 750.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  millis < 0 ? millis + 1000 : millis);
    std::string line = stamp;
    if (record.kind == Kind::Fatal) {
        line += " FATAL/" + std::to_string(record.severity);
    } else {
        line += " TRACE";
    }
    // After the stamp, severity 2 and code 17 give "FATAL/2 [tag] code=17 a.cpp:42 Run: text"; a
    // trace has neither number.
    line += " [" + record.tag + "]";
    if (record.kind == Kind::Fatal) line += " code=" + std::to_string(record.code);
    line += " " + record.file + ":" + std::to_string(record.line) + " " + record.function + ": " +
            record.message;
    return line;
}

}  // namespace kio

extern "C" {

kio_sds_record* kio_sds_fatal(int severity, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    auto* record = new kio_sds_record{severity, code, kio::FormatV(format, args)};
    va_end(args);
    return record;
}

void kio_sds_log(const char* file, int line, const char* function, const char* tag,
                 kio_sds_record* record) {
    // Owned from the first line, so the record is freed on every way out, also when the sink
    // throws.
    std::unique_ptr<kio_sds_record> owned(record);
    if (!owned) return;
    kio::Record out;
    out.kind = kio::Kind::Fatal;
    out.severity = owned->severity;
    out.code = owned->code;
    out.message = std::move(owned->message);
    out.file = kio::OrEmpty(file);
    out.line = line;
    out.function = kio::OrEmpty(function);
    out.tag = kio::OrEmpty(tag);
    kio::Emit(std::move(out));
}

// As the level is at least 0, asking for level 0 gives 1 even when tracing is off; callers should
// use 1 or more.
int trace_enabled(int level) {
    return kio::TraceLevel() >= level ? 1 : 0;
}

kio_trc_record* kio_trc_msg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    auto* record = new kio_trc_record{kio::FormatV(format, args)};
    va_end(args);
    return record;
}

void kio_trc_log(const char* file, int line, const char* function, const char* tag,
                 kio_trc_record* record) {
    std::unique_ptr<kio_trc_record> owned(record);
    if (!owned) return;
    kio::Record out;
    // Severity and code keep their default of 0.
    out.kind = kio::Kind::Trace;
    out.message = std::move(owned->message);
    out.file = kio::OrEmpty(file);
    out.line = line;
    out.function = kio::OrEmpty(function);
    out.tag = kio::OrEmpty(tag);
    kio::Emit(std::move(out));
}

}  // extern "C"
