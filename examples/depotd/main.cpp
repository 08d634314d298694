// depotd: the sample Depot service. Serves working files under a root folder until SIGINT or
// SIGTERM.
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <depoti/version.h>
#include <relay/status.h>

#include "depot_service.h"
#include "depot_store.h"

namespace {

const char kUsage[] =
    "usage: depotd [--root DIR] [--state PATH] [--fresh-state] [--max-files-per-type N]\n"
    "              [--group GROUP] [--quiet] [--version] [--help]\n"
    "\n"
    "Serves the Depot service: working files in DIR/bitmaps, DIR/spool and DIR/jdfjmf.\n"
    "\n"
    "  --root DIR              the root folder (made when missing); default: a fresh folder\n"
    "                          under $TMPDIR or /tmp, printed at start\n"
    "  --state PATH            the state database (file ids, kept files); default:\n"
    "                          DIR/depotd.db\n"
    "  --fresh-state           start with an empty state: the old database is moved to\n"
    "                          PATH.old, new ids go on above the highest one handed out\n"
    "  --max-files-per-type N  most files of one type clients may make (default 100000)\n"
    "  --group GROUP           new files get this group and mode 0640 (default: 0600)\n"
    "  --quiet                 log only the start and the end, not every call\n"
    "  --version               the versions of depotd, of the library and of the interface\n"
    "  --help                  this text (man depotd has more)\n"
    "\n"
    "Stops on SIGINT or SIGTERM; on SIGUSR1 prints its connections and the objects each keeps\n"
    "alive. Endpoints are in RELAY_RUNTIME_DIR.\n"
    "Exit status: 0 stopped, 1 cannot serve, 3 the state database cannot be used, 64 bad usage.\n";

constexpr int kCannotServe = 1;
constexpr int kBadState = 3;
constexpr int kUsageError = 64;

std::mutex outputMutex;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stdout, "depotd: %s\n", line.c_str());
    std::fflush(stdout);
}

std::string FreshRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/depotd-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("cannot make a root under " + pattern + ": " +
                                 std::strerror(errno));
    }
    return pattern;
}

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

// The runtime's snapshot, each line as one of depotd's own.
void PrintStatus(const vexo::basekit::relay::ProcessStatus& status) {
    const std::string text = vexo::basekit::relay::FormatStatus(status);
    std::lock_guard<std::mutex> lock(outputMutex);
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::fprintf(stdout, "depotd: %s\n", text.substr(begin, end - begin).c_str());
        begin = end + 1;
    }
    std::fflush(stdout);
}

int Usage(const std::string& complaint) {
    std::fprintf(stderr, "depotd: %s\n\n%s", complaint.c_str(), kUsage);
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    depotd::Options options;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("depotd %s\nlibrary depoti %s\ninterface Depot %s\n", DEPOTI_TOOL_VERSION,
                        vexo::iface::depoti::LibraryVersion(),
                        vexo::iface::depoti::InterfaceVersion());
            return 0;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--fresh-state") {
            options.freshState = true;
        } else if (arg == "--root" && hasValue) {
            options.root = argv[++i];
        } else if (arg == "--state" && hasValue) {
            options.state = argv[++i];
            if (options.state.empty()) return Usage("--state needs a path");
        } else if (arg == "--max-files-per-type" && hasValue) {
            if (!ParseCount(argv[++i], options.maxFilesPerType)) {
                return Usage(std::string("not a count: '") + argv[i] + "'");
            }
        } else if (arg == "--group" && hasValue) {
            if (!ParseGroup(argv[++i], options.group)) {
                return Usage(std::string("no such group: '") + argv[i] + "'");
            }
        } else {
            return Usage("unknown argument '" + arg + "'");
        }
    }

    // Blocked before the runtime starts any thread, so that only sigwait below sees them and no
    // work ever runs inside a signal handler: the signal only wakes the main thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-reply must not end the service.
    signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<depotd::Depot> depot;
    try {
        if (options.root.empty()) options.root = FreshRoot();
        if (!quiet) options.log = Say;
        depot = depotd::Depot::Make(options);
        Say("root " + depot->Root());
        Say(depot->StartNote());
        depot->Register();
    } catch (const depotd::StoreError& error) {
        // Never a silent fresh start: that would hand out the ids of files clients still name.
        std::fprintf(stderr,
                     "depotd: %s\ndepotd: not started; --fresh-state starts afresh (the old "
                     "database is kept as .old)\n",
                     error.what());
        return kBadState;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "depotd: %s\n", error.what());
        return kCannotServe;
    }
    Say("ready");

    int received = 0;
    for (;;) {
        if (sigwait(&stopSignals, &received) != 0) continue;
        if (received != SIGUSR1) break;
        PrintStatus(vexo::basekit::relay::TakeProcessStatus());
    }
    Say(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    depotd::Depot::Unregister();
    depot.reset();
    Say("stopped");
    return 0;
}
