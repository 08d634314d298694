// A helper process started by a test: its stdin and stdout are pipes, its runtime directory is
// the test's, and it is killed and reaped when the object goes, whatever happened.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace proc {

class Child {
public:
    // `environment` entries ("NAME=value") replace those of this process.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<std::string> env = environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool replaced = false;
            for (const auto& own : environment)
                replaced |= own.compare(0, name.size() + 1, name + "=") == 0;
            if (!replaced) env.push_back(text);
        }
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~Child() {
        Kill(SIGKILL);
        Wait(std::chrono::seconds(10));
        CloseStdin();
        if (stdout_ >= 0) ::close(stdout_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Waits for the next line of the child's stdout to be `line`.
    bool Expect(const std::string& line,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::string got;
        return NextLine(got, timeout) && got == line;
    }
    // Waits for the next line to start with `prefix`; `rest` is what follows it.
    bool ExpectPrefix(const std::string& prefix, std::string& rest,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::string got;
        if (!NextLine(got, timeout) || got.compare(0, prefix.size(), prefix) != 0) return false;
        rest = got.substr(prefix.size());
        return true;
    }

    // Ending its stdin asks the child to finish.
    void CloseStdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // A SIGSTOP returns once every thread of the child has stopped: kill() returns before a
    // thread running on another core has, and it might still answer meanwhile.
    void Kill(int signal) {
        if (pid_ <= 0 || reaped_) return;
        ::kill(pid_, signal);
        if (signal != SIGSTOP) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!AllThreadsStopped() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The exit status (as waitpid gives it), or -1 if the child did not end in time.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (pid_ <= 0) return -1;
        if (reaped_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                reaped_ = true;
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Whether it exited normally with code 0.
    bool Succeeded(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const int status = Wait(timeout);
        return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    bool NextLine(std::string& line, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{stdout_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) != 1) return false;
            char chunk[256];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool AllThreadsStopped() const {
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr) return true;
        bool stopped = true;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // "pid (name) S ...": the state follows the name's closing parenthesis.
            const std::size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size()) {
                const char state = line[close + 2];
                if (state != 'T' && state != 't') stopped = false;
            }
        }
        ::closedir(dir);
        return stopped;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string buffer_;
};

}  // namespace proc
