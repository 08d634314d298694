#include "depot_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <kio/diagnostics.h>

#include "depot_store.h"

namespace depotd {

using namespace vexo::iface::depoti;

namespace {

// Names the client whose request it is, when there is one.
std::string FromCaller() {
    const CallingPeer peer = GetCallingPeer();
    return peer.connectionId == 0
               ? std::string()
               : "; from " + peer.name + ", connection " + std::to_string(peer.connectionId);
}

void Report(int line, const char* function, const std::string& what) {
    kio_sds_log("depot_service.cpp", line, function, kTag,
                kio_sds_fatal(2, kBadRequest, "%s", (what + FromCaller()).c_str()));
}

// Not the client's doing: the service could not do what a good request asked.
void Fault(int line, const char* function, const std::string& what) {
    kio_sds_log("depot_service.cpp", line, function, kTag,
                kio_sds_fatal(2, kFault, "%s", (what + FromCaller()).c_str()));
}

// Client text as it goes into the log: control bytes escaped, so that a name cannot rewrite the
// terminal that shows the log.
std::string Printable(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool IsFileType(FileType type) {
    return type == FILETYPE_BITMAP || type == FILETYPE_SPOOL || type == FILETYPE_JDFJMF;
}

bool IsOpenMode(OpenMode mode) {
    return mode == OPENMODE_WRITE || mode == OPENMODE_READ || mode == OPENMODE_EXCLUSIVEREAD;
}

// Generated names: "<prefix>-<id><extension>".
const char* Prefix(FileType type) {
    switch (type) {
        case FILETYPE_BITMAP:
            return "bitmap";
        case FILETYPE_SPOOL:
            return "spool";
        case FILETYPE_JDFJMF:
            return "job";
    }
    return "";
}

const char* Extension(FileType type) {
    switch (type) {
        case FILETYPE_BITMAP:
            return ".tif";
        case FILETYPE_SPOOL:
            return ".prn";
        case FILETYPE_JDFJMF:
            return ".jdf";
    }
    return "";
}

double ModificationTime(const struct stat& info) {
    return static_cast<double>(info.st_mtim.tv_sec) +
           static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

constexpr FileType kTypes[] = {FILETYPE_BITMAP, FILETYPE_SPOOL, FILETYPE_JDFJMF};

// Where a folder is on disk, to tell it apart from one put in its place later.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool Is(const struct stat& info) const {
        return S_ISDIR(info.st_mode) && info.st_dev == device && info.st_ino == inode;
    }
};

Identity IdentityOf(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return {};
    return {info.st_dev, info.st_ino};
}

// Opens the folder `name` below `parent` (or the path itself with parent AT_FDCWD), made when
// missing; a symbolic link is refused, so that nothing below it can lead out of the root.
int OpenFolder(int parent, const std::string& name, const std::string& shown) {
    if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make the folder " + shown + ": " + std::strerror(errno));
    }
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int error = errno;
    struct stat info {};
    if (fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        throw std::runtime_error("the folder " + shown + " is a symbolic link: refused");
    }
    throw std::runtime_error("cannot open the folder " + shown + ": " + std::strerror(error));
}

// Whether the folder holds a regular file.
bool HoldsFiles(int folderFd) {
    const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) close(fd);
        return false;
    }
    bool found = false;
    while (dirent* item = readdir(dir)) {
        struct stat info {};
        if (fstatat(dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// "3 unknown ids, first 17": one line however long the list was.
std::string Summary(std::size_t count, const char* what, int first) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s") + ", first " +
           std::to_string(first);
}

}  // namespace

std::string FolderName(FileType type) {
    switch (type) {
        case FILETYPE_BITMAP:
            return "bitmaps";
        case FILETYPE_SPOOL:
            return "spool";
        case FILETYPE_JDFJMF:
            return "jdfjmf";
    }
    return {};
}

bool IsPlainName(const std::string& name) {
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

// What the service knows, shared by every client's Depot and every file and session handed out,
// so that these stay usable whatever the order in which clients let them go.
struct Depot::State {
    struct Entry {
        FileType type = FILETYPE_BITMAP;
        std::string name;
        int persistency = 0;
        int opens[3] = {0, 0, 0};  // by OpenMode, of all clients together
        // The commit of a new file, until its creator saw it through: others wait for it too.
        Store::Ticket made;
    };

    ~State() {
        for (int fd : folderFds) {
            if (fd >= 0) close(fd);
        }
        if (rootFd >= 0) close(rootFd);
    }

    std::string root;
    std::string note;
    EventLog log;
    const std::shared_ptr<Holdings> holdings = std::make_shared<Holdings>();
    int maxFilesPerType = kDefaultMaxFilesPerType;
    gid_t group = static_cast<gid_t>(-1);
    mode_t fileMode = 0600;

    // Held from the start: files are made and removed relative to these, never by path.
    int rootFd = -1;
    Identity rootIdentity;
    int folderFds[3] = {-1, -1, -1};  // by FileType
    Identity folderIdentity[3];

    std::mutex mutex;  // guards everything below and the store
    std::unique_ptr<Store> store;
    std::map<int, Entry> files;
    std::map<std::pair<int, std::string>, int> ids;  // (type, name) -> id
    int counts[3] = {0, 0, 0};                       // files by FileType
    int nextId = 1;

    std::string Path(FileType type, const std::string& name) const {
        return root + "/" + FolderName(type) + "/" + name;
    }
    void Log(const std::string& line) const {
        if (log) log(line);
    }
    // -1 once every id was used.
    int NewId() { return nextId == INT_MAX ? -1 : nextId++; }

    // Whether the root and the folder of the type are still the ones opened at the start: one
    // swapped for a link would hand clients paths that lead elsewhere.
    bool Intact(FileType type) const {
        struct stat info {};
        return lstat(root.c_str(), &info) == 0 && rootIdentity.Is(info) &&
               fstatat(rootFd, FolderName(type).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               folderIdentity[type].Is(info);
    }
    bool IsRegular(FileType type, const std::string& name, struct stat* found = nullptr) const {
        struct stat info {};
        const bool regular =
            fstatat(folderFds[type], name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode);
        if (found != nullptr) *found = info;
        return regular;
    }

    void Add(const Store::File& file) {
        Entry entry;
        entry.type = static_cast<FileType>(file.type);
        entry.name = file.name;
        entry.persistency = file.persistency;
        files.emplace(file.id, std::move(entry));
        ids[{file.type, file.name}] = file.id;
        ++counts[file.type];
    }
    void Erase(int id) {
        auto it = files.find(id);
        if (it == files.end()) return;
        ids.erase({it->second.type, it->second.name});
        --counts[it->second.type];
        files.erase(it);
    }

    // Makes the file, and stages its commit with the next id (see Made); an empty string, or the
    // reason it could not (`taken` when a file of that name exists).
    std::string Create(FileType type, const std::string& name, int id, bool& taken,
                       Store::Ticket& made) {
        const int fd = openat(folderFds[type], name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);
        taken = fd < 0 && errno == EEXIST;
        if (fd < 0) return std::strerror(errno);
        // Exactly the mode documented, whatever the umask.
        const bool owned = (group == static_cast<gid_t>(-1) || fchown(fd, -1, group) == 0) &&
                           fchmod(fd, fileMode) == 0;
        const int error = errno;
        close(fd);
        std::string failed;
        if (!owned) {
            failed = std::string("cannot set its owner or mode: ") + std::strerror(error);
        } else {
            Store::Change change;
            change.added.push_back({id, type, name, 0});
            change.nextId = nextId;
            made = store->Stage(std::move(change));
        }
        if (!failed.empty()) {
            unlinkat(folderFds[type], name.c_str(), 0);
            return failed;
        }
        Add({id, type, name, 0});
        files[id].made = made;
        return {};
    }

    // Waits, without the lock, for the commit of a file that Create made, so that concurrent
    // creations share one; when it failed, the file is removed and forgotten again and the reason
    // returned.
    std::string Made(const Store::Ticket& made, int id) {
        std::string failed = store->Wait(made);
        std::lock_guard<std::mutex> lock(mutex);
        auto it = files.find(id);
        if (it == files.end()) return failed;  // removed meanwhile, with its file
        if (failed.empty()) {
            it->second.made = {};
        } else {
            unlinkat(folderFds[it->second.type], it->second.name.c_str(), 0);
            Erase(id);
        }
        return failed;
    }
};

namespace {

using State = Depot::State;

// One client's hold on a file: the accesses it was granted are its own, and are closed when the
// client lets go of the file (its proxy released, its connection gone).
class File final : public IFile {
public:
    File(std::shared_ptr<State> state, int id) : state_(std::move(state)), id_(id) {}

    int Id() const { return id_; }

    ~File() override {
        state_->holdings->Forget(this);
        int closed = 0;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            auto it = state_->files.find(id_);
            for (int mode = 0; mode < 3; ++mode) {
                closed += opens_[mode];
                if (it != state_->files.end()) it->second.opens[mode] -= opens_[mode];
            }
        }
        if (closed > 0) {
            state_->Log("release(" + std::to_string(id_) + "): the client let go, " +
                        std::to_string(closed) + " access(es) closed");
        }
    }

    // Grants the access: an exclusive read only while nothing else is open, read and write while
    // no exclusive read is. The path of the file goes to outText.
    bool openFile(OpenMode openMode, std::string& outText) override {
        outText.clear();
        if (!IsOpenMode(openMode)) {
            Report(__LINE__, "depotd::File::openFile",
                   "file " + std::to_string(id_) + ": no such open mode " + ToString(openMode));
            return false;
        }
        std::string line = "openFile(" + std::to_string(id_) + ", " + ToString(openMode) + ")";
        bool granted = false;
        bool replaced = false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            auto it = state_->files.find(id_);
            if (it == state_->files.end()) {
                line += " refused: the file is gone";
            } else {
                State::Entry& entry = it->second;
                const int total = entry.opens[0] + entry.opens[1] + entry.opens[2];
                if (openMode == OPENMODE_EXCLUSIVEREAD ? total > 0
                                                       : entry.opens[OPENMODE_EXCLUSIVEREAD] > 0) {
                    line += " refused: in use";
                } else if (!state_->Intact(entry.type)) {
                    replaced = true;
                    line += " refused: the folder was replaced";
                } else if (!state_->IsRegular(entry.type, entry.name)) {
                    line += " refused: missing on disk";
                } else {
                    ++entry.opens[openMode];
                    ++opens_[openMode];
                    outText = state_->Path(entry.type, entry.name);
                    granted = true;
                    line += " granted";
                }
            }
        }
        if (replaced) Fault(__LINE__, "depotd::File::openFile", line);
        state_->Log(line);
        return granted;
    }

    // Closes one access of that mode that this client holds.
    void method21(OpenMode openMode) override {
        if (!IsOpenMode(openMode)) {
            Report(__LINE__, "depotd::File::method21",
                   "file " + std::to_string(id_) + ": no such open mode " + ToString(openMode));
            return;
        }
        std::string line = "close(" + std::to_string(id_) + ", " + ToString(openMode) + ")";
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            auto it = state_->files.find(id_);
            if (opens_[openMode] > 0) {
                --opens_[openMode];
                if (it != state_->files.end()) --it->second.opens[openMode];
            } else {
                line += ": nothing open";
            }
        }
        state_->Log(line);
    }

private:
    const std::shared_ptr<State> state_;
    const int id_;
    int opens_[3] = {0, 0, 0};  // this client's, under the state's lock
};

// One recovery: reports what the type folders hold, and lets the client keep files.
class Session final : public IFileRecoverySession {
public:
    explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Keeps the recovered file with this id: method7 and method9 leave it until method8 lowers
    // the count again. False for an id that is not known.
    bool tryIncrementFilePersistency(int value) override {
        std::string refused = "unknown id";
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            auto it = state_->files.find(value);
            if (it != state_->files.end() && it->second.persistency < INT_MAX) {
                Store::Change change;
                change.persistency.emplace_back(value, it->second.persistency + 1);
                try {
                    state_->store->Commit(change);
                    count = ++it->second.persistency;
                    refused.clear();
                } catch (const StoreError& error) {
                    refused = error.what();
                }
            }
        }
        if (!refused.empty() && refused != "unknown id") {
            Fault(__LINE__, "depotd::Session::tryIncrementFilePersistency", refused);
        }
        state_->Log("keep(" + std::to_string(value) + ")" +
                    (refused.empty() ? " -> persistency " + std::to_string(count)
                                     : " refused: " + refused));
        return refused.empty();
    }

    // Scans the folder of the type: files found get ids (known ones keep theirs), files gone are
    // forgotten. The listener hears of them in batches; flag1 marks the last batch, flag2 that
    // the folder could be read.
    void method16(FileType fileType, std::shared_ptr<IFilesRecoveredListener> listener) override {
        if (!listener) {
            Report(__LINE__, "depotd::Session::method16", "recovery without a listener");
            return;
        }
        std::vector<RecoveredFile> recovered;
        bool readable = false;
        std::string problem;
        if (!IsFileType(fileType)) {
            Report(__LINE__, "depotd::Session::method16",
                   "recovery of no such file type " + ToString(fileType));
        } else {
            std::lock_guard<std::mutex> lock(state_->mutex);
            readable = Scan(fileType, recovered, problem);
        }
        if (!problem.empty()) Fault(__LINE__, "depotd::Session::method16", problem);
        state_->Log("recovery(" + ToString(fileType) + "): " + std::to_string(recovered.size()) +
                    " file(s)" + (readable ? "" : ", folder not readable"));

        // Told outside the lock: the listener is the client's code, across the connection.
        const std::size_t count = recovered.size();
        std::size_t begin = 0;
        do {
            const std::size_t end = std::min(count, begin + kRecoveryBatch);
            std::vector<RecoveredFile> batch(recovered.begin() + begin, recovered.begin() + end);
            listener->method18(batch, end == count, readable);
            begin = end;
        } while (begin < count);
    }

private:
    // Under the state's lock.
    bool Scan(FileType type, std::vector<RecoveredFile>& recovered, std::string& problem) {
        if (!state_->Intact(type)) {
            problem = "recovery of " + FolderName(type) + " refused: the folder was replaced";
            return false;
        }
        // A descriptor of its own: the held one's position is never moved.
        const int fd = openat(state_->folderFds[type], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            if (fd >= 0) close(fd);
            return false;
        }
        Store::Change change;
        std::set<std::string> present;
        std::vector<RecoveredFile> found;
        const int nextBefore = state_->nextId;
        while (dirent* item = readdir(dir)) {
            const std::string name = item->d_name;
            struct stat info {};
            // Only regular files: a link could point out of the root.
            if (!IsPlainName(name) ||
                fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(info.st_mode)) {
                continue;
            }
            auto known = state_->ids.find({type, name});
            int id = known != state_->ids.end() ? known->second : state_->NewId();
            if (id < 0) break;
            if (known == state_->ids.end()) change.added.push_back({id, type, name, 0});
            present.insert(name);
            found.emplace_back(id, name, ModificationTime(info));
        }
        closedir(dir);
        for (const auto& file : state_->files) {
            if (file.second.type == type && present.count(file.second.name) == 0) {
                change.removed.push_back(file.first);
            }
        }
        if (!change.added.empty() || !change.removed.empty()) {
            change.nextId = state_->nextId;
            try {
                state_->store->Commit(change);
            } catch (const StoreError& error) {
                // Nothing told that was not kept: the new ids are given out again next time.
                state_->nextId = nextBefore;
                problem = error.what();
                return false;
            }
        }
        for (const Store::File& file : change.added) state_->Add(file);
        for (int id : change.removed) state_->Erase(id);
        std::sort(found.begin(), found.end());
        recovered = std::move(found);
        return true;
    }

    const std::shared_ptr<State> state_;
};

