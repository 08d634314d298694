// depotd as a daemon: where it keeps its state without --root, how it stops, what it logs at
// which level and in which form, how it tells a service manager that it is ready, and what it
// does on a full disk or for a group that may use its files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "samples/notify_socket.h"
#include "samples/service_fixture.h"

namespace {

using namespace samples;
using namespace std::chrono_literals;
using namespace vexo::iface::depoti;

// Runs depotd as a child process and judges it from outside: by its output, its exit status, the
// files it leaves and the messages it sends to a notify socket. A test first puts its settings in
// env_, then starts the service, drives it with depotctl commands or a connected IDepot, and stops
// it. The order matters: env_ has to be complete before the start, and out_ and err_ are searched
// after Stop, while service_->Out() and service_->Err() serve as long as the service runs. Small
// text helpers cut that output into lines and ids.
std::string Contents(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line ends are dropped, and a final newline adds no empty line: "ready\nstopped\n" gives two
// entries. Empty text gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The id that `depotctl --json create spool` printed; -1 when it failed.
int CreatedId(const Result& run) {
    // Group 1 holds the digits of the first id in the output, so {"id":12} gives 12. Being static,
    // the pattern is compiled once for all calls.
    static const std::regex id("\"id\":([0-9]+)");
    std::smatch match;
    // The operands are tested from left to right, so a failed run is never searched and stoi sees
    // nothing but matched digits.
    return run.status == 0 && std::regex_search(run.out, match, id) ? std::stoi(match[1].str())
                                                                    : -1;
}

class DaemonTest : public ServiceTest {
protected:
    // Lets `user` reach the test's folders (they are the test's own, mode 0700).
    void OpenTo(const User& user, const std::vector<fs::path>& owned) {
        // Mode 0711 lets others pass through the folder to a name they know, but not list it. A
        // failed ASSERT in this helper ends the helper alone; the calling test goes on.
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
        for (const fs::path& path : owned) {
            // Missing parents are made as well, but the chown below reaches the named folder
            // alone, so a folder the user must own has to be listed itself.
            fs::create_directories(path);
            ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0) << path;
        }
    }
};

// --- Where the state is kept without --root ---

struct DefaultRootCase {
    // Becomes the end of the test's name, as in KeepsItsIdsAcrossRestarts/home, so it must be
    // unique and hold letters, digits and underscores only.
    const char* name;
    bool needsOtherUser;  // root always gets /var/lib/depotd, so XDG folders are tried as another
    // A function rather than a finished map, because the test's folder is not known yet when the
    // cases are instantiated. A plain pointer suffices as the lambdas capture nothing.
    Environment (*env)(const fs::path& dir);
    const char* root;  // below the test's folder
};

class DefaultRootTest : public DaemonTest, public testing::WithParamInterface<DefaultRootCase> {};

// Starts the service twice on the same folder and makes one spool file each time. The first round
// checks what lies below the root, the second that the first id is still known and that the new
// one is greater.
TEST_P(DefaultRootTest, KeepsItsIdsAcrossRestarts) {
    const DefaultRootCase& c = GetParam();
    User other;
    const User* user = nullptr;
    // When the tests do not run as root, their own user already serves for the XDG cases, and no
    // folder has to change hands.
    if (c.needsOtherUser && geteuid() == 0) {
        if (!OtherUser(other)) GTEST_SKIP() << "no user other than root to run depotd as";
        user = &other;
        const fs::path run = dir_ / "run-other";
        OpenTo(other, {run, dir_ / "home", dir_ / "xdg"});
        ASSERT_EQ(chmod(run.c_str(), 0700), 0);
        env_["RELAY_RUNTIME_DIR"] = run.string();
    }
    // Assigned, not inserted, so that a case's setting replaces one that env_ already has.
    for (const auto& setting : c.env(dir_)) env_[setting.first] = setting.second;
    // What the service manager makes for StateDirectory=.
    fs::create_directories(dir_ / "managed");
    const fs::path root = dir_ / c.root;

    int first = -1;
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(StartPlain({}, user)) << c.name;
        // The newline in the searched text pins the end of the path: a root that merely begins
        // with the expected one does not pass.
        EXPECT_NE(service_->Out().find("depotd: root " + root.string() + "\n"), std::string::npos)
            << service_->Out();
        const int id = CreatedId(Ctl({"--json", "create", "spool"}, user));
        ASSERT_GT(id, 0) << service_->Err();
        if (start == 0) {
            first = id;
            // The type folders, the state database with its write-ahead log and the log's index,
            // and the lock file.
            EXPECT_EQ(NamesIn(root), (std::set<std::string>{"bitmaps", "depotd.db", "depotd.db-shm",
                                                            "depotd.db-wal", "depotd.db.lock",
                                                            "jdfjmf", "spool"}));
        } else {
            // The second start knows the first one's file and hands out a new id.
            EXPECT_GT(id, first);
            EXPECT_EQ(Ctl({"get", std::to_string(first)}, user).status, 0);
        }
        // Part of the loop, so the first service has ended with status 0 before the second one
        // opens the same database.
        EXPECT_EQ(Stop(SIGTERM), 0) << err_;
    }
    // The full listing was taken while the service ran. After the stop just the database itself is
    // required.
    EXPECT_TRUE(fs::exists(root / "depotd.db"));
    // Nothing piles up in the temporary folder.
    for (const std::string& name : NamesIn(dir_)) EXPECT_NE(name.rfind("depotd-", 0), 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DefaultRootTest,
    testing::Values(DefaultRootCase{"state_directory", false,
                                    [](const fs::path& dir) {
                                        // Two folders joined by a colon, the form systemd uses for
                                        // several state directories. The expected root is the
                                        // first one, and it is used as it stands, with no depotd
                                        // folder added below it.
                                        return Environment{
                                            {"STATE_DIRECTORY", (dir / "managed").string() + ":" +
                                                                    (dir / "second").string()}};
                                    },
                                    "managed"},
                    DefaultRootCase{"xdg_state_home", true,
                                    [](const fs::path& dir) {
                                        // HOME is set as well, yet the expected root lies below
                                        // xdg: XDG_STATE_HOME goes before HOME.
                                        return Environment{
                                            {"STATE_DIRECTORY", ""},
                                            {"XDG_STATE_HOME", (dir / "xdg").string()},
                                            {"HOME", (dir / "home").string()}};
                                    },
                                    "xdg/depotd"},
                    DefaultRootCase{"home", true,
                                    [](const fs::path& dir) {
                                        // Below HOME the expected root gets .local/state/depotd,
                                        // where the XDG folder gets depotd alone.
                                        return Environment{{"STATE_DIRECTORY", ""},
                                                           {"XDG_STATE_HOME", ""},
                                                           {"HOME", (dir / "home").string()}};
                                    },
                                    "home/.local/state/depotd"}),
    [](const testing::TestParamInfo<DefaultRootCase>& info) { return info.param.name; });

// --- What it says, and how ---

TEST_F(DaemonTest, FirstLinesNameTheSocketAndEveryLineItsTime) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(Stop(SIGTERM), 0);
    // regex_match has to cover the whole line, so a line without the time and the name fails the
    // test. Group 1 keeps what follows them, and a line ending in "Z depotd: ready" is stored as
    // "ready".
    static const std::regex stamped(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z depotd: (.*)");
    std::vector<std::string> said;
    for (const std::string& line : Lines(out_)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
        said.push_back(match[1].str());
    }
    const auto ready = std::find(said.begin(), said.end(), "ready");
    ASSERT_NE(ready, said.end()) << out_;
    const std::string socket = "listening at " + (runtime_ / "DEPOTI.sock").string();
    // The search ends at the ready line, and getting `ready` back means not found. A socket line
    // that came after it would therefore fail: the order is checked too.
    EXPECT_NE(std::find(said.begin(), ready, socket), ready) << out_;
}

struct LevelCase {
    const char* name;
    std::vector<std::string> args;
    bool start;     // start and stop lines
    bool refusals;  // a client's bad input, as a warning
    bool calls;     // every call
    bool traces;
};

TEST_F(DaemonTest, LogLevelsChooseWhatIsLogged) {
    // The expectations grow step by step: error shows none of the four, warning adds the refusals,
    // the default the start and stop lines, info the calls and debug the traces. --quiet expects
    // the same as the default. Both spellings of an option's value occur among the cases.
    const std::vector<LevelCase> cases = {
        {"default", {}, true, true, false, false},
        {"quiet", {"--quiet"}, true, true, false, false},
        {"error", {"--log-level=error"}, false, false, false, false},
        {"warning", {"--log-level", "warning"}, false, true, false, false},
        {"info", {"--log-level", "info"}, true, true, true, false},
        {"debug", {"--log-level=debug"}, true, true, true, true},
    };
    for (const LevelCase& c : cases) {
        // Readiness by the service manager's protocol: not every level has a ready line.
        NotifySocket manager((dir_ / ("notify-" + std::string(c.name))).string());
        ASSERT_TRUE(manager.Valid());
        env_["NOTIFY_SOCKET"] = manager.Name();
        std::vector<std::string> args = {"--root", root_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(StartPlain(args, nullptr, false));
        ASSERT_NE(manager.Receive(30s).find("READY=1"), std::string::npos) << c.name;
        EXPECT_EQ(Ctl({"create", "spool"}).status, 0);
        // The name would lead out of the spool folder. The client ends with status 1, and the
        // service has a refusal to log.
        EXPECT_EQ(Ctl({"create-named", "spool", "../outside.prn"}).status, 1);
        EXPECT_EQ(Stop(SIGTERM), 0);
        // Found or not is compared with the flag, so a line that shows up at a level which should
        // hide it fails just like a missing one. Refusals are looked for in err_, the other kinds
        // in out_.
        EXPECT_EQ(out_.find("depotd: ready\n") != std::string::npos, c.start) << c.name << out_;
        EXPECT_EQ(out_.find("depotd: stopped\n") != std::string::npos, c.start) << c.name;
        // The record names the client it refused.
        EXPECT_EQ(
            err_.find("warning: refused the file name \"../outside.prn\"; from client pid ") !=
                std::string::npos,
            c.refusals)
            << c.name << err_;
        EXPECT_EQ(out_.find("createFile(FILETYPE_SPOOL) -> id") != std::string::npos, c.calls)
            << c.name << out_;
        EXPECT_EQ(out_.find("trace: vexo::") != std::string::npos, c.traces) << c.name;
        // A client's bad input is no fatal report.
        EXPECT_EQ((out_ + err_).find("FATAL"), std::string::npos) << c.name << err_;
    }
}

// The service's stdout and stderr in one file, as the journal would take them.
class JournalTest : public DaemonTest, public testing::WithParamInterface<bool> {};

TEST_P(JournalTest, PriorityPrefixesOnlyWhenTheStreamIsTheJournal) {
    const bool journal = GetParam();
    const fs::path log = dir_ / "journal.log";
    // The file has to exist before the service starts, because its inode goes into the
    // environment. The shell's >> then appends to this same file instead of making another.
    std::ofstream(log.string()).close();
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    // The variable holds device:inode. The second form names another inode on the same device,
    // 5:101 for a log at 5:100, so neither a set variable nor an equal device may be enough to
    // turn the prefixes on.
    env_["JOURNAL_STREAM"] =
        journal ? std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)
                : std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
    NotifySocket manager((dir_ / "notify").string());
    ASSERT_TRUE(manager.Valid());
    env_["NOTIFY_SOCKET"] = manager.Name();
    env_["DEPOTD_LOG"] = log.string();
    // The shell sends both streams to the log, then exec puts depotd in its place under the same
    // pid, so signals reach the service itself. $0 is the depotd path and $@ its options, which
    // spares any quoting.
    service_ = std::make_unique<Background>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" >>\"$DEPOTD_LOG\" 2>&1",
                                 DEPOTD_PATH, "--root", root_.string(), "--log-level", "info"},
        env_);
    ASSERT_NE(manager.Receive(30s).find("READY=1"), std::string::npos) << Contents(log);
    EXPECT_EQ(Ctl({"create-named", "spool", "a.prn"}).status, 0);
    EXPECT_EQ(Ctl({"create-named", "spool", "../b.prn"}).status, 1);
    EXPECT_EQ(Stop(SIGTERM), 0);

    const std::string text = Contents(log);
    // Each line whole, but the refusal's, which goes on with the client it names.
    const std::vector<std::string> expected = {
        "<5>ready\n", "<6>createFileWithName(FILETYPE_SPOOL, \"a.prn\") -> id 1\n",
        "<4>refused the file name \"../b.prn\"; from client pid ", "<5>stopped\n"};
    for (const std::string& line : expected) {
        // Cuts the three characters of the priority: "<5>ready\n" becomes "ready\n".
        const std::string plain = line.substr(3);
        if (journal) {
            // The newline in front demands that the prefix opens its line, which also means that
            // some other line must come before it in the log.
            EXPECT_NE(text.find("\n" + line), std::string::npos) << line << "\n" << text;
        } else {
            EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
            // Not the journal: the time and the name, as on a terminal.
            const std::string label = line[1] == '4' ? "warning: " : "";
            // The Z is the end of the time stamp. Only the priority 4 line has a label, so
            // "<4>refused" is looked for as "Z depotd: warning: refused", while "<5>ready" becomes
            // "Z depotd: ready".
            EXPECT_NE(text.find("Z depotd: " + label + plain), std::string::npos) << plain << "\n"
                                                                                  << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, JournalTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "journal" : "other_file");
                         });

