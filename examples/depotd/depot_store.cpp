#include "depot_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "wal_check.h"

namespace depotd {
namespace {

// Marks the database as depotd's, so that another program's database is never taken for ours.
constexpr int kApplicationId = 0x44505444;
// Layout 2 adds the generation row (wal_check.h); a database of layout 1 gets it when opened.
constexpr int kSchemaVersion = 2;
constexpr int kFirstSchemaVersion = 1;

// The generation table comes first, so that its page is the same in every database made here.
const char kGeneration[] =
    "CREATE TABLE generation(id BLOB NOT NULL, commits INTEGER NOT NULL);"
    "INSERT INTO generation VALUES (randomblob(16), 0);";
const char kSchema[] =
    "CREATE TABLE files("
    "  id INTEGER PRIMARY KEY,"
    "  type INTEGER NOT NULL,"
    // Names are bytes as clients gave them, not necessarily text.
    "  name BLOB NOT NULL,"
    "  persistency INTEGER NOT NULL DEFAULT 0 CHECK (persistency >= 0),"
    "  UNIQUE (type, name));"
    // next_id: the id of the next new file; only ever grows.
    "CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO counters VALUES ('next_id', 1);";

// What the lock file holds once a database was made beside it.
constexpr char kLockRecord[] = "depotd state database, generation ";

std::string Error(sqlite3* db) {
    return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// One statement that gives one integer; false when it failed or gave no row.
bool QueryInt(sqlite3* db, const char* sql, long long& value) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
    const bool found =
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL;
    if (found) value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return found;
}

bool QueryText(sqlite3* db, const char* sql, std::string& value) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    if (found) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return found;
}

sqlite3* OpenDb(const std::string& path, int flags) {
#ifdef SQLITE_OPEN_NOFOLLOW
    flags |= SQLITE_OPEN_NOFOLLOW;
#endif
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string why = Error(db);
        sqlite3_close(db);
        throw StoreError("cannot open the state database " + path + ": " + why);
    }
    sqlite3_extended_result_codes(db, 1);
    return db;
}

// `path` as an SQLite URI that reads the database file alone, without its log.
std::string WithoutLog(const std::string& path) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) != 0 || std::strchr("/._-~", c) != nullptr) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kDigits[c >> 4];
            uri += kDigits[c & 0xf];
        }
    }
    return uri + "?immutable=1";
}

// The highest id that the database at `path` ever handed out, when it can be read at all: the
// higher of what it says with its log and without (a log that does not belong may hide ids).
bool HighestId(const std::string& path, long long& highest) {
    bool found = false;
    highest = 0;
    for (const std::string& name : {path, WithoutLog(path)}) {
        sqlite3* db = nullptr;
        try {
            db = OpenDb(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        } catch (const StoreError&) {
            continue;
        }
        long long value = 0;
        if (QueryInt(db, "SELECT value FROM counters WHERE name = 'next_id'", value)) {
            highest = std::max(highest, value - 1);
            found = true;
        }
        if (QueryInt(db, "SELECT max(id) FROM files", value)) {
            highest = std::max(highest, value);
            found = true;
        }
        sqlite3_close(db);
    }
    return found;
}

// Moves `from` to `to` when it exists; false when it exists and cannot be moved.
bool MoveAside(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT;
}

std::string LockPath(const std::string& path) {
    return path + ".lock";
}

// Takes the lock that a service holds on its database for its whole run; two services on one
// database would hand out the same ids. A lock file rather than SQLite's exclusive locking, so
// that others can still read the database while the service runs.
int TakeLock(const std::string& path) {
    const std::string lockPath = LockPath(path);
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Said as when the database itself cannot be made: its folder is missing or closed.
        throw StoreError((errno == ENOENT || errno == EACCES
                              ? "cannot make the state database " + path + ": "
                              : "cannot open the lock file " + lockPath + ": ") +
                         std::strerror(errno));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        throw StoreError("the lock file " + lockPath + " is not a regular file");
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            throw StoreError("the state database " + path + " is in use by another process");
        }
        throw StoreError("cannot lock " + lockPath + ": " + std::strerror(error));
    }
    return fd;
}

