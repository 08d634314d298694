// depotd's state store used directly: one store at a time holds a database, what it committed can
// be listed read-only while it is held, and concurrent changes share commits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "depot_store.h"
#include "group_commit.h"
#include "samples/processes.h"

namespace {

namespace fs = std::filesystem;
using depotd::Store;
using depotd::StoreError;

using Row = std::tuple<int, int, std::string, int>;  // id, type, name, persistency

// Tuples bring the comparison that the expectations need. The order of `files` is kept, so a test
// also pins the order in which the store lists them.
std::vector<Row> Rows(const std::vector<Store::File>& files) {
    std::vector<Row> rows;
    for (const Store::File& file : files) {
        rows.emplace_back(file.id, file.type, file.name, file.persistency);
    }
    return rows;
}

// The message of the StoreError that `open` throws; empty when it throws none.
template <typename Open>
std::string Refusal(Open open) {
    // An exception of another type passes through and fails the test. The empty result for no
    // exception makes a later search for a message fail as well, so a missing refusal is not
    // overlooked.
    try {
        open();
    } catch (const StoreError& error) {
        return error.what();
    }
    return {};
}

class StoreTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = samples::MakeScratch("depoti-store").dir;
        // Stops before path_ is built from an empty directory, which would place the database in
        // the working directory. TearDown runs even then.
        ASSERT_FALSE(dir_.empty());
        path_ = (dir_ / "state.db").string();
    }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so a leftover
        // directory does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(StoreTest, WhatAHeldStoreCommittedIsListedReadOnly) {
    std::unique_ptr<Store> store = Store::Open(path_);
    Store::Change change;
    // The byte 0xff cannot occur in UTF-8, so the second name shows that names are kept as raw
    // bytes. Its length of 6 counts b, 0xff, the dot and tif.
    change.added = {{1, 1, "a.prn", 0}, {2, 0, std::string("b\xff.tif", 6), 0}, {3, 2, "c.jdf", 0}};
    // File 3 is added with persistency 0 and set to 2 within the same change, so the listing shows
    // 2 only if the setting is applied after the addition.
    change.persistency = {{3, 2}};
    change.nextId = 4;
    store->Commit(change);

    Store::Listing listing = Store::List(path_);
    EXPECT_TRUE(listing.serviceRunning);
    EXPECT_EQ(Rows(listing.files),
              (std::vector<Row>{
                  {1, 1, "a.prn", 0}, {2, 0, std::string("b\xff.tif", 6), 0}, {3, 2, "c.jdf", 2}}));
    EXPECT_EQ(listing.nextId, 4);

    // The reader left nothing behind that keeps the store from committing, and the next listing
    // sees the new commit.
    Store::Change later;
    // Removing 1 and adding 9 leaves ids 2, 3 and 9, so the listing must cope with gaps, and the
    // counter moves on to 10.
    later.removed = {1};
    later.added = {{9, 1, "d.prn", 0}};
    later.nextId = 10;
    ASSERT_NO_THROW(store->Commit(later));
    listing = Store::List(path_);
    EXPECT_EQ(Rows(listing.files),
              (std::vector<Row>{
                  {2, 0, std::string("b\xff.tif", 6), 0}, {3, 2, "c.jdf", 2}, {9, 1, "d.prn", 0}}));
    EXPECT_EQ(listing.nextId, 10);

    // Closing the store changes the running flag and nothing else: three files and the counter 10
    // must still be read.
    store.reset();
    listing = Store::List(path_);
    EXPECT_FALSE(listing.serviceRunning);
    EXPECT_EQ(listing.files.size(), 3u);
    EXPECT_EQ(listing.nextId, 10);
}

TEST_F(StoreTest, OneStoreAtATimeHoldsADatabase) {
    std::unique_ptr<Store> store = Store::Open(path_);
    std::string note;
    // Both attempts come from this same process while `store` is open, so the hold must also work
    // between two stores of one process, whatever the wording of the message.
    for (const std::string& refusal : {Refusal([this] { Store::Open(path_); }),
                                       Refusal([this, &note] { Store::OpenFresh(path_, note); })}) {
        EXPECT_NE(refusal.find(path_ + " is in use by another process"), std::string::npos)
            << refusal;
    }
    // The refused OpenFresh must not have left a ".old" file beside a database that is in use.
    EXPECT_FALSE(fs::exists(path_ + ".old"));
    // Destroying the store has to give up its hold, or the following Open would be refused too.
    store.reset();
    EXPECT_NO_THROW(Store::Open(path_));
}

TEST_F(StoreTest, ListingRefusesWhatIsNoStateDatabase) {
    const std::string missing = (dir_ / "missing.db").string();
    EXPECT_NE(Refusal([&] { Store::List(missing); }).find("cannot reach the state database"),
              std::string::npos);
    // SQLite creates a missing file when opened with its default flags; a listing must not do
    // that.
    EXPECT_FALSE(fs::exists(missing));

    const fs::path other = dir_ / "other.db";
    // The stream is a temporary, closed at the end of the statement, so all 8192 bytes are written
    // before List reads them. They do not start with SQLite's header.
    std::ofstream(other.string()) << std::string(8192, 'x');
    const std::string refusal = Refusal([&] { Store::List(other.string()); });
    EXPECT_NE(refusal.find(other.string()), std::string::npos) << refusal;
    EXPECT_FALSE(refusal.empty());
}