// --- Readiness for a service manager ---

class ReadinessTest : public DaemonTest, public testing::WithParamInterface<bool> {};

TEST_P(ReadinessTest, ReadyOnceItListensAndStoppingAtTheEnd) {
    const bool abstract = GetParam();
    // A leading @ stands for Linux's abstract socket names, which have no file. They are not kept
    // apart by the test's folder, so the pid keeps parallel runs from meeting.
    NotifySocket manager(abstract ? "@depoti-notify-" + std::to_string(getpid())
                                  : (dir_ / "notify").string());
    ASSERT_TRUE(manager.Valid());
    env_["NOTIFY_SOCKET"] = manager.Name();
    ASSERT_TRUE(StartPlain({"--root", root_.string()}, nullptr, false));
    const std::string ready = manager.Receive(30s);
    EXPECT_NE(Lines(ready).size(), 0u);
    // READY=1 has to be the first line, but others may follow it. The stopping message below is
    // compared whole.
    EXPECT_EQ(Lines(ready).front(), "READY=1") << ready;
    // Told only when clients can come: the socket is there.
    EXPECT_TRUE(fs::exists(runtime_ / "DEPOTI.sock"));
    EXPECT_EQ(Ctl({"disk"}).status, 0);
    // Signalled directly, so that the stopping message can be received before Stop asks for the
    // exit status.
    ASSERT_EQ(kill(service_->Pid(), SIGTERM), 0);
    EXPECT_EQ(manager.Receive(30s), "STOPPING=1");
    EXPECT_EQ(Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ReadinessTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "abstract" : "path");
                         });

