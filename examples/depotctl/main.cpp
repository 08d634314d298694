// depotctl: a command-line client of the Depot service, one subcommand per task.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <string>
#include <vector>

#include <depoti/depoti.h>
#include <kio/diagnostics.h>
#include <relay/connection_handler.h>
#include <relay/errors.h>
#include <relay/settings.h>
#include <relay/status.h>

#include "connect_failure.h"
#include "default_root.h"
#include "depot_store.h"
#include "holdings_query.h"
#include "json_writer.h"
#include "printable.h"
#include "process_name.h"
#include "status_view.h"

namespace {

using namespace vexo::iface::depoti;
using depotctl::JsonArray;
using depotctl::JsonObject;
using depotctl::kFailed;
using depotctl::kOk;
using depotctl::kUsageError;
using depotctl::Printable;
using Clock = std::chrono::steady_clock;

// The command names, the option names, the 25-second default and the exit statuses are repeated
// here by hand. A change to Commands(), CommandOptions(), ParseOptions or the default in Options
// needs the matching change in this text.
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
    "  ping                         check that the service answers, and how fast\n"
    "  status                       the service's connections and the files each keeps\n"
    "                               alive (asked of the service's runtime)\n"
    "  list [--root DIR | --state PATH]\n"
    "                               the files the service knows, read from its state\n"
    "                               database (default: depotd's default root); changes nothing\n"
    "\n"
    "Options (before or after the command; '--' ends them):\n"
    "  --json           one JSON object per result, one a line, instead of text\n"
    "  --timeout SECS   give up on connecting and on each call after SECS seconds\n"
    "                   (default 25; 0: never)\n"
    "  -v, --verbose    tell the socket, the service's process, the versions and the time of\n"
    "                   each call on stderr; -vv also traces the library's entry points, -vvv\n"
    "                   also the runtime's connection events\n"
    "  --version        the versions of depotctl, of the library and of the interface\n"
    "  --help           this text (man depotctl has more)\n"
    "\n"
    "TYPE:  bitmap, spool, jdfjmf (or FILETYPE_BITMAP, ..., or the number)\n"
    "MODE:  write, read, exclusiveread (or OPENMODE_WRITE, ..., or the number)\n"
    "\n"
    "Exit status: 0 done, 1 the operation failed, 2 no service is running, 3 permission\n"
    "denied, 4 the connection was refused, 5 the service does not answer, 6 a call timed out,\n"
    "64 bad usage, 74 the output could not be written.\n";

// --- Output: every result goes out either as a line of text or as one JSON object ---

// Lines come from the main thread and from the callbacks, which run on the runtime's threads.
std::mutex outputMutex;
// Run sets jsonOutput and verbosity before it installs ShowRecord as the sink and before it
// connects. Both are plain variables that callbacks read through Emit, Tell and ShowRecord, so
// they must not change once such a callback can run.
bool jsonOutput = false;
int verbosity = 0;
// The first error writing stdout (0: none); a result that was not written is a failure.
int outputError = 0;
// Set by Finish under outputMutex, so that a callback still reporting while the program ends
// leaves Print without touching the closed stream.
bool outputClosed = false;

// The line is written and flushed under one lock, so lines from different threads do not mix and a
// reader at the end of a pipe gets each result at once. The test of outputError comes last in the
// condition: after an error later lines are still tried, but the first error is the one kept.
void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (outputClosed) return;
    if ((std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF ||
         std::fflush(stdout) != 0) &&
        outputError == 0) {
        outputError = errno != 0 ? errno : EIO;
    }
}

// Shares the lock of Print, which keeps messages and results whole when both go to one terminal.
// The mutex is not recursive, so code that holds outputMutex must not call this; Finish writes its
// message with fprintf for that reason.
void Complain(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stderr, "depotctl: %s\n", line.c_str());
}

// A call that gave up waiting for its reply: the runtime says so in a record of its own.
constexpr int kCallTimedOutRecord = 2106;
// ShowRecord sets this and nothing resets it: after one timed-out call, Emit and Failed stay
// silent for the rest of the run. It is atomic because records and results may come from different
// threads.
std::atomic<bool> callTimedOut{false};

// A result: the JSON object in --json mode, else the line for people. A call that got no reply
// in time has no result: main tells the timeout instead.
void Emit(const JsonObject& json, const std::string& text) {
    if (!callTimedOut) Print(jsonOutput ? json.Text() : text);
}

// What a result means when it counts as a failure; as for Emit, nothing after a timeout.
void Failed(const std::string& line) {
    if (!callTimedOut) Complain(line);
}

// Progress that only people see.
void Tell(const std::string& text) {
    if (!jsonOutput) Print(text);
}

// What an operator sees with -v, on stderr.
void Note(const std::string& text) {
    if (verbosity > 0) Complain(text);
}

