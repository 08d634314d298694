// The benchmarks of the Depot binding, measured against the raw round trip of the same run.
//
// Before any benchmark runs, main starts the raw peer, a string sink in its own process, the
// sample service depotd in its own process (private runtime directory, a fresh root with 100 spool
// files), and the same service in this process behind a loopback pair. After the runs it prints
// every figure next to its ratio to its raw baseline of the same run, the cores it had, and checks
// the targets. Exit status: 0 all measured targets met, 3 a target missed, 1 the setup failed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <relay/relay.h>
#include <relay/testing.h>

#include "bench.h"
#include "depot_service.h"

namespace {

namespace fs = std::filesystem;
namespace relay = vexo::basekit::relay;
using namespace vexo::iface::depoti;

// --- The peers ---

void FillSpool(const fs::path& root) {
    // The hundred files are left-0.prn to left-99.prn, and the recovery benchmarks report an error
    // for any other number recovered. This must run before a service opens the root, and
    // create_directories makes the root itself as well.
    fs::create_directories(root / "spool");
    for (int i = 0; i < bench::kRecoveryFiles; ++i) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream((root / "spool" / ("left-" + std::to_string(i) + ".prn")).string())
            << "left over\n";
    }
}

// depotd in a process of its own; it ends with this process even when this one crashes.
class ServiceProcess {
public:
    // Forks and executes depotd with its output in `log`, then polls that log for the ready line
    // for up to 20 seconds. When the time runs out pid_ stays set, so that Stop or the destructor
    // still ends the child.
    bool Start(const fs::path& root, const fs::path& log, std::string& error) {
        // Made before the fork, so that the child does not build strings between fork and exec.
        const std::string rootText = root.string();
        pid_ = fork();
        if (pid_ < 0) {
            error = "fork failed";
            return false;
        }
        if (pid_ == 0) {
            // The death signal set here survives the exec, so the kernel sends depotd SIGTERM when
            // its parent goes, even if no destructor runs.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                // Standard output and error share one open file and so one offset: their lines
                // follow each other instead of overwriting.
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(DEPOTD_PATH, DEPOTD_PATH, "--root", rootText.c_str(), "--quiet",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves out the exit handlers and the stdio
            // buffers copied from the parent, which would otherwise run or be written twice. The
            // parent then finds the child ended and reports it.
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // The log is read again from its start on each pass, as it may have grown since the
            // last.
            std::ifstream in(log.string());
            std::stringstream text;
            text << in.rdbuf();
            // The newline is part of the match, so a half-written line does not count as ready.
            if (text.str().find("depotd: ready\n") != std::string::npos) return true;
            int status = 0;
            // WNOHANG returns 0 while the child still runs. Once it returns the pid the child is
            // reaped, so pid_ is cleared to keep Stop from signalling a number the system may have
            // given to another process.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error = "depotd ended at start: " + text.str();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error = "depotd did not get ready";
        return false;
    }

    // The exit status of depotd (0 after a clean stop).
    int Stop() {
        // Asks with SIGTERM, waits up to 1000 x 10 ms = 10 seconds, then kills. The result is -1
        // when nothing was running or when the kill was needed. A second call is harmless, because
        // pid_ is -1 after the first.
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A death by signal is reported as a shell does it: SIGTERM, number 15, gives 128
                // + 15 = 143.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        // A killed child still has to be reaped, or it stays as a zombie; this wait may block,
        // since SIGKILL cannot be ignored.
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

    // Covers the paths on which main does not reach its own Stop; after that call this one does
    // nothing.
    ~ServiceProcess() { Stop(); }

    int Pid() const { return pid_; }

private:
    // The running child, or -1 when there is none: before Start, after Stop, and after a child
    // that ended while starting.
    pid_t pid_ = -1;
};

// The service in this process, served on the server end of a loopback pair; the client end gets
// its proxy with the connect call, as IDepot::Connect sends it.
struct LoopbackService {
    std::shared_ptr<relay::ConnectionHandler> client;
    std::shared_ptr<relay::ConnectionHandler> server;
    // Shared with the Peers of main, so the proxy goes away only when both have dropped it.
    std::shared_ptr<IDepot> proxy;

    // Does by hand what a connecting client does: registers the service on the server end, sends
    // the connect call from the client end and decodes the proxy from the reply. False with a
    // message when there is no reply or no proxy in it.
    bool Start(std::shared_ptr<IDepot> implementation, std::string& error) {
        std::tie(client, server) = relay::MakeLoopbackPair({"depoti"});
        std::shared_ptr<InterfaceBrokers> serverBrokers = MakeInterfaceBrokers();
        // A bare pointer owns nothing; the lambda below captures `implementation` as well, so the
        // service lives as long as the registration does.
        void* servant = static_cast<void*>(implementation.get());
        // Comes before the connect call below, which needs this registration to be answered with a
        // Depot.
        server->SetRegistration(
            servant, "Depot",
            [serverBrokers, implementation](void* s, int objectId,
                                            std::shared_ptr<relay::ConnectionHandler> connection) {
                return serverBrokers->broker->makeDepotStub(s, objectId, std::move(connection),
                                                            serverBrokers, implementation);
            });

        // Nine bytes fit what is encoded next: an int, a byte and an int, 4 + 1 + 4. The order of
        // the three must stay as it is, since the stream carries no names for them.
        std::shared_ptr<relay::ByteStream> request = client->Allocate(9);
        relay::IntMarshaller::Encode(request, 0, client);
        relay::ByteMarshaller::Encode(request, 0, client);
        relay::IntMarshaller::Encode(request, 0, client);
        std::shared_ptr<relay::ByteStream> reply = client->Send(std::move(request), true);
        if (!reply) {
            error = "no reply to the connect call over the loopback pair";
            client->Free(std::move(reply));
            return false;
        }
        // The client end gets interface brokers of its own, apart from those the server's stubs
        // use.
        proxy = DepotMarshaller::Decode(reply, client, MakeInterfaceBrokers());
        // A string follows the proxy in the reply. It is read in its place and its value dropped.
        relay::StringMarshaller::Decode(reply, client);
        // Only after both decodes, as they read from this stream.
        client->Free(std::move(reply));
        if (!proxy) error = "the connect call over the loopback pair gave no Depot";
        return proxy != nullptr;
    }

    // The proxy goes first, while the connection is still open, because dropping a proxy makes a
    // release call. Both ends are closed after that. The null checks let this run when Start never
    // did.
    void Stop() {
        proxy.reset();
        if (client) client->Close();
        if (server) server->Close();
        client.reset();
        server.reset();
    }
};

// --- Figures and targets ---

struct Figure {
    double secondsPerCall = 0;  // wall time per call; with threads, per call of all threads
    // What the benchmark set itself, such as "server_us/call", and the library's rates, such as
    // "bytes_per_second". A counter that could not be measured is absent, so readers test with
    // count before at.
    std::map<std::string, double> counters;
};

// The console output as usual, and the figures kept for the summary.
class Reporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own reporter chooses them.
    Reporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

    // Called by the library with one or more finished runs at a time. Prints them through the base
    // class, then stores the usable ones under their Key for Summarize.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Of repeated runs the median counts: it overrides the single runs before it.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Other aggregates, such as mean and standard deviation, are passed over, and so are
            // failed runs: their benchmark then counts as not measured. Leaving out zero
            // iterations also protects the division below.
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred ||
                run.iterations == 0) {
                continue;
            }
            Figure figure;
            figure.secondsPerCall = run.real_accumulated_time / static_cast<double>(run.iterations);
            for (const auto& counter : run.counters) {
                figure.counters[counter.first] = counter.second.value;
            }
            figures_[Key(run.run_name.function_name, run.threads)] = figure;
            // Repetitions push the same key more than once; Summarize skips the later ones.
            order_.push_back(Key(run.run_name.function_name, run.threads));
        }
    }

    // One thread adds nothing to the name, so a benchmark registered with Threads(1) and one
    // without threads are looked up alike. Sixteen threads give
    // "process/getJdfJmfDisk_shared_proxy threads=16". BaselineOf searches for this exact "
    // threads=" text, so the two must change together.
    static std::string Key(const std::string& name, int64_t threads) {
        return threads > 1 ? name + " threads=" + std::to_string(threads) : name;
    }

    // Null when the benchmark did not run, was filtered out or failed. The pointer leads into the
    // map and stays good while the reporter lives.
    const Figure* Find(const std::string& name, int64_t threads = 1) const {
        auto it = figures_.find(Key(name, threads));
        return it == figures_.end() ? nullptr : &it->second;
    }

    const std::vector<std::string>& Order() const { return order_; }
    const std::map<std::string, Figure>& Figures() const { return figures_; }