// The unit as systemd would run it: its command line and environment, its runtime and state
// folders made, a notify socket of the test's own.
TEST_F(DaemonTest, TheSystemdUnitStartsItWithReadiness) {
    // A key may occur several times in a unit, so each keeps a list. Section headers are skipped,
    // and equal keys of different sections would share one list.
    std::map<std::string, std::vector<std::string>> unit;
    for (const std::string& line : Lines(Contents(DEPOTD_UNIT_TEMPLATE))) {
        const std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) {
            continue;
        }
        // Split at the first equals sign: Environment=A=b is stored under Environment as A=b, and
        // the loop over the settings splits that again.
        unit[line.substr(0, equals)].push_back(line.substr(equals + 1));
    }
    ASSERT_EQ(unit["Type"], std::vector<std::string>{"notify"});
    ASSERT_EQ(unit["RuntimeDirectory"], std::vector<std::string>{"depotd"});
    ASSERT_EQ(unit["StateDirectory"], std::vector<std::string>{"depotd"});
    ASSERT_EQ(unit["EnvironmentFile"].size(), 1u);
    // systemd ignores a missing environment file when its path begins with a dash. rfind from
    // position 0 tests just the beginning.
    EXPECT_EQ(unit["EnvironmentFile"][0].rfind('-', 0), 0u) << "the file should be optional";

    // %t is the runtime base (/run), the folders are below /run and /var/lib.
    const fs::path run = dir_ / "system-run";
    const fs::path state = dir_ / "system-state" / "depotd";
    fs::create_directories(run / "depotd");
    fs::create_directories(state);
    Environment env = env_;
    // The test's own runtime folder must not win here: the socket has to end up where the unit's
    // settings put it.
    env.erase("RELAY_RUNTIME_DIR");
    env["RUNTIME_DIRECTORY"] = (run / "depotd").string();
    env["STATE_DIRECTORY"] = state.string();
    for (const std::string& setting : unit["Environment"]) {
        const std::size_t equals = setting.find('=');
        std::string value = setting.substr(equals + 1);
        const std::size_t at = value.find("%t");
        // Replaces the first %t of a value and no other specifier. A unit that starts to use more
        // of them needs more here.
        if (at != std::string::npos) value.replace(at, 2, run.string());
        env[setting.substr(0, equals)] = value;
    }
    NotifySocket manager((dir_ / "notify").string());
    ASSERT_TRUE(manager.Valid());
    env["NOTIFY_SOCKET"] = manager.Name();
    ASSERT_EQ(unit["ExecStart"].size(), 1u);
    // Words are split at white space, without systemd's quoting rules, so an argument with a
    // quoted space would come apart.
    std::istringstream words(unit["ExecStart"][0]);
    std::vector<std::string> argv;
    for (std::string word; words >> word;) {
        if (word == "@DEPOTD_BINARY@") word = DEPOTD_PATH;
        if (word[0] == '$') continue;  // from the environment file, which is not there
        argv.push_back(word);
    }
    // The depotctl calls below need the unit's settings as well, to find the socket in its runtime
    // folder.
    env_ = env;
    service_ = std::make_unique<Background>(argv, env_);
    EXPECT_EQ(Lines(manager.Receive(30s)).front(), "READY=1") << service_->Out() << service_->Err();
    EXPECT_TRUE(fs::exists(run / "depotd" / "DEPOTI.sock"));
    EXPECT_EQ(Ctl({"create", "spool"}).status, 0);
    EXPECT_EQ(Stop(SIGTERM), 0) << err_;
    EXPECT_NE(out_.find("depotd: root " + state.string() + "\n"), std::string::npos) << out_;
    EXPECT_EQ(NamesIn(state / "spool").size(), 1u);
    EXPECT_FALSE(fs::exists(run / "depotd" / "DEPOTI.sock"));
}