// Tells the holdings of each File stub made, for depotctl status.
class ClientBroker final : public InterfaceBroker {
public:
    explicit ClientBroker(std::shared_ptr<Holdings> holdings) : holdings_(std::move(holdings)) {}

    // Tells the holdings which file the new stub stands for, on which connection.
    StubPtr makeFileStub(void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
                         std::shared_ptr<IFile> implementation) override {
        if (const auto* file = dynamic_cast<const File*>(implementation.get())) {
            holdings_->Record(connection, objectId, file->Id(), file);
        }
        return InterfaceBroker::makeFileStub(servant, objectId, std::move(connection),
                                             std::move(brokers), std::move(implementation));
    }

private:
    const std::shared_ptr<Holdings> holdings_;
};

}  // namespace

Depot::Depot(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Depot> Depot::Make(const std::string& root, EventLog log) {
    Options options;
    options.root = root;
    options.log = std::move(log);
    return Make(options);
}

std::shared_ptr<Depot> Depot::Make(const Options& options) {
    std::string given = options.root;
    if (given.empty()) throw std::runtime_error("the root folder needs a name");
    // "root/" would follow a link named root.
    while (given.size() > 1 && given.back() == '/') given.pop_back();

    auto state = std::make_shared<State>();
    state->log = options.log;
    state->maxFilesPerType = options.maxFilesPerType;
    state->group = options.group;
    state->fileMode = options.group == static_cast<gid_t>(-1) ? 0600 : 0660;
    state->rootFd = OpenFolder(AT_FDCWD, given, given);
    state->rootIdentity = IdentityOf(state->rootFd);
    char* absolute = realpath(given.c_str(), nullptr);
    if (absolute == nullptr) {
        throw std::runtime_error("cannot resolve the folder " + given + ": " +
                                 std::strerror(errno));
    }
    state->root = absolute;
    free(absolute);
    for (FileType type : kTypes) {
        state->folderFds[type] =
            OpenFolder(state->rootFd, FolderName(type), state->root + "/" + FolderName(type));
        state->folderIdentity[type] = IdentityOf(state->folderFds[type]);
    }
    for (FileType type : kTypes) {
        if (!state->Intact(type)) {
            throw std::runtime_error("the folder " + state->root + "/" + FolderName(type) +
                                     " changed while it was opened");
        }
    }

    const std::string statePath =
        options.state.empty() ? state->root + "/" + kStateFileName : options.state;
    std::string fresh;
    // An empty state database beside files is one that lost what it knew, not a new one.
    bool holdsFiles = false;
    for (FileType type : kTypes) holdsFiles = holdsFiles || HoldsFiles(state->folderFds[type]);
    state->store = options.freshState ? Store::OpenFresh(statePath, fresh)
                                      : Store::Open(statePath, holdsFiles);

    // What vanished from disk while the service was away is forgotten; what appeared waits for
    // the next recovery, as in a running service.
    // Read before forgetting: the ids of forgotten files count as handed out.
    state->nextId = state->store->NextId();
    Store::Change forget;
    forget.nextId = state->nextId;
    for (const Store::File& file : state->store->Files()) {
        const bool plain = file.type >= 0 && file.type < 3 && IsPlainName(file.name);
        if (plain && state->IsRegular(static_cast<FileType>(file.type), file.name)) {
            state->Add(file);
        } else {
            forget.removed.push_back(file.id);
        }
    }
    if (!forget.removed.empty()) state->store->Commit(forget);
    state->note = (fresh.empty() ? "" : fresh + "; ") + "state " + state->store->Path() + ": " +
                  std::to_string(state->files.size()) + " file(s) known, " +
                  std::to_string(forget.removed.size()) + " gone from disk forgotten, next id " +
                  std::to_string(state->nextId);
    return std::make_shared<Depot>(std::move(state));
}

void Depot::Register() {
    auto brokers = std::make_shared<InterfaceBrokers>();
    brokers->broker = std::make_unique<ClientBroker>(state_->holdings);
    RegisterServerUsingBrokers(shared_from_this(), std::move(brokers));
}

void Depot::Unregister() {
    UnregisterServer();
}

const std::string& Depot::Root() const {
    return state_->root;
}

const std::string& Depot::StatePath() const {
    return state_->store->Path();
}

const std::string& Depot::StartNote() const {
    return state_->note;
}

std::shared_ptr<Holdings> Depot::FileHoldings() const {
    return state_->holdings;
}

// Under the state's lock. The calling client's own object for the file.
std::shared_ptr<IFile> Depot::Handed(int id) {
    std::map<int, std::weak_ptr<IFile>>& mine = handed_[GetCallingPeer().connectionId];
    std::weak_ptr<IFile>& entry = mine[id];
    std::shared_ptr<IFile> file = entry.lock();
    if (file) return file;
    file = std::make_shared<File>(state_, id);
    entry = file;
    // Files let go of (all of a client that went, too) leave expired entries; sweep them before
    // the maps outgrow the live ones.
    if (++handedEntries_ >= pruneAt_) {
        handedEntries_ = 0;
        for (auto client = handed_.begin(); client != handed_.end();) {
            auto& files = client->second;
            for (auto it = files.begin(); it != files.end();) {
                it = it->second.expired() ? files.erase(it) : std::next(it);
            }
            handedEntries_ += files.size();
            client = files.empty() ? handed_.erase(client) : std::next(client);
        }
        pruneAt_ = std::max<std::size_t>(64, 2 * handedEntries_);
    }
    return file;
}

void Depot::method2(const std::string& text) {
    state_->Log("note: " + Printable(text));
}

std::shared_ptr<IFile> Depot::getFile(int value) {
    std::shared_ptr<IFile> file;
    Store::Ticket made;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->files.find(value);
        if (it != state_->files.end()) {
            made = it->second.made;
            if (!made) file = Handed(value);
        }
    }
    // Never told of a file before it is on disk, as its creator is not.
    if (made && state_->store->Wait(made).empty()) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->files.count(value) != 0) file = Handed(value);
    }
    if (!file) {
        Report(__LINE__, "depotd::Depot::getFile", "no file with id " + std::to_string(value));
    }
    state_->Log("getFile(" + std::to_string(value) + ")" + (file ? "" : " refused: unknown id"));
    return file;
}

