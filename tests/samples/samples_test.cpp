// The sample service as its clients see it: depotd run as a process, driven through depotctl and
// through the API, each test with its own runtime directory and root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <relay/settings.h>

#include <depoti/depoti.h>

#include "samples/processes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vexo::iface::depoti;
namespace relay = vexo::basekit::relay;

constexpr int kFailed = 1;
constexpr int kNoService = 2;
constexpr int kUsage = 64;

// All ids that the output shows as "id=N", in order.
std::vector<int> IdsIn(const std::string& text) {
    static const std::regex pattern("id=(-?[0-9]+)");
    std::vector<int> ids;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        ids.push_back(std::stoi((*it)[1]));
    }
    return ids;
}

int IdIn(const std::string& text) {
    const std::vector<int> ids = IdsIn(text);
    return ids.empty() ? -1000 : ids.front();
}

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
    std::ofstream(path.string()) << "left over";
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class SampleTest : public testing::Test {
protected:
    void SetUp() override {
        const samples::Scratch scratch = samples::MakeScratch("depoti-samples");
        ASSERT_FALSE(scratch.dir.empty());
        dir_ = scratch.dir;
        runtime_ = scratch.runtime;
        root_ = scratch.root;
        env_ = scratch.env;
    }

    void TearDown() override {
        if (service_) {
            EXPECT_EQ(StopService(SIGTERM), 0) << serviceErr_;
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void StartService(std::vector<std::string> args = {}) {
        if (args.empty()) args = {"--root", root_.string()};
        args.insert(args.begin(), DEPOTD_PATH);
        service_ = std::make_unique<samples::Background>(args, env_);
        ASSERT_TRUE(service_->WaitForOutput("depotd: ready\n", 30s))
            << service_->Out() << service_->Err();
    }

    int StopService(int signal) {
        const int status = service_->Stop(signal);
        serviceOut_ = service_->Out();
        serviceErr_ = service_->Err();
        service_.reset();
        return status;
    }

    samples::Result Ctl(std::vector<std::string> args) {
        args.insert(args.begin(), DEPOTCTL_PATH);
        samples::Result result = samples::Run(args, env_, 30s);
        EXPECT_FALSE(result.timedOut) << args[1];
        return result;
    }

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
                                "recover ", "unkeep ", "remove ", "note "}) {
        EXPECT_NE(help.out.find(std::string("  ") + command), std::string::npos) << command;
    }
}

// Bad command lines are told apart from a missing service: they never try to connect.
TEST_F(SampleTest, BadCommandLinesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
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
    };
    for (const auto& args : cases) {
        const samples::Result result = Ctl(args);
        EXPECT_EQ(result.status, kUsage) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(result.err.find("depotctl"), std::string::npos);
    }
}

TEST_F(SampleTest, EveryCommandWithoutServiceExitsTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"create", "spool"},  {"create-named", "spool", "a.prn"},
        {"get", "1"},         {"name", "spool", "a"},
        {"open", "1"},        {"disk"},
        {"recover", "spool"}, {"unkeep", "1"},
        {"remove", "1", "2"}, {"note", "hello"},
    };
    for (const auto& args : cases) {
        const samples::Result result = Ctl(args);
        EXPECT_EQ(result.status, kNoService) << args[0];
        EXPECT_NE(result.err.find("no Depot service is running"), std::string::npos)
            << args[0] << ": " << result.err;
        EXPECT_EQ(result.out, "") << args[0];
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
    const std::vector<TypeCase> cases = {{"bitmap", "bitmaps", "FILETYPE_BITMAP"},
                                         {"spool", "spool", "FILETYPE_SPOOL"},
                                         {"FILETYPE_JDFJMF", "jdfjmf", "FILETYPE_JDFJMF"},
                                         {"1", "spool", "FILETYPE_SPOOL"}};
    std::set<int> ids;
    for (const TypeCase& c : cases) {
        const std::set<std::string> before = Names(root_ / c.folder);
        const samples::Result created = Ctl({"create", c.arg});
        ASSERT_EQ(created.status, 0) << created.err;
        EXPECT_EQ(created.out.rfind(std::string("createFile(") + c.shown + ") -> file=", 0), 0u)
            << created.out;
        const int id = IdIn(created.out);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " given twice";
        EXPECT_EQ(Names(root_ / c.folder).size(), before.size() + 1) << c.folder;

        const samples::Result got = Ctl({"get", std::to_string(id)});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out.rfind("getFile(" + std::to_string(id) + ") -> file=", 0), 0u);
    }
}