// --- Command line ---

TEST_F(DaemonTest, OptionsTakeTheirValueEitherWay) {
    ASSERT_TRUE(StartPlain({"--root=" + root_.string(), "--log-level=info"}));
    EXPECT_EQ(Ctl({"disk"}).status, 0);
    EXPECT_EQ(Stop(SIGTERM), 0);
    EXPECT_NE(out_.find("depotd: root " + root_.string() + "\n"), std::string::npos) << out_;

    // Each text is compared with the beginning of stderr, so the entry without a newline leaves
    // open what follows it. In the second case --quiet stands where the folder should be and is
    // not taken for one.
    const std::vector<std::pair<std::vector<std::string>, std::string>> slips = {
        {{"--root"}, "depotd: --root needs a value (a folder)\n"},
        {{"--root", "--quiet"}, "depotd: --root needs a value (a folder)\n"},
        {{"--root="}, "depotd: --root needs a folder\n"},
        {{"--quiet=yes"}, "depotd: --quiet takes no value\n"},
        {{"--log-level", "loud"}, "depotd: not a log level: 'loud'"},
        {{"--log-level"}, "depotd: --log-level needs a value (a level)\n"},
        {{"--frobnicate"}, "depotd: unknown option '--frobnicate'\n"},
        {{"stray"}, "depotd: unknown option 'stray'\n"},
    };
    for (const auto& slip : slips) {
        const Result result = RunService(slip.first);
        EXPECT_EQ(result.status, 64) << slip.first.front();
        EXPECT_EQ(result.err.rfind(slip.second, 0), 0u) << result.err;
        EXPECT_NE(result.err.find("usage:"), std::string::npos);
    }
}

