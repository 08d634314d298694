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

namespace depotd {

using namespace vexo::iface::depoti;

namespace {

void Report(int line, const char* function, const std::string& what) {
    kio_sds_log("depot_service.cpp", line, function, kTag,
                kio_sds_fatal(2, kBadRequest, "%s", what.c_str()));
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

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) return;
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    throw std::runtime_error("cannot make the folder " + path + ": " + std::strerror(error));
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
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// What the service knows, shared by the Depot and every file and session it hands out, so that
// these stay usable whatever the order in which clients let them go.
struct Depot::State {
    struct Entry {
        FileType type = FILETYPE_BITMAP;
        std::string name;
        int persistency = 0;
        int opens[3] = {0, 0, 0};  // by OpenMode
        // The file object clients hold for this entry; one per entry, so that the runtime keeps
        // one stub for it.
        std::weak_ptr<IFile> handed;
        const IFile* holder = nullptr;
    };

    std::string root;
    EventLog log;

    std::mutex mutex;
    std::map<int, Entry> files;
    std::map<std::pair<int, std::string>, int> ids;  // (type, name) -> id
    int nextId = 1;

    std::string Path(FileType type, const std::string& name) const {
        return root + "/" + FolderName(type) + "/" + name;
    }
    void Log(const std::string& line) const {
        if (log) log(line);
    }
    // -1 once every id was used.
    int NewId() { return nextId == INT_MAX ? -1 : nextId++; }

    int Add(FileType type, const std::string& name, int id) {
        Entry entry;
        entry.type = type;
        entry.name = name;
        files.emplace(id, std::move(entry));
        ids[{type, name}] = id;
        return id;
    }
    void Erase(std::map<int, Entry>::iterator it) {
        ids.erase({it->second.type, it->second.name});
        files.erase(it);
    }

    std::shared_ptr<IFile> Handed(const std::shared_ptr<State>& self, int id, Entry& entry);
};

namespace {

using State = Depot::State;

class File final : public IFile {
public:
    File(std::shared_ptr<State> state, int id) : state_(std::move(state)), id_(id) {}

    // The last client let go of the file: whatever it had open is closed.
    ~File() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->files.find(id_);
        if (it == state_->files.end() || it->second.holder != this) return;
        it->second.holder = nullptr;
        std::fill(std::begin(it->second.opens), std::end(it->second.opens), 0);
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
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            auto it = state_->files.find(id_);
            if (it == state_->files.end()) {
                line += " refused: the file is gone";
            } else {
                State::Entry& entry = it->second;
                const int total = entry.opens[0] + entry.opens[1] + entry.opens[2];
                const std::string path = state_->Path(entry.type, entry.name);
                if (openMode == OPENMODE_EXCLUSIVEREAD ? total > 0
                                                       : entry.opens[OPENMODE_EXCLUSIVEREAD] > 0) {
                    line += " refused: in use";
                } else if (!IsRegularFile(path)) {
                    line += " refused: missing on disk";
                } else {
                    ++entry.opens[openMode];
                    outText = path;
                    granted = true;
                    line += " granted";
                }
            }
        }
        state_->Log(line);
        return granted;
    }

    // Closes one access of that mode.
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
            if (it != state_->files.end() && it->second.opens[openMode] > 0) {
                --it->second.opens[openMode];
            } else {
                line += ": nothing open";
            }
        }
        state_->Log(line);
    }

private:
    const std::shared_ptr<State> state_;
    const int id_;
};

// One recovery: reports what the type folders hold, and lets the client keep files.
class Session final : public IFileRecoverySession {
public:
    explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Keeps the recovered file with this id: method7 and method9 leave it until method8 lowers
    // the count again. False for an id that is not known.
    bool tryIncrementFilePersistency(int value) override {
        bool kept = false;
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            auto it = state_->files.find(value);
            if (it != state_->files.end() && it->second.persistency < INT_MAX) {
                count = ++it->second.persistency;
                kept = true;
            }
        }
        state_->Log("keep(" + std::to_string(value) + ")" +
                    (kept ? " -> persistency " + std::to_string(count) : " refused: unknown id"));
        return kept;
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
        if (!IsFileType(fileType)) {
            Report(__LINE__, "depotd::Session::method16",
                   "recovery of no such file type " + ToString(fileType));
        } else {
            std::lock_guard<std::mutex> lock(state_->mutex);
            readable = Scan(fileType, recovered);
        }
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
    bool Scan(FileType type, std::vector<RecoveredFile>& recovered) {
        const std::string folder = state_->root + "/" + FolderName(type);
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) return false;
        std::set<std::string> present;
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
            if (known == state_->ids.end()) state_->Add(type, name, id);
            present.insert(name);
            recovered.emplace_back(id, name, ModificationTime(info));
        }
        closedir(dir);
        for (auto it = state_->files.begin(); it != state_->files.end();) {
            auto next = std::next(it);
            if (it->second.type == type && present.count(it->second.name) == 0) state_->Erase(it);
            it = next;
        }
        std::sort(recovered.begin(), recovered.end());
        return true;
    }

    const std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<IFile> Depot::State::Handed(const std::shared_ptr<State>& self, int id,
                                            Entry& entry) {
    std::shared_ptr<IFile> file = entry.handed.lock();
    if (!file) {
        file = std::make_shared<File>(self, id);
        entry.handed = file;
        entry.holder = file.get();
    }
    return file;
}

