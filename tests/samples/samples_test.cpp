// The sample service as its clients see it: depotd run as a process, driven through depotctl and
// through the API, each test with its own runtime directory and root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <relay/settings.h>

#include <depoti/depoti.h>

#include "samples/json_reader.h"
#include "samples/processes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vexo::iface::depoti;
namespace relay = vexo::basekit::relay;

// The exit statuses that these tests expect of depotctl: 1 when the service was reached but the
// call did not succeed, 2 when no service was there, 64 when the command line itself was wrong.
constexpr int kFailed = 1;
constexpr int kNoService = 2;
constexpr int kUsage = 64;

// The ids of the files of a recovery's result object.
std::vector<int> IdsOf(const samples::Json& result) {
    std::vector<int> ids;
    for (const samples::Json& file : result["files"].items) ids.push_back(file["id"].Int());
    return ids;
}

// Lists one level, without descending. The iterator throws when the folder does not exist, so the
// tests ask after StartService, when the service has made the folders of its root.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

int Sockets(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.is_socket() ? 1 : 0;
    return count;
}

void Touch(const fs::path& path, time_t mtime) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. The time has to be set after
    // that, since a later write would move it to the present again. Making the parent folders
    // first lets a test plant files before the service has run.
    std::ofstream(path.string()) << "left over";
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// `env_` is what brings the programs together: the service and each depotctl run get the same
// runtime directory from it. A test may change it between runs, which affects the programs started
// afterwards and not a service already running. `service_` is null until StartService and again
// after StopService.
class SampleTest : public testing::Test {
protected:
    void SetUp() override {
        const samples::Scratch scratch = samples::MakeScratch("depoti-samples");
        // A fatal failure in SetUp makes the test framework skip the test body, so no program is
        // started without its folders.
        ASSERT_FALSE(scratch.dir.empty());
        dir_ = scratch.dir;
        runtime_ = scratch.runtime;
        root_ = scratch.root;
        env_ = scratch.env;
    }

    void TearDown() override {
        if (service_) {
            // A test that leaves its service running thereby also checks that it ends with status
            // 0 on SIGTERM. Tests that stopped it themselves have reset `service_` and skip this.
            EXPECT_EQ(StopService(SIGTERM), 0) << serviceErr_;
        }
        // With an error code remove_all reports failure instead of throwing, so a leftover that
        // cannot be deleted does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void StartService(std::vector<std::string> args = {}) {
        // The default root is filled in for an empty list alone; a caller with options of its own
        // passes --root as well. The program path goes in front afterwards, as argv[0].
        if (args.empty()) args = {"--root", root_.string()};
        args.insert(args.begin(), DEPOTD_PATH);
        service_ = std::make_unique<samples::Background>(args, env_);
        // The ready line is the signal that clients may connect. Without this wait a depotctl run
        // right after the start could find no service and exit with 2.
        ASSERT_TRUE(service_->WaitForOutput("depotd: ready\n", 30s))
            << service_->Out() << service_->Err();
    }

    int StopService(int signal) {
        const int status = service_->Stop(signal);
        // Copied after Stop, which joins the collector, so the last lines are included, and before
        // reset, which destroys the strings. The service must have been started, as the pointer is
        // used unchecked.
        serviceOut_ = service_->Out();
        serviceErr_ = service_->Err();
        service_.reset();
        return status;
    }

    samples::Result Ctl(std::vector<std::string> args) {
        args.insert(args.begin(), DEPOTCTL_PATH);
        samples::Result result = samples::Run(args, env_, 30s);
        // A timeout is recorded as a failure but the result is still returned, with status -1, so
        // the caller's own checks report as well.
        EXPECT_FALSE(result.timedOut) << args[1];
        return result;
    }

    // depotctl --json: the run and its results, one object per line.
    struct Results {
        samples::Result run;
        std::vector<samples::Json> results;
        // at() throws for a missing result, so the tests assert the size before they index.
        const samples::Json& operator[](std::size_t i) const { return results.at(i); }
        std::size_t size() const { return results.size(); }
    };
    Results CtlJson(std::vector<std::string> args) {
        // In front of the command, so that no "--" among the arguments can turn it into an
        // operand.
        args.insert(args.begin(), "--json");
        Results results{Ctl(args), {}};
        try {
            // When a line does not parse, the assignment does not happen: the list stays empty,
            // the failure is recorded, and the run's status and stderr remain available to the
            // caller.
            results.results = samples::ParseJsonLines(results.run.out);
        } catch (const std::runtime_error& error) {
            ADD_FAILURE() << error.what();
        }
        return results;
    }

    // The id of the file that a create command made; -1000 when there is none.
    int Created(std::vector<std::string> args) {
        const Results made = CtlJson(std::move(args));
        // Needs exactly one result with `ok` set. The service's own answer for a refused creation
        // is -1, so -1000 in a failure message points to this check; callers test for an id above
        // 0.
        if (made.size() != 1 || !made[0]["ok"].Bool()) return -1000;
        return made[0]["id"].Int();
    }

