// The sample service's state on disk: one SQLite database that holds what the service must answer
// the same after a restart (the files it knows, their ids and persistency, the next id), and a
// lock file beside it (PATH.lock) that one service at a time holds.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "group_commit.h"

struct sqlite3;
struct sqlite3_stmt;

namespace depotd {

// The database cannot be opened, is not one of ours, is damaged, or a change could not be
// committed.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Store {
public:
    struct File {
        int id = 0;
        int type = 0;  // the FileType value
        std::string name;
        int persistency = 0;
    };

    // Everything that one client call changes; committed as one transaction.
    struct Change {
        std::vector<File> added;
        std::vector<int> removed;
        std::vector<std::pair<int, int>> persistency;  // (id, new persistency)
        int nextId = 0;                                // 0: unchanged
    };

    // What a database holds, as read by List.
    struct Listing {
        std::vector<File> files;  // by id
        int nextId = 1;
        // A service holds the database now: the listing is what it had committed when read.
        bool serviceRunning = false;
    };

    // Opens the database at `path`, made (mode 0600) when it does not exist, and holds its lock
    // file until the store is destroyed. Throws StoreError when another process holds the lock,
    // or the file cannot be opened, is a symbolic link, is no state database of depotd, fails its
    // integrity check, is empty while something says it held a state (its lock file, its log,
    // or `rootHoldsFiles`: the service's folders hold files), or when the write-ahead log beside
    // it belongs to another database or another state of it.
    static std::unique_ptr<Store> Open(const std::string& path, bool rootHoldsFiles = false);

    // Reads the database at `path` without changing it, also while a service holds it. Throws
    // StoreError when it cannot be read or is no state database of depotd.
    static Listing List(const std::string& path);

    // Starts with an empty state, whatever is at `path`: an old database is moved aside to
    // `path` + ".old" (with its journal files), and the next id is the one above the highest id it
    // ever handed out, when that can still be read. `note` tells what was done.
    static std::unique_ptr<Store> OpenFresh(const std::string& path, std::string& note);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& Path() const { return path_; }

    // The files known, by id.
    std::vector<File> Files();
    // The id that the next new file gets; never below 1.
    int NextId();

    // Commits the change before it returns, in one commit with the changes that other threads
    // hand in meanwhile; throws StoreError (and leaves the database as it was) when it cannot.
    void Commit(const Change& change);

    // Commit in two halves, for a caller that applies its change to its own state under its own
    // lock and waits for the disk after it let go of that lock: Stage, under the lock, queues the
    // change behind those staged before; Wait returns once it is committed (an empty string) or
    // could not be (why not, and the change is not in the database). A change fails alone: the
    // others of its commit stand.
    using Ticket = GroupCommit<Change>::Ticket;
    Ticket Stage(Change change);
    std::string Wait(const Ticket& ticket);

private:
    Store(std::string path, sqlite3* db, int lockFd);
    static std::unique_ptr<Store> OpenLocked(const std::string& path, int lockFd,
                                             bool rootHoldsFiles);
    void Prepare();
    void Exec(const char* sql);
    // One transaction for the batch, a savepoint for each change.
    std::vector<std::string> Write(const std::vector<const Change*>& changes);
    void Apply(const Change& change);

    std::string path_;
    sqlite3* db_ = nullptr;
    int lockFd_ = -1;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* keep_ = nullptr;
    sqlite3_stmt* next_ = nullptr;
    sqlite3_stmt* bump_ = nullptr;
    GroupCommit<Change> commits_;
};

}  // namespace depotd
