// depotd's state across restarts: the ids clients hold name the same files after the service was
// killed and started again, kept files stay kept, and a database that cannot be used stops the
// start instead of handing out ids again.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "depot_store.h"
#include "samples/service_fixture.h"

namespace {

using namespace samples;
using namespace vexo::iface::depoti;

constexpr int kKilled = 128 + SIGKILL;
constexpr int kBadState = 3;

// The path that a file's id names now; empty when the id is unknown or the file cannot be read.
std::string PathOf(const std::shared_ptr<IDepot>& depot, int id) {
    std::shared_ptr<IFile> file = depot->getFile(id);
    std::string path;
    if (!file || !file->openFile(OPENMODE_READ, path)) return {};
    file->method21(OPENMODE_READ);
    return path;
}

std::string Contents(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class StateTest : public ServiceTest {};

TEST_F(StateTest, IdsKeptFilesAndRemovalsSurviveSigkill) {
    WriteFile(root_ / "spool" / "left-a.prn");
    WriteFile(root_ / "spool" / "left-b.prn");
    WriteFile(root_ / "jdfjmf" / "order.jdf");
    ASSERT_TRUE(Start());

    std::map<int, std::string> named;  // id -> the path it names
    std::vector<int> removed;
    int kept = -1;
    int openedExclusively = -1;
    {
        std::shared_ptr<IDepot> depot = Connect();
        ASSERT_NE(depot, nullptr);
        for (FileType type : {FILETYPE_BITMAP, FILETYPE_SPOOL, FILETYPE_JDFJMF, FILETYPE_SPOOL}) {
            int id = -1;
            ASSERT_NE(depot->createFile(type, id), nullptr);
            named[id] = PathOf(depot, id);
        }
        for (const char* name : {"job 7.prn", "job 8.prn"}) {
            int id = -1;
            ASSERT_NE(depot->createFileWithName(FILETYPE_SPOOL, name, id), nullptr) << name;
            named[id] = (root_ / "spool" / name).string();
        }
        // Left-over files get their ids from recoveries; the JDF/JMF ones are kept.
        for (const RecoveredFile& file : Recover(depot, FILETYPE_SPOOL)) {
            named[file.getId()] = (root_ / "spool" / file.getFileName()).string();
        }
        for (const RecoveredFile& file : Recover(depot, FILETYPE_JDFJMF, true)) {
            named[file.getId()] = (root_ / "jdfjmf" / file.getFileName()).string();
            if (file.getFileName() == "order.jdf") kept = file.getId();
        }
        ASSERT_GT(kept, 0);
        // Removed by both calls, among them the highest id handed out so far.
        int last = -1;
        ASSERT_NE(depot->createFileWithName(FILETYPE_BITMAP, "last.tif", last), nullptr);
        depot->method7(last);
        removed.push_back(last);
        const int second = named.begin()->first;
        depot->method9(FilesList{second});
        removed.push_back(second);
        named.erase(second);
        // Left open by a client that dies with the service.
        openedExclusively = named.rbegin()->first;
        std::shared_ptr<IFile> opened = depot->getFile(openedExclusively);
        ASSERT_NE(opened, nullptr);
        std::string path;
        ASSERT_TRUE(opened->openFile(OPENMODE_EXCLUSIVEREAD, path));
    }
    ASSERT_EQ(named.size(), 8u);
    for (const auto& entry : named) ASSERT_FALSE(entry.second.empty()) << entry.first;
    const int highest = std::max(named.rbegin()->first, removed.front());

    EXPECT_EQ(Stop(SIGKILL), kKilled);
    ASSERT_TRUE(Start());
    std::shared_ptr<IDepot> depot = Connect();
    ASSERT_NE(depot, nullptr);

    int wrong = 0;
    for (const auto& entry : named) {
        const std::string now = PathOf(depot, entry.first);
        EXPECT_EQ(now, entry.second) << "id " << entry.first;
        wrong += now == entry.second ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0) << "of " << named.size() << " old ids name another file or none";
    for (int id : removed) EXPECT_EQ(depot->getFile(id), nullptr) << "removed id " << id;
    // Recoveries find the same ids for the same files.
    for (const RecoveredFile& file : Recover(depot, FILETYPE_SPOOL)) {
        EXPECT_EQ(named[file.getId()], (root_ / "spool" / file.getFileName()).string());
    }
    // The accesses of the clients before the restart are gone with them.
    std::shared_ptr<IFile> opened = depot->getFile(openedExclusively);
    ASSERT_NE(opened, nullptr);
    std::string path;
    EXPECT_TRUE(opened->openFile(OPENMODE_WRITE, path));

    // Kept: still kept. Not kept: exactly the file of that id goes.
    depot->method7(kept);
    EXPECT_TRUE(fs::exists(named[kept]));
    const int victim = named.begin()->first;
    const std::string victimPath = named[victim];
    depot->method7(victim);
    EXPECT_FALSE(fs::exists(victimPath));
    named.erase(victim);
    for (const auto& entry : named) EXPECT_TRUE(fs::exists(entry.second)) << entry.second;

    // New ids were never handed out before, removed ones included.
    for (FileType type : {FILETYPE_BITMAP, FILETYPE_SPOOL}) {
        int id = -1;
        ASSERT_NE(depot->createFile(type, id), nullptr);
        EXPECT_GT(id, highest);
    }
    int named9 = -1;
    ASSERT_NE(depot->createFileWithName(FILETYPE_SPOOL, "after.prn", named9), nullptr);
    EXPECT_GT(named9, highest);
}

// Many clients at once share commits, and the service is killed while their calls are in flight:
// every id a client was told still names its file after the restart.
TEST_F(StateTest, EveryIdToldUnderConcurrentCallsSurvivesSigkill) {
    ASSERT_TRUE(Start());
    constexpr int kClients = 8;
    constexpr std::size_t kEnough = 400;
    std::mutex mutex;
    std::map<int, std::string> told;     // id -> the name of its file
    std::map<int, std::string> removed;  // asked to be removed, served or not
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            std::shared_ptr<IDepot> depot = IDepot::Connect();
            for (int i = 0; depot && !stop; ++i) {
                const std::string name =
                    "c" + std::to_string(client) + "-" + std::to_string(i) + ".prn";
                int id = -1;
                if (!depot->createFileWithName(FILETYPE_SPOOL, name, id)) break;
                const bool remove = i % 3 == 2;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    (remove ? removed : told)[id] = name;
                }
                if (remove) depot->method7(id);
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (told.size() >= kEnough) break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Killed while calls are in flight.
    EXPECT_EQ(Stop(SIGKILL), kKilled);
    stop = true;
    for (std::thread& client : clients) client.join();
    ASSERT_GE(told.size(), kEnough);

    ASSERT_TRUE(Start());
    std::shared_ptr<IDepot> depot = Connect();
    int lost = 0;
    for (const auto& entry : told) {
        const std::string now = PathOf(depot, entry.first);
        lost += now == (root_ / "spool" / entry.second).string() ? 0 : 1;
    }
    EXPECT_EQ(lost, 0) << "of " << told.size() << " ids told name another file or none";
    // A removal may or may not have been served before the end: its id names its own file or
    // none, never another.
    for (const auto& entry : removed) {
        const std::string now = PathOf(depot, entry.first);
        EXPECT_TRUE(now.empty() || now == (root_ / "spool" / entry.second).string())
            << entry.first << " names " << now;
    }
    int next = -1;
    ASSERT_NE(depot->createFile(FILETYPE_BITMAP, next), nullptr);
    EXPECT_GT(next, told.rbegin()->first);
    if (!removed.empty()) {
        EXPECT_GT(next, removed.rbegin()->first);
    }
}

TEST_F(StateTest, TheDatabaseIsSqliteInTheRootAndStaysAcrossStops) {
    ASSERT_TRUE(Start());
    int id = -1;
    ASSERT_NE(Connect()->createFile(FILETYPE_SPOOL, id), nullptr);
    EXPECT_EQ(Stop(SIGTERM), 0);
    const std::string header = Contents(root_ / "depotd.db").substr(0, 16);
    EXPECT_EQ(header, std::string("SQLite format 3\0", 16));
    EXPECT_EQ(ModeOf(root_ / "depotd.db"), 0600u);
    ASSERT_TRUE(Start());
    EXPECT_NE(out_.find("state " + (root_ / "depotd.db").string()), std::string::npos) << out_;
    EXPECT_NE(service_->Out().find("1 file(s) known, 0 gone from disk forgotten, next id " +
                                   std::to_string(id + 1)),
              std::string::npos)
        << service_->Out();
    EXPECT_NE(Connect()->getFile(id), nullptr);
}

TEST_F(StateTest, StateElsewhereAndFilesGoneWhileStoppedAreForgotten) {
    const fs::path state = dir_ / "state.db";
    ASSERT_TRUE(Start({"--state", state.string()}));
    int gone = -1;
    int stays = -1;
    {
        std::shared_ptr<IDepot> depot = Connect();
        ASSERT_NE(depot->createFileWithName(FILETYPE_BITMAP, "gone.tif", gone), nullptr);
        ASSERT_NE(depot->createFileWithName(FILETYPE_BITMAP, "stays.tif", stays), nullptr);
    }
    EXPECT_EQ(Stop(SIGKILL), kKilled);
    EXPECT_TRUE(fs::exists(state));
    EXPECT_FALSE(fs::exists(root_ / "depotd.db"));
    fs::remove(root_ / "bitmaps" / "gone.tif");

    ASSERT_TRUE(Start({"--state", state.string()}));
    EXPECT_NE(service_->Out().find("1 file(s) known, 1 gone from disk forgotten"),
              std::string::npos)
        << service_->Out();
    std::shared_ptr<IDepot> depot = Connect();
    EXPECT_EQ(depot->getFile(gone), nullptr);
    EXPECT_EQ(PathOf(depot, stays), (root_ / "bitmaps" / "stays.tif").string());
    // A file of that name made again is a new file with a new id.
    int again = -1;
    ASSERT_NE(depot->createFileWithName(FILETYPE_BITMAP, "gone.tif", again), nullptr);
    EXPECT_GT(again, stays);
}

TEST_F(StateTest, SecondServiceOnTheSameStateIsRefused) {
    ASSERT_TRUE(Start());
    int id = -1;
    std::shared_ptr<IDepot> depot = Connect();
    ASSERT_NE(depot->createFile(FILETYPE_SPOOL, id), nullptr);
    // Another endpoint, the same root: it would hand out the same ids.
    const fs::path otherRuntime = dir_ / "other-run";
    fs::create_directory(otherRuntime);
    fs::permissions(otherRuntime, fs::perms::owner_all);
    env_["RELAY_RUNTIME_DIR"] = otherRuntime.string();
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--fresh-state"}}) {
        std::vector<std::string> args = {"--root", root_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result result = RunService(args);
        EXPECT_EQ(result.status, kBadState) << result.out << result.err;
        EXPECT_NE(result.err.find("is in use by another process"), std::string::npos) << result.err;
        // Starting afresh would meet the same lock: the hint names what helps.
        EXPECT_EQ(result.err.find("--fresh-state"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("stop it first, or give this one a --root"), std::string::npos)
            << result.err;
    }
    EXPECT_FALSE(fs::exists(root_ / "depotd.db.old"));
    int next = -1;
    ASSERT_NE(depot->createFile(FILETYPE_SPOOL, next), nullptr);
    EXPECT_EQ(next, id + 1);
}

TEST_F(StateTest, TheStateIsListedReadOnlyWhileTheServiceRuns) {
    WriteFile(root_ / "jdfjmf" / "order.jdf");
    ASSERT_TRUE(Start());
    std::shared_ptr<IDepot> depot = Connect();
    int created = -1;
    int removed = -1;
    ASSERT_NE(depot->createFile(FILETYPE_SPOOL, created), nullptr);
    ASSERT_NE(depot->createFileWithName(FILETYPE_BITMAP, "gone.tif", removed), nullptr);
    depot->method7(removed);
    const std::vector<RecoveredFile> kept = Recover(depot, FILETYPE_JDFJMF, true);
    ASSERT_EQ(kept.size(), 1u);
    const int keptId = kept.front().getId();

    const std::string state = (root_ / "depotd.db").string();
    using Row = std::tuple<int, int, std::string, int>;
    auto rows = [](const depotd::Store::Listing& listing) {
        std::vector<Row> rows;
        for (const auto& file : listing.files) {
            rows.emplace_back(file.id, file.type, file.name, file.persistency);
        }
        return rows;
    };
    depotd::Store::Listing listing = depotd::Store::List(state);
    EXPECT_TRUE(listing.serviceRunning);
    EXPECT_EQ(
        rows(listing),
        (std::vector<Row>{{created, FILETYPE_SPOOL, "spool-" + std::to_string(created) + ".prn", 0},
                          {keptId, FILETYPE_JDFJMF, "order.jdf", 1}}));
    EXPECT_EQ(listing.nextId, keptId + 1);

    // The service goes on committing after it was read, and a listing after its stop says so.
    int after = -1;
    ASSERT_NE(depot->createFile(FILETYPE_BITMAP, after), nullptr);
    EXPECT_EQ(after, listing.nextId);
    depot.reset();
    EXPECT_EQ(Stop(SIGTERM), 0);
    listing = depotd::Store::List(state);
    EXPECT_FALSE(listing.serviceRunning);
    EXPECT_EQ(listing.files.size(), 3u);
    EXPECT_EQ(listing.nextId, after + 1);
}

struct BadState {
    const char* name;
    void (*make)(const fs::path& path);
    const char* message;
};

void Garbage(const fs::path& path) {
    WriteFile(path, std::string(8192, 'x'));
}
void Link(const fs::path& path) {
    WriteFile(path.parent_path() / "target.db", "");
    fs::create_symlink(path.parent_path() / "target.db", path);
}
void Folder(const fs::path& path) {
    fs::create_directories(path);
}
void Nothing(const fs::path&) {}

class BadStateTest : public ServiceTest, public testing::WithParamInterface<BadState> {};

TEST_P(BadStateTest, StopsTheStartWithAClearMessage) {
    const BadState& bad = GetParam();
    const fs::path state =
        std::string(bad.name) == "missing-folder" ? dir_ / "nowhere" / "state.db" : dir_ / "s.db";
    bad.make(state);
    const std::string before = fs::is_regular_file(state) ? Contents(state) : "";

    const Result result = RunService({"--root", root_.string(), "--state", state.string()});
    EXPECT_EQ(result.status, kBadState) << result.err;
    EXPECT_NE(result.err.find(bad.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(state.string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--fresh-state"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("ready"), std::string::npos);
    if (fs::is_regular_file(state)) {
        EXPECT_EQ(Contents(state), before);
    }
    EXPECT_EQ(NamesIn(runtime_), std::set<std::string>{}) << "registered anyway";
}

INSTANTIATE_TEST_SUITE_P(Database, BadStateTest,
                         testing::Values(BadState{"garbage", Garbage, "file is not a database"},
                                         BadState{"link", Link, "is a symbolic link"},
                                         BadState{"folder", Folder, "is not a regular file"},
                                         BadState{"missing-folder", Nothing,
                                                  "cannot make the state database"}),
                         [](const testing::TestParamInfo<BadState>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(StateTest, DamagedDatabaseStopsTheStart) {
    ASSERT_TRUE(Start());
    {
        std::shared_ptr<IDepot> depot = Connect();
        for (int i = 0; i < 50; ++i) {
            int id = -1;
            ASSERT_NE(depot->createFileWithName(FILETYPE_SPOOL, "job-" + std::to_string(i), id),
                      nullptr);
        }
    }
    EXPECT_EQ(Stop(SIGTERM), 0);
    // Everything after the first page (the header and the schema) overwritten.
    const fs::path state = root_ / "depotd.db";
    std::string bytes = Contents(state);
    ASSERT_GT(bytes.size(), 4096u);
    std::fill(bytes.begin() + 4096, bytes.end(), '\x5a');
    std::ofstream(state.string(), std::ios::binary | std::ios::trunc) << bytes;

    const Result result = RunService({"--root", root_.string()});
    EXPECT_EQ(result.status, kBadState) << result.out << result.err;
    EXPECT_NE(result.err.find(state.string()), std::string::npos) << result.err;
    EXPECT_EQ(NamesIn(root_ / "spool").size(), 50u);
}

// What the start must not hand out again, lost from the state database: the start is refused.
class LostStateTest : public ServiceTest {
protected:
    // Files made through a client of the running service.
    void MakeFiles(int count, const std::string& prefix) {
        std::shared_ptr<IDepot> depot = Connect();
        ASSERT_NE(depot, nullptr);
        for (int i = 0; i < count; ++i) {
            int id = -1;
            ASSERT_NE(depot->createFileWithName(FILETYPE_SPOOL, prefix + std::to_string(i), id),
                      nullptr);
        }
    }
    // A service on the root until it is ended by `signal`, with `count` files made meanwhile.
    // After SIGTERM all of the state is in the database and no log is left, as after a stop
    // whose clients were all gone (one still connected keeps the database open to the end).
    void Run(int count, const std::string& prefix, int signal, const fs::path& root = {}) {
        std::vector<std::string> args;
        if (!root.empty()) args = {"--root", root.string()};
        ASSERT_TRUE(Start(args));
        MakeFiles(count, prefix);
        EXPECT_EQ(Stop(signal), signal == SIGKILL ? kKilled : 0);
        const fs::path state = (root.empty() ? root_ : root) / "depotd.db";
        if (signal != SIGKILL) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
            EXPECT_EQ(
                sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                SQLITE_OK);
            sqlite3_close(db);
            ASSERT_FALSE(fs::exists(state.string() + "-wal"));
        }
    }
    // The start is refused with status 3 and a message that names `file` and holds `reason`;
    // the database and its log are left as they were.
    void ExpectRefused(const fs::path& file, const std::string& reason) {
        const fs::path state = root_ / "depotd.db";
        const fs::path log = root_ / "depotd.db-wal";
        const std::string database = fs::exists(state) ? Contents(state) : "";
        const std::string written = fs::exists(log) ? Contents(log) : "";
        const Result result = RunService({"--root", root_.string()});
        EXPECT_EQ(result.status, kBadState) << result.out << result.err;
        EXPECT_NE(result.err.find(file.string()), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("ready"), std::string::npos) << result.out;
        EXPECT_EQ(fs::exists(state) ? Contents(state) : "", database);
        EXPECT_EQ(fs::exists(log) ? Contents(log) : "", written);
    }
};

struct EmptyState {
    const char* name;
    int stop;        // how the service that made the files ended
    bool removed;    // the database is gone rather than emptied
    bool dropLock;   // the lock file is gone too (a state of an older depotd, a partial restore)
    bool dropFiles;  // the files are gone too
    const char* reason;  // empty: started as a new database
};

// Named in test names as its case, not as a dump of its bytes.
void PrintTo(const EmptyState& state, std::ostream* out) {
    *out << state.name;
}

class EmptyStateTest : public LostStateTest, public testing::WithParamInterface<EmptyState> {};

TEST_P(EmptyStateTest, IsADamagedDatabaseWhenAnythingSaysItHeldAState) {
    const EmptyState& empty = GetParam();
    Run(20, "job-", empty.stop);
    const fs::path state = root_ / "depotd.db";
    if (empty.removed) {
        fs::remove(state);
    } else {
        fs::resize_file(state, 0);
    }
    if (empty.dropLock) fs::remove(root_ / "depotd.db.lock");
    if (empty.dropFiles) {
        for (const std::string& name : NamesIn(root_ / "spool")) fs::remove(root_ / "spool" / name);
    }
    if (std::string(empty.reason).empty()) {
        ASSERT_TRUE(Start());
        EXPECT_NE(service_->Out().find("0 file(s) known, 0 gone from disk forgotten, next id 1"),
                  std::string::npos)
            << service_->Out();
        return;
    }
    ExpectRefused(state, empty.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Database, EmptyStateTest,
    testing::Values(EmptyState{"lock_file_says_it_held_one", SIGTERM, false, false, false,
                               "is damaged: the file is empty, but its lock file"},
                    EmptyState{"root_holds_files", SIGTERM, false, true, false,
                               "is damaged: the file is empty, but the root holds files"},
                    EmptyState{"its_log_holds_commits", SIGKILL, false, true, true,
                               "is damaged: the file is empty, but its write-ahead log"},
                    EmptyState{"removed_beside_its_log", SIGKILL, true, true, true,
                               "is missing, but its write-ahead log"},
                    EmptyState{"nothing_says_so", SIGTERM, false, true, true, ""}),
    [](const testing::TestParamInfo<EmptyState>& info) { return std::string(info.param.name); });

TEST_F(LostStateTest, TheLogOfAnotherDatabaseIsNotReplayed) {
    Run(5, "other-", SIGKILL, dir_ / "other");
    ASSERT_GT(fs::file_size(dir_ / "other" / "depotd.db-wal"), 0u);
    Run(20, "job-", SIGTERM);
    fs::copy_file(dir_ / "other" / "depotd.db-wal", root_ / "depotd.db-wal");
    ExpectRefused(root_ / "depotd.db-wal", "it was written for another database");

    // Started afresh instead, ids go on above those of the database, whatever the log says.
    ASSERT_TRUE(Start({"--fresh-state"}));
    EXPECT_NE(service_->Out().find("ids go on from 21"), std::string::npos) << service_->Out();
}

TEST_F(LostStateTest, AFreshStartMovesTheLogOfAMissingDatabaseAside) {
    Run(5, "job-", SIGKILL);
    fs::remove(root_ / "depotd.db");
    const std::string log = Contents(root_ / "depotd.db-wal");
    ASSERT_TRUE(Start({"--fresh-state"}));
    EXPECT_NE(service_->Out().find("the write-ahead log of a missing state database is " +
                                   (root_ / "depotd.db.old-wal").string()),
              std::string::npos)
        << service_->Out();
    EXPECT_EQ(Contents(root_ / "depotd.db.old-wal"), log);
    int id = -1;
    ASSERT_NE(Connect()->createFile(FILETYPE_SPOOL, id), nullptr);
}

struct KeptLog {
    const char* name;
    void (*spoil)(const fs::path& log);
};

void PrintTo(const KeptLog& log, std::ostream* out) {
    *out << log.name;
}

class KeptLogTest : public LostStateTest, public testing::WithParamInterface<KeptLog> {};

// Logs that SQLite replays only in part or not at all: no reason to refuse the start.
TEST_P(KeptLogTest, StartsWithWhatTheLogStillHolds) {
    Run(10, "job-", SIGKILL);
    const fs::path log = root_ / "depotd.db-wal";
    ASSERT_GT(fs::file_size(log), 4096u);
    GetParam().spoil(log);
    ASSERT_TRUE(Start());
    EXPECT_NE(service_->Out().find("file(s) known"), std::string::npos) << service_->Out();
}

INSTANTIATE_TEST_SUITE_P(
    Log, KeptLogTest,
    testing::Values(
        KeptLog{"torn_last_frame",
                [](const fs::path& log) { fs::resize_file(log, fs::file_size(log) - 1000); }},
        KeptLog{"garbage", [](const fs::path& log) { WriteFile(log, std::string(8192, 'x')); }},
        KeptLog{"empty", [](const fs::path& log) { fs::resize_file(log, 0); }}),
    [](const testing::TestParamInfo<KeptLog>& info) { return std::string(info.param.name); });

TEST_F(LostStateTest, TheLogOfALaterStateIsNotReplayedIntoARestoredCopy) {
    Run(20, "first-", SIGTERM);
    const fs::path backup = dir_ / "backup.db";
    fs::copy_file(root_ / "depotd.db", backup);
    // Copied from the log into the database after the stop: the next log goes on from there.
    Run(10, "second-", SIGTERM);
    Run(10, "third-", SIGKILL);
    ASSERT_GT(fs::file_size(root_ / "depotd.db-wal"), 0u);
    fs::copy_file(backup, root_ / "depotd.db", fs::copy_options::overwrite_existing);
    ExpectRefused(root_ / "depotd.db-wal", "the database is older than the log");
}

TEST_F(LostStateTest, AnOldLogIsNotReplayedIntoALaterState) {
    Run(10, "first-", SIGKILL);
    const fs::path saved = dir_ / "saved.db-wal";
    fs::copy_file(root_ / "depotd.db-wal", saved);
    Run(10, "second-", SIGTERM);
    fs::copy_file(saved, root_ / "depotd.db-wal");
    ExpectRefused(root_ / "depotd.db-wal", "the database is newer than the log");
}

TEST_F(LostStateTest, ACopyOfTheDatabaseAsTheLogBeganTakesTheLog) {
    Run(10, "first-", SIGTERM);
    const fs::path backup = dir_ / "backup.db";
    fs::copy_file(root_ / "depotd.db", backup);
    Run(10, "second-", SIGKILL);
    fs::copy_file(backup, root_ / "depotd.db", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(Start());
    EXPECT_NE(service_->Out().find("20 file(s) known, 0 gone from disk forgotten, next id 21"),
              std::string::npos)
        << service_->Out();
}

TEST_F(StateTest, FreshStartForgetsTheFilesButNotTheIds) {
    ASSERT_TRUE(Start());
    int highest = -1;
    {
        std::shared_ptr<IDepot> depot = Connect();
        for (int i = 0; i < 3; ++i) ASSERT_NE(depot->createFile(FILETYPE_SPOOL, highest), nullptr);
        depot->method7(highest);
    }
    EXPECT_EQ(Stop(SIGTERM), 0);

    ASSERT_TRUE(Start({"--fresh-state"}));
    EXPECT_NE(service_->Out().find("ids go on from " + std::to_string(highest + 1)),
              std::string::npos)
        << service_->Out();
    EXPECT_TRUE(fs::exists(root_ / "depotd.db.old"));
    std::shared_ptr<IDepot> depot = Connect();
    EXPECT_EQ(depot->getFile(1), nullptr);
    int id = -1;
    ASSERT_NE(depot->createFile(FILETYPE_BITMAP, id), nullptr);
    EXPECT_GT(id, highest);
    // The files of before come back through a recovery, with new ids.
    const std::vector<RecoveredFile> recovered = Recover(depot, FILETYPE_SPOOL);
    ASSERT_EQ(recovered.size(), 2u);
    for (const RecoveredFile& file : recovered) EXPECT_GT(file.getId(), id);
}

TEST_F(StateTest, FreshStartFromAnUnreadableDatabaseSaysItStartsAgainAtOne) {
    Garbage(root_ / "depotd.db");
    ASSERT_TRUE(Start({"--fresh-state"}));
    EXPECT_NE(service_->Out().find("could not be read, ids start at 1 again"), std::string::npos)
        << service_->Out();
    EXPECT_EQ(Contents(root_ / "depotd.db.old"), std::string(8192, 'x'));
}

}  // namespace
