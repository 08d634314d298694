// depotctl as a tool: a deadline for every wait, its own exit status for each way a connect
// fails, output that fails when it cannot be written, one text for one slip, what -v tells, ping
// and list.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "samples/json_reader.h"
#include "samples/service_fixture.h"

namespace {

using namespace samples;
using namespace std::chrono_literals;
using namespace vexo::iface::depoti;
using Clock = std::chrono::steady_clock;

// Exit statuses the tests expect of depotctl. 2 to 5 tell apart the ways a connect fails, 6 is a
// call that connected but got no reply, 64 a command line it rejects and 74 output it could not
// write. Scripts that branch on the status depend on these numbers, so a change in the tool has to
// be matched here.
constexpr int kNoService = 2;
constexpr int kPermissionDenied = 3;
constexpr int kRefused = 4;
constexpr int kNotAnswering = 5;
constexpr int kTimedOut = 6;
constexpr int kUsage = 64;
constexpr int kOutputFailed = 74;

class CtlTest : public ServiceTest {};

// --- Each way a connect fails ---

TEST_F(CtlTest, NoSocketAndAStaleOneAreNoService) {
    // Nothing has been started in this test, so the runtime folder holds no socket file yet.
    const Result none = Ctl({"disk"});
    EXPECT_EQ(none.status, kNoService);
    EXPECT_NE(none.err.find("no Depot service is running: "), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("no socket at " + (runtime_ / "DEPOTI.sock").string()),
              std::string::npos)
        << none.err;

    // A socket that nobody listens at any more, as a killed service leaves it.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (runtime_ / "DEPOTI.sock").string();
    // The struct is zeroed and the copy stops one byte short of the array, so the path stays
    // terminated; a longer path would be cut and bind somewhere else.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // bind() created the socket file, and closing the descriptor does not remove it. With no
    // listen() behind it a connect finds the path but is turned away, which gives the same status
    // as no socket and a different text.
    close(fd);
    const Result stale = Ctl({"disk"});
    EXPECT_EQ(stale.status, kNoService);
    EXPECT_NE(stale.err.find("nothing listens at " + path + " (a stale socket)"), std::string::npos)
        << stale.err;
}

// Two ways to the same failure: as another user, whom the folder's 0700 keeps out, or, where the
// test cannot switch users, by closing the folder to its own owner.
TEST_F(CtlTest, APermissionDeniedIsToldAsSuch) {
    ASSERT_TRUE(Start());
    User other;
    Result result;
    if (OtherUser(other)) {
        // The runtime folder is root's own (0700).
        result = Ctl({"disk"}, &other);
    } else {
        // Mode 0 bars even the owner from looking up the socket. It would not stop root, who
        // passes mode checks.
        ASSERT_EQ(chmod(runtime_.c_str(), 0), 0);
        result = Ctl({"disk"});
        // Opened again before the result is checked, so the folder is usable whatever the checks
        // say.
        ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);
    }
    EXPECT_EQ(result.status, kPermissionDenied) << result.err;
    EXPECT_NE(result.err.find("depotctl: permission denied: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("RELAY_ALLOW_GID"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

// Both sides can refuse, and the test goes through them in turn: first the client rejects the
// server's uid, then, with that check satisfied, the server rejects the client's. The status is 4
// both times; the text tells which side it was.
TEST_F(CtlTest, ARefusedUserIsToldAsSuch) {
    User other;
    if (!OtherUser(other)) GTEST_SKIP() << "needs root, to run the service as another user";
    // depotd runs as the other user, in folders of its own; the client is root.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    const fs::path run = dir_ / "run-other";
    // Root creates these folders, so they are handed over before depotd, running as the other
    // user, has to write in them.
    for (const fs::path& path : {run, root_}) {
        fs::create_directories(path);
        ASSERT_EQ(chown(path.c_str(), other.uid, other.gid), 0);
    }
    ASSERT_EQ(chmod(run.c_str(), 0700), 0);
    // Set before the service starts, so that it and the later client runs meet in the same folder.
    env_["RELAY_RUNTIME_DIR"] = run.string();
    ASSERT_TRUE(StartPlain({"--root", root_.string()}, &other));

    // The client does not trust a service of another user unless told to.
    const Result distrusted = Ctl({"disk"});
    EXPECT_EQ(distrusted.status, kRefused) << distrusted.err;
    EXPECT_NE(distrusted.err.find("which this client does not trust"), std::string::npos)
        << distrusted.err;
    // Told to, it reaches the service, which does not admit root's uid.
    env_["RELAY_SERVER_UID"] = std::to_string(other.uid);
    // RELAY_SERVER_UID now names the service's user, so the client's own check passes and the
    // refusal that comes back is the service's.
    const Result refused = Ctl({"disk"});
    EXPECT_EQ(refused.status, kRefused) << refused.err;
    EXPECT_NE(refused.err.find("the connection was refused: "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("uid 0 may not connect"), std::string::npos) << refused.err;
}

TEST_F(CtlTest, AStoppedServiceIsLeftWithinTheTimeout) {
    ASSERT_TRUE(Start());
    // A stopped process keeps its listening socket, and the kernel still takes connections into
    // its backlog. The client therefore gets through but hears nothing back, which is status 5 and
    // not "no service".
    ASSERT_EQ(kill(service_->Pid(), SIGSTOP), 0);
    for (const char* command : {"disk", "status", "ping"}) {
        const Clock::time_point start = Clock::now();
        const Result result = Ctl({"--timeout", "1", command});
        const auto took = Clock::now() - start;
        EXPECT_EQ(result.status, kNotAnswering) << command << ": " << result.err;
        EXPECT_NE(result.err.find("does not answer"), std::string::npos) << result.err;
        // The lower bound shows that the client really waited, with 100 ms of slack for its 1 s;
        // the upper one leaves room for a slow machine and is still far below the default of 25 s.
        EXPECT_GE(took, 900ms) << command;
        EXPECT_LT(took, 5s) << command;
    }
    // After the three abandoned connections the resumed service must still serve a new one.
    ASSERT_EQ(kill(service_->Pid(), SIGCONT), 0);
    EXPECT_EQ(Ctl({"disk"}).status, 0);
}

TEST_F(CtlTest, TheDefaultTimeoutIsTold) {
    // No service runs here and the status is not checked: the timeout is told even when the
    // connect fails. In the second run 0 means no deadline, and the run still ends because there
    // is no socket to wait on.
    const Result told = Ctl({"-v", "disk"});
    EXPECT_NE(told.err.find("; timeout 25 s\n"), std::string::npos) << told.err;
    const Result never = Ctl({"-v", "--timeout=0", "disk"});
    EXPECT_NE(never.err.find("; timeout none\n"), std::string::npos) << never.err;
}

// A service in this process whose disk never comes: its call hangs until the test ends.
class HungDepot final : public IDepot {
public:
    static void Serve(const std::shared_ptr<HungDepot>& depot) { RegisterServer(depot); }
    static void Stop() { UnregisterServer(); }

    // Blocks the call until Release(). The wait checks the flag, so a release that comes before
    // the call is not lost and a spurious wakeup does not end the wait.
    std::string getJdfJmfDisk() override {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [this] { return release_; });
        return "/nowhere";
    }
    // The flag is never set back, so calls after this return at once.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

    // The rest only makes the class concrete: the test asks for the disk and nothing else.
    void method2(const std::string&) override {}
    std::shared_ptr<IFile> getFile(int) override { return nullptr; }
    std::shared_ptr<IFile> createFile(FileType, int& outValue) override {
        outValue = -1;
        return nullptr;
    }
    std::shared_ptr<IFile> createFileWithName(FileType, const std::string&,
                                              int& outValue) override {
        outValue = -1;
        return nullptr;
    }
    std::string getFileName(FileType, const std::string&, int) override { return {}; }
    void method7(int) override {}
    void method8(int) override {}
    void method9(const FilesList&) override {}
    void method11(std::shared_ptr<IFileRecoveryListener>) override {}

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

// Unlike with a stopped service, the connection is made here and the reply is what stays away, so
// the status is 6 and not 5.
TEST_F(CtlTest, ACallWithoutAReplyTimesOutWithItsOwnCode) {
    auto depot = std::make_shared<HungDepot>();
    HungDepot::Serve(depot);
    const Clock::time_point start = Clock::now();
    const Result result = Ctl({"--timeout", "1", "disk"});
    const auto took = Clock::now() - start;
    // Released before the server is taken down, so the hung call can return first. The checks come
    // after both steps, so a failing one cannot skip them.
    depot->Release();
    HungDepot::Stop();
    EXPECT_EQ(result.status, kTimedOut) << result.err;
    EXPECT_LT(took, 5s);
    // One line that says what happened, not the records it leaves.
    EXPECT_EQ(result.err, "depotctl: the service did not answer within 1 s (see --timeout)\n");
    EXPECT_EQ(result.out, "");
}

// --- Output ---

TEST_F(CtlTest, OutputThatCannotBeWrittenFails) {
    // Runs depotctl with its stdout on /dev/full, where each write fails with "No space left on
    // device". The shell takes DEPOTCTL_PATH as $0 and the arguments as "$@"; exec replaces the
    // shell, so the status is depotctl's own.
    const auto toFull = [this](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                         DEPOTCTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return samples::Run(argv, env_);
    };
    // Nothing to write: the failure to connect is what counts.
    EXPECT_EQ(toFull({"disk"}).status, kNoService);
    ASSERT_TRUE(Start());
    // --help and --version need no service, but they too must report output that was lost.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"disk"}, {"--json", "ping"}, {"--help"}, {"--version"}}) {
        const Result result = toFull(args);
        EXPECT_EQ(result.status, kOutputFailed) << args.front();
        EXPECT_NE(result.err.find("depotctl: cannot write the output: No space left on device"),
                  std::string::npos)
            << result.err;
    }
    // Written to a working stdout, the same runs are fine.
    EXPECT_EQ(Ctl({"disk"}).status, 0);
}

// --- The command line ---

TEST_F(CtlTest, OneSlipGetsOneTextWhereverItStands) {
    struct Slip {
        std::vector<std::string> args;
        std::string text;
    };
    // No service runs in this test, so status 64 instead of 2 shows that the command line is
    // rejected before any connect. A word that looks like an option is not taken as a value:
    // "--timeout --json" lacks one, while "--timeout=-1" has one that is no valid time.
    const std::vector<Slip> slips = {
        {{"--jsn", "disk"}, "unknown option '--jsn'"},
        {{"disk", "--jsn"}, "unknown option '--jsn'"},
        {{"-vx", "disk"}, "unknown option '-vx'"},
        {{"--timeout"}, "--timeout needs a value (seconds)"},
        {{"disk", "--timeout"}, "--timeout needs a value (seconds)"},
        {{"--timeout", "--json", "disk"}, "--timeout needs a value (seconds)"},
        {{"--timeout", "soon", "disk"}, "not a timeout in seconds: 'soon'"},
        {{"disk", "--timeout=soon"}, "not a timeout in seconds: 'soon'"},
        {{"--timeout=-1", "disk"}, "not a timeout in seconds: '-1'"},
        {{"--json=yes", "disk"}, "--json takes no value"},
        {{"disk", "--keep"}, "unknown option '--keep' for 'disk'"},
        {{"list", "--root"}, "--root needs a value (a folder)"},
        {{"list", "--root="}, "--root needs a value (a folder)"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{}, "no command"},
    };
    for (const Slip& slip : slips) {
        const Result result = Ctl(slip.args);
        EXPECT_EQ(result.status, kUsage) << slip.text;
        // The whole of stderr is compared, so {"--jsn", "disk"} and {"disk", "--jsn"} must give
        // the identical line.
        EXPECT_EQ(result.err, "depotctl: " + slip.text + " (see depotctl --help)\n");
        EXPECT_EQ(result.out, "");
    }
    // What is no slip: these reach for the service (and find none).
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-vvv", "disk"},
                                                 {"--verbose", "disk"},
                                                 {"-v", "-v", "disk"},
                                                 {"--timeout", "2.5", "disk"},
                                                 {"disk", "--timeout=3"},
                                                 {"get", "-1"}}) {
        // "No service" is the proof that parsing went through. In {"get", "-1"} the negative
        // number counts as an argument, not as an unknown option.
        EXPECT_EQ(Ctl(args).status, kNoService) << args.front();
    }
}

// --- What -v tells an operator ---

TEST_F(CtlTest, VerboseTellsSocketPeerVersionsAndTimes) {
    ASSERT_TRUE(Start());
    const Result result = Ctl({"-v", "create", "spool"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string socket = (runtime_ / "DEPOTI.sock").string();
    const std::string pid = std::to_string(service_->Pid());
    // These are regular expressions, hence the escaped parentheses around depotd; the times vary
    // from run to run, so just their form with two decimals is fixed.
    const std::vector<std::string> lines = {
        "depotctl: depotctl " DEPOTI_PROJECT_VERSION ", library depoti " DEPOTI_PROJECT_VERSION
        ", interface Depot 0.1.0; timeout 25 s",
        "depotctl: connected to server 'DEPOTI' at " + socket + " in [0-9]+\\.[0-9]{2} ms: pid " +
            pid + " \\(depotd\\), uid " + std::to_string(geteuid()),
        "depotctl: createFile: [0-9]+\\.[0-9]{2} ms",
    };
    std::string pattern;
    for (const std::string& line : lines) pattern += line + "\n";
    // regex_match has to cover the whole of stderr, so an extra, missing or reordered line fails.
    EXPECT_TRUE(std::regex_match(result.err, std::regex(pattern))) << result.err;
    // What -v adds goes to stderr; stdout keeps the plain result, here the first id of a fresh
    // state.
    EXPECT_EQ(result.out, "createFile(FILETYPE_SPOOL) -> file 1\n");
}

// --- ping ---

TEST_F(CtlTest, PingTellsTheServicesProcessAndHowFastItAnswered) {
    ASSERT_TRUE(Start());
    const Result text = Ctl({"ping"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_match(
        text.out, std::regex("ping: server 'DEPOTI' at .*/DEPOTI\\.sock, pid " +
                             std::to_string(service_->Pid()) +
                             " \\(depotd\\): connected in [0-9.]+ ms, answered in [0-9.]+ ms\n")))
        << text.out;
    // The same facts as JSON; the duration cannot be predicted, so it is just checked not to be
    // negative.
    const Result json = Ctl({"--json", "ping"});
    ASSERT_EQ(json.status, 0);
    const Json pong = ParseJson(json.out);
    EXPECT_EQ(pong["call"].Str(), "ping");
    EXPECT_TRUE(pong["ok"].Bool());
    EXPECT_EQ(pong["pid"].Int(), service_->Pid());
    EXPECT_EQ(pong["process"].Str(), "depotd");
    EXPECT_GE(pong["callMs"].number, 0.0);
}

// --- list ---

TEST_F(CtlTest, ListShowsWhatTheServiceKnowsWhileItRunsAndAfter) {
    ASSERT_TRUE(Start());
    // The two creations take the ids 1 and 2, which is why the next id below is 3. The recover
    // with --keep covers the jdfjmf type: b.jdf ends with persistency 1 and a.png's counterpart
    // a.prn stays at 0.
    ASSERT_EQ(Ctl({"create-named", "spool", "a.prn"}).status, 0);
    ASSERT_EQ(Ctl({"create-named", "jdfjmf", "b.jdf"}).status, 0);
    ASSERT_EQ(Ctl({"recover", "jdfjmf", "--keep"}).status, 0);

    // First beside the running service, then after it has ended; serviceRunning is the one value
    // expected to differ.
    for (bool running : {true, false}) {
        if (!running) {
            EXPECT_EQ(Stop(SIGTERM), 0);
        }
        // The root folder and the state file inside it are two ways to name the same state, so
        // both must report the same path.
        for (const std::string& place :
             {"--root=" + root_.string(), "--state=" + (root_ / "depotd.db").string()}) {
            const Result run = Ctl({"--json", "list", place});
            ASSERT_EQ(run.status, 0) << run.err;
            const Json listed = ParseJson(run.out);
            EXPECT_EQ(listed["call"].Str(), "list");
            EXPECT_EQ(listed["state"].Str(), (root_ / "depotd.db").string());
            EXPECT_EQ(listed["serviceRunning"].Bool(), running);
            EXPECT_EQ(listed["nextId"].Int(), 3);
            ASSERT_EQ(listed["files"].Size(), 2u) << run.out;
            EXPECT_EQ(listed["files"][0]["name"].Str(), "a.prn");
            EXPECT_EQ(listed["files"][0]["type"].Str(), "FILETYPE_SPOOL");
            EXPECT_EQ(listed["files"][0]["persistency"].Int(), 0);
            EXPECT_EQ(listed["files"][1]["name"].Str(), "b.jdf");
            EXPECT_EQ(listed["files"][1]["persistency"].Int(), 1);
        }
    }
    // Listed, not changed: the service starts on the same state.
    ASSERT_TRUE(Start());
    // Both files are still on disk and the next id is unchanged, so the listings neither lost nor
    // used up anything.
    EXPECT_NE(service_->Out().find("2 file(s) known, 0 gone from disk forgotten, next id 3"),
              std::string::npos)
        << service_->Out();
    // A folder that does not exist is a plain failure with status 1, not a slip on the command
    // line.
    const Result missing = Ctl({"list", "--root", (dir_ / "nowhere").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot list the files: "), std::string::npos) << missing.err;
}

}  // namespace