    // Reads from the live program while there is one and from the copy made by StopService
    // afterwards, so a test can use it on both sides of the stop.
    std::string ServiceOut() const { return service_ ? service_->Out() : serviceOut_; }
    std::string ServiceErr() const { return service_ ? service_->Err() : serviceErr_; }

    fs::path dir_;
    fs::path runtime_;
    fs::path root_;
    samples::Environment env_;
    std::unique_ptr<samples::Background> service_;
    std::string serviceOut_;
    std::string serviceErr_;
};

// --- Without a service ---

TEST_F(SampleTest, HelpListsEveryCommand) {
    for (const char* program : {DEPOTCTL_PATH, DEPOTD_PATH}) {
        const samples::Result help = samples::Run({program, "--help"}, env_);
        EXPECT_EQ(help.status, 0) << program;
        EXPECT_NE(help.out.find("usage:"), std::string::npos) << program;
    }
    const samples::Result help = Ctl({"--help"});
    for (const char* command : {"create ", "create-named ", "get ", "name ", "open ", "disk ",
                                "recover ", "unkeep ", "remove ", "note ", "ping ", "status ",
                                "--json ", "--timeout SECS ", "-v, --verbose ", "--version "}) {
        // The blanks on both sides keep one command from standing in for another: "  create " does
        // not match the line of create-named, and "  name " does not match inside it either.
        EXPECT_NE(help.out.find(std::string("  ") + command), std::string::npos) << command;
    }
}

TEST_F(SampleTest, VersionNamesToolLibraryAndInterface) {
    for (const std::string tool : {"depotctl", "depotd"}) {
        const samples::Result version =
            samples::Run({tool == "depotd" ? DEPOTD_PATH : DEPOTCTL_PATH, "--version"}, env_);
        EXPECT_EQ(version.status, 0);
        // Neighbouring literals are joined before the first +, which requires
        // DEPOTI_PROJECT_VERSION to be a string literal. The whole output is compared, so an
        // additional line would fail the test too.
        EXPECT_EQ(version.out, tool + " " DEPOTI_PROJECT_VERSION "\nlibrary depoti " +
                                   std::string(DEPOTI_PROJECT_VERSION) +
                                   "\ninterface Depot 0.1.0\n");
    }
}

// Bad command lines are told apart from a missing service: they never try to connect.
TEST_F(SampleTest, BadCommandLinesAreUsageErrors) {
    // Several cases differ in one detail from a valid line. "twelve" is no number, while
    // 99999999999 is one but exceeds a 32-bit int (2147483647). In the last case the first --json
    // is the option and the one after "--" is an operand, which is no file id.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--json"},
        {"-v", "frobnicate"},
        {"frobnicate"},
        {"create"},
        {"create", "pdf"},
        {"create", "spool", "extra"},
        {"get", "twelve"},
        {"get", "99999999999"},
        {"open", "1", "append"},
        {"name", "spool", "a", "--exists"},
        {"recover", "spool", "--keepall"},
        {"remove"},
        {"--json", "remove", "--", "--json"},
    };
    for (const auto& args : cases) {
        const samples::Result result = Ctl(args);
        EXPECT_EQ(result.status, kUsage) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(result.err.find("depotctl"), std::string::npos);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(SampleTest, EveryCommandWithoutServiceExitsTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"create", "spool"},
        {"create-named", "spool", "a.prn"},
        {"get", "1"},
        {"name", "spool", "a"},
        {"open", "1"},
        {"disk"},
        {"recover", "spool"},
        {"unkeep", "1"},
        {"remove", "1", "2"},
        {"note", "hello"},
        {"ping"},
        {"status"},
    };
    // A copy, because the second pass appends to it. The order of the inner loop matters: the
    // plain run comes first, then the same arguments with --json at the end, where CtlJson would
    // put it in front.
    for (auto args : cases) {
        for (bool json : {false, true}) {
            if (json) args.push_back("--json");
            const samples::Result result = Ctl(args);
            EXPECT_EQ(result.status, kNoService) << args[0];
            EXPECT_NE(result.err.find("no Depot service is running"), std::string::npos)
                << args[0] << ": " << result.err;
            // Errors are no results: nothing on stdout, also with --json.
            EXPECT_EQ(result.out, "") << args[0];
        }
    }
}

// --- Files ---

struct TypeCase {
    const char* arg;
    const char* folder;
    const char* shown;
};