TEST_F(StoreTest, AChangeThatFailsLeavesTheOthersOfItsCommit) {
    std::unique_ptr<Store> store = Store::Open(path_);
    Store::Change first;
    first.added = {{1, 1, "taken.prn", 0}};
    first.nextId = 2;
    store->Commit(first);

    // Staged together, so written in one commit by the first Wait.
    Store::Change before;
    before.added = {{2, 1, "before.prn", 0}};
    Store::Change clash;  // the name is taken: the change fails
    // Same type and name as file 1 but a new id, so it is the name that clashes and not the
    // primary key.
    clash.added = {{3, 1, "taken.prn", 0}};
    clash.nextId = 4;
    Store::Change after;
    after.added = {{4, 0, "after.tif", 0}};
    after.nextId = 5;
    // A braced list is evaluated from left to right, so the clash is staged between the two good
    // changes and could spoil either of them.
    const Store::Ticket tickets[] = {store->Stage(before), store->Stage(clash),
                                     store->Stage(after)};
    EXPECT_EQ(store->Wait(tickets[0]), "");
    // Wait hands a failed change back as text, and an empty string stands for success.
    const std::string failed = store->Wait(tickets[1]);
    EXPECT_NE(failed.find("cannot commit to the state database " + path_), std::string::npos)
        << failed;
    EXPECT_NE(failed.find("UNIQUE"), std::string::npos) << failed;
    EXPECT_EQ(store->Wait(tickets[2]), "");

    // Id 3 is absent and its neighbours 2 and 4 are present. The counter is 5, from the last
    // change, not 4 from the failed one.
    const Store::Listing listing = Store::List(path_);
    EXPECT_EQ(Rows(listing.files),
              (std::vector<Row>{
                  {1, 1, "taken.prn", 0}, {2, 1, "before.prn", 0}, {4, 0, "after.tif", 0}}));
    EXPECT_EQ(listing.nextId, 5);
}

// Runs SQL on the database at `path`; false (with the reason shown) when it fails.
bool Sql(const std::string& path, const std::string& sql, std::string* result = nullptr) {
    sqlite3* db = nullptr;
    // SQLite usually supplies a handle even when opening fails. It carries the error text and
    // still has to be closed, so there is no early return here.
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    char* message = nullptr;
    // Called once per result row and keeps the first column, so with several rows the last one
    // stays. A NULL becomes an empty string, and returning 0 tells SQLite to go on.
    auto keep = [](void* into, int, char** values, char**) {
        if (into != nullptr)
            *static_cast<std::string*>(into) = values[0] != nullptr ? values[0] : "";
        return 0;
    };
    ok = ok && sqlite3_exec(db, sql.c_str(), keep, result, &message) == SQLITE_OK;
    // `message` stays null when the open failed, and then the text comes from the handle. Both
    // must be read before they are released below.
    EXPECT_TRUE(ok) << (message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

TEST_F(StoreTest, ADatabaseOfTheFirstLayoutKeepsItsStateAndGetsAGeneration) {
    // As the first depotd made it, left in WAL mode with its log.
    ASSERT_TRUE(Sql(path_,
                    "PRAGMA journal_mode = WAL;"
                    "CREATE TABLE files(id INTEGER PRIMARY KEY, type INTEGER NOT NULL,"
                    "  name BLOB NOT NULL,"
                    "  persistency INTEGER NOT NULL DEFAULT 0 CHECK (persistency >= 0),"
                    "  UNIQUE (type, name));"
                    "CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                    "INSERT INTO counters VALUES ('next_id', 9);"
                    "INSERT INTO files VALUES (5, 1, CAST('a.prn' AS BLOB), 1);"
                    "PRAGMA application_id = 1146115140; PRAGMA user_version = 1;"));
    // Listed before Store::Open has touched the file, so the reader must understand the old layout
    // by itself.
    EXPECT_EQ(Rows(Store::List(path_).files), (std::vector<Row>{{5, 1, "a.prn", 1}}));
    {
        // The scope closes the store before Sql opens the database on its own connection.
        std::unique_ptr<Store> store = Store::Open(path_);
        EXPECT_EQ(Rows(store->Files()), (std::vector<Row>{{5, 1, "a.prn", 1}}));
        // The counter continues from the stored 9, not from the highest file id plus one, which
        // would be 6.
        EXPECT_EQ(store->NextId(), 9);
        Store::Change change;
        change.added = {{9, 0, "b.tif", 0}};
        change.nextId = 10;
        store->Commit(change);
    }
    std::string version;
    std::string generation;
    ASSERT_TRUE(Sql(path_, "PRAGMA user_version", &version));
    // Joins the length of the id and the commit count into one value, because Sql keeps a single
    // column.
    ASSERT_TRUE(Sql(path_, "SELECT length(id) || ' ' || commits FROM generation", &generation));
    EXPECT_EQ(version, "2");
    // Made with the layout, raised by the commit after it.
    EXPECT_EQ(generation, "16 1");
    const Store::Listing listing = Store::List(path_);
    EXPECT_EQ(Rows(listing.files), (std::vector<Row>{{5, 1, "a.prn", 1}, {9, 0, "b.tif", 0}}));
    EXPECT_EQ(listing.nextId, 10);
}

// A commit whose write the test holds until it lets it go.
class HeldCommits {
public:
    // The write of the first batch waits for Release; every batch is recorded, and the changes
    // in `failing` fail.
    explicit HeldCommits(std::set<int> failing = {}) : failing_(std::move(failing)) {}

    std::vector<std::string> Write(const std::vector<const int*>& changes) {
        // Waiting on the condition variable releases this lock, so the other methods can be called
        // while the first batch is held.
        std::unique_lock<std::mutex> lock(mutex_);
        batches_.emplace_back();
        std::vector<std::string> results;
        for (const int* change : changes) {
            batches_.back().push_back(*change);
            // Results are in the order of the changes, one for each, with an empty string for
            // success.
            results.push_back(failing_.count(*change) != 0 ? "no room" : "");
        }
        // The batch is recorded before this wake-up, so WaitForFirstBatch can return while the
        // write is still held.
        changed_.notify_all();
        // The predicate also covers a Release that came first: released_ is then already true and
        // there is no wait.
        if (batches_.size() == 1) changed_.wait(lock, [this] { return released_; });
        // Filled after the hold, so Written stays false for a held batch. Failing changes are
        // entered too: it means that the write is over, not that it succeeded.
        for (const int* change : changes) written_.insert(*change);
        return results;
    }
    void WaitForFirstBatch() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !batches_.empty(); });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        // The same condition variable serves WaitForFirstBatch and the held Write, so everyone is
        // woken and checks their own predicate.
        changed_.notify_all();
    }
    bool Written(int change) {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_.count(change) != 0;
    }
    std::vector<std::vector<int>> Batches() {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }

