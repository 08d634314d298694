// depotd's log: one line per event, filtered by level. Lines of notice and below go to stdout,
// warnings and errors to stderr. On a terminal or in a file each line starts with the time (UTC)
// and "depotd: "; a stream that is the journal (JOURNAL_STREAM names its device and inode) gets
// the journal's priority prefix ("<4>") instead, since the journal stamps the time itself.
#pragma once

#include <string>

#include <kio/diagnostics.h>

namespace depotd {

// The syslog priorities the journal knows, most severe first.
enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// "error", "warning", "notice", "info", "debug"; false for any other text.
bool ParseLevel(const std::string& text, Level& level);
const char* LevelName(Level level);

// What a diagnostics record is in the log: the library's fatal reports are FATAL (errors that
// say so), a client's bad input is a warning (a refusal), faults of the service and of the
// runtime are errors, traces are for debugging.
struct RecordClass {
    Level level = Level::Error;
    bool fatal = false;
};
RecordClass ClassOf(const kio::Record& record);

// The log of this process. Thread-safe; a line is written whole.
class Log {
public:
    // Lines above `threshold` (less severe) are dropped. Looks at JOURNAL_STREAM once.
    static void Configure(Level threshold);
    static bool Enabled(Level level);

    // One line per line of `text`, when the level is enabled.
    static void Write(Level level, const std::string& text);
    // The same whatever the threshold: for what the operator asked for (a status on SIGUSR1).
    static void WriteAlways(Level level, const std::string& text);
    // A diagnostics record as a line of the log (install as the kio sink).
    static void Record(const kio::Record& record);
};

}  // namespace depotd