TEST_F(SampleTest, CreateMakesAFileOfEachTypeInItsFolder) {
    StartService();
    // A type can be given as a short word, as the constant's name or as its number, and the
    // results show the constant's name in each case. The folder is not derived from the argument:
    // "bitmap" goes to "bitmaps", and both "spool" and "1" end up in "spool".
    const std::vector<TypeCase> cases = {{"bitmap", "bitmaps", "FILETYPE_BITMAP"},
                                         {"spool", "spool", "FILETYPE_SPOOL"},
                                         {"FILETYPE_JDFJMF", "jdfjmf", "FILETYPE_JDFJMF"},
                                         {"1", "spool", "FILETYPE_SPOOL"}};
    // Kept across the cases, so an id given out for one type must not come back for another.
    std::set<int> ids;
    for (const TypeCase& c : cases) {
        const std::set<std::string> before = Names(root_ / c.folder);
        const Results created = CtlJson({"create", c.arg});
        ASSERT_EQ(created.run.status, 0) << created.run.err;
        ASSERT_EQ(created.size(), 1u) << created.run.out;
        EXPECT_EQ(created[0]["call"].Str(), "createFile");
        EXPECT_EQ(created[0]["type"].Str(), c.shown);
        EXPECT_TRUE(created[0]["file"].Bool());
        EXPECT_TRUE(created[0]["ok"].Bool());
        const int id = created[0]["id"].Int();
        EXPECT_GT(id, 0);
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " given twice";
        // Compared with the count taken before the call, because spool is used twice: it grows
        // from 0 to 1 files in the second case and from 1 to 2 in the fourth.
        EXPECT_EQ(Names(root_ / c.folder).size(), before.size() + 1) << c.folder;

        const Results got = CtlJson({"get", std::to_string(id)});
        EXPECT_EQ(got.run.status, 0) << got.run.err;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["call"].Str(), "getFile");
        EXPECT_EQ(got[0]["id"].Int(), id);
        EXPECT_TRUE(got[0]["file"].Bool());
    }
}

TEST_F(SampleTest, CreateOfAnUnknownTypeFails) {
    StartService();
    // 7 is a well-formed number, so the command line is accepted and the refusal comes from the
    // service. That is why the status is 1 here, while an unknown word such as "pdf" gives 64.
    const Results created = CtlJson({"create", "7"});
    EXPECT_EQ(created.run.status, kFailed);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["type"].Str(), "unknown FileType");
    EXPECT_EQ(created[0]["id"].Int(), -1);
    EXPECT_FALSE(created[0]["file"].Bool());
    EXPECT_FALSE(created[0]["ok"].Bool());
    // Stopped here rather than in TearDown, so that the service's stderr has been read to its end
    // before the record is looked for.
    EXPECT_EQ(StopService(SIGTERM), 0);
    EXPECT_NE(ServiceErr().find("[DEPOTD 4001]"), std::string::npos) << ServiceErr();
}

TEST_F(SampleTest, NamedFileIsCreatedOnceAndResolved) {
    StartService();
    const Results created = CtlJson({"create-named", "spool", "job 1.prn"});
    ASSERT_EQ(created.run.status, 0) << created.run.err;
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["call"].Str(), "createFileWithName");
    EXPECT_EQ(created[0]["type"].Str(), "FILETYPE_SPOOL");
    EXPECT_EQ(created[0]["name"].Str(), "job 1.prn");
    EXPECT_GT(created[0]["id"].Int(), 0);
    EXPECT_TRUE(fs::is_regular_file(root_ / "spool" / "job 1.prn"));

    // The name is taken now: a second file of that name is refused, the first one stays.
    const Results again = CtlJson({"create-named", "spool", "job 1.prn"});
    EXPECT_EQ(again.run.status, kFailed);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["id"].Int(), -1);
    EXPECT_FALSE(again[0]["file"].Bool());
    EXPECT_TRUE(fs::is_regular_file(root_ / "spool" / "job 1.prn"));

    // `path` is also the expected outcome: empty stands for a failed call with status 1 and `ok`
    // false, anything else for success with exactly that path.
    struct NameCase {
        std::vector<std::string> args;
        bool mustExist;
        std::string path;
    };
    const std::vector<NameCase> cases = {
        {{"name", "spool", "job 1.prn", "--existing"},
         true,
         (root_ / "spool" / "job 1.prn").string()},
        // A name may be resolved before its file exists, unless an existing one is asked for.
        {{"name", "jdfjmf", "later.jmf"}, false, (root_ / "jdfjmf" / "later.jmf").string()},
        {{"name", "jdfjmf", "later.jmf", "--existing"}, true, ""},
    };
    for (const NameCase& c : cases) {
        const Results named = CtlJson(c.args);
        // Index 2 is the name, after the command and the type.
        EXPECT_EQ(named.run.status, c.path.empty() ? kFailed : 0) << c.args[2];
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0]["call"].Str(), "getFileName");
        EXPECT_EQ(named[0]["name"].Str(), c.args[2]);
        EXPECT_EQ(named[0]["mustExist"].Bool(), c.mustExist);
        EXPECT_EQ(named[0]["path"].Str(), c.path);
        EXPECT_EQ(named[0]["ok"].Bool(), !c.path.empty());
    }
}

TEST_F(SampleTest, GetOfAnUnknownIdFails) {
    StartService();
    // All three are valid numbers and so get as far as the service. "-1" also shows that a leading
    // dash does not turn an id into an option.
    for (const char* id : {"999", "0", "-1"}) {
        const Results got = CtlJson({"get", id});
        EXPECT_EQ(got.run.status, kFailed) << id;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["id"].Int(), std::stoi(id));
        EXPECT_FALSE(got[0]["file"].Bool());
        EXPECT_FALSE(got[0]["ok"].Bool());
    }
}