// Whether a service holds the lock of the database now.
bool LockHeld(const std::string& path) {
    const int fd = open(LockPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// Whether the lock file says that a database was made beside it.
bool LockRecorded(int lockFd) {
    char text[sizeof kLockRecord - 1] = {};
    return pread(lockFd, text, sizeof text, 0) == static_cast<ssize_t>(sizeof text) &&
           std::memcmp(text, kLockRecord, sizeof text) == 0;
}

// Notes the database's generation in the lock file. Best effort: it only adds to what tells an
// emptied database from a new one.
void RecordInLock(int lockFd, const std::string& generation) {
    const std::string record = kLockRecord + generation + "\n";
    char text[128] = {};
    const ssize_t got = pread(lockFd, text, sizeof text, 0);
    if (got == static_cast<ssize_t>(record.size()) &&
        record.compare(0, record.size(), text, got) == 0) {
        return;
    }
    if (ftruncate(lockFd, 0) == 0 &&
        pwrite(lockFd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())) {
        fsync(lockFd);
    }
}

// Makes the folder's entries (a rename) last.
void SyncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Makes a new database at `path`, whole under another name first and then renamed into place: an
// empty file at `path` is never one of ours that a crash cut short. Mode 0600, so that the
// database and its journal files (which take its mode) are the owner's only.
void CreateDatabase(const std::string& path) {
    const std::string made = path + ".new";
    // What a creation cut short left.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((made + suffix).c_str());
    const int fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw StoreError("cannot make the state database " + path + ": " + std::strerror(errno));
    }
    close(fd);
    sqlite3* db = nullptr;
    try {
        db = OpenDb(made, SQLITE_OPEN_READWRITE);
    } catch (const StoreError&) {
        unlink(made.c_str());
        throw;
    }
    const std::string sql = std::string("PRAGMA synchronous = FULL; BEGIN IMMEDIATE;") +
                            kGeneration + kSchema +
                            "PRAGMA application_id = " + std::to_string(kApplicationId) +
                            "; PRAGMA user_version = " + std::to_string(kSchemaVersion) +
                            "; COMMIT; PRAGMA journal_mode = WAL;";
    char* message = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    const std::string why = message != nullptr ? message : Error(db);
    sqlite3_free(message);
    sqlite3_close(db);
    if (!ok || rename(made.c_str(), path.c_str()) != 0) {
        const std::string failed = ok ? std::strerror(errno) : why;
        unlink(made.c_str());
        throw StoreError("cannot make the state database " + path + ": " + failed);
    }
    SyncFolderOf(path);
}

// Readers wait this long for a writer's short exclusive moments (a WAL being recovered).
constexpr int kBusyTimeoutMs = 5000;

std::vector<Store::File> ReadFiles(sqlite3* db, const std::string& path) {
    std::vector<Store::File> files;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, type, name, persistency FROM files ORDER BY id", -1,
                           &statement, nullptr) != SQLITE_OK) {
        throw StoreError("the state database " + path + ": " + Error(db));
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        Store::File file;
        file.id = sqlite3_column_int(statement, 0);
        file.type = sqlite3_column_int(statement, 1);
        const void* name = sqlite3_column_blob(statement, 2);
        file.name.assign(
            static_cast<const char*>(name),
            name != nullptr ? static_cast<size_t>(sqlite3_column_bytes(statement, 2)) : 0);
        file.persistency = sqlite3_column_int(statement, 3);
        files.push_back(std::move(file));
    }
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) {
        throw StoreError("the state database " + path + " cannot be read: " + Error(db));
    }
    return files;
}

int ReadNextId(sqlite3* db, const std::string& path) {
    long long next = 1;
    long long highest = 0;
    if (!QueryInt(db, "SELECT value FROM counters WHERE name = 'next_id'", next)) {
        throw StoreError("the state database " + path + " has no next id: " + Error(db));
    }
    // A file row above the counter would mean a damaged counter: never hand its id out again.
    if (QueryInt(db, "SELECT max(id) FROM files", highest)) next = std::max(next, highest + 1);
    return static_cast<int>(std::min<long long>(std::max<long long>(next, 1), INT32_MAX));
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& path, bool rootHoldsFiles) {
    return OpenLocked(path, TakeLock(path), rootHoldsFiles);
}

