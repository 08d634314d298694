/*
 * Starts child programs with /dev/null as input and a pipe each for stdout and stderr, and gathers
 * what they write under deadlines. Spawn serves two users: Run polls both pipes in the calling
 * thread and then reaps the child, while Background hands them to a collector thread, which
 * appends to strings under a mutex and wakes waiters through a condition variable. In both, the
 * parent closes its write ends right after the start, because a pipe reports its end once no
 * writer is left.
 */
#include "processes.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace samples {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe MakePipe() {
    int fds[2];
    // Close-on-exec: no other child inherits the ends, so each pipe ends with its own child.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {fds[0], fds[1]};
}

pid_t Spawn(const std::vector<std::string>& argv, const Environment& environment, int outFd,
            int errFd, const User* user) {
    // These arrays hold pointers into argv and envStrings, which therefore have to live until the
    // child has started. The program path is taken as given, without a search in PATH.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> envStrings = MakeEnvironment(environment);
    std::vector<char*> env;
    for (const std::string& entry : envStrings) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    if (user != nullptr) {
        // posix_spawn cannot change the user; between fork and exec only system calls run.
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
        if (pid == 0) {
            const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
            // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive the exec. Groups
            // and gid change before the uid, since after setuid the process lacks the right to
            // change them.
            if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 ||
                setgroups(1, &user->gid) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0) {
                // _exit skips the exit handlers and stdio buffers copied from the parent. Here a
                // failed start shows up as status 127, not as an exception.
                _exit(127);
            }
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
        return pid;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int StatusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// The status once the child ended before the deadline; -1 otherwise (the child is left running).
int WaitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) return StatusOf(raw);
        if (done < 0 && errno != EINTR) return -1;
        // Checked after waitpid, so a child that has already ended is reported even when the
        // deadline is past.
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reads what is there; false at the end of the stream.
bool Drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        // One read per call: the pipe ends block, and a second read without a new poll could wait
        // beyond the caller's deadline.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN;
    }
}

}  // namespace

std::vector<std::string> MakeEnvironment(const Environment& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // "TMPDIR=/x" gives "TMPDIR". Inherited entries with a changed name are dropped first, so
        // the name does not appear twice.
        const std::string name = text.substr(0, text.find('='));
        if (changes.count(name) == 0) out.push_back(text);
    }
    for (const auto& change : changes) out.push_back(change.first + "=" + change.second);
    return out;
}

Scratch MakeScratch(const std::string& prefix) {
    // mkdtemp writes the final name over the X characters in place. The fields are filled in after
    // the last step that can fail, which keeps `dir` empty on failure.
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    Scratch scratch;
    if (mkdtemp(&pattern[0]) == nullptr) return scratch;
    char* canonical = realpath(pattern.c_str(), nullptr);
    if (canonical == nullptr) return scratch;
    const std::string dir = canonical;
    free(canonical);
    if (mkdir((dir + "/run").c_str(), 0700) != 0) return scratch;
    scratch.dir = dir;
    scratch.runtime = dir + "/run";
    scratch.root = dir + "/root";
    scratch.env = {
        {"RELAY_RUNTIME_DIR", scratch.runtime}, {"TMPDIR", scratch.dir}, {"KIO_TRACE_LEVEL", "0"}};
    return scratch;
}

bool OtherUser(User& user) {
    if (geteuid() != 0) return false;
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) return false;
    user.uid = nobody->pw_uid;
    user.gid = nobody->pw_gid;
    return true;
}

Result Run(const std::vector<std::string>& argv, const Environment& environment,
           std::chrono::milliseconds timeout, const User* user) {
    const Clock::time_point deadline = Clock::now() + timeout;
    Pipe out = MakePipe();
    Pipe err = MakePipe();
    Result result;
    const pid_t pid = Spawn(argv, environment, out.write, err.write, user);
    close(out.write);
    close(err.write);

    bool outOpen = true;
    bool errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        // poll skips negative descriptors, so a stream that has ended no longer wakes the loop.
        pollfd fds[2] = {{outOpen ? out.read : -1, POLLIN, 0},
                         {errOpen ? err.read : -1, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast cuts off fractions: 0.4 ms left becomes 0, and the added 1 makes poll sleep
        // instead of spinning.
        if (poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) break;
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) outOpen = Drain(out.read, result.out);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) errOpen = Drain(err.read, result.err);
    }
    close(out.read);
    close(err.read);
    result.status = WaitUntil(pid, deadline);
    // The second waitpid reaps the killed child. Its status is not taken over, so `status` stays
    // -1 beside `timedOut`.
    if (result.status < 0) {
        result.timedOut = true;
        kill(pid, SIGKILL);
        int raw = 0;
        waitpid(pid, &raw, 0);
    }
    return result;
}

Background::Background(const std::vector<std::string>& argv, const Environment& environment,
                       const User* user) {
    Pipe out = MakePipe();
    Pipe err = MakePipe();
    Pipe wake = MakePipe();
    pid_ = Spawn(argv, environment, out.write, err.write, user);
    close(out.write);
    close(err.write);
    outFd_ = out.read;
    errFd_ = err.read;
    wakeFd_[0] = wake.read;
    wakeFd_[1] = wake.write;
    // Started last, because Collect reads the descriptors without the lock.
    collector_ = std::thread([this] { Collect(); });
}

Background::~Background() {
    if (pid_ > 0) Stop(SIGKILL);
    if (collector_.joinable()) {
        (void)!write(wakeFd_[1], "x", 1);
        collector_.join();
    }
    for (int fd : {outFd_, errFd_, wakeFd_[0], wakeFd_[1]}) {
        if (fd >= 0) close(fd);
    }
}

void Background::Collect() {
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3] = {{outOpen ? outFd_ : -1, POLLIN, 0},
                         {errOpen ? errFd_ : -1, POLLIN, 0},
                         {wakeFd_[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) outOpen = Drain(outFd_, out_);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) errOpen = Drain(errFd_, err_);
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so a waiter cannot miss it between testing its condition and going to
    // sleep.
    ended_ = true;
    changed_.notify_all();
}

bool Background::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // `ended_` lets the wait give up early; the second search then tells a match from an end
        // without one. Stderr is not searched.
        return out_.find(text) != std::string::npos || ended_;
    }) && out_.find(text) != std::string::npos;
}

std::string Background::Out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Background::Err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

int Background::Stop(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = WaitUntil(pid_, Clock::now() + timeout);
    if (status < 0) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
    }
    // Once reaped, the number may belong to another process, so later calls must not signal it.
    pid_ = -1;
    // The pipes end with the program; what it wrote last is read before Stop returns.
    if (collector_.joinable()) collector_.join();
    return status;
}

bool Background::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // This follows the output pipes, not the process: a program that closed both counts as no
    // longer running.
    return pid_ > 0 && !ended_;
}

}  // namespace samples
