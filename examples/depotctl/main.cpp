// depotctl: a command-line client of the Depot service, one subcommand per task.
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <depoti/depoti.h>

namespace {

using namespace vexo::iface::depoti;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kNoService = 2;
constexpr int kUsageError = 64;

const char kUsage[] =
    "usage: depotctl COMMAND [ARGS]\n"
    "\n"
    "A client of the Depot service (see depotd). Commands:\n"
    "  create TYPE                  create a file of TYPE; prints the file and its id\n"
    "  create-named TYPE NAME       create the file NAME of TYPE\n"
    "  get ID                       get the file with the id\n"
    "  name TYPE NAME [--existing]  resolve NAME to its path (--existing: only an existing file)\n"
    "  open ID [MODE]               open the file (default: read), print its path, close it\n"
    "  disk                         show the JDF/JMF disk\n"
    "  recover TYPE [--keep]        run a file recovery of TYPE and print the recovered files;\n"
    "                               --keep raises the persistency of each of them\n"
    "  unkeep ID                    lower the persistency of a file again\n"
    "  remove ID [ID...]            remove files (kept files stay)\n"
    "  note TEXT                    write a note into the service's log\n"
    "\n"
    "TYPE:  bitmap, spool, jdfjmf (or FILETYPE_BITMAP, ..., or the number)\n"
    "MODE:  write, read, exclusiveread (or OPENMODE_WRITE, ..., or the number)\n"
    "\n"
    "Exit status: 0 done, 1 the operation failed, 2 no service is running, 64 bad usage.\n";

// Lines come from the main thread and from the callbacks, which run on the runtime's threads.
std::mutex outputMutex;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void Complain(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stderr, "depotctl: %s\n", line.c_str());
}

struct UsageError {
    std::string text;
};

bool ParseInt(const std::string& text, int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

// A short name, the enumerator's own name as ToString writes it, or a number (which the service
// judges).
template <class Enum>
Enum ParseEnum(const std::string& text, const std::map<std::string, Enum>& names,
               const char* what) {
    auto it = names.find(text);
    if (it != names.end()) return it->second;
    for (const auto& entry : names) {
        if (ToString(entry.second) == text) return entry.second;
    }
    int number = 0;
    if (ParseInt(text, number)) return static_cast<Enum>(number);
    throw UsageError{std::string("not a ") + what + ": '" + text + "'"};
}

FileType ParseType(const std::string& text) {
    static const std::map<std::string, FileType> names{
        {"bitmap", FILETYPE_BITMAP}, {"spool", FILETYPE_SPOOL}, {"jdfjmf", FILETYPE_JDFJMF}};
    return ParseEnum(text, names, "file type");
}

OpenMode ParseMode(const std::string& text) {
    static const std::map<std::string, OpenMode> names{{"write", OPENMODE_WRITE},
                                                       {"read", OPENMODE_READ},
                                                       {"exclusiveread", OPENMODE_EXCLUSIVEREAD}};
    return ParseEnum(text, names, "open mode");
}

int ParseId(const std::string& text) {
    int id = 0;
    if (!ParseInt(text, id)) throw UsageError{"not an id: '" + text + "'"};
    return id;
}

using Args = std::vector<std::string>;

void Expect(const Args& args, std::size_t least, std::size_t most) {
    if (args.size() < least || args.size() > most) {
        throw UsageError{"wrong number of arguments for '" + args[0] + "'"};
    }
}

// --- The recovery's two callbacks ---

// Collects the reports of the session until the last one.
class FilesListener final : public IFilesRecoveredListener {
public:
    void method18(const std::vector<RecoveredFile>& files, bool flag1, bool flag2) override {
        Print("  method18(" + ToString(static_cast<int>(files.size())) +
              " file(s), last=" + ToString(flag1) + ", readable=" + ToString(flag2) + ")");
        for (const RecoveredFile& file : files) Print("    " + ToString(file));
        std::lock_guard<std::mutex> lock(mutex_);
        files_.insert(files_.end(), files.begin(), files.end());
        readable_ = flag2;
        if (flag1) {
            done_ = true;
            changed_.notify_all();
        }
    }

    // False when the last report did not come in time.
    bool WaitDone(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return done_; });
    }
    std::vector<RecoveredFile> Files() {
        std::lock_guard<std::mutex> lock(mutex_);
        return files_;
    }
    bool Readable() {
        std::lock_guard<std::mutex> lock(mutex_);
        return readable_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecoveredFile> files_;
    bool readable_ = false;
    bool done_ = false;
};