TEST_F(SampleTest, OpenGrantsThePathAndClosesAgain) {
    StartService();
    const int id = Created({"create-named", "bitmap", "page.tif"});
    ASSERT_GT(id, 0);
    const std::string path = (root_ / "bitmaps" / "page.tif").string();
    // The modes run in this order on one file, each in a depotctl process of its own. The last
    // case leaves the mode out and expects a read.
    const std::vector<std::pair<std::vector<std::string>, const char*>> modes = {
        {{"open", std::to_string(id), "read"}, "OPENMODE_READ"},
        {{"open", std::to_string(id), "write"}, "OPENMODE_WRITE"},
        {{"open", std::to_string(id), "exclusiveread"}, "OPENMODE_EXCLUSIVEREAD"},
        // Closed by the run before: an exclusive read is granted again.
        {{"open", std::to_string(id), "OPENMODE_EXCLUSIVEREAD"}, "OPENMODE_EXCLUSIVEREAD"},
        {{"open", std::to_string(id)}, "OPENMODE_READ"},
    };
    for (const auto& mode : modes) {
        const Results opened = CtlJson(mode.first);
        EXPECT_EQ(opened.run.status, 0) << mode.second << ": " << opened.run.err;
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0]["call"].Str(), "openFile");
        EXPECT_EQ(opened[0]["id"].Int(), id);
        EXPECT_EQ(opened[0]["mode"].Str(), mode.second);
        EXPECT_TRUE(opened[0]["opened"].Bool());
        EXPECT_EQ(opened[0]["path"].Str(), path);
        EXPECT_TRUE(opened[0]["closed"].Bool());
    }

    // A file that was removed cannot be opened any more.
    EXPECT_EQ(Ctl({"remove", std::to_string(id)}).status, 0);
    EXPECT_FALSE(fs::exists(path));
    const Results gone = CtlJson({"open", std::to_string(id)});
    EXPECT_EQ(gone.run.status, kFailed);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_FALSE(gone[0]["file"].Bool());
    EXPECT_FALSE(gone[0]["opened"].Bool());
}

TEST_F(SampleTest, OpenOfAFileGoneFromDiskFails) {
    StartService();
    const int id = Created({"create", "spool"});
    ASSERT_GT(id, 0);
    // Deleted without telling the service, which still knows the id. Hence `file` is true while
    // opening fails, unlike after a remove, where `file` is false. As nothing was opened, there is
    // no path and nothing to close.
    for (const auto& entry : fs::directory_iterator(root_ / "spool")) fs::remove(entry.path());
    const Results opened = CtlJson({"open", std::to_string(id), "read"});
    EXPECT_EQ(opened.run.status, kFailed);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0]["file"].Bool());
    EXPECT_FALSE(opened[0]["opened"].Bool());
    EXPECT_EQ(opened[0]["path"].Str(), "");
    EXPECT_FALSE(opened[0]["closed"].Bool());
}

TEST_F(SampleTest, DiskNamesTheJdfJmfFolder) {
    StartService();
    const Results disk = CtlJson({"disk"});
    EXPECT_EQ(disk.run.status, 0);
    ASSERT_EQ(disk.size(), 1u);
    EXPECT_EQ(disk[0]["call"].Str(), "getJdfJmfDisk");
    EXPECT_EQ(disk[0]["path"].Str(), (root_ / "jdfjmf").string());
    EXPECT_TRUE(fs::is_directory(root_ / "jdfjmf"));
}

TEST_F(SampleTest, NoteGoesToTheServiceLog) {
    // These arguments replace the default list, so the root has to be named again.
    StartService({"--root", root_.string(), "--log-level", "info"});
    // The text holds a real escape byte, followed by "[2J", which would clear a terminal. The
    // result object must give it back unchanged, while the log must spell the byte as the four
    // characters \x1b, hence the doubled backslash in the expected line.
    const Results noted = CtlJson({"note", "shift change\x1b[2J"});
    EXPECT_EQ(noted.run.status, 0);
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0]["call"].Str(), "method2");
    EXPECT_EQ(noted[0]["text"].Str(), "shift change\x1b[2J");
    // The call has no reply to wait for; the log line comes when the service has run it.
    ASSERT_TRUE(service_->WaitForOutput("note: \"shift change\\x1b[2J\"\n", 10s))
        << service_->Out();
}

// --- Output for people and records for the user ---