std::unique_ptr<Store> Store::OpenLocked(const std::string& path, int lockFd, bool rootHoldsFiles) {
    // Owned from here: closed with the store, or when the open fails.
    std::unique_ptr<Store> store(new Store(path, nullptr, lockFd));
    const std::string logPath = path + "-wal";
    struct stat info {};
    const bool logged = lstat(logPath.c_str(), &info) == 0 && info.st_size > 0;
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            throw StoreError("the state database " + path + " is a symbolic link");
        }
        if (!S_ISREG(info.st_mode)) {
            throw StoreError("the state database " + path + " is not a regular file");
        }
        if (info.st_size == 0) {
            // As a crash or a restore can leave one: databases are made whole, so an empty one
            // that anything says held a state lost it, and starting afresh would hand out its
            // ids again.
            std::string held;
            if (LockRecorded(lockFd)) {
                held = "its lock file " + LockPath(path) + " says it held a state";
            } else if (logged) {
                held = "its write-ahead log " + logPath + " is not";
            } else if (rootHoldsFiles) {
                held = "the root holds files";
            }
            if (!held.empty()) {
                throw StoreError("the state database " + path +
                                 " is damaged: the file is empty, but " + held);
            }
            CreateDatabase(path);
        }
    } else if (errno == ENOENT) {
        if (logged) {
            // SQLite would replay the log of the lost database into the new one.
            throw StoreError("the state database " + path +
                             " is missing, but its write-ahead log " + logPath +
                             " is there: restore the database, or move the log away to start "
                             "afresh");
        }
        CreateDatabase(path);
    } else {
        throw StoreError("cannot reach the state database " + path + ": " + std::strerror(errno));
    }
    const std::string mismatch = LogMismatch(path);
    if (!mismatch.empty()) {
        throw StoreError("the write-ahead log " + logPath +
                         " does not belong to the state database " + path + ": " + mismatch +
                         "; move the log away to start from the database as it is");
    }

    sqlite3* db = OpenDb(path, SQLITE_OPEN_READWRITE);
    store->db_ = db;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    long long applicationId = 0;
    long long version = 0;
    long long tables = 0;
    if (!QueryInt(db, "PRAGMA application_id", applicationId) ||
        !QueryInt(db, "PRAGMA user_version", version) ||
        !QueryInt(db, "SELECT count(*) FROM sqlite_master", tables)) {
        if ((sqlite3_errcode(db) & 0xff) == SQLITE_BUSY) {
            throw StoreError("the state database " + path + " is in use by another process");
        }
        throw StoreError("the state database " + path + " cannot be read: " + Error(db));
    }
    // Changes to the layout, made before the database is used; then copied from the log into
    // the database itself, where the log check reads the generation.
    std::string layout;
    if (applicationId == 0 && version == 0 && tables == 0) {
        // An empty SQLite database made elsewhere: made one of ours in place.
        layout = std::string(kGeneration) + kSchema +
                 "PRAGMA application_id = " + std::to_string(kApplicationId) + ";";
    } else if (applicationId != kApplicationId) {
        throw StoreError(path + " is not a state database of depotd");
    } else if (version == kFirstSchemaVersion) {
        layout = kGeneration;
    } else if (version != kSchemaVersion) {
        throw StoreError("the state database " + path + " has layout " + std::to_string(version) +
                         ", this depotd reads layout " + std::to_string(kSchemaVersion));
    }
    if (!layout.empty()) {
        store->Exec("BEGIN IMMEDIATE");
        try {
            store->Exec(
                (layout + "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";").c_str());
            store->Exec("COMMIT");
        } catch (const StoreError&) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::string check;
    if (!QueryText(db, "PRAGMA quick_check", check) || check != "ok") {
        std::replace(check.begin(), check.end(), '\n', ' ');
        throw StoreError("the state database " + path +
                         " is damaged: " + (check.empty() ? Error(db) : check));
    }
    std::string mode;
    if (!QueryText(db, "PRAGMA journal_mode = WAL", mode) || mode != "wal") {
        throw StoreError("cannot switch the state database " + path + " to WAL mode: " + Error(db));
    }
    // A commit is on disk before it returns: an id once handed out is never handed out again,
    // even after a power loss.
    store->Exec("PRAGMA synchronous = FULL");
    if (!layout.empty()) store->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::string generation;
    if (!QueryText(db, "SELECT hex(id) FROM generation", generation) || generation.empty()) {
        throw StoreError("the state database " + path + " is damaged: it has no generation");
    }
    store->Prepare();
    RecordInLock(lockFd, generation);
    return store;
}

std::unique_ptr<Store> Store::OpenFresh(const std::string& path, std::string& note) {
    // Before anything is moved: a running service keeps its database.
    const int lockFd = TakeLock(path);
    long long highest = 0;
    struct stat info {};
    const bool existed = lstat(path.c_str(), &info) == 0;
    const bool readable = existed && S_ISREG(info.st_mode) && HighestId(path, highest);
    struct stat log {};
    // A log without its database goes too: it would be replayed into the new one.
    const bool logged = lstat((path + "-wal").c_str(), &log) == 0;
    if (existed || logged) {
        const std::string old = path + ".old";
        if (!MoveAside(path, old) || !MoveAside(path + "-wal", old + "-wal")) {
            close(lockFd);
            throw StoreError("cannot move the state database " + path +
                             " aside: " + std::strerror(errno));
        }
        unlink((path + "-shm").c_str());
        note = existed ? "started afresh; the old state database is " + old
                       : "started afresh; the write-ahead log of a missing state database is " +
                             old + "-wal";
    } else {
        note = "started afresh with a new state database";
    }
    std::unique_ptr<Store> store = OpenLocked(path, lockFd, false);
    if (readable && highest >= 1) {
        Change change;
        change.nextId = static_cast<int>(std::min<long long>(highest + 1, INT32_MAX));
        store->Commit(change);
        note += "; ids go on from " + std::to_string(change.nextId);
    } else if (existed || logged) {
        note += "; the highest id it handed out could not be read, ids start at 1 again";
    }
    return store;
}

Store::Store(std::string path, sqlite3* db, int lockFd)
    : path_(std::move(path)),
      db_(db),
      lockFd_(lockFd),
      commits_([this](const std::vector<const Change*>& changes) { return Write(changes); }) {}

Store::~Store() {
    for (sqlite3_stmt* statement : {insert_, remove_, keep_, next_, bump_}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
    // Only now: the last connection's checkpoint is done before another service may start.
    if (lockFd_ >= 0) close(lockFd_);
}

void Store::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string why = message != nullptr ? message : Error(db_);
        sqlite3_free(message);
        throw StoreError("the state database " + path_ + ": " + why);
    }
}

void Store::Prepare() {
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&insert_, "INSERT INTO files (id, type, name, persistency) VALUES (?, ?, ?, ?)"},
        {&remove_, "DELETE FROM files WHERE id = ?"},
        {&keep_, "UPDATE files SET persistency = ? WHERE id = ?"},
        {&next_, "UPDATE counters SET value = max(value, ?) WHERE name = 'next_id'"},
        {&bump_, "UPDATE generation SET commits = commits + 1"},
    };
    for (const auto& statement : statements) {
        if (sqlite3_prepare_v3(db_, statement.second, -1, SQLITE_PREPARE_PERSISTENT,
                               statement.first, nullptr) != SQLITE_OK) {
            throw StoreError("the state database " + path_ + ": " + Error(db_));
        }
    }
}