// Flushes and closes stdout: a full disk or a closed pipe shows only now, and fails the run
// unless it failed already.
int Finish(int status) {
    std::lock_guard<std::mutex> lock(outputMutex);
    // Cleared so that a value left by some earlier call is not taken for the reason of a failure
    // here. Where the failing call leaves errno at 0, EIO stands in.
    errno = 0;
    if (std::fflush(stdout) != 0 && outputError == 0) outputError = errno != 0 ? errno : EIO;
    // The help and version texts go to stdout without passing through Print, so a write error of
    // theirs may show only in the stream's error flag. It has to be asked before fclose, after
    // which stdout may no longer be used.
    if (std::ferror(stdout) != 0 && outputError == 0) outputError = EIO;
    if (std::fclose(stdout) != 0 && outputError == 0) outputError = errno != 0 ? errno : EIO;
    outputClosed = true;
    if (outputError == 0) return status;
    std::fprintf(stderr, "depotctl: cannot write the output: %s\n", std::strerror(outputError));
    // A run that had already failed keeps its own, more telling status; kOk alone turns into
    // kOutputFailed.
    return status != kOk ? status : depotctl::kOutputFailed;
}

// For the text lines; the JSON objects are given the unquoted string itself.
std::string Quoted(const std::string& text) {
    return "\"" + Printable(text) + "\"";
}

// Seconds since 1970 as a local date; the number itself when it is no date.
std::string Date(double seconds) {
    // This test has to stand before the cast below: converting a double that is not finite, or
    // that time_t cannot hold, is undefined behaviour.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return ToString(seconds);
    // A plain cast would round towards zero. With floor, -0.5 becomes -1, the last second before
    // 1970, and not 0.
    const time_t whole = static_cast<time_t>(std::floor(seconds));
    tm local{};
    char text[32];
    // strftime returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified, so this case falls back to the number just as a failed conversion does.
    if (localtime_r(&whole, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return ToString(seconds);
    }
    return text;
}

// Two decimals are kept: 1234567 ns gives "1.23 ms".
std::string Milliseconds(Clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms",
                  std::chrono::duration<double, std::milli>(elapsed).count());
    return text;
}

// One remote call, timed for -v.
template <class Call>
auto Timed(const std::string& name, Call&& call) -> decltype(call()) {
    const Clock::time_point start = Clock::now();
    // The destructor writes the note, so the time is told after the call has returned and also
    // when it throws. No result has to be stored, which lets the one template serve calls that
    // return void. The reference to name stays valid because the caller's temporary lives until
    // the end of the full expression.
    struct Told {
        const std::string& name;
        Clock::time_point start;
        ~Told() { Note(name + ": " + Milliseconds(Clock::now() - start)); }
    } told{name, start};
    return call();
}

// Records of the library and the runtime reach the user as depotctl's own lines. A call that
// timed out is told once, by main, not by the records it leaves (the runtime's and the lost
// reply's), unless -v asks for everything.
void ShowRecord(const kio::Record& record) {
    if (record.kind == kio::Kind::Fatal) {
        // The flag is set before the next test, so that at verbosity 0 the timeout's own record is
        // held back along with the Fatal records that follow it. Fatal records that came earlier
        // have been shown as warnings.
        if (record.tag == "RELAY" && record.code == kCallTimedOutRecord) callTimedOut = true;
        if (callTimedOut && verbosity == 0) return;
        Complain("warning: " + record.message + " [" + record.tag + " " +
                 std::to_string(record.code) + "]");
    } else {
        Complain("trace: " + record.function +
                 (record.message.empty() ? "" : ": " + record.message));
    }
}

// --- Command line ---

struct UsageError {
    // Shown with " (see depotctl --help)" appended, hence no full stop at its end. The type does
    // not derive from std::exception, so the handler around the action in Run would not catch it:
    // throw it while the command line is being parsed, where main and Run catch it by type.
    std::string text;
};

// Takes a whole decimal number and leaves value alone on failure. strtol skips leading white space
// and accepts a sign, so " 7" and "+7" are both 7, while "7x" fails because the end pointer stops
// at the x.
bool ParseInt(const std::string& text, int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // errno reports only what does not fit a long. Where long has 64 bits, "3000000000" is read
    // without an error, and it is the comparison with INT_MAX that refuses it.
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
    // Slower second look, by the enumerators' own names, so one map entry serves both spellings.
    // "spool" is found by the lookup above, the text that ToString gives for the same value is
    // found here, and "7" falls through to ParseInt and is cast without a range check.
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

// Negative numbers pass: "-3" gives -3, and ParseOptions lets it through as an argument for this
// purpose.
int ParseId(const std::string& text) {
    int id = 0;
    if (!ParseInt(text, id)) throw UsageError{"not an id: '" + text + "'"};
    return id;
}

// Seconds, a fraction allowed; 0 for no limit.
std::chrono::milliseconds ParseTimeout(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    // strtod also reads "inf" and "nan", which is why the test below asks isfinite, and it reports
    // values beyond the range of double in errno. The upper bound is there because ApplyTimeout
    // narrows the milliseconds to int.
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds < 0 ||
        seconds > INT_MAX / 1000.0) {
        throw UsageError{"not a timeout in seconds: '" + text + "'"};
    }
    // Rounded up so that a small limit does not turn into 0, which means no limit: "0.0004" is 0.4
    // ms and becomes 1 ms, while "2.5" becomes 2500 ms.
    const auto ms = static_cast<long long>(std::ceil(seconds * 1000));
    return std::chrono::milliseconds(ms);
}