// --- A full disk ---

// A small file system of the test's own (needs root); lazily detached at the end, after the
// service let go of it.
class FullDiskTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        disk_ = dir_ / "disk";
        fs::create_directories(disk_);
        // Skipping in SetUp leaves out the test body, but TearDown still runs. mounted_ is then
        // false, and nothing is unmounted.
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0) {
            GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
        }
        mounted_ = true;
        // Moves the service's root onto the small file system; this has to happen before the
        // service is started.
        root_ = disk_ / "root";
    }
    void TearDown() override {
        DaemonTest::TearDown();
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    }
    // Writes until the disk is full.
    void Fill() {
        std::FILE* fill = std::fopen((disk_ / "fill").c_str(), "w");
        ASSERT_NE(fill, nullptr);
        const std::string block(4096, 'x');
        // fwrite may merely fill the stream's buffer. The flush after each block sends it to the
        // file system, so a full disk ends the loop.
        while (std::fwrite(block.data(), 1, block.size(), fill) == block.size() &&
               std::fflush(fill) == 0) {
        }
        std::fclose(fill);
    }
    fs::path disk_;
    bool mounted_ = false;
};

TEST_F(FullDiskTest, RemovalsStayConsistentAndErrorsNameThePathOnce) {
    // The waits below look for lines about single calls, which are logged from info on.
    ASSERT_TRUE(Start({"--log-level", "info"}));
    const std::string database = (root_ / "depotd.db").string();
    std::shared_ptr<IDepot> depot = Connect();
    int removed = -1;
    int kept = -1;
    ASSERT_NE(depot->createFile(FILETYPE_SPOOL, removed), nullptr);
    ASSERT_NE(depot->createFile(FILETYPE_SPOOL, kept), nullptr);
    // Both files have to be made before this, as creating one on the full disk is expected to
    // fail.
    Fill();

    // The service logs method7 as remove(id) and method8 as unkeep(id). The test learns from these
    // log lines how the calls went.
    depot->method7(removed);
    const std::string head = "remove(" + std::to_string(removed) + ")";
    ASSERT_TRUE(service_->WaitForOutput(head + " removed spool/", 10s)) << service_->Out();
    // Removed means removed: the next calls agree.
    depot->method8(removed);
    ASSERT_TRUE(service_->WaitForOutput(
        "unkeep(" + std::to_string(removed) + ") refused: unknown id", 10s));
    EXPECT_EQ(depot->getFile(removed), nullptr);
    // Starts as a value that is not -1, to show that the failed call itself sets the id to -1.
    int none = 7;
    EXPECT_EQ(depot->createFile(FILETYPE_SPOOL, none), nullptr);
    EXPECT_EQ(none, -1);
    depot.reset();
    EXPECT_EQ(Stop(SIGTERM), 0);

    EXPECT_EQ(out_.find(head + " failed"), std::string::npos) << out_;
    std::size_t faults = 0;
    for (const std::string& line : Lines(err_)) {
        // Just the lines that name the database count as faults. Each must name it once, as an
        // error with the code 4002.
        if (line.find(database) == std::string::npos) continue;
        ++faults;
        EXPECT_EQ(Count(line, database), 1u) << line;
        EXPECT_NE(line.find("error: "), std::string::npos) << line;
        EXPECT_NE(line.find("[DEPOTD 4002]"), std::string::npos) << line;
    }
    EXPECT_EQ(faults, 2u) << err_;  // the removal not saved, the file not made

    // With room again, the next start forgets the removed file and keeps the other.
    fs::remove(disk_ / "fill");
    ASSERT_TRUE(Start());
    // The removal could not be saved, so the database still lists both files. The start finds one
    // of them missing on disk and drops it, which leaves one known.
    EXPECT_NE(service_->Out().find("1 file(s) known, 1 gone from disk forgotten"),
              std::string::npos)
        << service_->Out();
    depot = Connect();
    EXPECT_EQ(depot->getFile(removed), nullptr);
    EXPECT_NE(depot->getFile(kept), nullptr);
}

