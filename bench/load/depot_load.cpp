// depot_load: the calls per second a depotd serves under a load of many clients that each make
// and remove files from several threads at once (createFile, then method7 of the id it gave).
//
//   depot_load [--clients N] [--threads T] [--seconds S] [--root DIR] [--depotd PATH]
//
// Starts depotd on DIR (default: a fresh folder under $TMPDIR or /tmp; put it on the medium to
// measure) with a private runtime directory, runs N client processes of T threads each for S
// seconds, stops depotd and prints the calls of all clients per second. Each client process has
// one connection, shared by its threads. Defaults: 16 clients, 4 threads, 10 seconds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <depoti/depoti.h>
#include <kio/environment.h>

extern char** environ;

namespace {

using namespace vexo::iface::depoti;
using Clock = std::chrono::steady_clock;

constexpr int kCannotRun = 1;
constexpr int kUsageError = 64;

// One client process: `threads` threads on one connection until the time is up; prints the
// calls made, or -1 when a call failed.
int RunClient(int threads, double seconds) {
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    if (!depot) {
        std::printf("-1\n");
        return kCannotRun;
    }
    std::atomic<long long> calls{0};
    std::atomic<bool> failed{false};
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            long long made = 0;
            while (Clock::now() < end && !failed) {
                int id = -1;
                if (!depot->createFile(FILETYPE_SPOOL, id) || id < 0) {
                    failed = true;
                    break;
                }
                depot->method7(id);
                made += 2;
            }
            calls += made;
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::printf("%lld\n", failed ? -1 : calls.load());
    return failed ? kCannotRun : 0;
}

// A process started with its output read through a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Spawn(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string MakeFolder(const char* name) {
    const std::string base = kio::Environment("TMPDIR");
    std::string pattern = (base.empty() ? std::string("/tmp") : base) + "/" + name + "-XXXXXX";
    return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}

bool ParseNumber(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value > 0;
}

int Usage(const std::string& complaint) {
    std::fprintf(stderr,
                 "depot_load: %s\nusage: depot_load [--clients N] [--threads T] [--seconds S] "
                 "[--root DIR] [--depotd PATH]\n",
                 complaint.c_str());
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--client") {
        return RunClient(std::atoi(argv[2]), std::atof(argv[3]));
    }
    double clients = 16;
    double threads = 4;
    double seconds = 10;
    std::string root;
    std::string depotd = DEPOTD_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage("'" + arg + "' needs a value");
        const char* value = argv[++i];
        if (arg == "--clients" || arg == "--threads" || arg == "--seconds") {
            double& target = arg == "--clients" ? clients : arg == "--threads" ? threads : seconds;
            if (!ParseNumber(value, target))
                return Usage("not a number: '" + std::string(value) + "'");
        } else if (arg == "--root") {
            root = value;
        } else if (arg == "--depotd") {
            depotd = value;
        } else {
            return Usage("unknown argument '" + arg + "'");
        }
    }
    const bool ownRoot = root.empty();
    if (ownRoot) root = MakeFolder("depot-load-root");
    const std::string runtime = MakeFolder("depot-load-run");
    if (root.empty() || runtime.empty()) {
        std::fprintf(stderr, "depot_load: cannot make its folders\n");
        return kCannotRun;
    }
    setenv("RELAY_RUNTIME_DIR", runtime.c_str(), 1);

    Child service = Spawn({depotd, "--root", root, "--quiet"});
    if (service.pid < 0) {
        std::fprintf(stderr, "depot_load: cannot start %s\n", depotd.c_str());
        return kCannotRun;
    }
    // Its first lines, up to "ready", come before any client starts.
    std::string started;
    char c = 0;
    while (started.find("depotd: ready\n") == std::string::npos && read(service.out, &c, 1) == 1) {
        started += c;
    }
    if (started.find("depotd: ready\n") == std::string::npos) {
        std::fprintf(stderr, "depot_load: depotd did not get ready:\n%s", started.c_str());
        Wait(service.pid);
        return kCannotRun;
    }
    std::fputs(started.c_str(), stdout);

    const std::string self = "/proc/self/exe";
    char path[4096] = {};
    const ssize_t length = readlink(self.c_str(), path, sizeof path - 1);
    const std::string program =
        length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string(argv[0]);
    std::vector<Child> children;
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < static_cast<int>(clients); ++i) {
        children.push_back(Spawn({program, "--client", std::to_string(static_cast<int>(threads)),
                                  std::to_string(seconds)}));
    }
    long long calls = 0;
    bool failed = false;
    for (Child& child : children) {
        const std::string out = child.pid > 0 ? ReadAll(child.out) : "-1";
        const long long made = std::atoll(out.c_str());
        failed = failed || child.pid < 0 || made < 0 || Wait(child.pid) != 0;
        calls += made > 0 ? made : 0;
    }
    // Each client counts over its own window of `seconds`; they start within milliseconds.
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    kill(service.pid, SIGTERM);
    std::fputs(ReadAll(service.out).c_str(), stdout);
    const int stopped = Wait(service.pid);
    std::printf(
        "depot_load: %d clients x %d threads, createFile + method7, root %s: %lld calls in "
        "%.1f s windows (%.2f s in all), %.0f calls/s%s\n",
        static_cast<int>(clients), static_cast<int>(threads), root.c_str(), calls, seconds, elapsed,
        static_cast<double>(calls) / seconds, failed ? " (a client failed)" : "");
    std::error_code ignored;
    if (ownRoot) std::filesystem::remove_all(root, ignored);
    std::filesystem::remove_all(runtime, ignored);
    return failed || stopped != 0 ? kCannotRun : 0;
}
