// depotd: the sample Depot service. Serves working files under a root folder until it is told to
// stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT).
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <depoti/version.h>
#include <kio/diagnostics.h>
#include <relay/status.h>

#include "daemon_log.h"
#include "default_root.h"
#include "depot_service.h"
#include "depot_store.h"
#include "holdings_endpoint.h"
#include "service_manager.h"

namespace {

const char kUsage[] =
    "usage: depotd [--root DIR] [--state PATH] [--fresh-state] [--max-files-per-type N]\n"
    "              [--group GROUP] [--log-level LEVEL] [--quiet] [--version] [--help]\n"
    "\n"
    "Serves the Depot service: working files in DIR/bitmaps, DIR/spool and DIR/jdfjmf.\n"
    "\n"
    "  --root DIR              the root folder (made when missing); default: $STATE_DIRECTORY,\n"
    "                          /var/lib/depotd for root, else $XDG_STATE_HOME/depotd or\n"
    "                          ~/.local/state/depotd\n"
    "  --state PATH            the state database (file ids, kept files); default:\n"
    "                          DIR/depotd.db\n"
    "  --fresh-state           start with an empty state: the old database is moved to\n"
    "                          PATH.old, new ids go on above the highest one handed out\n"
    "  --max-files-per-type N  most files of one type clients may make (default 100000)\n"
    "  --group GROUP           new files get this group and mode 0660, so that the group's\n"
    "                          members may write what they are granted (default: 0600)\n"
    "  --log-level LEVEL       error, warning, notice (default: start, stop, faults and\n"
    "                          refusals), info (also every call) or debug (also traces)\n"
    "  --quiet                 the same as --log-level notice\n"
    "  --version               the versions of depotd, of the library and of the interface\n"
    "  --help                  this text (man depotd has more)\n"
    "\n"
    "Options take their value as --root DIR or --root=DIR. Stops on SIGTERM, SIGINT, SIGHUP\n"
    "or SIGQUIT; on SIGUSR1 logs its connections and the objects each keeps alive. Endpoints\n"
    "are in RELAY_RUNTIME_DIR. Tells a service manager that it is ready ($NOTIFY_SOCKET).\n"
    "Exit status: 0 stopped, 1 cannot serve, 3 the state database cannot be used, 64 bad usage.\n";

constexpr int kCannotServe = 1;
constexpr int kBadState = 3;
constexpr int kUsageError = 64;

using depotd::Level;
using depotd::Log;

// What the command line asks for beyond the service's options.
struct Command {
    depotd::Options options;
    Level level = Level::Notice;
    bool help = false;
    bool version = false;
};

struct UsageError {
    std::string text;
};

// A group by name or number; false when there is none.
bool ParseGroup(const std::string& text, gid_t& group) {
    if (const struct group* entry = getgrnam(text.c_str())) {
        group = entry->gr_gid;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-' ||
        number >= static_cast<unsigned long>(static_cast<gid_t>(-1))) {
        return false;
    }
    group = static_cast<gid_t>(number);
    return true;
}

bool ParseCount(const std::string& text, int& count) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || number < 0 || number > INT32_MAX) {
        return false;
    }
    count = static_cast<int>(number);
    return true;
}

// Every option as "--name VALUE" or "--name=VALUE"; a flag given a value, a value missing and an
// unknown option are told apart, each with one text.
Command ParseCommandLine(int argc, char** argv) {
    Command command;
    depotd::Options& options = command.options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool inlineValue = false;
        const std::size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            inlineValue = true;
        }
        const auto flag = [&] {
            if (inlineValue) throw UsageError{name + " takes no value"};
        };
        // The next argument, unless it is the next option: "--root --quiet" forgot the folder.
        const auto take = [&](const char* what) {
            if (!inlineValue) {
                if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) {
                    throw UsageError{name + " needs a value (" + what + ")"};
                }
                value = argv[++i];
            }
            return value;
        };
        if (name == "--help" || name == "-h") {
            flag();
            command.help = true;
        } else if (name == "--version") {
            flag();
            command.version = true;
        } else if (name == "--quiet") {
            flag();
            command.level = Level::Notice;
        } else if (name == "--fresh-state") {
            flag();
            options.freshState = true;
        } else if (name == "--root") {
            options.root = take("a folder");
            if (options.root.empty()) throw UsageError{"--root needs a folder"};
        } else if (name == "--state") {
            options.state = take("a path");
            if (options.state.empty()) throw UsageError{"--state needs a path"};
        } else if (name == "--max-files-per-type") {
            if (!ParseCount(take("a count"), options.maxFilesPerType)) {
                throw UsageError{"not a count: '" + value + "'"};
            }
        } else if (name == "--group") {
            if (!ParseGroup(take("a group"), options.group)) {
                throw UsageError{"no such group: '" + value + "'"};
            }
        } else if (name == "--log-level") {
            if (!depotd::ParseLevel(take("a level"), command.level)) {
                throw UsageError{"not a log level: '" + value +
                                 "' (error, warning, notice, info or debug)"};
            }
        } else {
            throw UsageError{"unknown option '" + name + "'"};
        }
    }
    return command;
}

