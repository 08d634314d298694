/*
 * Checks how log calls become records and where those records go. Most tests install a sink, log
 * through the kio_sds_log and kio_trc_log macros and compare what the sink received; others format
 * a record directly, or capture stderr with no sink set. Sink and trace level are shared by the
 * whole process, so a test that changes one puts it back before it ends, or the tests after it
 * would run with its settings.
 */
#include <kio/diagnostics.h>
#include <kio/environment.h>

#include <gtest/gtest.h>

#include "support/records.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using RecordingSink = support::RecordSink;

TEST(Diagnostics, FatalReportCarriesEveryField) {
    RecordingSink sink;
    kio_sds_log("depotistub.cpp", 265, "vexo::iface::depoti::DepotStub::Receive", "DEPOTI",
                kio_sds_fatal(1, 11504, "Unsupported method"));
    const auto records = sink.All();
    ASSERT_EQ(records.size(), 1u);
    const kio::Record& r = records[0];
    EXPECT_EQ(r.kind, kio::Kind::Fatal);
    EXPECT_EQ(r.severity, 1);
    EXPECT_EQ(r.code, 11504);
    EXPECT_EQ(r.message, "Unsupported method");
    EXPECT_EQ(r.file, "depotistub.cpp");
    EXPECT_EQ(r.line, 265);
    EXPECT_EQ(r.function, "vexo::iface::depoti::DepotStub::Receive");
    EXPECT_EQ(r.tag, "DEPOTI");
}

TEST(Diagnostics, FormatsAreApplied) {
    RecordingSink sink;
    const std::string text = "spool";
    kio_sds_log("f", 1, "g", "T",
                kio_sds_fatal(1, 11504, "Value is not a FileType: %s", text.c_str()));
    // A text longer than any fixed buffer must come out whole.
    const std::string long_text(1000, 'x');
    // The message must come out at its full 1002 characters, the 1000 letters and the two
    // brackets.
    kio_trc_log("f", 2, "g", "T", kio_trc_msg("<%s>", long_text.c_str()));
    const auto records = sink.All();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Value is not a FileType: spool");
    EXPECT_EQ(records[1].kind, kio::Kind::Trace);
    EXPECT_EQ(records[1].message, "<" + long_text + ">");
}

TEST(Diagnostics, TextPassedAsArgumentIsNeverInterpreted) {
    RecordingSink sink;
    // Taken as a format, this text would read arguments that were not passed, and %n would even
    // write through one. Given as the argument of "%s" it must arrive unchanged.
    const std::string hostile = "%s%n%x 100%";
    kio_sds_log("f", 1, "g", "T", kio_sds_fatal(1, 11504, "%s", hostile.c_str()));
    ASSERT_EQ(sink.All().size(), 1u);
    EXPECT_EQ(sink.All()[0].message, hostile);
}

// Null strings become empty ones and the record is still made, while a null in place of the
// message object makes no record. The two calls therefore leave one.
TEST(Diagnostics, NullArgumentsAreTolerated) {
    RecordingSink sink;
    kio_sds_log(nullptr, 0, nullptr, nullptr, kio_sds_fatal(1, 2, nullptr));
    kio_sds_log("f", 1, "g", "T", nullptr);  // no record: nothing logged
    const auto records = sink.All();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "");
    EXPECT_EQ(records[0].file, "");
}

TEST(Diagnostics, TraceLevelGatesTracing) {
    const int saved = kio::TraceLevel();
    struct Case {
        int level;
        int asked;
        bool enabled;
    };
    // A level is enabled when the current one is at least as high: 2 lets 2 through, 5 does not
    // let 6 through.
    const Case cases[] = {{0, 2, false}, {1, 2, false}, {2, 2, true}, {3, 2, true}, {5, 6, false}};
    for (const Case& c : cases) {
        kio::SetTraceLevel(c.level);
        EXPECT_EQ(trace_enabled(c.asked) != 0, c.enabled) << c.level << " vs " << c.asked;
    }
    // Negative levels are raised to 0.
    kio::SetTraceLevel(-4);
    EXPECT_EQ(kio::TraceLevel(), 0);
    kio::SetTraceLevel(saved);
}