Depot::Depot(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Depot> Depot::Make(const std::string& root, EventLog log) {
    if (root.empty()) throw std::runtime_error("the root folder needs a name");
    MakeFolder(root);
    char* absolute = realpath(root.c_str(), nullptr);
    if (absolute == nullptr) {
        throw std::runtime_error("cannot resolve the folder " + root + ": " + std::strerror(errno));
    }
    auto state = std::make_shared<State>();
    state->root = absolute;
    free(absolute);
    state->log = std::move(log);
    for (FileType type : {FILETYPE_BITMAP, FILETYPE_SPOOL, FILETYPE_JDFJMF}) {
        MakeFolder(state->root + "/" + FolderName(type));
    }
    return std::make_shared<Depot>(std::move(state));
}

void Depot::Register() {
    RegisterServer(shared_from_this());
}

void Depot::Unregister() {
    UnregisterServer();
}

const std::string& Depot::Root() const {
    return state_->root;
}

void Depot::method2(const std::string& text) {
    state_->Log("note: " + Printable(text));
}

std::shared_ptr<IFile> Depot::getFile(int value) {
    std::shared_ptr<IFile> file;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->files.find(value);
        if (it != state_->files.end()) file = state_->Handed(state_, value, it->second);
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
    int error = 0;
    {
        // Held across the creation so that a recovery never sees a file before it has its entry.
        std::lock_guard<std::mutex> lock(state_->mutex);
        // A name may be taken by a file of an earlier run that no recovery has adopted yet.
        for (int attempt = 0; attempt < 1000 && !file; ++attempt) {
            const int id = state_->NewId();
            if (id < 0) {
                error = EOVERFLOW;
                break;
            }
            name = std::string(Prefix(fileType)) + "-" + std::to_string(id) + Extension(fileType);
            const std::string path = state_->Path(fileType, name);
            const int fd =
                open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) {
                error = errno;
                if (error == EEXIST) continue;
                break;
            }
            close(fd);
            state_->Add(fileType, name, id);
            file = state_->Handed(state_, id, state_->files[id]);
            outValue = id;
        }
    }
    if (!file) {
        Report(__LINE__, "depotd::Depot::createFile",
               "cannot create a " + ToString(fileType) + " file: " + std::strerror(error));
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
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const int id = state_->NewId();
        const std::string path = state_->Path(fileType, fileName);
        // No overwriting: the name may belong to another job's file.
        const int fd =
            id < 0 ? -1
                   : open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = id < 0 ? EOVERFLOW : errno;
        } else {
            close(fd);
            state_->Add(fileType, fileName, id);
            file = state_->Handed(state_, id, state_->files[id]);
            outValue = id;
        }
    }
    if (!file) {
        Report(__LINE__, function,
               "cannot create " + Printable(fileName) + ": " + std::strerror(error));
        state_->Log("createFileWithName(" + ToString(fileType) + ", " + Printable(fileName) +
                    ") refused: " + std::strerror(error));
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
    std::string path = state_->Path(fileType, text);
    if (value != 0 && !IsRegularFile(path)) path.clear();
    state_->Log("getFileName(" + ToString(fileType) + ", " + Printable(text) + ", " +
                std::to_string(value) + ")" + (path.empty() ? " -> no such file" : ""));
    return path;
}

void Depot::method7(int value) {
    std::string line = "remove(" + std::to_string(value) + ")";
    bool unknown = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->files.find(value);
        if (it == state_->files.end()) {
            unknown = true;
        } else if (it->second.persistency > 0) {
            line += " kept: persistency " + std::to_string(it->second.persistency);
        } else {
            const std::string path = state_->Path(it->second.type, it->second.name);
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                line += std::string(" failed: ") + std::strerror(errno);
            } else {
                line += " removed " + FolderName(it->second.type) + "/" + it->second.name;
                state_->Erase(it);
            }
        }
    }
    if (unknown) {
        Report(__LINE__, "depotd::Depot::method7", "no file with id " + std::to_string(value));
        line += " refused: unknown id";
    }
    state_->Log(line);
}

void Depot::method8(int value) {
    std::string line = "unkeep(" + std::to_string(value) + ")";
    bool unknown = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->files.find(value);
        if (it == state_->files.end()) {
            unknown = true;
        } else {
            if (it->second.persistency > 0) --it->second.persistency;
            line += " -> persistency " + std::to_string(it->second.persistency);
        }
    }
    if (unknown) {
        Report(__LINE__, "depotd::Depot::method8", "no file with id " + std::to_string(value));
        line += " refused: unknown id";
    }
    state_->Log(line);
}

void Depot::method9(const FilesList& files) {
    for (int id : files) method7(id);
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