// Files by their ids, times as dates; no pointer addresses. (Names with control bytes are
// refused by the service and skipped by its recovery, so none reaches this output.)
TEST_F(SampleTest, TextOutputNamesFilesByIdAndShowsDates) {
    Touch(root_ / "spool" / "left.prn", 1700000000);
    // Fixes the time zone for the expected date. 1700000000 seconds are 19675 days, which lead to
    // 2023-11-14, and 80000 seconds, which are 22:13:20.
    env_["TZ"] = "UTC";
    StartService();
    const samples::Result created = Ctl({"create-named", "spool", "new.prn"});
    ASSERT_EQ(created.status, 0) << created.err;
    static const std::regex createdLine(
        "createFileWithName\\(FILETYPE_SPOOL, \"new\\.prn\"\\) -> file ([0-9]+)\n");
    // The match points into `created.out`, which has to stay unchanged while it is used; the id is
    // copied out for the commands below.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(created.out, match, createdLine)) << created.out;
    const std::string id = match[1].str();

    const samples::Result recovered = Ctl({"recover", "spool"});
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_NE(recovered.out.find("  2023-11-14 22:13:20  \"left.prn\"\n"), std::string::npos)
        << recovered.out;
    EXPECT_NE(recovered.out.find("    " + id + "  "), std::string::npos) << recovered.out;
    EXPECT_NE(recovered.out.find("recovered 2 FILETYPE_SPOOL file(s)\n"), std::string::npos);

    // The output of all commands is joined, so one search covers every one of them for a printed
    // pointer.
    std::string all = created.out + recovered.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get", id}, {"open", id}, {"disk"}, {"remove", id}}) {
        const samples::Result run = Ctl(args);
        EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
        all += run.out;
    }
    EXPECT_NE(all.find("getFile(" + id + ") -> file " + id + "\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("0x"), std::string::npos) << all;
}

TEST_F(SampleTest, TracesAndRecordsReachTheUserAsDepotctlLines) {
    StartService();
    // Walks from line to line: each has to begin with the ten characters "depotctl: " and end in a
    // newline. Empty text passes, and a last line without a newline fails.
    const auto depotctlLinesOnly = [](const std::string& err) {
        std::size_t start = 0;
        while (start < err.size()) {
            if (err.compare(start, 10, "depotctl: ") != 0) return false;
            start = err.find('\n', start);
            if (start == std::string::npos) return false;
            ++start;
        }
        return true;
    };
    const samples::Result quiet = Ctl({"disk"});
    EXPECT_EQ(quiet.err, "");

    // -v tells the operator's things (see VerboseTellsSocketPeerVersionsAndTimes), no traces.
    const samples::Result told = Ctl({"-v", "disk"});
    EXPECT_EQ(told.status, 0);
    EXPECT_EQ(told.err.find("trace: "), std::string::npos) << told.err;
    EXPECT_TRUE(depotctlLinesOnly(told.err)) << told.err;
    // -vv traces the library's entry points, -vvv also the runtime's connection events.
    const samples::Result traced = Ctl({"-vv", "disk"});
    EXPECT_EQ(traced.status, 0);
    EXPECT_NE(traced.err.find("depotctl: trace: vexo::iface::depoti::IDepot::Connect\n"),
              std::string::npos)
        << traced.err;
    EXPECT_TRUE(depotctlLinesOnly(traced.err)) << traced.err;
    // Verbosity adds up over the whole command line. "-vvv" is level three in one word, and so are
    // "-v", "--verbose" and "-v" spread around the command; both have to print more lines than -vv
    // did.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"disk", "-vvv"}, {"-v", "disk", "--verbose", "-v"}}) {
        const samples::Result more = Ctl(args);
        EXPECT_EQ(more.status, 0);
        EXPECT_GT(std::count(more.err.begin(), more.err.end(), '\n'),
                  std::count(traced.err.begin(), traced.err.end(), '\n'))
            << more.err;
        EXPECT_TRUE(depotctlLinesOnly(more.err)) << more.err;
    }

    // A record of the runtime: a setting that does not parse.
    env_["RELAY_MAX_MESSAGE_SIZE"] = "lots";
    const Results warned = CtlJson({"disk"});
    EXPECT_EQ(warned.run.status, 0);
    EXPECT_EQ(warned.size(), 1u);
    EXPECT_NE(warned.run.err.find("depotctl: warning: RELAY_MAX_MESSAGE_SIZE='lots' is not a"),
              std::string::npos)
        << warned.run.err;
    EXPECT_NE(warned.run.err.find("[RELAY 2004]\n"), std::string::npos) << warned.run.err;
    EXPECT_TRUE(depotctlLinesOnly(warned.run.err)) << warned.run.err;
}

// --- Names from clients stay inside the root ---

class BadNameTest : public SampleTest, public testing::WithParamInterface<const char*> {};

TEST_P(BadNameTest, IsRefusedWithARecordAndTouchesNothing) {
    StartService();
    // Taken after the start, so the folders that the service makes are part of both sets. Seen
    // from the spool folder, "../escape.prn" would land in the root, and a further step up would
    // land in `dir_`.
    const std::set<std::string> outside = Names(dir_);
    const std::set<std::string> inRoot = Names(root_);
    const std::string name = GetParam();

    const Results created = CtlJson({"create-named", "spool", name});
    EXPECT_EQ(created.run.status, kFailed);
    ASSERT_EQ(created.size(), 1u);
    // The refused name comes back unchanged in the result, so the refusal is not the effect of a
    // shortened or rewritten name.
    EXPECT_EQ(created[0]["name"].Str(), name);
    EXPECT_EQ(created[0]["id"].Int(), -1);
    EXPECT_FALSE(created[0]["file"].Bool());
    const Results named = CtlJson({"name", "spool", name});
    EXPECT_EQ(named.run.status, kFailed);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0]["path"].Str(), "");

    EXPECT_EQ(Names(dir_), outside);
    EXPECT_EQ(Names(root_), inRoot);
    EXPECT_TRUE(Names(root_ / "spool").empty());
    // The records are counted after the stop, when all of stderr has been collected. One comes
    // from create-named and one from name, so a refusal that logged twice or not at all would be
    // noticed.
    EXPECT_EQ(StopService(SIGTERM), 0);
    // One record for each of the two refusals.
    const std::string err = ServiceErr();
    std::size_t records = 0;
    for (std::size_t at = err.find("[DEPOTD 4001]"); at != std::string::npos;
         at = err.find("[DEPOTD 4001]", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, 2u) << err;
}

