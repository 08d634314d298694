// How depotd classes the diagnostics records it logs: FATAL only for the library's fatal
// reports, a client's bad input a warning, the service's and the runtime's faults errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_log.h"

namespace {

using depotd::Level;

TEST(DaemonLog, RecordsAreClassedByWhoseDoingTheyTell) {
    struct Case {
        kio::Kind kind;
        const char* tag;
        int code;
        Level level;
        bool fatal;
    };
    const std::vector<Case> cases = {
        {kio::Kind::Fatal, "DEPOTI", 11504, Level::Error, true},    // the library's reports
        {kio::Kind::Fatal, "DEPOTD", 4001, Level::Warning, false},  // a request refused
        {kio::Kind::Fatal, "DEPOTD", 4002, Level::Error, false},    // the service failed
        {kio::Kind::Fatal, "RELAY", 2101, Level::Warning, false},   // a peer's bad frame
        {kio::Kind::Fatal, "RELAY", 2102, Level::Warning, false},   // a handshake refused
        {kio::Kind::Fatal, "RELAY", 2004, Level::Warning, false},   // a bad setting
        {kio::Kind::Fatal, "RELAY", 2003, Level::Error, false},     // an implementation threw
        {kio::Kind::Fatal, "RELAY", 2103, Level::Error, false},     // the endpoint failed
        {kio::Kind::Fatal, "OTHER", 1, Level::Error, false},
        {kio::Kind::Trace, "RELAY", 0, Level::Debug, false},
    };
    for (const Case& c : cases) {
        kio::Record record;
        record.kind = c.kind;
        record.tag = c.tag;
        record.code = c.code;
        const depotd::RecordClass what = depotd::ClassOf(record);
        EXPECT_EQ(what.level, c.level) << c.tag << " " << c.code;
        EXPECT_EQ(what.fatal, c.fatal) << c.tag << " " << c.code;
    }
}

TEST(DaemonLog, LevelsHaveTheirNames) {
    for (Level level : {Level::Error, Level::Warning, Level::Notice, Level::Info, Level::Debug}) {
        Level parsed = Level::Notice;
        EXPECT_TRUE(depotd::ParseLevel(depotd::LevelName(level), parsed));
        EXPECT_EQ(parsed, level);
    }
    Level untouched = Level::Info;
    for (const char* text : {"", "Info", "6", "verbose", "warn"}) {
        EXPECT_FALSE(depotd::ParseLevel(text, untouched)) << text;
    }
    EXPECT_EQ(untouched, Level::Info);
}

}  // namespace