using Args = std::vector<std::string>;

// The options of single commands: given anywhere, they must belong to the command.
struct CommandOption {
    // Compared with args[0] in Run and not while parsing, because the option may stand before the
    // command.
    const char* command;
    const char* value;  // what its value is; null for a flag
};

// ParseOptions uses this table to recognise the options and to tell flags from those that take a
// value; Run uses it to refuse an option given with another command. An entry names a single
// command, so two commands cannot share an option as the table stands.
const std::map<std::string, CommandOption>& CommandOptions() {
    static const std::map<std::string, CommandOption> options{
        {"--existing", {"name", nullptr}},
        {"--keep", {"recover", nullptr}},
        {"--root", {"list", "a folder"}},
        {"--state", {"list", "a path"}},
    };
    return options;
}

// A command's options and their values ("" for a flag).
using Flags = std::map<std::string, std::string>;

struct Options {
    bool json = false;
    bool help = false;
    bool version = false;
    // A count of the v's with no upper limit here; from 2 on, Run passes it to the library as the
    // trace level.
    int verbosity = 0;
    std::chrono::milliseconds timeout = std::chrono::seconds(25);
    Args args;    // the command and its arguments
    Flags flags;  // its own options, from CommandOptions
};

// One pass over the command line: a slip gets the same text wherever it stands.
Options ParseOptions(const Args& given) {
    Options options;
    bool ended = false;
    // The take lambda moves i past a value it has consumed, so that the value is not read again as
    // an argument of its own.
    for (std::size_t i = 0; i < given.size(); ++i) {
        const std::string& arg = given[i];
        // A negative number is an argument (an id), not an option.
        const bool number = arg.size() > 1 && arg[0] == '-' &&
                            std::isdigit(static_cast<unsigned char>(arg[1])) != 0;
        // An empty string and a lone "-" are arguments, and so is "-5", but "-x5" goes on to the
        // option tests. After "--" everything is an argument, even "help" or another "--".
        if (ended || arg.empty() || arg[0] != '-' || arg == "-" || number) {
            // "help" counts as an option only where a command would stand.
            if (!ended && options.args.empty() && arg == "help") {
                options.help = true;
            } else {
                options.args.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            ended = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool inlineValue = false;
        // Only names with two dashes are split, and at the first '=': "--state=/a=b" gives the
        // name "--state" and the value "/a=b". "-v=1" stays whole and ends as an unknown option.
        const std::size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            inlineValue = true;
        }
        const auto own = CommandOptions().find(name);
        const bool flag = name == "--json" || name == "--help" || name == "-h" ||
                          name == "--version" || name == "--verbose" ||
                          (own != CommandOptions().end() && own->second.value == nullptr);
        if (flag && inlineValue) throw UsageError{name + " takes no value"};
        // The next argument, unless it is the next option: "--timeout --json" forgot the value.
        const auto take = [&](const char* what) {
            if (!inlineValue) {
                // Just two dashes mark the next option here. In "--timeout -5" the "-5" is taken
                // as the value, so the message comes from ParseTimeout and quotes it.
                if (i + 1 >= given.size() || given[i + 1].compare(0, 2, "--") == 0) {
                    throw UsageError{name + " needs a value (" + what + ")"};
                }
                value = given[++i];
            }
            // Catches "--root=" as well as an empty next argument. List relies on this: there an
            // empty string stands for an option that was not given.
            if (value.empty()) throw UsageError{name + " needs a value (" + what + ")"};
            return value;
        };
        if (name == "--json") {
            options.json = true;
        } else if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else if (name == "--verbose") {
            // Levels add up over the whole command line: "--verbose -vv" gives 3, and so does
            // "-vvv", whose four characters count less the dash.
            ++options.verbosity;
        } else if (name.find_first_not_of('v', 1) == std::string::npos && name[1] == 'v') {
            // -v, -vv, -vvv: one level a letter.
            options.verbosity += static_cast<int>(name.size()) - 1;
        } else if (name == "--timeout") {
            options.timeout = ParseTimeout(take("seconds"));
        } else if (own != CommandOptions().end()) {
            // An option given twice keeps its last value. Whether it fits the command is not known
            // yet; Run checks that.
            options.flags[name] = own->second.value == nullptr ? "" : take(own->second.value);
        } else {
            throw UsageError{"unknown option '" + name + "'"};
        }
    }
    return options;
}

// The counts include the command itself, since args[0] is its name: "get ID" expects exactly 2.
// The message reads args[0], so args must not be empty; Run has ruled that out before it calls a
// parser.
void Expect(const Args& args, std::size_t least, std::size_t most) {
    if (args.size() < least || args.size() > most) {
        throw UsageError{"wrong number of arguments for '" + args[0] + "'"};
    }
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

    // The report is printed first and recorded afterwards. When the last one sets done_ and wakes
    // RunRecovery, its own line is already out, so the summary follows it. Printing before mutex_
    // is taken also means that outputMutex and mutex_ are not held together.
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
        // Batches add up: reports of 3 and then 2 files leave 5 here. readable_ is not added up
        // but takes the value of the latest report.
        files_.insert(files_.end(), files.begin(), files.end());
        readable_ = flag2;
        if (flag1) {
            done_ = true;
            changed_.notify_all();
        }
    }

    // False when the last report did not come in time.
    bool WaitDone(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto done = [this] { return done_; };
        // The condition is tested before the first sleep, so a last report that arrived while
        // method11 was still running is not missed. It is tested again after each wakeup, so a
        // spurious one does not end the wait.
        if (timeout.count() == 0) {
            // A count of 0 is "--timeout 0". Passed to wait_for it would mean the opposite, no
            // waiting at all, so it needs a branch of its own.
            changed_.wait(lock, done);
            return true;
        }
        return changed_.wait_for(lock, timeout, done);
    }
    std::vector<RecoveredFile> Files() {
        // Returns a copy made under the lock, so the caller can walk the list without caring
        // whether another report is being added.
        std::lock_guard<std::mutex> lock(mutex_);
        return files_;
    }
    bool Readable() {
        std::lock_guard<std::mutex> lock(mutex_);
        return readable_;
    }

private:
    const FileType type_;
    // Guards files_, readable_ and done_, which callbacks write and RunRecovery reads from the
    // main thread. type_ is const and needs no lock.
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
            // The lock covers the assignment alone. The remote call below is made after its
            // release, so Session() does not have to wait for the service's reply.
            std::lock_guard<std::mutex> lock(mutex_);
            session_ = recoverySession;
        }
        if (!recoverySession) return;
        Tell("  method16(" + ToString(type_) + ")");
        // The reports go to files_ and not to this object, so RunRecovery waits on the
        // FilesListener.
        Timed("method16", [&] { recoverySession->method16(type_, files_); });
    }

    std::shared_ptr<IFileRecoverySession> Session() {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_;
    }