std::vector<Store::File> Store::Files() {
    return ReadFiles(db_, path_);
}

int Store::NextId() {
    return ReadNextId(db_, path_);
}

Store::Listing Store::List(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        throw StoreError("cannot reach the state database " + path + ": " + std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        throw StoreError("the state database " + path + " is a symbolic link");
    }
    if (!S_ISREG(info.st_mode)) {
        throw StoreError("the state database " + path + " is not a regular file");
    }
    Listing listing;
    listing.serviceRunning = LockHeld(path);
    if (!listing.serviceRunning) {
        // While a service runs, its log is its own and changes under the reader.
        const std::string mismatch = LogMismatch(path);
        if (!mismatch.empty()) {
            throw StoreError("the write-ahead log " + path +
                             "-wal does not belong to the state "
                             "database " +
                             path + ": " + mismatch);
        }
    }
    if (info.st_size == 0) {
        const int lockFd = open(LockPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool recorded = lockFd >= 0 && LockRecorded(lockFd);
        if (lockFd >= 0) close(lockFd);
        if (recorded) {
            throw StoreError("the state database " + path +
                             " is damaged: the file is empty, but its lock file " + LockPath(path) +
                             " says it held a state");
        }
        return listing;
    }
    sqlite3* db = OpenDb(path, SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // One read transaction: the files and the next id of the same commit.
    auto close = [db] {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    try {
        long long applicationId = 0;
        long long version = 0;
        long long tables = 0;
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
            !QueryInt(db, "PRAGMA application_id", applicationId) ||
            !QueryInt(db, "PRAGMA user_version", version) ||
            !QueryInt(db, "SELECT count(*) FROM sqlite_master", tables)) {
            throw StoreError("the state database " + path + " cannot be read: " + Error(db));
        }
        if (applicationId == 0 && version == 0 && tables == 0) {
            // Made by a service that has not committed anything yet.
            close();
            return listing;
        }
        if (applicationId != kApplicationId) {
            throw StoreError(path + " is not a state database of depotd");
        }
        if (version != kSchemaVersion && version != kFirstSchemaVersion) {
            throw StoreError("the state database " + path + " has layout " +
                             std::to_string(version) + ", this depotd reads layout " +
                             std::to_string(kSchemaVersion));
        }
        listing.files = ReadFiles(db, path);
        listing.nextId = ReadNextId(db, path);
    } catch (const StoreError&) {
        close();
        throw;
    }
    close();
    return listing;
}

void Store::Commit(const Change& change) {
    const std::string error = Wait(Stage(change));
    if (!error.empty()) throw StoreError(error);
}

Store::Ticket Store::Stage(Change change) {
    return commits_.Stage(std::move(change));
}

std::string Store::Wait(const Ticket& ticket) {
    return commits_.Wait(ticket);
}

void Store::Apply(const Change& change) {
    auto run = [this](sqlite3_stmt* statement) {
        const int step = sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (step != SQLITE_DONE) throw StoreError(Error(db_));
    };
    for (const File& file : change.added) {
        sqlite3_bind_int(insert_, 1, file.id);
        sqlite3_bind_int(insert_, 2, file.type);
        sqlite3_bind_blob(insert_, 3, file.name.data(), static_cast<int>(file.name.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int(insert_, 4, file.persistency);
        run(insert_);
    }
    for (int id : change.removed) {
        sqlite3_bind_int(remove_, 1, id);
        run(remove_);
    }
    for (const auto& kept : change.persistency) {
        sqlite3_bind_int(keep_, 1, kept.second);
        sqlite3_bind_int(keep_, 2, kept.first);
        run(keep_);
    }
    if (change.nextId > 0) {
        sqlite3_bind_int(next_, 1, change.nextId);
        run(next_);
    }
}

std::vector<std::string> Store::Write(const std::vector<const Change*>& changes) {
    const std::string failed = "cannot commit to the state database " + path_ + ": ";
    auto exec = [this](const char* sql) {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    std::vector<std::string> results(changes.size());
    if (!exec("BEGIN IMMEDIATE")) {
        results.assign(changes.size(), failed + Error(db_));
        return results;
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!exec("SAVEPOINT change")) {
            results[i] = failed + Error(db_);
            continue;
        }
        try {
            Apply(*changes[i]);
            exec("RELEASE change");
        } catch (const StoreError& error) {
            results[i] = failed + error.what();
            if (sqlite3_get_autocommit(db_) != 0) {
                // SQLite rolled the whole transaction back (a full disk, an I/O error): nothing
                // of the batch is in, and the rest would run outside it.
                for (std::string& result : results) {
                    if (result.empty()) result = failed + error.what();
                }
                return results;
            }
            exec("ROLLBACK TO change");
            exec("RELEASE change");
        }
    }
    // Every commit writes the generation's page: the log then always holds a copy of it.
    const bool bumped = sqlite3_step(bump_) == SQLITE_DONE;
    sqlite3_reset(bump_);
    if (!bumped || !exec("COMMIT")) {
        const std::string why = Error(db_);
        exec("ROLLBACK");
        for (std::string& result : results) {
            if (result.empty()) result = failed + why;
        }
    }
    return results;
}

}  // namespace depotd