private:
    // Keyed by Key. A later figure for the same key replaces the earlier one, which is how a
    // median takes the place of its single runs.
    std::map<std::string, Figure> figures_;
    // Keys in the order they were reported, which the sorted map would lose.
    std::vector<std::string> order_;
};

// The same value in the type Find and timeRatio take for threads.
constexpr int64_t kMaxThreadsFigure = bench::kMaxThreads;

// Eight places and a unit make the 11 characters of the table's column. From one millisecond up
// the unit is ms: 0.0025 s gives "2.50 ms" and 0.0000123 s gives "12.30 us", both padded on the
// left.
std::string Time(double seconds) {
    char text[32];
    if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%8.2f ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%8.2f us", seconds * 1e6);
    }
    return text;
}

// The processors this process may run on (fewer than online under taskset).
int CoresAvailable() {
    // Returns -1 when the mask cannot be read. The mask is this process's own, so it also holds
    // for the children that inherit it.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}

// The raw figure of this run that `key` is measured against; empty for none.
std::string BaselineOf(const std::string& key) {
    // Works on the text of the key alone, and the first match wins, so special cases stand before
    // the ping-pong that ends the function. Whether the baseline really ran is for the caller to
    // check with Find.
    const std::string pingPong = "raw/pingpong_13B_12B";
    if (key == pingPong || key.rfind("marshal/", 0) == 0) return {};
    const std::string string = "process/string_";
    // The size is carried over: "process/string_16MiB" is measured against "raw/transfer_16MiB".
    if (key.rfind(string, 0) == 0) return "raw/transfer_" + key.substr(string.size());
    const std::string echo = "process/echo_";
    if (key.rfind(echo, 0) == 0) {
        std::string size = key.substr(echo.size());
        const std::size_t handedBack = size.find(bench::kHandedBack);
        // The echo that hands replies back has no raw twin of its own: "64MiB_reply_handed_back"
        // is cut to "64MiB", so both echoes of a size share one baseline.
        if (handedBack != std::string::npos) size.erase(handedBack);
        return "raw/echo_" + size;
    }
    if (key.rfind("raw/echo_", 0) == 0 || key == "raw/pingpong_polling") return {};
    // Across cores the library polls at both ends; on one core nothing polls.
    if (key == "process/getJdfJmfDisk" || key == "process/sink_getJdfJmfDisk") {
        return CoresAvailable() > 1 ? "raw/pingpong_polling" : pingPong;
    }
    const bool threaded = key.find(" threads=") != std::string::npos;
    // Takes in the 4 threads with 4 calls each and the batches of 16, which also have at most 16
    // calls in flight. The raw baseline's own name has a slash before "pipelined", so it does not
    // match here and is set against the ping-pong.
    if (key.find("_pipelined_") != std::string::npos) return "raw/pipelined_16_in_flight";
    // With a single thread the shared proxy has one call in flight, so that key falls through to
    // the ping-pong.
    if (threaded && key.find("_shared_proxy") != std::string::npos) {
        return "raw/pipelined_16_in_flight";
    }
    // Only the 16-thread run has a raw counterpart with a connection per thread; 1 and 4 threads
    // go on to the ping-pong.
    if (threaded && key.find("proxy_per_thread threads=16") != std::string::npos) {
        return "raw/pingpong_connection_per_thread threads=16";
    }
    if (key.rfind("raw/transfer_", 0) == 0 || key.rfind("raw/echo_", 0) == 0) return {};
    return pingPong;
}

// Prints the figures with their ratios and checks the targets; the number of targets missed.
int Summarize(const Reporter& reporter) {
    std::printf(
        "\n=== Figures of this run on %d cores (%ld online): wall time per call (with threads: of "
        "all threads), calls per second, and against its raw baseline of this run the time and the "
        "rate (calls or bytes per second)\n",
        CoresAvailable(), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-50s %11s %12s %7s %7s  %-44s %s\n", "benchmark", "time/call", "calls/s",
                "x time", "x rate", "raw baseline", "counters");
    std::vector<std::string> seen;
    for (const std::string& key : reporter.Order()) {
        // A linear search is enough for the few dozen names of a run, and keeps the first place of
        // each key.
        bool repeated = false;
        for (const std::string& s : seen) repeated = repeated || s == key;
        if (repeated) continue;
        seen.push_back(key);
        const Figure& f = reporter.Figures().at(key);
        std::string counters;
        for (const auto& c : f.counters) {
            // Left out because the calls/s column already shows this rate.
            if (c.first == "items_per_second") continue;
            char text[64];
            if (c.first == "bytes_per_second") {
                std::snprintf(text, sizeof text, "%sMB/s=%.0f", counters.empty() ? "" : " ",
                              c.second / 1e6);
            } else {
                std::snprintf(text, sizeof text, "%s%s=%.2f", counters.empty() ? "" : " ",
                              c.first.c_str(), c.second);
            }
            counters += text;
        }
        const std::string baselineKey = BaselineOf(key);
        // A baseline that was filtered out or failed gives null, and the row then shows dashes.
        const Figure* baseline = baselineKey.empty() ? nullptr : reporter.Find(baselineKey);
        char time[16] = "-", rate[16] = "-";
        if (baseline != nullptr) {
            // A call of 12 us against a baseline of 10 us shows 1.20 x the time and 1 / 1.20 =
            // 0.83 x the rate. The same inverse serves for bytes, since both sides move equal
            // sizes.
            const double ratio = f.secondsPerCall / baseline->secondsPerCall;
            std::snprintf(time, sizeof time, "%.2f", ratio);
            std::snprintf(rate, sizeof rate, "%.2f", 1.0 / ratio);
        }
        std::printf("%-50s %11s %12.0f %7s %7s  %-44s %s\n", key.c_str(),
                    Time(f.secondsPerCall).c_str(), 1.0 / f.secondsPerCall, time, rate,
                    baseline != nullptr ? baselineKey.c_str() : "-", counters.c_str());
    }

    std::printf("\n=== Targets (%d cores)\n", CoresAvailable());
    int missed = 0;
    // An unmeasured target is printed but not counted as missed, so a filtered run can still
    // succeed. `measured` is tested first, because a missing ratio of 0 would pass every "at most"
    // limit.
    auto check = [&missed](const std::string& what, bool measured, bool met,
                           const std::string& value) {
        if (!measured) {
            std::printf("[not measured] %s\n", what.c_str());
            return;
        }
        if (!met) ++missed;
        std::printf("[%s] %s: %s\n", met ? "met" : "MISSED", what.c_str(), value.c_str());
    };
    // The time per call of `key` over that of `base` (0 when either is missing).
    auto timeRatio = [&reporter](const std::string& key, const std::string& base,
                                 int64_t keyThreads = 1) {
        // `keyThreads` applies to `key` alone; the base is looked up with one thread. Since 0
        // stands for missing, callers test for more than 0 before they invert the ratio.
        const Figure* f = reporter.Find(key, keyThreads);
        const Figure* b = reporter.Find(base);
        return f != nullptr && b != nullptr ? f->secondsPerCall / b->secondsPerCall : 0.0;
    };
    // Reused by the checks below: each formats its value and passes it to check before the next
    // overwrites it.
    char text[160];

    const std::string pingPong = "raw/pingpong_13B_12B";
    const double disk = timeRatio("process/getJdfJmfDisk", pingPong);
    std::snprintf(text, sizeof text, "%.2f x its time (at most 1.20)", disk);
    check("single-threaded getJdfJmfDisk between two processes within 1.2 x the raw ping-pong",
          disk > 0, disk <= 1.2, text);
    // Nothing polls on one core, so the software's own cost shows; across cores the library's
    // ends poll, and so does this baseline's.
    if (CoresAvailable() == 1) {
        // The same ratio as `disk` above, held to a tighter limit.
        const double lone = timeRatio("process/getJdfJmfDisk", pingPong);
        std::snprintf(text, sizeof text, "%.2f x its time (at most 1.10)", lone);
        check("one core: getJdfJmfDisk within 1.1 x the raw ping-pong", lone > 0, lone <= 1.1,
              text);
    } else {
        const double polled = timeRatio("process/getJdfJmfDisk", "raw/pingpong_polling");
        std::snprintf(text, sizeof text, "%.2f x its time (at most 1.20)", polled);
        check("getJdfJmfDisk within 1.2 x the raw ping-pong that polls at both ends", polled > 0,
              polled <= 1.2, text);
    }

    // Sixteen threads with one call each are compared with one raw connection that keeps 16 in
    // flight. The figure with threads is per call of all threads, so 4 us against 3 us is a time
    // ratio of 1.33 and a rate of 0.75, which meets the target.
    const double shared = timeRatio("process/getJdfJmfDisk_shared_proxy",
                                    "raw/pipelined_16_in_flight", kMaxThreadsFigure);
    std::snprintf(text, sizeof text, "%.2f x its rate (at least 0.50)",
                  shared > 0 ? 1.0 / shared : 0.0);
    check(
        "16 threads on one proxy reach 0.5 x the rate of one raw connection with 16 calls in "
        "flight",
        shared > 0, shared > 0 && 1.0 / shared >= 0.5, text);

    const Figure* pipelined = reporter.Find("process/getJdfJmfDisk_pipelined_16_in_flight");
    const double pipelinedTime =
        timeRatio("process/getJdfJmfDisk_pipelined_16_in_flight", "raw/pipelined_16_in_flight");
    std::snprintf(text, sizeof text, "%.2f x its rate (at least 1.00)",
                  pipelinedTime > 0 ? 1.0 / pipelinedTime : 0.0);
    check(
        "one thread with 16 pipelined calls in flight reaches one raw connection with 16 in "
        "flight",
        pipelinedTime > 0, pipelinedTime > 0 && 1.0 / pipelinedTime >= 1.0, text);
    for (const char* side : {"client_us/call", "server_us/call"}) {
        // CpuCounters leaves "server_us/call" out when it has no clock for the peer, and the
        // target is then reported as not measured.
        const bool measured = pipelined != nullptr && pipelined->counters.count(side) != 0;
        const double us = measured ? pipelined->counters.at(side) : 0;
        std::snprintf(text, sizeof text, "%.2f us (under 8)", us);
        check(std::string("16 pipelined calls in flight: ") + side, measured, us < 8.0, text);
    }

    // How far one proxy scales with threads: shown, not a target (an in-process call of a
    // third of a microsecond is bound by the locks all its callers share).
    for (const char* prefix : {"process", "loopback"}) {
        const std::string name = std::string(prefix) + "/getJdfJmfDisk_shared_proxy";
        const Figure* one = reporter.Find(name, 1);
        const Figure* sixteen = reporter.Find(name, kMaxThreadsFigure);
        if (one == nullptr || sixteen == nullptr) continue;
        // Time per call is the inverse of the rate, so the single thread's goes on top: 20 us
        // alone and 5 us with 16 threads print 4.00.
        std::printf("[info] %s: 16 threads on one proxy reach %.2f x the calls/s of one\n", prefix,
                    one->secondsPerCall / sixteen->secondsPerCall);
    }

    // Here the base is the library itself over the socket, not a raw figure.
    const double loopback = timeRatio("loopback/getJdfJmfDisk", "process/getJdfJmfDisk");
    std::snprintf(text, sizeof text, "%.2f x the time over the socket (at most 1.00)", loopback);
    check("a call over the loopback pair costs no more than between two processes", loopback > 0,
          loopback <= 1.0, text);
    const std::string sharedName = "/getJdfJmfDisk_shared_proxy";
    const Figure* loopbackShared = reporter.Find("loopback" + sharedName, kMaxThreadsFigure);
    const Figure* socketShared = reporter.Find("process" + sharedName, kMaxThreadsFigure);
    // Worked out by hand because timeRatio takes its base with one thread, and both sides here
    // need 16.
    const double sharedLoopback =
        loopbackShared != nullptr && socketShared != nullptr
            ? loopbackShared->secondsPerCall / socketShared->secondsPerCall
            : 0.0;
    std::snprintf(text, sizeof text, "%.2f x the time over the socket (at most 1.00)",
                  sharedLoopback);
    check(
        "16 threads on one proxy: a call over the loopback pair costs no more than between two "
        "processes",
        sharedLoopback > 0, sharedLoopback <= 1.0, text);

    const std::string one = "process/connections_1";
    // Must spell the name as RegisterConnectionBenchmarks does, or the target silently turns into
    // "not measured".
    const std::string many = "process/connections_" + std::to_string(bench::kManyConnections);
    const double manyTime = timeRatio(many, one);
    std::snprintf(text, sizeof text, "%.2f x the time per call of one (at most 1.30)", manyTime);
    check("1,000 busy connections: wall time per call within 1.3 x one connection's", manyTime > 0,
          manyTime <= 1.3, text);
    const Figure* oneFigure = reporter.Find(one);
    const Figure* manyFigure = reporter.Find(many);
    // Needs the counter on both sides, and one above zero in the single-connection run, which is
    // the divisor.
    const bool cpuMeasured = oneFigure != nullptr && manyFigure != nullptr &&
                             oneFigure->counters.count("server_us/call") != 0 &&
                             manyFigure->counters.count("server_us/call") != 0 &&
                             oneFigure->counters.at("server_us/call") > 0;
    const double manyCpu = cpuMeasured ? manyFigure->counters.at("server_us/call") /
                                             oneFigure->counters.at("server_us/call")
                                       : 0;
    std::snprintf(text, sizeof text, "%.2f x the server CPU per call of one (at most 1.30)",
                  manyCpu);
    check("1,000 busy connections: server CPU per call within 1.3 x one connection's", cpuMeasured,
          manyCpu <= 1.3, text);

    for (int size : bench::kStringSizes) {
        const std::string name = bench::SizeName(size);
        const double ratio = timeRatio("process/string_" + name, "raw/transfer_" + name);
        // Smaller strings are shown without a target; of kStringSizes only the 16 MiB one is
        // checked.
        if (size < (16 << 20)) {
            if (ratio > 0) {
                std::printf("[info] a %s string moves at %.2f x the raw socket's rate\n",
                            name.c_str(), 1.0 / ratio);
            }
            continue;
        }
        std::snprintf(text, sizeof text, "%.2f x its rate (at least 0.70)",
                      ratio > 0 ? 1.0 / ratio : 0.0);
        check("a " + name + " string moves at 0.7 x the raw socket's rate", ratio > 0,
              ratio > 0 && 1.0 / ratio >= 0.7, text);
    }

    // Both ways: the argument out and the same bytes back in the reply.
    for (int size : bench::kEchoSizes) {
        const std::string name = bench::SizeName(size);
        const double ratio = timeRatio("process/echo_" + name, "raw/echo_" + name);
        const Figure* echo = reporter.Find("process/echo_" + name);
        if (echo != nullptr && echo->counters.count("faults/call") != 0) {
            std::printf("[info] a %s echo: %.1f page faults per call (client and service)\n",
                        name.c_str(), echo->counters.at("faults/call"));
        }
        // 64 MiB must reach 0.5 and 16 MiB 0.7 of the raw rate. The larger size is tested first,
        // as it would also pass the second test. The 0.0 marks sizes that are only shown.
        const double least = size >= (64 << 20) ? 0.5 : size >= (16 << 20) ? 0.7 : 0.0;
        if (least == 0.0) {
            if (ratio > 0) {
                std::printf("[info] a %s echo moves at %.2f x the raw echo's rate\n", name.c_str(),
                            1.0 / ratio);
            }
            continue;
        }
        std::snprintf(text, sizeof text, "%.2f x its rate (at least %.2f)",
                      ratio > 0 ? 1.0 / ratio : 0.0, least);
        // std::to_string(0.5) gives "0.500000", cut to the "0.5" of the message. A limit with two
        // decimals would lose its last one here.
        check("a " + name + " string echoed both ways at " + std::to_string(least).substr(0, 3) +
                  " x the raw echo's rate",
              ratio > 0, ratio > 0 && 1.0 / ratio >= least, text);
    }

    // Not a target: the largest echo whose caller hands its replies back, as a raw peer reads
    // every reply into one buffer.
    const std::string handedBack = "process/echo_" + bench::SizeName(bench::kLargestEcho);
    // The key ends in kHandedBack while the base is the plain raw echo, the same pairing
    // BaselineOf makes.
    const double handedRatio = timeRatio(handedBack + bench::kHandedBack,
                                         "raw/echo_" + bench::SizeName(bench::kLargestEcho));
    const Figure* handed = reporter.Find(handedBack + bench::kHandedBack);
    if (handedRatio > 0 && handed != nullptr && handed->counters.count("faults/call") != 0) {
        std::printf(
            "[info] a %s echo whose caller hands its replies back: %.2f x the raw echo's rate, "
            "%.1f page faults per call\n",
            bench::SizeName(bench::kLargestEcho).c_str(), 1.0 / handedRatio,
            handed->counters.at("faults/call"));
    }

    // Not a target: how far the threads get without sharing a connection.
    const std::string own = "process/getJdfJmfDisk_proxy_per_thread";
    if (reporter.Find(own, 1) != nullptr && reporter.Find(own, kMaxThreadsFigure) != nullptr) {
        std::printf(
            "[info] process, a connection per thread: 16 threads reach %.2f x the calls/s "
            "of one\n",
            reporter.Find(own, 1)->secondsPerCall /
                reporter.Find(own, kMaxThreadsFigure)->secondsPerCall);
    }

    for (const char* name : {"marshal/encode_1000_short_names", "marshal/encode_1000_long_names"}) {
        const Figure* f = reporter.Find(name);
        const bool measured = f != nullptr && f->counters.count("allocs/msg") != 0;
        const double allocs = measured ? f->counters.at("allocs/msg") : 0;
        std::snprintf(text, sizeof text, "%.2f allocations per message", allocs);
        // The small tolerance is in the other direction: 1.00 passes and anything above it is a
        // miss, so one extra allocation now and then already shows.
        check(std::string("one allocation per message, ") + name, measured, allocs <= 1.0, text);
    }
    // The first text has no place for a number; printf evaluates the surplus argument and ignores
    // it.
    std::printf(missed == 0 ? "=== all measured targets met\n" : "=== %d target(s) missed\n",
                missed);
    return missed;
}

}  // namespace