TEST(Diagnostics, SetSinkReturnsTheReplacedSink) {
    int first = 0;
    int second = 0;
    kio::Sink original = kio::SetSink([&](const kio::Record&) { ++first; });
    kio::Sink replaced = kio::SetSink([&](const kio::Record&) { ++second; });
    ASSERT_TRUE(replaced);
    // Calling the returned sink directly raises first to 1. The log call after it reaches the
    // installed sink alone, so second is 1 and first stays at 1.
    replaced(kio::Record{});  // the returned sink is the first one
    kio_sds_log("f", 1, "g", "T", kio_sds_fatal(1, 1, "x"));
    // Both lambdas refer to local counters, so the original sink has to be back before this
    // function returns.
    kio::SetSink(original);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(Diagnostics, SinkMayLogAndIsSafeAcrossThreads) {
    RecordingSink sink;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < 100; ++i) {
                kio_sds_log("f", i, "g", "T", kio_sds_fatal(1, t, "%d", i));
            }
        });
    }
    // All threads must have finished before the count is read: 8 threads with 100 records each
    // give 800.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sink.All().size(), 800u);

    // A sink that logs from inside itself must not deadlock.
    int depth = 0;
    // The first record raises depth to 1 and logs "nested", which comes back here and raises it to
    // 2. The comparison with 1 stops it there; without it the sink would call itself without end.
    kio::Sink outer = kio::SetSink([&](const kio::Record&) {
        if (++depth == 1) kio_trc_log("f", 1, "g", "T", kio_trc_msg("nested"));
    });
    kio_trc_log("f", 1, "g", "T", kio_trc_msg("first"));
    kio::SetSink(outer);
    EXPECT_EQ(depth, 2);
}

TEST(Diagnostics, DefaultLineHasTimeKindTagCodePositionFunctionAndMessage) {
    kio::Record record;
    record.kind = kio::Kind::Fatal;
    record.severity = 1;
    record.code = 11504;
    record.message = "Unsupported method";
    record.file = "depotistub.cpp";
    record.line = 265;
    record.function = "vexo::iface::depoti::DepotStub::Receive";
    record.tag = "DEPOTI";
    const std::string line = kio::FormatRecord(record);
    // 2026-12-22T15:40:32.123Z: a UTC time stamp first.
    ASSERT_GE(line.size(), 24u);
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[23], 'Z');
    EXPECT_NE(line.find(" FATAL/1 [DEPOTI] code=11504 depotistub.cpp:265 "
                        "vexo::iface::depoti::DepotStub::Receive: Unsupported method"),
              std::string::npos)
        << line;

    // A trace line has neither the severity after the kind nor a code, although the record still
    // holds both.
    record.kind = kio::Kind::Trace;
    EXPECT_NE(kio::FormatRecord(record).find(" TRACE [DEPOTI] depotistub.cpp:265 "),
              std::string::npos);
}

TEST(Diagnostics, WithoutSinkRecordsGoToStderr) {
    // An empty sink selects the default output. The capture starts before the log call, and the
    // old sink is back before the result is checked.
    kio::Sink previous = kio::SetSink({});
    testing::internal::CaptureStderr();
    kio_sds_log("a.cpp", 7, "fn", "TAG", kio_sds_fatal(1, 11504, "to stderr"));
    const std::string out = testing::internal::GetCapturedStderr();
    kio::SetSink(previous);
    EXPECT_NE(out.find("[TAG] code=11504 a.cpp:7 fn: to stderr\n"), std::string::npos) << out;
}

}  // namespace

namespace {

// Runs twice under CTest: once as discovered (variable unset) and once with
// KIO_TRACE_LEVEL=3 in the environment (see tests/CMakeLists.txt).
TEST(DiagnosticsEnvironment, LevelStartsFromEnvironment) {
    const std::string value = kio::Environment("KIO_TRACE_LEVEL");
    // An unset variable gives an empty string, which atoi turns into 0, so tracing at level 2 is
    // expected off; with "3" it is expected on.
    const int expected = std::atoi(value.c_str());
    EXPECT_EQ(kio::TraceLevel(), expected);
    EXPECT_EQ(trace_enabled(2) != 0, expected >= 2);
}

}  // namespace