private:
    const FileType type_;
    const std::shared_ptr<FilesListener> files_;
    std::mutex mutex_;
    // Kept after method13 has returned, because RunRecovery raises the persistency of the files
    // through this same session once the reports are in.
    std::shared_ptr<IFileRecoverySession> session_;
};

// --- Subcommands: each checks its arguments and gives the work to do once connected ---

// What a command has to work with once connected.
struct Session {
    // Null until Connect has succeeded, and still null in the action of a command whose `connects`
    // is false; such an action must not use it.
    std::shared_ptr<IDepot> depot;
    std::chrono::milliseconds timeout{0};
    std::string address;  // where the service was reached
    // -1 stands for not known. It stays so when ConnectionOf gives no connection to ask.
    std::int64_t pid = -1;
    std::int64_t uid = -1;
    Clock::duration connectTime{};
};

using Action = std::function<int(Session&)>;

// A file handed out by the service is named by its id; `id` is null where the call gives none.
int ReportFile(JsonObject json, const std::string& call, const std::shared_ptr<IFile>& file,
               const int* id) {
    // Where an id is given, the file pointer alone does not make a success. A file that comes with
    // the id -3 gives "file" true but "ok" false in JSON, the text "no file (id -3)" and the
    // status kFailed.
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
    if (!ok) Failed("the service gave no file");
    return ok ? kOk : kFailed;
}

Action Create(const Args& args, const Flags&) {
    Expect(args, 2, 2);
    const FileType type = ParseType(args[1]);
    // The lambda runs after the parser has returned and the service is connected, so it captures
    // copies of the parsed values, as the other commands' actions do, and not references to the
    // parser's locals.
    return [type](Session& session) {
        // Starts below zero so that a call which leaves it alone is reported by ReportFile as a
        // failure and not as file 0.
        int id = -1;
        std::shared_ptr<IFile> file =
            Timed("createFile", [&] { return session.depot->createFile(type, id); });
        return ReportFile(JsonObject().Set("call", "createFile").Set("type", ToString(type)),
                          "createFile(" + ToString(type) + ")", file, &id);
    };
}

Action CreateNamed(const Args& args, const Flags&) {
    Expect(args, 3, 3);
    const FileType type = ParseType(args[1]);
    return [type, name = args[2]](Session& session) {
        int id = -1;
        std::shared_ptr<IFile> file = Timed("createFileWithName", [&] {
            return session.depot->createFileWithName(type, name, id);
        });
        return ReportFile(JsonObject()
                              .Set("call", "createFileWithName")
                              .Set("type", ToString(type))
                              .Set("name", name),
                          "createFileWithName(" + ToString(type) + ", " + Quoted(name) + ")", file,
                          &id);
    };
}