std::shared_ptr<IFile> Depot::createFile(FileType fileType, int& outValue) {
    outValue = -1;
    if (!IsFileType(fileType)) {
        Report(__LINE__, "depotd::Depot::createFile", "no such file type " + ToString(fileType));
        return nullptr;
    }
    std::shared_ptr<IFile> file;
    std::string name;
    std::string failed;
    bool full = false;  // the client's doing; anything else is the service's fault
    Store::Ticket made;
    {
        // Held across the creation so that a recovery never sees a file before it has its entry.
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->counts[fileType] >= state_->maxFilesPerType) {
            full = true;
            failed = "the folder holds the most files allowed (" +
                     std::to_string(state_->maxFilesPerType) + ")";
        } else if (!state_->Intact(fileType)) {
            failed = "the folder was replaced";
        }
        // A name may be taken by a file of an earlier run that no recovery has adopted yet.
        for (int attempt = 0; attempt < 1000 && !file && failed.empty(); ++attempt) {
            const int id = state_->NewId();
            if (id < 0) {
                failed = std::strerror(EOVERFLOW);
                break;
            }
            name = std::string(Prefix(fileType)) + "-" + std::to_string(id) + Extension(fileType);
            bool taken = false;
            const std::string error = state_->Create(fileType, name, id, taken, made);
            if (taken) continue;
            if (!error.empty()) {
                failed = error;
                break;
            }
            file = Handed(id);
            outValue = id;
        }
    }
    if (file) failed = state_->Made(made, outValue);
    if (!failed.empty()) {
        file.reset();
        outValue = -1;
    }
    if (!file) {
        (full ? Report : Fault)(__LINE__, "depotd::Depot::createFile",
                                "cannot create a " + ToString(fileType) + " file: " + failed);
        state_->Log("createFile(" + ToString(fileType) + ") refused: " + failed);
        return nullptr;
    }
    state_->Log("createFile(" + ToString(fileType) + ") -> id " + std::to_string(outValue) + ", " +
                FolderName(fileType) + "/" + name);
    return file;
}