// Each case is named by the characters of its name, spelled out.
INSTANTIATE_TEST_SUITE_P(
    LeavingTheRoot, BadNameTest,
    testing::Values("../escape.prn", "..", ".", "", "sub/job.prn", "/etc/passwd", "..\\escape.prn",
                    "../../../../../../tmp/escape.prn"),
    [](const testing::TestParamInfo<const char*>& info) {
        // The framework accepts letters, digits and underscores in a test name, and names must be
        // distinct and not empty. "../escape.prn" becomes "DotDotSlashescapeDotprn", ".." becomes
        // "DotDot", and the empty name needs a word of its own.
        std::string spelled;
        for (const char* c = info.param; *c != 0; ++c) {
            // isalnum is undefined for negative values, which a plain char can hold, hence the
            // cast.
            if (std::isalnum(static_cast<unsigned char>(*c))) {
                spelled += *c;
            } else {
                spelled += *c == '.' ? "Dot" : *c == '/' ? "Slash" : *c == '\\' ? "Backslash" : "_";
            }
        }
        return spelled.empty() ? std::string("Empty") : spelled;
    });

// NUL cannot pass through a command line; the API carries it.
TEST_F(SampleTest, NameWithNulIsRefusedThroughTheApi) {
    StartService();
    // Here the test process is itself the client, so `env_` does not help it find the service. The
    // settings belong to the whole process and are put back at the end for the tests that follow.
    const relay::Settings saved = relay::Settings::Get();
    relay::Settings settings = saved;
    settings.runtimeDir = runtime_.string();
    relay::Settings::Set(settings);
    {
        // The block lets go of the connection before the old settings return.
        std::shared_ptr<IDepot> depot = IDepot::Connect();
        ASSERT_NE(depot, nullptr);
        // The length is needed: 7 characters, the NUL and 3 more make 11. Without it the string
        // would end at the NUL and be the valid name "job.prn".
        const std::string name("job.prn\0.sh", 11);
        // Any value other than -1 would do. It shows that the refused call really wrote to `id`.
        int id = 7;
        EXPECT_EQ(depot->createFileWithName(FILETYPE_SPOOL, name, id), nullptr);
        EXPECT_EQ(id, -1);
        EXPECT_EQ(depot->getFileName(FILETYPE_SPOOL, name, 0), "");
        // The connection stays usable after the refusals.
        EXPECT_EQ(depot->getJdfJmfDisk(), (root_ / "jdfjmf").string());
    }
    relay::Settings::Set(saved);
    EXPECT_TRUE(Names(root_ / "spool").empty());
}

// --- Recovery ---

// A recovery's results: its batches (method18), then the whole (method11), then the keeps.
struct Recovery {
    std::vector<samples::Json> batches;
    samples::Json whole;
    std::vector<samples::Json> kept;
};

Recovery RecoveryIn(const std::vector<samples::Json>& results) {
    Recovery recovery;
    // One index runs through all three loops, so the results must come in exactly this order. A
    // result out of place is reported by the part that meets it.
    std::size_t i = 0;
    for (; i < results.size() && results[i]["call"].Str() == "method18"; ++i) {
        recovery.batches.push_back(results[i]);
    }
    if (i < results.size() && results[i]["call"].Str() == "method11") {
        recovery.whole = results[i++];
    } else {
        // `whole` then stays a default object, and the result found here is checked as a keep, so
        // the helper still returns something for the caller to examine.
        ADD_FAILURE() << "no method11 result after the batches";
    }
    for (; i < results.size(); ++i) {
        EXPECT_EQ(results[i]["call"].Str(), "tryIncrementFilePersistency");
        recovery.kept.push_back(results[i]);
    }
    return recovery;
}

TEST_F(SampleTest, RecoveryOfAnEmptyFolder) {
    StartService();
    const Results recovered = CtlJson({"recover", "bitmap"});
    EXPECT_EQ(recovered.run.status, 0) << recovered.run.err;
    const Recovery recovery = RecoveryIn(recovered.results);
    // An empty folder still produces one batch, with no files and `last` set, so a client waiting
    // for the last batch gets one.
    ASSERT_EQ(recovery.batches.size(), 1u) << recovered.run.out;
    EXPECT_EQ(recovery.batches[0]["type"].Str(), "FILETYPE_BITMAP");
    EXPECT_EQ(recovery.batches[0]["files"].Size(), 0u);
    EXPECT_TRUE(recovery.batches[0]["last"].Bool());
    EXPECT_TRUE(recovery.batches[0]["readable"].Bool());
    EXPECT_EQ(recovery.whole["type"].Str(), "FILETYPE_BITMAP");
    EXPECT_EQ(recovery.whole["files"].Size(), 0u);
    EXPECT_TRUE(recovery.whole["ok"].Bool());
    EXPECT_TRUE(recovery.kept.empty());
}

