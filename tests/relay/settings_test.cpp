// Settings come from the environment once per process, so each case runs in a fresh child
// process (a death test that re-runs this binary) with its own environment.
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>  // geteuid
#endif

#include "records.h"
#include "relay/support.h"
#include "support/environment.h"

namespace relay_test {
namespace {

using relay::Settings;

// One row of the suite: the child's environment, and what reading it must give. The name becomes
// the last part of the test's name, so it has to be unique among the rows and hold nothing but
// letters, digits and underscores, or GoogleTest refuses it.
struct EnvironmentCase {
    std::string name;
    std::vector<std::pair<const char*, const char*>> variables;  // nullptr: unset
    // The exact count, not a minimum: a record too many fails the case just as one too few does.
    // The rows count one for each rejected variable, so a row with seven bad values expects 7.
    int badSettingRecords;
    // Runs in the child, where its result becomes part of the exit code. A failing row therefore
    // does not tell which field was wrong.
    std::function<bool(const Settings&)> expected;
};

// The child inherits the environment of whoever runs the tests, so each variable a row sets, or a
// default depends on, has to be listed here. One left out could leak in from a developer's shell
// and change the result of an unrelated row.
const char* const kAll[] = {"RELAY_MAX_MESSAGE_SIZE",
                            "RELAY_MAX_REQUESTS_IN_SERVICE",
                            "RELAY_ALLOW_GID",
                            "RELAY_RUNTIME_DIR",
                            "XDG_RUNTIME_DIR",
                            "LOCALAPPDATA",
                            "RELAY_MAX_CONNECTIONS",
                            "RELAY_MAX_CONNECTIONS_PER_UID",
                            "RELAY_MAX_CONNECTIONS_PER_PROCESS",
                            "RELAY_MAX_HANDSHAKES",
                            "RELAY_MAX_HANDSHAKES_PER_UID",
                            "RELAY_HANDSHAKE_TIMEOUT_MS",
                            "RELAY_CONNECT_TIMEOUT_MS",
                            "RELAY_SERVER_UID",
                            "RELAY_LISTEN_BACKLOG",
                            "RELAY_MAX_NESTED_SERVING",
                            "RELAY_MAX_CONNECTION_BUFFER",
                            "RELAY_MAX_PROCESS_BUFFER",
                            "RELAY_PARTIAL_FRAME_TIMEOUT_MS",
                            "RELAY_WRITE_TIMEOUT_MS",
                            "RELAY_CALL_TIMEOUT_MS",
                            "RELAY_SPIN_US"};

// True when each setting except runtimeDir has its default. The directory depends on the platform,
// so the nothing_set rows check it next to this. A changed default has to be changed here too, or
// the rows with rejected values fail along with nothing_set.
bool Defaults(const Settings& s) {
    return s.maxMessageSize == 64u * 1024u * 1024u && s.maxRequestsInService == 64 &&
           s.allowedGroup == -1 && s.maxConnections == 1024 && s.maxConnectionsPerUid == 768 &&
           s.maxConnectionsPerProcess == 512 && s.maxHandshakes == 512 &&
           s.maxHandshakesPerUid == 256 && s.handshakeTimeoutMs == 5000 &&
           s.connectTimeoutMs == 10000 && s.serverUid == -1 && s.listenBacklog == 1024 &&
           s.maxNestedServing == 16 && s.maxConnectionBuffer == 65u * 1024u * 1024u &&
           s.maxProcessBuffer == 256u * 1024u * 1024u && s.partialFrameTimeoutMs == 10000 &&
           s.writeTimeoutMs == 10000 && s.callTimeoutMs == 0 && s.spinMicroseconds == 100;
}

// Where endpoints go by default differs by platform; the other cases are the same everywhere.
#if defined(_WIN32)
bool EndsWith(const std::string& text, const std::string& tail) {
    // The size is compared first because the subtraction is unsigned: for a text of 1 character
    // and a tail of 6 it would wrap to a huge position, and compare would throw std::out_of_range.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<EnvironmentCase> PlatformCases() {
    return {
        {"nothing_set",
         {},
         0,
         [](const Settings& s) {
             // The tail "\\relay" is 6 characters long, so a size above 6 demands some directory
             // in front of it. Which one is left open, as LOCALAPPDATA is unset in this row.
             return Defaults(s) && s.runtimeDir.size() > 6 && EndsWith(s.runtimeDir, "\\relay");
         }},
        {"local_app_data",
         {{"LOCALAPPDATA", "C:\\Users\\x\\AppData\\Local"}},
         0,
         [](const Settings& s) { return s.runtimeDir == "C:\\Users\\x\\AppData\\Local\\relay"; }},
    };
}
#else
std::vector<EnvironmentCase> PlatformCases() {
    return {
        {"nothing_set",
         {},
         0,
         [](const Settings& s) {
             // The child runs as the same user as the test, so both sides use the same id: for
             // user 1000 the directory is /tmp/relay-1000.
             return Defaults(s) && s.runtimeDir == "/tmp/relay-" + std::to_string(geteuid());
         }},
        {"xdg_when_runtime_dir_is_empty",
         {{"RELAY_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
         0,
         [](const Settings& s) { return s.runtimeDir == "/run/user/7/relay"; }},
    };
}
#endif

// Built when the tests are registered, in the parent and again in each child, which finds its row
// by the test's name. The rows must therefore come out the same in each run of the binary.
std::vector<EnvironmentCase> Cases() {
    std::vector<EnvironmentCase> cases = PlatformCases();
    std::vector<EnvironmentCase> common = {
        {"runtime_dir_wins",
         {{"RELAY_RUNTIME_DIR", "/srv/relay"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
         0,
         [](const Settings& s) { return s.runtimeDir == "/srv/relay"; }},
        {"bounds_and_deadlines",
         {{"RELAY_MAX_NESTED_SERVING", "3"},
          {"RELAY_MAX_CONNECTION_BUFFER", "5000"},
          {"RELAY_MAX_PROCESS_BUFFER", "8000000000"},
          {"RELAY_PARTIAL_FRAME_TIMEOUT_MS", "250"},
          {"RELAY_WRITE_TIMEOUT_MS", "750"},
          {"RELAY_CALL_TIMEOUT_MS", "1500"},
          {"RELAY_SPIN_US", "0"}},
         0,
         [](const Settings& s) {
             // Each value differs from its default, so a variable that was ignored would show.
             // 8000000000 is above 4294967295, which makes the row fail if the size passes through
             // 32 bits. A spin time of 0 is accepted, while the next row has 0 rejected for other
             // settings.
             return s.maxNestedServing == 3 && s.maxConnectionBuffer == 5000 &&
                    s.maxProcessBuffer == 8000000000u && s.partialFrameTimeoutMs == 250 &&
                    s.writeTimeoutMs == 750 && s.callTimeoutMs == 1500 && s.spinMicroseconds == 0;
         }},
        {"bad_bounds_and_deadlines",
         {{"RELAY_MAX_NESTED_SERVING", "0"},
          {"RELAY_MAX_CONNECTION_BUFFER", "-1"},
          {"RELAY_MAX_PROCESS_BUFFER", "lots"},
          {"RELAY_PARTIAL_FRAME_TIMEOUT_MS", "0"},
          {"RELAY_WRITE_TIMEOUT_MS", "1e3"},
          {"RELAY_CALL_TIMEOUT_MS", "-5"},
          {"RELAY_SPIN_US", "2000000"}},
         7,
         Defaults},
        {"numbers",
         {{"RELAY_MAX_MESSAGE_SIZE", "1024"},
          {"RELAY_MAX_REQUESTS_IN_SERVICE", "3"},
          {"RELAY_ALLOW_GID", "100"}},
         0,
         [](const Settings& s) {
             return s.maxMessageSize == 1024 && s.maxRequestsInService == 3 &&
                    s.allowedGroup == 100;
         }},
        {"limits",
         {{"RELAY_MAX_CONNECTIONS", "5000"},
          {"RELAY_MAX_CONNECTIONS_PER_UID", "4000"},
          {"RELAY_MAX_CONNECTIONS_PER_PROCESS", "3000"},
          {"RELAY_MAX_HANDSHAKES", "9"},
          {"RELAY_MAX_HANDSHAKES_PER_UID", "3"},
          {"RELAY_HANDSHAKE_TIMEOUT_MS", "250"},
          {"RELAY_CONNECT_TIMEOUT_MS", "1500"},
          {"RELAY_SERVER_UID", "65534"},
          {"RELAY_LISTEN_BACKLOG", "16"}},
         0,
         [](const Settings& s) {
             // None of these equals its default, so a variable that is not read, or is stored in
             // another field, fails the row.
             return s.maxConnections == 5000 && s.maxConnectionsPerUid == 4000 &&
                    s.maxConnectionsPerProcess == 3000 && s.maxHandshakes == 9 &&
                    s.maxHandshakesPerUid == 3 && s.handshakeTimeoutMs == 250 &&
                    s.connectTimeoutMs == 1500 && s.serverUid == 65534 && s.listenBacklog == 16;
         }},
        {"bad_limits_keep_defaults",
         {{"RELAY_MAX_CONNECTIONS", "0"},
          {"RELAY_MAX_HANDSHAKES", "-1"},
          {"RELAY_HANDSHAKE_TIMEOUT_MS", "soon"},
          {"RELAY_SERVER_UID", "-2"}},
         4,
         Defaults},
        {"bad_numbers_keep_defaults",
         {{"RELAY_MAX_MESSAGE_SIZE", "12abc"},
          {"RELAY_MAX_REQUESTS_IN_SERVICE", "0"},
          {"RELAY_ALLOW_GID", "-5"}},
         3,
         Defaults},
    };
    cases.insert(cases.end(), common.begin(), common.end());
    return cases;
}

class SettingsFromEnvironment : public ::testing::TestWithParam<EnvironmentCase> {
protected:
    // The threadsafe style starts the binary anew instead of only forking. A forked child would
    // inherit settings that an earlier test in this process had already read, and its own
    // environment would then have no effect.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit code 0 when the child saw what was expected.
void ReadInFreshProcess(const EnvironmentCase& c) {
    // Clearing comes first, then the row's own variables, and both come before the first Get,
    // which reads the environment once.
    for (const char* name : kAll) support::UnsetVariable(name);
    for (const auto& variable : c.variables) support::SetVariable(variable.first, variable.second);
    // Has to exist before Get is called: the bad values are reported while the environment is
    // read, and a later sink would miss those records.
    RecordSink sink;
    const Settings settings = Settings::Get();
    const bool reported =
        sink.CountCode(vexo::basekit::relay::detail::kBadSetting) == c.badSettingRecords;
    // The exit code is what carries the result to the parent. The function must end the process on
    // each path, since EXPECT_EXIT fails when its statement returns.
    std::exit(c.expected(settings) && reported ? 0 : 1);
}

TEST_P(SettingsFromEnvironment, AreReadOnFirstUse) {
    EXPECT_EXIT(ReadInFreshProcess(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFromEnvironment, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// Read on every call without a copy of the settings: it must still be what Get gives, from the
// environment on first use and after every Set.
void MaxMessageSizeInFreshProcess() {
    for (const char* name : kAll) support::UnsetVariable(name);
    support::SetVariable("RELAY_MAX_MESSAGE_SIZE", "4096");
    // MaxMessageSize is asked before Get, and && keeps that order, so it has to trigger the
    // reading of the environment by itself.
    const bool first = Settings::MaxMessageSize() == 4096 && Settings::Get().maxMessageSize == 4096;
    Settings changed = Settings::Get();
    changed.maxMessageSize = 100;
    Settings::Set(changed);
    const bool set = Settings::MaxMessageSize() == 100;
    std::exit(first && set ? 0 : 1);
}

TEST(Settings, MaxMessageSizeIsTheCurrentSetting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(MaxMessageSizeInFreshProcess(), ::testing::ExitedWithCode(0), "");
}

// Runs in the test process itself, so it must put the original settings back for the tests after
// it. The checks are EXPECT, not ASSERT, so a failure still reaches the restoring Set.
TEST(Settings, SetReplacesTheCurrentSettings) {
    const Settings original = Settings::Get();
    Settings changed = original;
    changed.maxRequestsInService = original.maxRequestsInService + 1;
    changed.runtimeDir = "/elsewhere";
    Settings::Set(changed);
    EXPECT_EQ(Settings::Get().maxRequestsInService, original.maxRequestsInService + 1);
    EXPECT_EQ(Settings::Get().runtimeDir, "/elsewhere");
    changed.maxMessageSize = original.maxMessageSize + 1;
    Settings::Set(changed);
    EXPECT_EQ(Settings::MaxMessageSize(), original.maxMessageSize + 1);
    Settings::Set(original);
    EXPECT_EQ(Settings::MaxMessageSize(), original.maxMessageSize);
}

}  // namespace
}  // namespace relay_test