// --- A group that may use the files ---

TEST_F(DaemonTest, GroupMembersMayWriteWhatTheyAreGranted) {
    User member;
    if (!OtherUser(member)) GTEST_SKIP() << "needs root, to run a client as another user";
    // The shared file lies below the test's folder, so the member must be able to pass through it.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    env_["RELAY_ALLOW_GID"] = std::to_string(member.gid);
    ASSERT_TRUE(Start({"--group", std::to_string(member.gid)}));

    const int id = CreatedId(Ctl({"--json", "create-named", "spool", "shared.prn"}, &member));
    ASSERT_GT(id, 0);
    const Result opened = Ctl({"--json", "open", std::to_string(id), "write"}, &member);
    ASSERT_EQ(opened.status, 0) << opened.err;
    const fs::path path = root_ / "spool" / "shared.prn";
    EXPECT_NE(opened.out.find("\"path\":\"" + path.string() + "\""), std::string::npos);
    // Read and write for owner and group, nothing for others: the member gets in through the group
    // alone.
    EXPECT_EQ(ModeOf(path), 0660u);
    // Granted a write, the member can write.
    const Result wrote = samples::Run({"/bin/sh", "-c", "printf written >> \"$0\"", path.string()},
                                      env_, 30s, &member);
    EXPECT_EQ(wrote.status, 0) << wrote.err;
    // The file was empty and printf adds no newline, so appending leaves exactly this word.
    EXPECT_EQ(Contents(path), "written");
}

}  // namespace