std::shared_ptr<IFile> Depot::createFileWithName(FileType fileType, const std::string& fileName,
                                                 int& outValue) {
    outValue = -1;
    const char* function = "depotd::Depot::createFileWithName";
    if (!IsFileType(fileType)) {
        Report(__LINE__, function, "no such file type " + ToString(fileType));
        return nullptr;
    }
    if (!IsPlainName(fileName)) {
        Report(__LINE__, function, "refused the file name " + Printable(fileName));
        state_->Log("createFileWithName(" + ToString(fileType) + ", " + Printable(fileName) +
                    ") refused: not a plain name");
        return nullptr;
    }
    std::shared_ptr<IFile> file;
    std::string failed;
    bool refused = false;  // full, or the name taken: the client's doing
    Store::Ticket made;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->counts[fileType] >= state_->maxFilesPerType) {
            refused = true;
            failed = "the folder holds the most files allowed (" +
                     std::to_string(state_->maxFilesPerType) + ")";
        } else if (!state_->Intact(fileType)) {
            failed = "the folder was replaced";
        } else {
            const int id = state_->NewId();
            bool taken = false;
            // No overwriting: the name may belong to another job's file.
            failed = id < 0 ? std::strerror(EOVERFLOW)
                            : state_->Create(fileType, fileName, id, taken, made);
            refused = taken;
            if (failed.empty()) {
                file = Handed(id);
                outValue = id;
            }
        }
    }
    if (file) failed = state_->Made(made, outValue);
    if (!failed.empty()) {
        file.reset();
        outValue = -1;
    }
    if (!file) {
        (refused ? Report : Fault)(__LINE__, function,
                                   "cannot create " + Printable(fileName) + ": " + failed);
        state_->Log("createFileWithName(" + ToString(fileType) + ", " + Printable(fileName) +
                    ") refused: " + failed);
        return nullptr;
    }
    state_->Log("createFileWithName(" + ToString(fileType) + ", " + Printable(fileName) +
                ") -> id " + std::to_string(outValue));
    return file;
}

