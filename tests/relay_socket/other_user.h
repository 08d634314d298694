// A forked child that plays another user: it drops to `uid`/`gid` and runs a body that makes
// only system calls (the parent has threads), whose result is its exit code.
#pragma once

#include <chrono>
#include <functional>

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scratch.h"

namespace sockettest {

constexpr uid_t kNobody = 65534;
constexpr int kCannotSwitch = 120;

class OtherUser {
public:
    // `beforeSwitch` runs with our privileges, e.g. to bind where only we may.
    OtherUser(uid_t uid, gid_t gid, const std::function<int()>& body,
              const std::function<void()>& beforeSwitch = {}) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (beforeSwitch) beforeSwitch();
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(kCannotSwitch);
        }
        ::_exit(body());
    }
    ~OtherUser() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    bool Started() const { return pid_ > 0; }

    // The child's exit code, or -1 if it did not exit in time (it is then killed).
    int ExitCode(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (pid_ <= 0) return -1;
        if (!reaped_) {
            reaped_ = scratch::Eventually(
                [&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout);
            if (!reaped_) return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace sockettest