// Receives the session and asks it at once for the files of one type.
class RecoveryListener final : public IFileRecoveryListener {
public:
    RecoveryListener(FileType type, std::shared_ptr<FilesListener> files)
        : type_(type), files_(std::move(files)) {}

    void method13(std::shared_ptr<IFileRecoverySession> recoverySession) override {
        Print("  method13(session " + ToString(recoverySession) + ")");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            session_ = recoverySession;
        }
        if (!recoverySession) return;
        Print("  method16(" + ToString(type_) + ", listener " +
              ToString(std::shared_ptr<IFilesRecoveredListener>(files_)) + ")");
        recoverySession->method16(type_, files_);
    }

    std::shared_ptr<IFileRecoverySession> Session() {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_;
    }

private:
    const FileType type_;
    const std::shared_ptr<FilesListener> files_;
    std::mutex mutex_;
    std::shared_ptr<IFileRecoverySession> session_;
};

// --- Subcommands: each checks its arguments and gives the work to do once connected ---

using Action = std::function<int(IDepot&)>;

int ReportFile(const std::string& call, const std::shared_ptr<IFile>& file, const int* id) {
    std::string line = call + " -> file=" + ToString(file);
    if (id != nullptr) line += " id=" + ToString(*id);
    Print(line);
    if (!file || (id != nullptr && *id < 0)) {
        Complain("the service gave no file");
        return kFailed;
    }
    return kOk;
}

Action Create(const Args& args) {
    Expect(args, 2, 2);
    const FileType type = ParseType(args[1]);
    return [type](IDepot& depot) {
        int id = -1;
        std::shared_ptr<IFile> file = depot.createFile(type, id);
        return ReportFile("createFile(" + ToString(type) + ")", file, &id);
    };
}

Action CreateNamed(const Args& args) {
    Expect(args, 3, 3);
    const FileType type = ParseType(args[1]);
    const std::string name = args[2];
    return [type, name](IDepot& depot) {
        int id = -1;
        std::shared_ptr<IFile> file = depot.createFileWithName(type, name, id);
        return ReportFile("createFileWithName(" + ToString(type) + ", " + ToString(name) + ")",
                          file, &id);
    };
}

Action Get(const Args& args) {
    Expect(args, 2, 2);
    const int id = ParseId(args[1]);
    return [id](IDepot& depot) {
        return ReportFile("getFile(" + ToString(id) + ")", depot.getFile(id), nullptr);
    };
}

Action Name(const Args& args) {
    Expect(args, 3, 4);
    if (args.size() == 4 && args[3] != "--existing") {
        throw UsageError{"unknown option '" + args[3] + "'"};
    }
    const FileType type = ParseType(args[1]);
    const std::string name = args[2];
    const int existing = args.size() == 4 ? 1 : 0;
    return [type, name, existing](IDepot& depot) {
        const std::string path = depot.getFileName(type, name, existing);
        Print("getFileName(" + ToString(type) + ", " + ToString(name) + ", " + ToString(existing) +
              ") -> " + ToString(path));
        if (path.empty()) {
            Complain("the service resolved no name");
            return kFailed;
        }
        return kOk;
    };
}

Action Open(const Args& args) {
    Expect(args, 2, 3);
    const int id = ParseId(args[1]);
    const OpenMode mode = args.size() == 3 ? ParseMode(args[2]) : OPENMODE_READ;
    return [id, mode](IDepot& depot) {
        std::shared_ptr<IFile> file = depot.getFile(id);
        if (ReportFile("getFile(" + ToString(id) + ")", file, nullptr) != kOk) return kFailed;
        std::string path;
        const bool opened = file->openFile(mode, path);
        Print("openFile(" + ToString(mode) + ") -> " + ToString(opened) + " " + ToString(path));
        if (!opened) {
            Complain("the service did not open the file");
            return kFailed;
        }
        // A command line holds nothing open: close what was opened.
        file->method21(mode);
        Print("method21(" + ToString(mode) + ") -> closed");
        return kOk;
    };
}