std::string Depot::getFileName(FileType fileType, const std::string& text, int value) {
    const char* function = "depotd::Depot::getFileName";
    if (!IsFileType(fileType)) {
        Report(__LINE__, function, "no such file type " + ToString(fileType));
        return {};
    }
    if (!IsPlainName(text)) {
        Report(__LINE__, function, "refused the file name " + Printable(text));
        return {};
    }
    std::string path;
    bool replaced = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        replaced = !state_->Intact(fileType);
        if (!replaced && (value == 0 || state_->IsRegular(fileType, text))) {
            path = state_->Path(fileType, text);
        }
    }
    if (replaced) {
        Fault(__LINE__, function, "refused " + Printable(text) + ": the folder was replaced");
    }
    state_->Log("getFileName(" + ToString(fileType) + ", " + Printable(text) + ", " +
                std::to_string(value) + ")" + (path.empty() ? " -> no such file" : ""));
    return path;
}

// Removes what may be removed of `ids`, in one commit; `one` is method7's single id, logged and
// reported as before, else one log line and at most one record of each kind (refusals, faults)
// for the whole list.
void Depot::Remove(const std::vector<int>& ids, bool one) {
    std::string line;
    std::vector<int> unknown;
    std::vector<int> kept;
    std::vector<std::string> removedNames;
    std::vector<std::pair<int, std::string>> failed;  // id, why
    Store::Change change;
    Store::Ticket committed;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (int id : ids) {
            auto it = state_->files.find(id);
            if (it == state_->files.end()) {
                unknown.push_back(id);
                continue;
            }
            State::Entry& entry = it->second;
            if (entry.persistency > 0) {
                kept.push_back(id);
                line = " kept: persistency " + std::to_string(entry.persistency);
            } else if (!state_->Intact(entry.type)) {
                failed.emplace_back(id, "the folder was replaced");
            } else if (unlinkat(state_->folderFds[entry.type], entry.name.c_str(), 0) != 0 &&
                       errno != ENOENT) {
                failed.emplace_back(id, std::strerror(errno));
            } else {
                removedNames.push_back(FolderName(entry.type) + "/" + entry.name);
                change.removed.push_back(id);
            }
        }
        if (!change.removed.empty()) {
            committed = state_->store->Stage(change);
            for (int id : change.removed) state_->Erase(id);
        }
    }
    // Outside the lock, so that concurrent removals share the commit. The files are gone from
    // disk all the same, so they are removed even when it fails: forgotten here, and by the next
    // start, which finds them missing.
    const std::string unsaved = state_->store->Wait(committed);

    const char* function = one ? "depotd::Depot::method7" : "depotd::Depot::method9";
    if (!unknown.empty()) {
        Report(__LINE__, function,
               one ? "no file with id " + std::to_string(unknown.front())
                   : Summary(unknown.size(), "unknown id", unknown.front()));
    }
    std::string fault;
    if (!failed.empty()) {
        fault = (one ? "cannot remove file " + std::to_string(failed.front().first)
                     : Summary(failed.size(), "removal failed", failed.front().first)) +
                ": " + failed.front().second;
    }
    if (!unsaved.empty()) {
        fault += (fault.empty() ? "" : "; ") + std::to_string(removedNames.size()) +
                 " file(s) removed, but not from the state: " + unsaved;
    }
    if (!fault.empty()) Fault(__LINE__, function, fault);
    const std::string notSaved = unsaved.empty() ? "" : " (not saved in the state)";

    if (one) {
        const std::string head = "remove(" + std::to_string(ids.front()) + ")";
        if (!unknown.empty()) {
            state_->Log(head + " refused: unknown id");
        } else if (!kept.empty()) {
            state_->Log(head + line);
        } else if (!failed.empty()) {
            state_->Log(head + " failed: " + failed.front().second);
        } else {
            state_->Log(head + " removed " + removedNames.front() + notSaved);
        }
        return;
    }
    state_->Log("remove(" + std::to_string(ids.size()) +
                " id(s)): " + std::to_string(removedNames.size()) + " removed" + notSaved + ", " +
                std::to_string(kept.size()) + " kept, " + std::to_string(unknown.size()) +
                " unknown, " + std::to_string(failed.size()) + " failed");
}

