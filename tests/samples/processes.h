// Running the sample programs as child processes, with deadlines on everything that waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace samples {

using Environment = std::map<std::string, std::string>;

// This process's environment with `changes` applied.
std::vector<std::string> MakeEnvironment(const Environment& changes);

// A private folder for one test under /tmp (canonical path): `run` in it is the runtime
// directory (made, 0700), `root` the service's root (not made), and `env` points the programs at
// them. An empty `dir` when the folders could not be made.
struct Scratch {
    std::string dir;
    std::string runtime;
    std::string root;
    Environment env;
};
Scratch MakeScratch(const std::string& prefix);

// Another user to run a program as (a test running as root tries what other users may do).
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
};

// "nobody" and its group, for tests that need a user other than root; false when this process
// is not root (it cannot become another user) or there is no such user.
bool OtherUser(User& user);

struct Result {
    int status = -1;  // exit status, or 128 + signal
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs the program to its end, killing it when it takes longer than `timeout`; as `user` when
// given (with that user's group only).
Result Run(const std::vector<std::string>& argv, const Environment& environment,
           std::chrono::milliseconds timeout = std::chrono::seconds(30),
           const User* user = nullptr);

// A program that runs alongside the test; its output is collected as it comes.
class Background {
public:
    Background(const std::vector<std::string>& argv, const Environment& environment,
               const User* user = nullptr);
    ~Background();  // kills the program if it still runs
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Waits until the output holds `text`; false when the program ended or the time ran out.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    std::string Out() const;
    std::string Err() const;

    // Sends the signal and waits for the end: the exit status, or 128 + signal; -1 when it did
    // not end in time (it is then killed).
    int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool Running() const;
    pid_t Pid() const { return pid_; }

private:
    void Collect();

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::thread collector_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool ended_ = false;
};

}  // namespace samples