TEST_F(SampleTest, RecoveryReportsFilesLeftOverAndMade) {
    // Files of an earlier run, and things that are no working files.
    ASSERT_TRUE(fs::create_directories(root_ / "spool" / "folder"));
    Touch(root_ / "spool" / "left-a.prn", 1700000000);
    Touch(root_ / "spool" / "left-b.prn", 1700000100);
    fs::create_symlink("/etc/passwd", root_ / "spool" / "link.prn");
    StartService();
    const int made = Created({"create-named", "spool", "new.prn"});
    ASSERT_GT(made, 0);

    const Results recovered = CtlJson({"recover", "spool"});
    ASSERT_EQ(recovered.run.status, 0) << recovered.run.err;
    const Recovery recovery = RecoveryIn(recovered.results);
    ASSERT_EQ(recovery.batches.size(), 1u) << recovered.run.out;
    const samples::Json& batch = recovery.batches[0];
    EXPECT_TRUE(batch["last"].Bool());
    EXPECT_TRUE(batch["readable"].Bool());
    ASSERT_EQ(batch["files"].Size(), 3u) << recovered.run.out;
    std::map<std::string, samples::Json> byName;
    // Looked up by name, because the list is in the order of the ids, and the ids of the leftover
    // files are not known beforehand.
    for (const samples::Json& file : batch["files"].items) byName[file["name"].Str()] = file;
    EXPECT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName.count("link.prn"), 0u);
    EXPECT_EQ(byName.count("folder"), 0u);
    EXPECT_EQ(byName.at("left-a.prn")["time"].number, 1700000000.0);
    EXPECT_EQ(byName.at("left-b.prn")["time"].number, 1700000100.0);
    EXPECT_EQ(byName.at("new.prn")["id"].Int(), made);

    // The whole list is the batches' files; ids are distinct and sorted.
    const std::vector<int> ids = IdsOf(batch);
    EXPECT_EQ(IdsOf(recovery.whole), ids);
    // A set drops duplicates, so 3 remaining entries prove that the ids are distinct.
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 3u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    // Recovered files are known now and keep their ids in the next recovery.
    for (int id : ids) EXPECT_EQ(Ctl({"get", std::to_string(id)}).status, 0) << id;
    EXPECT_EQ(IdsOf(RecoveryIn(CtlJson({"recover", "spool"}).results).whole), ids);
    // Other types are not touched.
    EXPECT_EQ(RecoveryIn(CtlJson({"recover", "jdfjmf"}).results).whole["files"].Size(), 0u);
}

TEST_F(SampleTest, RecoveryForgetsFilesGoneFromDisk) {
    Touch(root_ / "spool" / "gone.prn", 1700000000);  // before the service makes the folders
    StartService();
    const std::vector<int> ids = IdsOf(RecoveryIn(CtlJson({"recover", "spool"}).results).whole);
    ASSERT_EQ(ids.size(), 1u);
    fs::remove(root_ / "spool" / "gone.prn");
    EXPECT_EQ(RecoveryIn(CtlJson({"recover", "spool"}).results).whole["files"].Size(), 0u);
    // The recovery is what makes the service drop the id. A file that merely vanished from disk
    // keeps its id until then, as OpenOfAFileGoneFromDiskFails shows.
    EXPECT_EQ(Ctl({"get", std::to_string(ids[0])}).status, kFailed);
}

TEST_F(SampleTest, RecoveryOfManyFilesComesInBatches) {
    ASSERT_TRUE(fs::create_directories(root_ / "jdfjmf"));
    // Counting from 1000 gives all names four digits, job-1000 to job-1129. The 130 files are two
    // more than one batch of 128 holds, so the second batch carries 2 and is the one marked as
    // last.
    for (int i = 0; i < 130; ++i) {
        Touch(root_ / "jdfjmf" / ("job-" + std::to_string(1000 + i) + ".jdf"), 1700000000 + i);
    }
    StartService();
    const Results recovered = CtlJson({"recover", "jdfjmf"});
    ASSERT_EQ(recovered.run.status, 0) << recovered.run.err;
    const Recovery recovery = RecoveryIn(recovered.results);
    ASSERT_EQ(recovery.batches.size(), 2u);
    EXPECT_EQ(recovery.batches[0]["files"].Size(), 128u);
    EXPECT_FALSE(recovery.batches[0]["last"].Bool());
    EXPECT_EQ(recovery.batches[1]["files"].Size(), 2u);
    EXPECT_TRUE(recovery.batches[1]["last"].Bool());
    const std::vector<int> ids = IdsOf(recovery.whole);
    // Checked on the whole list, so a file reported in both batches or lost between them would
    // change the number.
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 130u);
}

