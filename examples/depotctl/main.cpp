// depotctl: a command-line client of the Depot service, one subcommand per task.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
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
#include <kio/diagnostics.h>
#include <relay/status.h>

#include "json_writer.h"
#include "status_json.h"

namespace {

using namespace vexo::iface::depoti;
using depotctl::JsonArray;
using depotctl::JsonObject;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kNoService = 2;
constexpr int kUsageError = 64;

const char kUsage[] =
    "usage: depotctl [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "A client of the Depot service (see depotd). Commands:\n"
    "  create TYPE                  create a file of TYPE; prints the file's id\n"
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
    "  status                       the service's connections and the objects each keeps\n"
    "                               alive (asked of the service's runtime)\n"
    "\n"
    "Options (before or after the command; '--' ends them):\n"
    "  --json       one JSON object per result, one a line, instead of text\n"
    "  -v, -vv      trace the entry points (-v) and also the connection (-vv) on stderr\n"
    "  --version    the versions of depotctl, of the library and of the interface\n"
    "  --help       this text (man depotctl has more)\n"
    "\n"
    "TYPE:  bitmap, spool, jdfjmf (or FILETYPE_BITMAP, ..., or the number)\n"
    "MODE:  write, read, exclusiveread (or OPENMODE_WRITE, ..., or the number)\n"
    "\n"
    "Exit status: 0 done, 1 the operation failed, 2 no service is running, 64 bad usage.\n";

// --- Output: every result goes out either as a line of text or as one JSON object ---

// Lines come from the main thread and from the callbacks, which run on the runtime's threads.
std::mutex outputMutex;
bool jsonOutput = false;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void Complain(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stderr, "depotctl: %s\n", line.c_str());
}

// A result: the JSON object in --json mode, else the line for people.
void Emit(const JsonObject& json, const std::string& text) {
    Print(jsonOutput ? json.Text() : text);
}

// Progress that only people see.
void Tell(const std::string& text) {
    if (!jsonOutput) Print(text);
}

// Text from the service or the command line, safe to show on a terminal: control bytes are
// written as \xNN, and a backslash or a quote gets a backslash before it.
std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Quoted(const std::string& text) {
    return "\"" + Printable(text) + "\"";
}