void Depot::method7(int value) {
    Remove({value}, true);
}

void Depot::method8(int value) {
    std::string line = "unkeep(" + std::to_string(value) + ")";
    bool unknown = false;
    std::string failed;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->files.find(value);
        if (it == state_->files.end()) {
            unknown = true;
        } else {
            if (it->second.persistency > 0) {
                Store::Change change;
                change.persistency.emplace_back(value, it->second.persistency - 1);
                try {
                    state_->store->Commit(change);
                    --it->second.persistency;
                } catch (const StoreError& error) {
                    failed = error.what();
                }
            }
            line += " -> persistency " + std::to_string(it->second.persistency);
        }
    }
    if (unknown) {
        Report(__LINE__, "depotd::Depot::method8", "no file with id " + std::to_string(value));
        line += " refused: unknown id";
    } else if (!failed.empty()) {
        Fault(__LINE__, "depotd::Depot::method8", failed);
        line += " failed: " + failed;
    }
    state_->Log(line);
}

void Depot::method9(const FilesList& files) {
    if (files.empty()) return;
    Remove(std::vector<int>(files.begin(), files.end()), false);
}

std::string Depot::getJdfJmfDisk() {
    return state_->root + "/" + FolderName(FILETYPE_JDFJMF);
}

void Depot::method11(std::shared_ptr<IFileRecoveryListener> listener) {
    if (!listener) {
        Report(__LINE__, "depotd::Depot::method11", "recovery without a listener");
        return;
    }
    state_->Log("recovery: session handed to the client");
    listener->method13(std::make_shared<Session>(state_));
    state_->Log("recovery: done");
}

}  // namespace depotd
