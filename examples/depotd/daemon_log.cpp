#include "daemon_log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <kio/environment.h>

#include "depot_service.h"

namespace depotd {
namespace {

// The runtime's records that a peer's doings cause (a short or unknown request, a bad frame, a
// refused handshake, a call that the client did not answer in time) or an operator's bad
// setting: warnings. Every other record of the runtime is a fault of this process.
bool IsRuntimeRefusal(int code) {
    switch (code) {
        case 2001:  // a request too short to hold an object id
        case 2002:  // no object under the request's id
        case 2004:  // a setting that does not parse
        case 2101:  // a frame that breaks the protocol
        case 2102:  // a client refused in its handshake
        case 2106:  // a call to a client gave up waiting
            return true;
        default:
            return false;
    }
}

std::atomic<int> threshold{static_cast<int>(Level::Notice)};
std::mutex writeMutex;
bool journal[2] = {false, false};  // stdout, stderr; set once before any thread writes

// Whether `fd` is the stream that JOURNAL_STREAM ("device:inode") names.
bool IsJournal(int fd) {
    const std::string named = kio::Environment("JOURNAL_STREAM");
    if (named.empty()) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    if (std::sscanf(named.c_str(), "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat info {};
    return fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

std::string Now() {
    using std::chrono::system_clock;
    const auto since = system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc{};
    char text[40];
    if (gmtime_r(&seconds, &utc) == nullptr) return "?";
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

// `label` starts each line; `levelWord` says that it only names the level, which the journal's
// priority prefix tells instead.
void WriteLines(Level level, const char* label, bool levelWord, const std::string& text) {
    const bool toStderr = level <= Level::Warning;
    FILE* stream = toStderr ? stderr : stdout;
    const bool toJournal = journal[toStderr ? 1 : 0];
    std::string lines;
    std::size_t begin = 0;
    do {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        if (toJournal) {
            lines += "<" + std::to_string(static_cast<int>(level)) + ">";
        } else {
            lines += Now() + " depotd: ";
        }
        if (!(toJournal && levelWord)) lines += label;
        lines.append(text, begin, end - begin);
        lines += '\n';
        begin = end + 1;
    } while (begin < text.size());
    std::lock_guard<std::mutex> lock(writeMutex);
    std::fwrite(lines.data(), 1, lines.size(), stream);
    std::fflush(stream);
}

// The word a line of this level starts with where no priority prefix tells it.
const char* Label(Level level) {
    switch (level) {
        case Level::Error:
            return "error: ";
        case Level::Warning:
            return "warning: ";
        default:
            return "";
    }
}

}  // namespace

bool ParseLevel(const std::string& text, Level& level) {
    for (Level each : {Level::Error, Level::Warning, Level::Notice, Level::Info, Level::Debug}) {
        if (text == LevelName(each)) {
            level = each;
            return true;
        }
    }
    return false;
}

const char* LevelName(Level level) {
    switch (level) {
        case Level::Error:
            return "error";
        case Level::Warning:
            return "warning";
        case Level::Notice:
            return "notice";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
    }
    return "?";
}

RecordClass ClassOf(const kio::Record& record) {
    if (record.kind == kio::Kind::Trace) return {Level::Debug, false};
    if (record.tag == "DEPOTI") return {Level::Error, true};
    if (record.tag == kTag) {
        return {record.code == kBadRequest ? Level::Warning : Level::Error, false};
    }
    if (record.tag == "RELAY" && IsRuntimeRefusal(record.code)) return {Level::Warning, false};
    return {Level::Error, false};
}

void Log::Configure(Level level) {
    threshold.store(static_cast<int>(level));
    journal[0] = IsJournal(STDOUT_FILENO);
    journal[1] = IsJournal(STDERR_FILENO);
}

bool Log::Enabled(Level level) {
    return static_cast<int>(level) <= threshold.load();
}

void Log::Write(Level level, const std::string& text) {
    if (Enabled(level)) WriteLines(level, Label(level), true, text);
}

void Log::WriteAlways(Level level, const std::string& text) {
    WriteLines(level, Label(level), true, text);
}

void Log::Record(const kio::Record& record) {
    const RecordClass what = ClassOf(record);
    // Traces were asked for by their own level (KIO_TRACE_LEVEL or --log-level debug).
    if (record.kind == kio::Kind::Trace) {
        WriteLines(Level::Debug, "trace: ", false,
                   record.function + (record.message.empty() ? "" : ": " + record.message));
        return;
    }
    if (!Enabled(what.level)) return;
    std::string text = record.message + " [" + record.tag + " " + std::to_string(record.code) + "]";
    // Where it came from helps with a fault, not with a client's slip.
    if (what.level == Level::Error) {
        text +=
            " (" + record.function + ", " + record.file + ":" + std::to_string(record.line) + ")";
    }
    WriteLines(what.level, what.fatal ? "FATAL: " : Label(what.level), !what.fatal, text);
}

}  // namespace depotd