// Seconds since 1970 as a local date; the number itself when it is no date.
std::string Date(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return ToString(seconds);
    const time_t whole = static_cast<time_t>(std::floor(seconds));
    tm local{};
    char text[32];
    if (localtime_r(&whole, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return ToString(seconds);
    }
    return text;
}

// Records of the library and the runtime reach the user as depotctl's own lines.
void ShowRecord(const kio::Record& record) {
    if (record.kind == kio::Kind::Fatal) {
        Complain("warning: " + record.message + " [" + record.tag + " " +
                 std::to_string(record.code) + "]");
    } else {
        Complain("trace: " + record.function +
                 (record.message.empty() ? "" : ": " + record.message));
    }
}

// --- Command line ---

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

// The options that hold for every command, taken out of the arguments.
struct Options {
    bool json = false;
    bool help = false;
    bool version = false;
    int verbosity = 0;
};

Options TakeOptions(Args& args) {
    Options options;
    Args rest;
    bool ended = false;
    for (const std::string& arg : args) {
        if (!ended && arg == "--") {
            ended = true;
        } else if (ended || arg.empty() || arg[0] != '-' || arg == "-") {
            // "help" counts as an option only where a command would stand.
            if (!ended && rest.empty() && arg == "help") {
                options.help = true;
            } else {
                rest.push_back(arg);
            }
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "-v" || arg == "--verbose") {
            options.verbosity += 1;
        } else if (arg == "-vv") {
            options.verbosity += 2;
        } else {
            rest.push_back(arg);
        }
    }
    args = rest;
    return options;
}

// --- The recovery's two callbacks ---

JsonArray FilesJson(const std::vector<RecoveredFile>& files) {
    JsonArray array;
    for (const RecoveredFile& file : files) {
        array.Add(JsonObject()
                      .Set("id", file.getId())
                      .Set("name", file.getFileName())
                      .Set("time", file.getFileTime()));
    }
    return array;
}

// Collects the reports of the session until the last one.
class FilesListener final : public IFilesRecoveredListener {
public:
    explicit FilesListener(FileType type) : type_(type) {}

    void method18(const std::vector<RecoveredFile>& files, bool flag1, bool flag2) override {
        std::string text = "  method18: " + std::to_string(files.size()) + " file(s)" +
                           (flag1 ? ", the last batch" : "") +
                           (flag2 ? "" : ", the folder could not be read");
        for (const RecoveredFile& file : files) {
            text += "\n    " + std::to_string(file.getId()) + "  " + Date(file.getFileTime()) +
                    "  " + Quoted(file.getFileName());
        }
        Emit(JsonObject()
                 .Set("call", "method18")
                 .Set("type", ToString(type_))
                 .Set("files", FilesJson(files))
                 .Set("last", flag1)
                 .Set("readable", flag2)
                 .Set("ok", flag2),
             text);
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
    const FileType type_;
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
        Tell(recoverySession ? "  method13: a recovery session" : "  method13: no session");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            session_ = recoverySession;
        }
        if (!recoverySession) return;
        Tell("  method16(" + ToString(type_) + ")");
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

// A file handed out by the service is named by its id; `id` is null where the call gives none.
int ReportFile(JsonObject json, const std::string& call, const std::shared_ptr<IFile>& file,
               const int* id) {
    const bool ok = file && (id == nullptr || *id >= 0);
    std::string text = call + " -> ";
    if (ok) {
        text += id != nullptr ? "file " + std::to_string(*id) : "a file";
    } else {
        text += "no file";
        if (id != nullptr) text += " (id " + std::to_string(*id) + ")";
    }
    if (id != nullptr) json.Set("id", *id);
    Emit(json.Set("file", static_cast<bool>(file)).Set("ok", ok), text);
    if (!ok) Complain("the service gave no file");
    return ok ? kOk : kFailed;
}

Action Create(const Args& args) {
    Expect(args, 2, 2);
    const FileType type = ParseType(args[1]);
    return [type](IDepot& depot) {
        int id = -1;
        std::shared_ptr<IFile> file = depot.createFile(type, id);
        return ReportFile(JsonObject().Set("call", "createFile").Set("type", ToString(type)),
                          "createFile(" + ToString(type) + ")", file, &id);
    };
}

Action CreateNamed(const Args& args) {
    Expect(args, 3, 3);
    const FileType type = ParseType(args[1]);
    return [type, name = args[2]](IDepot& depot) {
        int id = -1;
        std::shared_ptr<IFile> file = depot.createFileWithName(type, name, id);
        return ReportFile(JsonObject()
                              .Set("call", "createFileWithName")
                              .Set("type", ToString(type))
                              .Set("name", name),
                          "createFileWithName(" + ToString(type) + ", " + Quoted(name) + ")", file,
                          &id);
    };
}

Action Get(const Args& args) {
    Expect(args, 2, 2);
    const int id = ParseId(args[1]);
    return [id](IDepot& depot) {
        std::shared_ptr<IFile> file = depot.getFile(id);
        const std::string call = "getFile(" + std::to_string(id) + ")";
        Emit(JsonObject()
                 .Set("call", "getFile")
                 .Set("id", id)
                 .Set("file", static_cast<bool>(file))
                 .Set("ok", static_cast<bool>(file)),
             call + (file ? " -> file " + std::to_string(id) : " -> no file"));
        if (!file) Complain("the service gave no file");
        return file ? kOk : kFailed;
    };
}

Action Name(const Args& args) {
    Expect(args, 3, 4);
    if (args.size() == 4 && args[3] != "--existing") {
        throw UsageError{"unknown option '" + args[3] + "'"};
    }
    const FileType type = ParseType(args[1]);
    const bool existing = args.size() == 4;
    return [type, name = args[2], existing](IDepot& depot) {
        const std::string path = depot.getFileName(type, name, existing ? 1 : 0);
        Emit(JsonObject()
                 .Set("call", "getFileName")
                 .Set("type", ToString(type))
                 .Set("name", name)
                 .Set("mustExist", existing)
                 .Set("path", path)
                 .Set("ok", !path.empty()),
             "getFileName(" + ToString(type) + ", " + Quoted(name) +
                 (existing ? ", existing" : "") + ") -> " +
                 (path.empty() ? "no path" : Printable(path)));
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
        JsonObject json;
        json.Set("call", "openFile").Set("id", id).Set("mode", ToString(mode));
        const std::string call = "openFile(" + std::to_string(id) + ", " + ToString(mode) + ")";
        std::shared_ptr<IFile> file = depot.getFile(id);
        if (!file) {
            Emit(json.Set("file", false)
                     .Set("opened", false)
                     .Set("path", "")
                     .Set("closed", false)
                     .Set("ok", false),
                 call + " -> no file");
            Complain("the service gave no file");
            return kFailed;
        }
        std::string path;
        const bool opened = file->openFile(mode, path);
        // A command line holds nothing open: close what was opened.
        if (opened) file->method21(mode);
        Emit(json.Set("file", true)
                 .Set("opened", opened)
                 .Set("path", path)
                 .Set("closed", opened)
                 .Set("ok", opened),
             call + (opened
                         ? " -> " + Printable(path) + "\nmethod21(" + ToString(mode) + ") -> closed"
                         : " -> refused"));
        if (!opened) Complain("the service did not open the file");
        return opened ? kOk : kFailed;
    };
}

Action Disk(const Args& args) {
    Expect(args, 1, 1);
    return [](IDepot& depot) {
        const std::string disk = depot.getJdfJmfDisk();
        Emit(JsonObject().Set("call", "getJdfJmfDisk").Set("path", disk).Set("ok", !disk.empty()),
             "getJdfJmfDisk() -> " + (disk.empty() ? "no disk" : Printable(disk)));
        if (disk.empty()) {
            Complain("the service named no disk");
            return kFailed;
        }
        return kOk;
    };
}

int RunRecovery(IDepot& depot, FileType type, bool keep) {
    auto files = std::make_shared<FilesListener>(type);
    auto listener = std::make_shared<RecoveryListener>(type, files);
    Tell("method11: a recovery of " + ToString(type));
    depot.method11(listener);
    // The service may also answer after method11 has returned.
    if (!files->WaitDone(std::chrono::seconds(30))) {
        Complain("the recovery did not finish");
        return kFailed;
    }
    const std::vector<RecoveredFile> recovered = files->Files();
    const bool readable = files->Readable();
    Emit(JsonObject()
             .Set("call", "method11")
             .Set("type", ToString(type))
             .Set("files", FilesJson(recovered))
             .Set("readable", readable)
             .Set("ok", readable),
         "recovered " + std::to_string(recovered.size()) + " " + ToString(type) + " file(s)");
    int status = kOk;
    if (!readable) {
        Complain("the service could not read the folder of " + ToString(type));
        status = kFailed;
    }
    std::shared_ptr<IFileRecoverySession> session = listener->Session();
    if (keep && session) {
        for (const RecoveredFile& file : recovered) {
            const bool kept = session->tryIncrementFilePersistency(file.getId());
            Emit(JsonObject()
                     .Set("call", "tryIncrementFilePersistency")
                     .Set("id", file.getId())
                     .Set("kept", kept)
                     .Set("ok", kept),
                 "tryIncrementFilePersistency(" + std::to_string(file.getId()) + ") -> " +
                     (kept ? "kept" : "refused"));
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

// Calls without a reply: all depotctl can say is that it sent them.
int Sent(JsonObject json, const std::string& call) {
    Emit(json.Set("ok", true), call + " -> sent");
    return kOk;
}

Action Unkeep(const Args& args) {
    Expect(args, 2, 2);
    const int id = ParseId(args[1]);
    return [id](IDepot& depot) {
        depot.method8(id);
        return Sent(JsonObject().Set("call", "method8").Set("id", id),
                    "method8(" + std::to_string(id) + ")");
    };
}

Action Remove(const Args& args) {
    Expect(args, 2, SIZE_MAX);
    FilesList ids;
    for (std::size_t i = 1; i < args.size(); ++i) ids.push_back(ParseId(args[i]));
    return [ids](IDepot& depot) {
        if (ids.size() == 1) {
            depot.method7(ids[0]);
            return Sent(JsonObject().Set("call", "method7").Set("id", ids[0]),
                        "method7(" + std::to_string(ids[0]) + ")");
        }
        depot.method9(ids);
        JsonArray array;
        for (int id : ids) array.Add(id);
        return Sent(JsonObject().Set("call", "method9").Set("ids", array),
                    "method9(" + ToString(ids) + ")");
    };
}

Action Note(const Args& args) {
    Expect(args, 2, 2);
    return [text = args[1]](IDepot& depot) {
        depot.method2(text);
        return Sent(JsonObject().Set("call", "method2").Set("text", text),
                    "method2(" + Quoted(text) + ")");
    };
}

// Asks the service's runtime, not the Depot interface: it is given the connection itself.
constexpr char kStatus[] = "status";

Action Status(const Args& args) {
    Expect(args, 1, 1);
    return nullptr;  // main runs ShowStatus instead
}

int ShowStatus(const std::shared_ptr<IDepot>& depot) {
    relay::ProcessStatus status;
    std::string error;
    if (!relay::RequestPeerStatus(ConnectionOf(depot), status, error)) {
        Complain("no status from the service: " + error);
        return kFailed;
    }
    std::string text = relay::FormatStatus(status);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    Print(jsonOutput ? depotctl::StatusJson(status) : text);
    return kOk;
}

const std::map<std::string, Action (*)(const Args&)>& Commands() {
    static const std::map<std::string, Action (*)(const Args&)> commands{
        {"create", Create},   {"create-named", CreateNamed},
        {"get", Get},         {"name", Name},
        {"open", Open},       {"disk", Disk},
        {"recover", Recover}, {"unkeep", Unkeep},
        {"remove", Remove},   {"note", Note},
        {kStatus, Status}};
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    const Options options = TakeOptions(args);
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kOk;
    }
    if (options.version) {
        std::printf("depotctl %s\nlibrary depoti %s\ninterface Depot %s\n", DEPOTI_TOOL_VERSION,
                    LibraryVersion(), InterfaceVersion());
        return kOk;
    }
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return kUsageError;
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

    jsonOutput = options.json;
    kio::SetSink(ShowRecord);
    // 2 traces the entry points, 3 also the runtime's connection events.
    if (options.verbosity > 0)
        kio::SetTraceLevel(std::max(kio::TraceLevel(), 1 + options.verbosity));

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
        if (args[0] == kStatus) return ShowStatus(depot);
        return action(*depot);
    } catch (const std::exception& error) {
        Complain(std::string("the call failed: ") + error.what());
        return kFailed;
    }
}