Action Disk(const Args& args) {
    Expect(args, 1, 1);
    return [](IDepot& depot) {
        const std::string disk = depot.getJdfJmfDisk();
        Print("getJdfJmfDisk() -> " + ToString(disk));
        if (disk.empty()) {
            Complain("the service named no disk");
            return kFailed;
        }
        return kOk;
    };
}

int RunRecovery(IDepot& depot, FileType type, bool keep) {
    auto files = std::make_shared<FilesListener>();
    auto listener = std::make_shared<RecoveryListener>(type, files);
    Print("method11(listener " + ToString(std::shared_ptr<IFileRecoveryListener>(listener)) + ")");
    depot.method11(listener);
    // The service may also answer after method11 has returned.
    if (!files->WaitDone(std::chrono::seconds(30))) {
        Complain("the recovery did not finish");
        return kFailed;
    }
    const std::vector<RecoveredFile> recovered = files->Files();
    Print("recovered " + ToString(static_cast<int>(recovered.size())) + " " + ToString(type) +
          " file(s): " + ToString(recovered));
    int status = kOk;
    if (!files->Readable()) {
        Complain("the service could not read the folder of " + ToString(type));
        status = kFailed;
    }
    std::shared_ptr<IFileRecoverySession> session = listener->Session();
    if (keep && session) {
        for (const RecoveredFile& file : recovered) {
            const bool kept = session->tryIncrementFilePersistency(file.getId());
            Print("tryIncrementFilePersistency(" + ToString(file.getId()) + ") -> " +
                  ToString(kept));
            if (!kept) status = kFailed;
        }
    }
    return status;
}

Action Recover(const Args& args) {
    Expect(args, 2, 3);
    if (args.size() == 3 && args[2] != "--keep") {
        throw UsageError{"unknown option '" + args[2] + "'"};
    }
    const FileType type = ParseType(args[1]);
    const bool keep = args.size() == 3;
    return [type, keep](IDepot& depot) { return RunRecovery(depot, type, keep); };
}

Action Unkeep(const Args& args) {
    Expect(args, 2, 2);
    const int id = ParseId(args[1]);
    return [id](IDepot& depot) {
        depot.method8(id);
        Print("method8(" + ToString(id) + ") -> sent");
        return kOk;
    };
}

Action Remove(const Args& args) {
    Expect(args, 2, SIZE_MAX);
    FilesList ids;
    for (std::size_t i = 1; i < args.size(); ++i) ids.push_back(ParseId(args[i]));
    return [ids](IDepot& depot) {
        if (ids.size() == 1) {
            depot.method7(ids[0]);
            Print("method7(" + ToString(ids[0]) + ") -> sent");
        } else {
            depot.method9(ids);
            Print("method9(" + ToString(ids) + ") -> sent");
        }
        return kOk;
    };
}

Action Note(const Args& args) {
    Expect(args, 2, 2);
    const std::string text = args[1];
    return [text](IDepot& depot) {
        depot.method2(text);
        Print("method2(" + ToString(text) + ") -> sent");
        return kOk;
    };
}

const std::map<std::string, Action (*)(const Args&)>& Commands() {
    static const std::map<std::string, Action (*)(const Args&)> commands{
        {"create", Create},   {"create-named", CreateNamed},
        {"get", Get},         {"name", Name},
        {"open", Open},       {"disk", Disk},
        {"recover", Recover}, {"unkeep", Unkeep},
        {"remove", Remove},   {"note", Note}};
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return kUsageError;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, stdout);
        return kOk;
    }
    auto command = Commands().find(args[0]);
    if (command == Commands().end()) {
        Complain("unknown command '" + args[0] + "' (see depotctl --help)");
        return kUsageError;
    }

    // Arguments are checked before connecting, so that a typo never waits on a service.
    Action action;
    try {
        action = command->second(args);
    } catch (const UsageError& error) {
        Complain(error.text + " (see depotctl --help)");
        return kUsageError;
    }

    std::shared_ptr<IDepot> depot;
    try {
        depot = IDepot::Connect();
    } catch (const relay::ConnectError& error) {
        Complain(std::string("no Depot service is running: ") + error.what());
        return kNoService;
    }
    if (!depot) {
        Complain("the Depot service did not answer the connect call");
        return kNoService;
    }
    try {
        return action(*depot);
    } catch (const std::exception& error) {
        Complain(std::string("the call failed: ") + error.what());
        return kFailed;
    }
}