const char* SignalName(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "a signal";
    }
}

// Where clients reach the server, as the runtime lists it.
std::string EndpointAddress(const std::string& server) {
    for (const auto& endpoint : vexo::basekit::relay::TakeProcessStatus().endpoints) {
        if (endpoint.serverName == server) return endpoint.address;
    }
    return "(no endpoint)";
}

std::string Versions() {
    return std::string("depotd ") + DEPOTI_TOOL_VERSION + " (library depoti " +
           vexo::iface::depoti::LibraryVersion() + ", interface Depot " +
           vexo::iface::depoti::InterfaceVersion() + ")";
}

void Notify(const std::string& state) {
    std::string error;
    if (!depotd::NotifyServiceManager(state, error) && !error.empty()) {
        Log::Write(Level::Warning, "the service manager was not told " + state + ": " + error);
    }
}

// The state database cannot be used: what the operator can do about it.
std::string StateHint(const std::string& error) {
    // Starting afresh would meet the same lock: the other service must go, or this one elsewhere.
    if (error.find("in use by another process") != std::string::npos) {
        return "not started; another depotd serves this state: stop it first, or give this one "
               "a --root (or --state) of its own";
    }
    // Never a silent fresh start: that would hand out the ids of files clients still name.
    return "not started; --fresh-state starts afresh (the old database is kept as .old)";
}

}  // namespace

int main(int argc, char** argv) {
    Command command;
    try {
        command = ParseCommandLine(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "depotd: %s\n\n%s", error.text.c_str(), kUsage);
        return kUsageError;
    }
    if (command.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command.version) {
        std::printf("depotd %s\nlibrary depoti %s\ninterface Depot %s\n", DEPOTI_TOOL_VERSION,
                    vexo::iface::depoti::LibraryVersion(), vexo::iface::depoti::InterfaceVersion());
        return 0;
    }

    Log::Configure(command.level);
    kio::SetSink(Log::Record);
    // Debugging shows the library's entry points and the runtime's connection events too.
    if (command.level == Level::Debug) kio::SetTraceLevel(std::max(kio::TraceLevel(), 3));

    // Blocked before the runtime starts any thread, so that only sigwait below sees them and no
    // work ever runs inside a signal handler: the signal only wakes the main thread. A signal
    // left to its default would end the process with its socket left behind.
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&signals, number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that goes away mid-reply must not end the service.
    signal(SIGPIPE, SIG_IGN);

    depotd::Options& options = command.options;
    std::shared_ptr<depotd::Depot> depot;
    std::unique_ptr<depotd::HoldingsEndpoint> holdings;
    std::string address;
    try {
        if (options.root.empty()) options.root = depotd::DefaultRoot();
        if (Log::Enabled(Level::Info)) {
            options.log = [](const std::string& line) { Log::Write(Level::Info, line); };
        }
        depot = depotd::Depot::Make(options);
        Log::Write(Level::Notice, Versions() + ", pid " + std::to_string(getpid()));
        Log::Write(Level::Notice, "root " + depot->Root());
        Log::Write(Level::Notice, depot->StartNote());
        depot->Register();
        address = EndpointAddress("DEPOTI");
    } catch (const depotd::StoreError& error) {
        Log::Write(Level::Error, error.what());
        Log::Write(Level::Error, StateHint(error.what()));
        return kBadState;
    } catch (const std::exception& error) {
        Log::Write(Level::Error, error.what());
        return kCannotServe;
    }
    Log::Write(Level::Notice, "listening at " + address);
    // Only for operators: the service serves without it.
    try {
        holdings = std::make_unique<depotd::HoldingsEndpoint>(depot->FileHoldings(), Versions());
        Log::Write(Level::Notice, "file holdings for depotctl status at " +
                                      EndpointAddress(depotd::admin::kServerName));
    } catch (const std::exception& error) {
        Log::Write(Level::Warning,
                   std::string("no file holdings for depotctl status: ") + error.what());
    }
    Log::Write(Level::Notice, "ready");
    Notify("READY=1\nSTATUS=serving at " + address);

    int received = 0;
    for (;;) {
        if (sigwait(&signals, &received) != 0) continue;
        if (received != SIGUSR1) break;
        Log::WriteAlways(Level::Notice, vexo::basekit::relay::FormatStatus(
                                            vexo::basekit::relay::TakeProcessStatus()));
    }
    Log::Write(Level::Notice, std::string("stopping on ") + SignalName(received));
    Notify("STOPPING=1");
    holdings.reset();
    depotd::Depot::Unregister();
    depot.reset();
    Log::Write(Level::Notice, "stopped");
    return 0;
}