Action Get(const Args& args, const Flags&) {
    Expect(args, 2, 2);
    const int id = ParseId(args[1]);
    return [id](Session& session) {
        std::shared_ptr<IFile> file = Timed("getFile", [&] { return session.depot->getFile(id); });
        const std::string call = "getFile(" + std::to_string(id) + ")";
        Emit(JsonObject()
                 .Set("call", "getFile")
                 .Set("id", id)
                 .Set("file", static_cast<bool>(file))
                 .Set("ok", static_cast<bool>(file)),
             call + (file ? " -> file " + std::to_string(id) : " -> no file"));
        if (!file) Failed("the service gave no file");
        return file ? kOk : kFailed;
    };
}

Action Name(const Args& args, const Flags& flags) {
    Expect(args, 3, 3);
    const bool existing = flags.count("--existing") != 0;
    const FileType type = ParseType(args[1]);
    return [type, name = args[2], existing](Session& session) {
        // An empty path is the sign of failure: the JSON "ok", the text, the message and the exit
        // status are all derived from it.
        const std::string path = Timed("getFileName", [&] {
            return session.depot->getFileName(type, name, existing ? 1 : 0);
        });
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
            Failed("the service resolved no name");
            return kFailed;
        }
        return kOk;
    };
}

Action Open(const Args& args, const Flags&) {
    Expect(args, 2, 3);
    const int id = ParseId(args[1]);
    // The command counts too, so three entries mean that MODE was given.
    const OpenMode mode = args.size() == 3 ? ParseMode(args[2]) : OPENMODE_READ;
    return [id, mode](Session& session) {
        JsonObject json;
        json.Set("call", "openFile").Set("id", id).Set("mode", ToString(mode));
        const std::string call = "openFile(" + std::to_string(id) + ", " + ToString(mode) + ")";
        // openFile is a call on the file object, so the file has to be fetched by its id first.
        // The branch for a missing file writes the same JSON keys as the one at the end, so a
        // reader of the output finds the same fields either way.
        std::shared_ptr<IFile> file = Timed("getFile", [&] { return session.depot->getFile(id); });
        if (!file) {
            Emit(json.Set("file", false)
                     .Set("opened", false)
                     .Set("path", "")
                     .Set("closed", false)
                     .Set("ok", false),
                 call + " -> no file");
            Failed("the service gave no file");
            return kFailed;
        }
        std::string path;
        // openFile hands back the path through its second argument. The same mode goes to method21
        // below, which is called only if this returned true.
        const bool opened = Timed("openFile", [&] { return file->openFile(mode, path); });
        // A command line holds nothing open: close what was opened.
        if (opened) Timed("method21", [&] { file->method21(mode); });
        Emit(json.Set("file", true)
                 .Set("opened", opened)
                 .Set("path", path)
                 .Set("closed", opened)
                 .Set("ok", opened),
             call + (opened
                         ? " -> " + Printable(path) + "\nmethod21(" + ToString(mode) + ") -> closed"
                         : " -> refused"));
        if (!opened) Failed("the service did not open the file");
        return opened ? kOk : kFailed;
    };
}

Action Disk(const Args& args, const Flags&) {
    Expect(args, 1, 1);
    return [](Session& session) {
        const std::string disk =
            Timed("getJdfJmfDisk", [&] { return session.depot->getJdfJmfDisk(); });
        Emit(JsonObject().Set("call", "getJdfJmfDisk").Set("path", disk).Set("ok", !disk.empty()),
             "getJdfJmfDisk() -> " + (disk.empty() ? "no disk" : Printable(disk)));
        if (disk.empty()) {
            Failed("the service named no disk");
            return kFailed;
        }
        return kOk;
    };
}