// Enough descriptors for the many-connection benchmarks, here and in the children.
void RaiseDescriptorLimit() {
    // Raises the soft limit to 4 x 1000 + 1024 = 5024 and never lowers it. Where the hard limit is
    // less, say 4096, that is used instead. Failure is not reported: the limit then stays as it
    // was. Limits pass through fork and exec, so main calls this before it starts any child.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = 4 * bench::kManyConnections + 1024;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so whatever remains is unknown and ends the
    // program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RaiseDescriptorLimit();
    // depotd takes the many connections (it reads these when it starts; a limit set by the caller
    // stays).
    // The largest echo, in every process here (read when each first needs its settings).
    setenv("RELAY_MAX_MESSAGE_SIZE", std::to_string(bench::kLargestMessage).c_str(), 0);
    // The spare 100 leaves room for the connections main opens besides the 1000: one shared and 16
    // for the threads, 1017 in all.
    const std::string connections = std::to_string(bench::kManyConnections + 100);
    // The last argument 0 keeps a value that is already set. Set here, before the children start,
    // these reach them through the environment.
    setenv("RELAY_MAX_CONNECTIONS", connections.c_str(), 0);
    setenv("RELAY_MAX_CONNECTIONS_PER_UID", connections.c_str(), 0);
    setenv("RELAY_MAX_CONNECTIONS_PER_PROCESS", connections.c_str(), 0);

    char pattern[] = "/tmp/depoti-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "bench: cannot make a work folder\n");
        return 1;
    }
    const fs::path work = pattern;
    const fs::path runtime = work / "run";
    const fs::path sinkRuntime = work / "sink-run";
    for (const fs::path& dir : {runtime, sinkRuntime}) {
        fs::create_directory(dir);
        // Access for the owner alone, mode 0700, whatever the umask was.
        fs::permissions(dir, fs::perms::owner_all);
    }

    // First, while this process has no other thread: the raw peer and the string sink fork.
    std::string error;
    // The one peer whose failure ends the run, since nearly every ratio rests on a raw figure.
    // Failures of the others become notes, and the remaining benchmarks still run.
    if (!bench::StartRawPeer(error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> notes;
    const bool sinkStarted = bench::StartStringSink(sinkRuntime.string(), error);
    if (!sinkStarted) notes.push_back("no string benchmarks: " + error);

    // A private runtime directory: no other service of that name can answer the benchmarks.
    setenv("RELAY_RUNTIME_DIR", runtime.c_str(), 1);
    // The environment reaches depotd through its exec. This process may have read its settings
    // already, so its copy is changed directly too. The string sink was started before this and
    // keeps the folder it was given.
    relay::Settings settings = relay::Settings::Get();
    settings.runtimeDir = runtime.string();
    relay::Settings::Set(settings);

    // The registered benchmarks hold pointers into this object and into its strings, so it must
    // stay in place and filled until the runs are over.
    bench::Peers peers;
    ServiceProcess service;
    FillSpool(work / "process-root");
    if (service.Start(work / "process-root", work / "depotd.log", error)) {
        // Set only once depotd is ready; the pipelined and many-connection benchmarks are not
        // registered without it.
        peers.processPid = service.Pid();
        try {
            peers.process = IDepot::Connect();
            // The path is worked out here and not asked of depotd, so a wrong answer makes the
            // benchmark report an error.
            if (peers.process) peers.processDisk = (work / "process-root" / "jdfjmf").string();
            for (int i = 0; i < bench::kMaxThreads; ++i) {
                // If a connect throws part of the way, the vector is left short of 16, and the
                // benchmark with a proxy per thread is not registered.
                peers.processPerThread.push_back(IDepot::Connect());
            }
        } catch (const std::exception& e) {
            notes.push_back(std::string("no benchmarks between processes: ") + e.what());
        }
    } else {
        notes.push_back("no benchmarks between processes: " + error);
    }

    std::shared_ptr<IDepot> sink;
    if (sinkStarted) {
        // This owns the connection; the string benchmarks receive a bare pointer, so it must
        // outlive the runs.
        sink = bench::ConnectStringSink(error);
        if (!sink) notes.push_back("no string benchmarks: " + error);
    }

    LoopbackService loopback;
    std::shared_ptr<depotd::Depot> local;
    try {
        FillSpool(work / "loopback-root");
        local = depotd::Depot::Make((work / "loopback-root").string());
        if (loopback.Start(local, error)) {
            peers.loopback = loopback.proxy;
            // Asked of the service object directly, not through the loopback pair, so the
            // benchmark compares the transported answer with the original.
            peers.loopbackDisk = local->getJdfJmfDisk();
        } else {
            notes.push_back("no loopback benchmarks: " + error);
        }
    } catch (const std::exception& e) {
        notes.push_back(std::string("no loopback benchmarks: ") + e.what());
    }

    bench::RegisterRawBenchmarks();
    bench::RegisterCallBenchmarks(peers);
    if (sink) bench::RegisterStringBenchmarks(sink.get());
    // Last of the calls: the many connections they make stay open until the end.
    bench::RegisterConnectionBenchmarks(peers);
    bench::RegisterMarshallingBenchmarks();
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const int missed = Summarize(reporter);
    for (const std::string& note : notes) std::printf("note: %s\n", note.c_str());

    // Drops the proxies and the many connections while both services still run to take the release
    // calls. It also lets loopback.Stop hold the last reference to its proxy.
    peers = bench::Peers();
    sink.reset();
    loopback.Stop();
    local.reset();
    const int serviceStatus = service.Stop();
    // The -1 for a service that never ran or had to be killed prints nothing here; only a nonzero
    // status of its own, or a signal, does.
    if (serviceStatus > 0) std::printf("note: depotd ended with status %d\n", serviceStatus);
    bench::StopStringSink();
    bench::StopRawPeer();
    std::error_code ignored;
    // After the children have stopped, so that none of them still writes below this folder. Errors
    // are dropped, as the figures are already printed.
    fs::remove_all(work, ignored);
    benchmark::Shutdown();
    // A note counts like a missed target: benchmarks that could not be set up give 3 even when all
    // that ran met theirs.
    return missed == 0 && notes.empty() ? 0 : 3;
}