TEST_F(SampleTest, CreateOfAnUnknownTypeFails) {
    StartService();
    const samples::Result created = Ctl({"create", "7"});
    EXPECT_EQ(created.status, kFailed);
    EXPECT_NE(created.out.find("file=0 id=-1"), std::string::npos) << created.out;
    EXPECT_EQ(StopService(SIGTERM), 0);
    EXPECT_NE(ServiceErr().find("[DEPOTD] code=4001"), std::string::npos) << ServiceErr();
}

TEST_F(SampleTest, NamedFileIsCreatedOnceAndResolved) {
    StartService();
    const samples::Result created = Ctl({"create-named", "spool", "job 1.prn"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out.rfind("createFileWithName(FILETYPE_SPOOL, job 1.prn) -> file=", 0), 0u)
        << created.out;
    EXPECT_GT(IdIn(created.out), 0);
    EXPECT_TRUE(fs::is_regular_file(root_ / "spool" / "job 1.prn"));

    // The name is taken now: a second file of that name is refused, the first one stays.
    const samples::Result again = Ctl({"create-named", "spool", "job 1.prn"});
    EXPECT_EQ(again.status, kFailed);
    EXPECT_NE(again.out.find("file=0 id=-1"), std::string::npos) << again.out;
    EXPECT_TRUE(fs::is_regular_file(root_ / "spool" / "job 1.prn"));

    const std::string path = (root_ / "spool" / "job 1.prn").string();
    const samples::Result named = Ctl({"name", "spool", "job 1.prn", "--existing"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "getFileName(FILETYPE_SPOOL, job 1.prn, 1) -> " + path + "\n");

    // A name may be resolved before its file exists, unless an existing one is asked for.
    const samples::Result future = Ctl({"name", "jdfjmf", "later.jmf"});
    EXPECT_EQ(future.status, 0) << future.err;
    EXPECT_EQ(future.out, "getFileName(FILETYPE_JDFJMF, later.jmf, 0) -> " +
                              (root_ / "jdfjmf" / "later.jmf").string() + "\n");
    const samples::Result missing = Ctl({"name", "jdfjmf", "later.jmf", "--existing"});
    EXPECT_EQ(missing.status, kFailed);
    EXPECT_EQ(missing.out, "getFileName(FILETYPE_JDFJMF, later.jmf, 1) -> \n");
}

TEST_F(SampleTest, GetOfAnUnknownIdFails) {
    StartService();
    for (const char* id : {"999", "0", "-1"}) {
        const samples::Result got = Ctl({"get", id});
        EXPECT_EQ(got.status, kFailed) << id;
        EXPECT_EQ(got.out, std::string("getFile(") + id + ") -> file=0\n");
    }
}

TEST_F(SampleTest, OpenGrantsThePathAndClosesAgain) {
    StartService();
    const int id = IdIn(Ctl({"create-named", "bitmap", "page.tif"}).out);
    ASSERT_GT(id, 0);
    const std::string path = (root_ / "bitmaps" / "page.tif").string();
    const std::vector<std::pair<const char*, const char*>> modes = {
        {"read", "OPENMODE_READ"},
        {"write", "OPENMODE_WRITE"},
        {"exclusiveread", "OPENMODE_EXCLUSIVEREAD"},
        // Closed by the run before: an exclusive read is granted again.
        {"OPENMODE_EXCLUSIVEREAD", "OPENMODE_EXCLUSIVEREAD"},
    };
    for (const auto& mode : modes) {
        const samples::Result opened = Ctl({"open", std::to_string(id), mode.first});
        EXPECT_EQ(opened.status, 0) << mode.first << ": " << opened.err;
        EXPECT_NE(opened.out.find(std::string("openFile(") + mode.second + ") -> 1 " + path + "\n" +
                                  "method21(" + mode.second + ") -> closed\n"),
                  std::string::npos)
            << opened.out;
    }
    const samples::Result byDefault = Ctl({"open", std::to_string(id)});
    EXPECT_NE(byDefault.out.find("openFile(OPENMODE_READ) -> 1 " + path), std::string::npos);

    // A file that was removed cannot be opened any more.
    EXPECT_EQ(Ctl({"remove", std::to_string(id)}).status, 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(Ctl({"open", std::to_string(id)}).status, kFailed);
}

TEST_F(SampleTest, OpenOfAFileGoneFromDiskFails) {
    StartService();
    const int id = IdIn(Ctl({"create", "spool"}).out);
    ASSERT_GT(id, 0);
    for (const auto& entry : fs::directory_iterator(root_ / "spool")) fs::remove(entry.path());
    const samples::Result opened = Ctl({"open", std::to_string(id), "read"});
    EXPECT_EQ(opened.status, kFailed);
    EXPECT_NE(opened.out.find("openFile(OPENMODE_READ) -> 0 \n"), std::string::npos) << opened.out;
}

TEST_F(SampleTest, DiskNamesTheJdfJmfFolder) {
    StartService();
    const samples::Result disk = Ctl({"disk"});
    EXPECT_EQ(disk.status, 0);
    EXPECT_EQ(disk.out, "getJdfJmfDisk() -> " + (root_ / "jdfjmf").string() + "\n");
    EXPECT_TRUE(fs::is_directory(root_ / "jdfjmf"));
}

TEST_F(SampleTest, NoteGoesToTheServiceLog) {
    StartService();
    const samples::Result noted = Ctl({"note", "shift change\x1b[2J"});
    EXPECT_EQ(noted.status, 0);
    EXPECT_EQ(noted.out, "method2(shift change\x1b[2J) -> sent\n");
    // The call has no reply to wait for; the log line comes when the service has run it.
    ASSERT_TRUE(service_->WaitForOutput("note: \"shift change\\x1b[2J\"\n", 10s))
        << service_->Out();
}

// --- Names from clients stay inside the root ---

class BadNameTest : public SampleTest, public testing::WithParamInterface<const char*> {};

TEST_P(BadNameTest, IsRefusedWithARecordAndTouchesNothing) {
    StartService();
    const std::set<std::string> outside = Names(dir_);
    const std::set<std::string> inRoot = Names(root_);
    const std::string name = GetParam();

    const samples::Result created = Ctl({"create-named", "spool", name});
    EXPECT_EQ(created.status, kFailed);
    EXPECT_NE(created.out.find("-> file=0 id=-1\n"), std::string::npos) << created.out;
    const samples::Result named = Ctl({"name", "spool", name});
    EXPECT_EQ(named.status, kFailed);
    EXPECT_EQ(named.out, "getFileName(FILETYPE_SPOOL, " + name + ", 0) -> \n");

    EXPECT_EQ(Names(dir_), outside);
    EXPECT_EQ(Names(root_), inRoot);
    EXPECT_TRUE(Names(root_ / "spool").empty());
    EXPECT_EQ(StopService(SIGTERM), 0);
    // One record for each of the two refusals.
    const std::string err = ServiceErr();
    std::size_t records = 0;
    for (std::size_t at = err.find("[DEPOTD] code=4001"); at != std::string::npos;
         at = err.find("[DEPOTD] code=4001", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, 2u) << err;
}

INSTANTIATE_TEST_SUITE_P(LeavingTheRoot, BadNameTest,
                         testing::Values("../escape.prn", "..", ".", "", "sub/job.prn",
                                         "/etc/passwd", "..\\escape.prn",
                                         "../../../../../../tmp/escape.prn"));

// NUL cannot pass through a command line; the API carries it.
TEST_F(SampleTest, NameWithNulIsRefusedThroughTheApi) {
    StartService();
    const relay::Settings saved = relay::Settings::Get();
    relay::Settings settings = saved;
    settings.runtimeDir = runtime_.string();
    relay::Settings::Set(settings);
    {
        std::shared_ptr<IDepot> depot = IDepot::Connect();
        ASSERT_NE(depot, nullptr);
        const std::string name("job.prn\0.sh", 11);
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

TEST_F(SampleTest, RecoveryOfAnEmptyFolder) {
    StartService();
    const samples::Result recovered = Ctl({"recover", "bitmap"});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    const std::regex flow(
        "method11\\(listener 0x[0-9a-f]+\\)\n"
        "  method13\\(session 0x[0-9a-f]+\\)\n"
        "  method16\\(FILETYPE_BITMAP, listener 0x[0-9a-f]+\\)\n"
        "  method18\\(0 file\\(s\\), last=1, readable=1\\)\n"
        "recovered 0 FILETYPE_BITMAP file\\(s\\): \\[\\]\n");
    EXPECT_TRUE(std::regex_match(recovered.out, flow)) << recovered.out;
}

TEST_F(SampleTest, RecoveryReportsFilesLeftOverAndMade) {
    // Files of an earlier run, and things that are no working files.
    ASSERT_TRUE(fs::create_directories(root_ / "spool" / "folder"));
    Touch(root_ / "spool" / "left-a.prn", 1700000000);
    Touch(root_ / "spool" / "left-b.prn", 1700000000);
    fs::create_symlink("/etc/passwd", root_ / "spool" / "link.prn");
    StartService();
    const int made = IdIn(Ctl({"create-named", "spool", "new.prn"}).out);
    ASSERT_GT(made, 0);

    const samples::Result recovered = Ctl({"recover", "spool"});
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_NE(recovered.out.find("  method18(3 file(s), last=1, readable=1)\n"), std::string::npos)
        << recovered.out;
    EXPECT_NE(recovered.out.find("; fileName=left-a.prn; fileTime=1.7e+09"), std::string::npos)
        << recovered.out;
    EXPECT_NE(recovered.out.find("; fileName=left-b.prn; fileTime=1.7e+09"), std::string::npos);
    EXPECT_NE(recovered.out.find("RecoveredFile; id=" + std::to_string(made) +
                                 "; fileName=new.prn; fileTime="),
              std::string::npos);
    EXPECT_EQ(recovered.out.find("link.prn"), std::string::npos);
    EXPECT_EQ(recovered.out.find("folder"), std::string::npos);

    // Each file is listed twice (its report and the summary) with the same id; ids are distinct.
    const std::vector<int> ids = IdsIn(recovered.out);
    ASSERT_EQ(ids.size(), 6u);
    std::set<int> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 3u);

    // Recovered files are known now and keep their ids in the next recovery.
    for (int id : distinct) EXPECT_EQ(Ctl({"get", std::to_string(id)}).status, 0) << id;
    EXPECT_EQ(IdsIn(Ctl({"recover", "spool"}).out), ids);
    // Other types are not touched.
    EXPECT_NE(Ctl({"recover", "jdfjmf"}).out.find("recovered 0 FILETYPE_JDFJMF"),
              std::string::npos);
}

TEST_F(SampleTest, RecoveryForgetsFilesGoneFromDisk) {
    Touch(root_ / "spool" / "gone.prn", 1700000000);  // before the service makes the folders
    StartService();
    const int id = IdIn(Ctl({"recover", "spool"}).out);
    ASSERT_GT(id, 0);
    fs::remove(root_ / "spool" / "gone.prn");
    EXPECT_NE(Ctl({"recover", "spool"}).out.find("recovered 0 FILETYPE_SPOOL"), std::string::npos);
    EXPECT_EQ(Ctl({"get", std::to_string(id)}).status, kFailed);
}

TEST_F(SampleTest, RecoveryOfManyFilesComesInBatches) {
    ASSERT_TRUE(fs::create_directories(root_ / "jdfjmf"));
    for (int i = 0; i < 130; ++i) {
        Touch(root_ / "jdfjmf" / ("job-" + std::to_string(1000 + i) + ".jdf"), 1700000000 + i);
    }
    StartService();
    const samples::Result recovered = Ctl({"recover", "jdfjmf"});
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    const std::size_t first = recovered.out.find("  method18(128 file(s), last=0, readable=1)\n");
    const std::size_t second = recovered.out.find("  method18(2 file(s), last=1, readable=1)\n");
    ASSERT_NE(first, std::string::npos) << recovered.out.substr(0, 400);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(recovered.out.find("recovered 130 FILETYPE_JDFJMF file(s)"), std::string::npos);
    const std::vector<int> ids = IdsIn(recovered.out);
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 130u);
}

TEST_F(SampleTest, KeptFilesSurviveRemovalUntilReleased) {
    StartService();
    const int a = IdIn(Ctl({"create-named", "spool", "a.prn"}).out);
    const int b = IdIn(Ctl({"create-named", "spool", "b.prn"}).out);
    const int c = IdIn(Ctl({"create-named", "spool", "c.prn"}).out);
    ASSERT_GT(a, 0);

    const samples::Result kept = Ctl({"recover", "spool", "--keep"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    for (int id : {a, b, c}) {
        EXPECT_NE(kept.out.find("tryIncrementFilePersistency(" + std::to_string(id) + ") -> 1\n"),
                  std::string::npos)
            << kept.out;
    }

    // Kept: method7 and method9 leave the files.
    EXPECT_EQ(Ctl({"remove", std::to_string(a)}).status, 0);
    EXPECT_EQ(Ctl({"remove", std::to_string(b), std::to_string(c)}).out,
              "method9([" + std::to_string(b) + ", " + std::to_string(c) + "]) -> sent\n");
    EXPECT_EQ(Names(root_ / "spool"), (std::set<std::string>{"a.prn", "b.prn", "c.prn"}));

    // Released again: they go.
    for (int id : {a, b}) {
        EXPECT_EQ(Ctl({"unkeep", std::to_string(id)}).out,
                  "method8(" + std::to_string(id) + ") -> sent\n");
    }
    EXPECT_EQ(Ctl({"remove", std::to_string(a), std::to_string(b), std::to_string(c)}).status, 0);
    EXPECT_EQ(Names(root_ / "spool"), (std::set<std::string>{"c.prn"}));
    EXPECT_EQ(Ctl({"get", std::to_string(a)}).status, kFailed);
    EXPECT_EQ(Ctl({"get", std::to_string(c)}).status, 0);
}

// --- Starting and stopping ---

class StopTest : public SampleTest, public testing::WithParamInterface<int> {};

TEST_P(StopTest, SignalUnregistersAndLeavesNoSocket) {
    StartService();
    EXPECT_EQ(Sockets(runtime_), 1);
    EXPECT_EQ(StopService(GetParam()), 0);
    EXPECT_NE(
        ServiceOut().find(GetParam() == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM"),
        std::string::npos);
    EXPECT_NE(ServiceOut().find("depotd: stopped\n"), std::string::npos) << ServiceOut();
    EXPECT_EQ(Sockets(runtime_), 0);
    EXPECT_EQ(Ctl({"disk"}).status, kNoService);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, testing::Values(SIGINT, SIGTERM));

TEST_F(SampleTest, DefaultRootIsAFreshFolderUnderTmpdir) {
    StartService({"--quiet"});
    static const std::regex rootLine("depotd: root (.*)\n");
    std::smatch match;
    const std::string out = service_->Out();
    ASSERT_TRUE(std::regex_search(out, match, rootLine)) << out;
    const fs::path root = match[1].str();
    EXPECT_EQ(root.parent_path(), dir_);
    EXPECT_EQ(root.filename().string().rfind("depotd-", 0), 0u);
    // The type folders and the state database with its write-ahead log.
    EXPECT_EQ(Names(root),
              (std::set<std::string>{"bitmaps", "depotd.db", "depotd.db-wal", "jdfjmf", "spool"}));
    EXPECT_EQ(Ctl({"disk"}).out, "getJdfJmfDisk() -> " + (root / "jdfjmf").string() + "\n");
    EXPECT_EQ(Ctl({"create", "spool"}).status, 0);
    EXPECT_EQ(StopService(SIGTERM), 0);
    // Quiet: the start and the end, no calls.
    EXPECT_EQ(ServiceOut(), "depotd: root " + root.string() + "\ndepotd: state " +
                                (root / "depotd.db").string() +
                                ": 0 file(s) known, 0 gone from disk forgotten, next id 1\n"
                                "depotd: ready\ndepotd: stopping on SIGTERM\ndepotd: stopped\n");
}

TEST_F(SampleTest, SecondServiceOnTheSameEndpointIsRefused) {
    StartService();
    const samples::Result second =
        samples::Run({DEPOTD_PATH, "--root", (dir_ / "other").string()}, env_, 30s);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("depotd: "), std::string::npos);
    // The first one still serves.
    EXPECT_EQ(Ctl({"disk"}).status, 0);
}

}  // namespace