// Control passes through the callbacks: method11 hands over the listener, method13 receives the
// session and calls method16, and the reports arrive in method18 until the one with flag1 set ends
// the wait below. This function and the listener share `files`, from which the collected result is
// read.
int RunRecovery(Session& session, FileType type, bool keep) {
    auto files = std::make_shared<FilesListener>(type);
    auto listener = std::make_shared<RecoveryListener>(type, files);
    Tell("method11: a recovery of " + ToString(type));
    Timed("method11", [&] { session.depot->method11(listener); });
    // The service may also answer after method11 has returned.
    if (!files->WaitDone(session.timeout)) {
        Failed("the recovery did not finish");
        return kFailed;
    }
    const std::vector<RecoveredFile> recovered = files->Files();
    const bool readable = files->Readable();
    // One summary object with the files of all the reports together, in addition to the object
    // that method18 has written for each report.
    Emit(JsonObject()
             .Set("call", "method11")
             .Set("type", ToString(type))
             .Set("files", FilesJson(recovered))
             .Set("readable", readable)
             .Set("ok", readable),
         "recovered " + std::to_string(recovered.size()) + " " + ToString(type) + " file(s)");
    int status = kOk;
    // An unreadable folder makes the run fail but does not end it: with --keep, the files that
    // were reported are still handled below.
    if (!readable) {
        Failed("the service could not read the folder of " + ToString(type));
        status = kFailed;
    }
    std::shared_ptr<IFileRecoverySession> recovery = listener->Session();
    if (keep && recovery) {
        for (const RecoveredFile& file : recovered) {
            // A refusal fails the run without stopping the loop. If the second of three files is
            // refused, the third is still tried and the status ends as kFailed.
            const bool kept = Timed("tryIncrementFilePersistency", [&] {
                return recovery->tryIncrementFilePersistency(file.getId());
            });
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

Action Recover(const Args& args, const Flags& flags) {
    Expect(args, 2, 2);
    const bool keep = flags.count("--keep") != 0;
    const FileType type = ParseType(args[1]);
    return [type, keep](Session& session) { return RunRecovery(session, type, keep); };
}

// Calls without a reply: all depotctl can say is that it sent them.
int Sent(JsonObject json, const std::string& call) {
    Emit(json.Set("ok", true), call + " -> sent");
    return kOk;
}

Action Unkeep(const Args& args, const Flags&) {
    Expect(args, 2, 2);
    const int id = ParseId(args[1]);
    return [id](Session& session) {
        Timed("method8", [&] { session.depot->method8(id); });
        return Sent(JsonObject().Set("call", "method8").Set("id", id),
                    "method8(" + std::to_string(id) + ")");
    };
}

Action Remove(const Args& args, const Flags&) {
    Expect(args, 2, SIZE_MAX);
    FilesList ids;
    // All ids are parsed before anything is sent: "remove 3 x" ends as a usage error and file 3 is
    // left alone.
    for (std::size_t i = 1; i < args.size(); ++i) ids.push_back(ParseId(args[i]));
    return [ids](Session& session) {
        // A single id goes out through method7, several go together in one method9 call, in the
        // order given and with repeats left in. The list is not empty, because Expect asks for at
        // least one id.
        if (ids.size() == 1) {
            Timed("method7", [&] { session.depot->method7(ids[0]); });
            return Sent(JsonObject().Set("call", "method7").Set("id", ids[0]),
                        "method7(" + std::to_string(ids[0]) + ")");
        }
        Timed("method9", [&] { session.depot->method9(ids); });
        JsonArray array;
        for (int id : ids) array.Add(id);
        return Sent(JsonObject().Set("call", "method9").Set("ids", array),
                    "method9(" + ToString(ids) + ")");
    };
}

Action NoteCommand(const Args& args, const Flags&) {
    // The text has to be one argument. Unquoted, "note two words" makes three entries and is
    // refused.
    Expect(args, 2, 2);
    return [text = args[1]](Session& session) {
        Timed("method2", [&] { session.depot->method2(text); });
        return Sent(JsonObject().Set("call", "method2").Set("text", text),
                    "method2(" + Quoted(text) + ")");
    };
}

// A health check: connected, and a call answered (getJdfJmfDisk asks nothing of the disk).
Action Ping(const Args& args, const Flags&) {
    Expect(args, 1, 1);
    return [](Session& session) {
        // Measured by hand and not with Timed, since the duration is part of the result. It is
        // taken before the lookup of the process name, so that the lookup does not count as part
        // of the call.
        const Clock::time_point start = Clock::now();
        const bool answered = !session.depot->getJdfJmfDisk().empty();
        const Clock::duration call = Clock::now() - start;
        const std::string process = depotctl::ProcessName(session.pid);
        Emit(JsonObject()
                 .Set("call", "ping")
                 .Set("address", session.address)
                 .Set("pid", static_cast<long long>(session.pid))
                 .Set("process", process)
                 .Set("connectMs",
                      std::chrono::duration<double, std::milli>(session.connectTime).count())
                 .Set("callMs", std::chrono::duration<double, std::milli>(call).count())
                 .Set("ok", answered),
             "ping: " + session.address + ", pid " + std::to_string(session.pid) +
                 (process.empty() ? "" : " (" + process + ")") + ": connected in " +
                 Milliseconds(session.connectTime) + ", " +
                 (answered ? "answered in " + Milliseconds(call) : "no answer"));
        if (!answered) Failed("the service did not answer the call");
        return answered ? kOk : kFailed;
    };
}

// Asks the service's runtime, not the Depot interface: it is given the connection itself.
Action Status(const Args& args, const Flags&) {
    Expect(args, 1, 1);
    return [](Session& session) {
        vexo::basekit::relay::ProcessStatus status;
        std::string error;
        const bool answered = Timed("status", [&] {
            return vexo::basekit::relay::RequestPeerStatus(ConnectionOf(session.depot), status,
                                                           error);
        });
        if (!answered) {
            Failed("no status from the service: " + error);
            return kFailed;
        }
        depotctl::StatusView view = depotctl::ViewOf(status);
        // depotd tells which files its File stubs stand for; another service may not.
        for (const auto& endpoint : status.endpoints) {
            // An endpoint with another server name is not asked; it stays in the view as ViewOf
            // made it.
            if (endpoint.serverName != depotd::admin::kServerName) continue;
            // Fresh for each endpoint, so that nothing of one answer is left over for the next.
            // AddHoldings puts each answer into the one view.
            depotd::admin::Holdings holdings;
            std::string why;
            if (Timed("holdings",
                      [&] { return depotctl::AskHoldings(endpoint.address, holdings, why); })) {
                depotctl::AddHoldings(view, holdings);
            } else {
                // The holdings are an extra: without them the status is still worth showing, so
                // this is a note under -v and the command goes on to return kOk.
                Note("no file holdings from " + endpoint.address + ": " + why);
            }
        }
        // Print and not Emit. Should a question about the holdings set callTimedOut, Emit would
        // withhold the status that has already arrived.
        Print(jsonOutput ? depotctl::StatusJson(view) : depotctl::StatusText(view));
        return kOk;
    };
}

// The files the service knows, read from its state database without the service: nothing
// changes, and it works while the service runs.
Action List(const Args& args, const Flags& flags) {
    Expect(args, 1, 1);
    const auto state = flags.find("--state");
    const auto root = flags.find("--root");
    if (state != flags.end() && root != flags.end()) {
        throw UsageError{"--root and --state name the same thing: give one"};
    }
    // ParseOptions lets no empty value through, so "" can stand for an option that was not given.
    // A --state path is used as it is; for --root the file name is added, so "/srv/d" becomes
    // "/srv/d/depotd.db".
    return [given = state != flags.end() ? state->second : std::string(),
            root = root != flags.end() ? root->second : std::string()](Session&) {
        depotd::Store::Listing listing;
        std::string path = given;
        // Caught here so that the message speaks of the listing; Run's own handler would call it a
        // failed call. path is declared outside because the result names it.
        try {
            if (path.empty()) {
                path = (root.empty() ? depotd::DefaultRootPath() : root) + "/depotd.db";
            }
            listing = depotd::Store::List(path);
        } catch (const std::exception& error) {
            Complain(std::string("cannot list the files: ") + error.what());
            return kFailed;
        }
        JsonArray files;
        std::string text = "state " + Printable(path) + " (" +
                           (listing.serviceRunning ? "a service holds it" : "no service holds it") +
                           "): " + std::to_string(listing.files.size()) + " file(s), next id " +
                           std::to_string(listing.nextId);
        for (const depotd::Store::File& file : listing.files) {
            const std::string type = ToString(static_cast<FileType>(file.type));
            files.Add(JsonObject()
                          .Set("id", file.id)
                          .Set("type", type)
                          .Set("name", file.name)
                          .Set("persistency", file.persistency));
            // The text mentions the persistency only above 0, whereas the JSON object carries the
            // number for each file.
            text += "\n  " + std::to_string(file.id) + "  " + type + "  " + Quoted(file.name) +
                    (file.persistency > 0 ? "  kept " + std::to_string(file.persistency) : "");
        }
        Emit(JsonObject()
                 .Set("call", "list")
                 .Set("state", path)
                 .Set("serviceRunning", listing.serviceRunning)
                 .Set("nextId", listing.nextId)
                 .Set("files", files)
                 .Set("ok", true),
             text);
        return kOk;
    };
}

using Parse = Action (*)(const Args&, const Flags&);

struct Command {
    Parse parse;
    bool connects;  // false: it works without the service
};

const std::map<std::string, Command>& Commands() {
    static const std::map<std::string, Command> commands{
        {"create", {Create, true}},   {"create-named", {CreateNamed, true}},
        {"get", {Get, true}},         {"name", {Name, true}},
        {"open", {Open, true}},       {"disk", {Disk, true}},
        {"recover", {Recover, true}}, {"unkeep", {Unkeep, true}},
        {"remove", {Remove, true}},   {"note", {NoteCommand, true}},
        {"ping", {Ping, true}},       {"status", {Status, true}},
        {"list", {List, false}},
    };
    return commands;
}

// The deadlines of --timeout, for the connect and for every call, whatever the environment
// says.
void ApplyTimeout(std::chrono::milliseconds timeout) {
    // Starts from the settings in force, so that only the two deadlines change. This has to run
    // before Connect, whose own deadline is one of them.
    vexo::basekit::relay::Settings settings = vexo::basekit::relay::Settings::Get();
    const long long ms = timeout.count();
    // The two deadlines express "never" differently: for 0 the connect gets INT_MAX milliseconds,
    // about 24.8 days, while the call timeout is passed as 0 itself. The default of 25 s gives
    // 25000 for both.
    settings.connectTimeoutMs = ms == 0 ? INT_MAX : static_cast<int>(ms);
    settings.callTimeoutMs = static_cast<int>(ms);
    vexo::basekit::relay::Settings::Set(settings);
}

std::string Seconds(std::chrono::milliseconds timeout) {
    char text[32];
    // %g leaves out trailing zeros: 25000 ms gives "25 s" and 1500 ms gives "1.5 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(timeout.count()) / 1000);
    return text;
}

// Connects, with the failures told apart; on success the session's connection is known.
int Connect(Session& session) {
    const Clock::time_point start = Clock::now();
    try {
        session.depot = IDepot::Connect();
    } catch (const vexo::basekit::relay::ConnectError& error) {
        // The error's text is what tells the cases apart, and the classification supplies both the
        // message and the exit status that Run passes on.
        const depotctl::ConnectFailure failure = depotctl::ClassifyConnectError(error.what());
        Complain(failure.text);
        return failure.status;
    }
    session.connectTime = Clock::now() - start;
    // No exception but no object either: the connect call brought no reply. At verbosity 0
    // ShowRecord has held back the timeout's record, so the deadline is told here. The status is
    // kNotAnswering; Run keeps kTimedOut for calls made after the connection stands.
    if (!session.depot) {
        Complain(callTimedOut ? "the Depot service does not answer: no reply to the connect call "
                                "within " +
                                    Seconds(session.timeout) + " (see --timeout)"
                              : "the Depot service did not answer the connect call");
        return depotctl::kNotAnswering;
    }
    if (const auto connection = ConnectionOf(session.depot)) {
        const vexo::basekit::relay::ConnectionStatus status = connection->Status();
        session.address = status.peer;
        session.pid = status.peerPid;
        session.uid = status.peerUid;
    }
    const std::string process = depotctl::ProcessName(session.pid);
    Note("connected to " + session.address + " in " + Milliseconds(session.connectTime) + ": pid " +
         std::to_string(session.pid) + (process.empty() ? "" : " (" + process + ")") + ", uid " +
         std::to_string(session.uid));
    return kOk;
}

int Run(const Options& options) {
    // Help and version are handled before the command is looked at, so they work without a command
    // or with an unknown one and need no service. Help wins when both are given.
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kOk;
    }
    if (options.version) {
        std::printf("depotctl %s\nlibrary depoti %s\ninterface Depot %s\n", DEPOTI_TOOL_VERSION,
                    LibraryVersion(), InterfaceVersion());
        return kOk;
    }
    const Args& args = options.args;
    if (args.empty()) {
        Complain("no command (see depotctl --help)");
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
        for (const auto& flag : options.flags) {
            // at() does not throw here, because ParseOptions stores only names that it has found
            // in the same table.
            if (CommandOptions().at(flag.first).command != args[0]) {
                throw UsageError{"unknown option '" + flag.first + "' for '" + args[0] + "'"};
            }
        }
        action = command->second.parse(args, options.flags);
    } catch (const UsageError& error) {
        Complain(error.text + " (see depotctl --help)");
        return kUsageError;
    }

    jsonOutput = options.json;
    verbosity = options.verbosity;
    // Has to be in place before Connect: callTimedOut is set by this sink alone, so without it a
    // timeout would be reported as an ordinary failure.
    kio::SetSink(ShowRecord);
    // -vv traces the entry points (level 2), -vvv also the runtime's connection events (3).
    if (verbosity > 1) kio::SetTraceLevel(std::max(kio::TraceLevel(), verbosity));
    ApplyTimeout(options.timeout);
    Note(std::string("depotctl ") + DEPOTI_TOOL_VERSION + ", library depoti " + LibraryVersion() +
         ", interface Depot " + InterfaceVersion() + "; timeout " +
         (options.timeout.count() == 0 ? std::string("none") : Seconds(options.timeout)));

    Session session;
    session.timeout = options.timeout;
    if (command->second.connects) {
        const int connected = Connect(session);
        if (connected != kOk) return connected;
    }
    int status = kFailed;
    try {
        status = action(session);
    } catch (const std::exception& error) {
        // The status becomes kFailed and control goes on to the test below, so an exception that
        // follows a timeout still ends as kTimedOut.
        Complain(std::string("the call failed: ") + error.what());
        status = kFailed;
    }
    // Emit and Failed have kept silent since the timeout, so this is where the user learns of it,
    // and the plain failure is replaced by kTimedOut. An action that returned kOk keeps its status
    // even if the flag is set.
    if (status != kOk && callTimedOut) {
        Complain("the service did not answer within " + Seconds(options.timeout) +
                 " (see --timeout)");
        return depotctl::kTimedOut;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = ParseOptions(Args(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        Complain(error.text + " (see depotctl --help)");
        // Returns without Finish, as nothing has been written to stdout at this point.
        return kUsageError;
    }
    // Every outcome of Run passes through Finish, the help and version texts included, so that
    // output which could not be written changes the exit status.
    return Finish(Run(options));
}