private:
    const std::set<int> failing_;
    // Guards the batches, the written changes and the released flag, which several threads use.
    // The failing set is const and needs no lock.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<int>> batches_;
    std::set<int> written_;
    bool released_ = false;
};

TEST(GroupCommitTest, ChangesHandedInDuringACommitShareTheNextAndWaitForIt) {
    // Declared before `commits`, whose callback refers to it, so it is destroyed after it.
    HeldCommits held({5});
    depotd::GroupCommit<int> commits(
        [&held](const std::vector<const int*>& changes) { return held.Write(changes); });
    std::thread first([&] { EXPECT_EQ(commits.Wait(commits.Stage(0)), ""); });
    // Without this wait, some of the later changes could be staged early enough to join change 0
    // in the first batch.
    held.WaitForFirstBatch();

    constexpr int kOthers = 8;
    std::vector<depotd::GroupCommit<int>::Ticket> tickets;
    // Staged from one thread while the first write is held, which fixes the second batch as 1 to 8
    // in this order. The vector is complete before the threads start to read it.
    for (int change = 1; change <= kOthers; ++change) tickets.push_back(commits.Stage(change));
    std::vector<std::thread> others;
    for (int change = 1; change <= kOthers; ++change) {
        // `change` is captured by value because the loop goes on changing its variable while the
        // threads run.
        others.emplace_back([&, change] {
            const std::string result = commits.Wait(tickets[change - 1]);
            // Never back before its own commit was written.
            EXPECT_TRUE(held.Written(change)) << change;
            EXPECT_EQ(result, change == 5 ? "no room" : "") << change;
        });
    }
    // It does not matter whether the other threads have reached Wait by now, since their changes
    // are already staged.
    held.Release();
    first.join();
    for (std::thread& other : others) other.join();
    // Nine changes take two writes. Change 5 fails without affecting the rest of its batch.
    EXPECT_EQ(held.Batches(), (std::vector<std::vector<int>>{{0}, {1, 2, 3, 4, 5, 6, 7, 8}}));
    // Waiting again for a change already committed returns at once, with the same result.
    EXPECT_EQ(commits.Wait(tickets[4]), "no room");
}

TEST(GroupCommitTest, AWriteThatThrowsFailsEveryChangeOfItsBatch) {
    bool fail = true;
    // `fail` is captured by reference, so clearing it below changes what the next write does.
    depotd::GroupCommit<int> commits([&fail](const std::vector<const int*>& changes) {
        if (fail) throw std::runtime_error("disk gone");
        // One empty string per change reports success for the whole batch.
        return std::vector<std::string>(changes.size());
    });
    const auto one = commits.Stage(1);
    // Staged before the first Wait, so both changes fall into the batch that throws and both get
    // the exception's text.
    const auto two = commits.Stage(2);
    EXPECT_EQ(commits.Wait(one), "disk gone");
    EXPECT_EQ(commits.Wait(two), "disk gone");
    // The next batch is written again.
    fail = false;
    // An earlier failure must not stick: a change staged afterwards gets a write and a result of
    // its own.
    EXPECT_EQ(commits.Wait(commits.Stage(3)), "");
}

}  // namespace
