// depotd: the sample Depot service. Serves working files under a root folder until SIGINT or
// SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <depoti/version.h>

#include "depot_service.h"

namespace {

const char kUsage[] =
    "usage: depotd [--root DIR] [--quiet] [--version] [--help]\n"
    "\n"
    "Serves the Depot service: working files in DIR/bitmaps, DIR/spool and DIR/jdfjmf.\n"
    "\n"
    "  --root DIR   the root folder (made when missing); default: a fresh folder under\n"
    "               $TMPDIR or /tmp, printed at start\n"
    "  --quiet      log only the start and the end, not every call\n"
    "  --version    the versions of depotd, of the library and of the interface\n"
    "  --help       this text (man depotd has more)\n"
    "\n"
    "Stops on SIGINT or SIGTERM. Endpoints are in RELAY_RUNTIME_DIR.\n";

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

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        } else if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else {
            std::fprintf(stderr, "depotd: unknown argument '%s'\n\n%s", arg.c_str(), kUsage);
            return 64;
        }
    }

    // Blocked before the runtime starts any thread, so that only sigwait below sees them and no
    // work ever runs inside a signal handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-reply must not end the service.
    signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<depotd::Depot> depot;
    try {
        if (root.empty()) root = FreshRoot();
        depotd::EventLog log;
        if (!quiet) log = Say;
        depot = depotd::Depot::Make(root, log);
        Say("root " + depot->Root());
        depot->Register();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "depotd: %s\n", error.what());
        return 1;
    }
    Say("ready");

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    Say(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    depotd::Depot::Unregister();
    depot.reset();
    Say("stopped");
    return 0;
}