TEST_F(SampleTest, KeptFilesSurviveRemovalUntilReleased) {
    StartService();
    const int a = Created({"create-named", "spool", "a.prn"});
    const int b = Created({"create-named", "spool", "b.prn"});
    const int c = Created({"create-named", "spool", "c.prn"});
    ASSERT_GT(a, 0);

    // --keep adds one keep result for each recovered file after the whole list; those are what
    // RecoveryIn gathers in `kept`.
    const Results kept = CtlJson({"recover", "spool", "--keep"});
    ASSERT_EQ(kept.run.status, 0) << kept.run.err;
    const Recovery recovery = RecoveryIn(kept.results);
    ASSERT_EQ(recovery.kept.size(), 3u) << kept.run.out;
    for (std::size_t i = 0; i < 3; ++i) {
        // The keeps follow the list's order by id, and a, b and c were created in that order. The
        // extra parentheses stop the macro from splitting its argument at the commas inside the
        // braces.
        EXPECT_EQ(recovery.kept[i]["id"].Int(), (std::vector<int>{a, b, c}[i]));
        EXPECT_TRUE(recovery.kept[i]["kept"].Bool());
    }

    // Kept: method7 and method9 leave the files.
    const Results one = CtlJson({"remove", std::to_string(a)});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["call"].Str(), "method7");
    EXPECT_EQ(one[0]["id"].Int(), a);
    // A single id is sent as method7, several go together in one method9 call, so there is one
    // result here as well, carrying both ids.
    const Results two = CtlJson({"remove", std::to_string(b), std::to_string(c)});
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0]["call"].Str(), "method9");
    ASSERT_EQ(two[0]["ids"].Size(), 2u);
    EXPECT_EQ(two[0]["ids"][0].Int(), b);
    EXPECT_EQ(two[0]["ids"][1].Int(), c);
    EXPECT_EQ(Names(root_ / "spool"), (std::set<std::string>{"a.prn", "b.prn", "c.prn"}));

    // Released again: they go.
    for (int id : {a, b}) {
        const Results unkept = CtlJson({"unkeep", std::to_string(id)});
        ASSERT_EQ(unkept.size(), 1u);
        EXPECT_EQ(unkept[0]["call"].Str(), "method8");
        EXPECT_EQ(unkept[0]["id"].Int(), id);
    }
    // Succeeds although c stays: being kept is not an error for the caller. a and b lose both file
    // and id, while c keeps both.
    EXPECT_EQ(Ctl({"remove", std::to_string(a), std::to_string(b), std::to_string(c)}).status, 0);
    EXPECT_EQ(Names(root_ / "spool"), (std::set<std::string>{"c.prn"}));
    EXPECT_EQ(Ctl({"get", std::to_string(a)}).status, kFailed);
    EXPECT_EQ(Ctl({"get", std::to_string(c)}).status, 0);
}

// --- Starting and stopping ---

struct StopSignal {
    int number;
    const char* name;
};

// The test framework finds this overload through the argument's type and shows the signal's name
// in its messages instead of the raw bytes of the struct.
void PrintTo(const StopSignal& signal, std::ostream* out) {
    *out << signal.name;
}

class StopTest : public SampleTest, public testing::WithParamInterface<StopSignal> {};

TEST_P(StopTest, SignalUnregistersAndLeavesNoSocket) {
    StartService();
    // The service's and the one of depotd's file holdings.
    EXPECT_EQ(Sockets(runtime_), 2);
    // The signal must be handled: had it ended the process directly, the status would be 128 plus
    // its number, such as 143 for SIGTERM (15).
    EXPECT_EQ(StopService(GetParam().number), 0);
    EXPECT_NE(ServiceOut().find(std::string("depotd: stopping on ") + GetParam().name + "\n"),
              std::string::npos)
        << ServiceOut();
    EXPECT_NE(ServiceOut().find("depotd: stopped\n"), std::string::npos) << ServiceOut();
    EXPECT_EQ(Sockets(runtime_), 0);
    // For a client, a stopped service looks the same as one that was never started.
    EXPECT_EQ(Ctl({"disk"}).status, kNoService);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopTest,
    testing::Values(StopSignal{SIGINT, "SIGINT"}, StopSignal{SIGTERM, "SIGTERM"},
                    StopSignal{SIGHUP, "SIGHUP"}, StopSignal{SIGQUIT, "SIGQUIT"}),
    [](const testing::TestParamInfo<StopSignal>& info) { return std::string(info.param.name); });

TEST_F(SampleTest, SecondServiceOnTheSameEndpointIsRefused) {
    StartService();
    // The root differs but `env_` is the same, so the two services share nothing but the runtime
    // directory, and the refusal is due to the endpoint. If the second one did start, it would run
    // until the 30 seconds are over and be killed, giving -1 instead of 1.
    const samples::Result second =
        samples::Run({DEPOTD_PATH, "--root", (dir_ / "other").string()}, env_, 30s);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("depotd: "), std::string::npos);
    // The first one still serves.
    EXPECT_EQ(Ctl({"disk"}).status, 0);
}

}  // namespace
