#include "default_root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <kio/environment.h>

namespace depotd {
namespace {

// An absolute path from the environment, else empty: the base folder rules ignore a relative
// one.
std::string AbsoluteVariable(const char* name) {
    std::string value = kio::Environment(name);
    if (value.empty() || value[0] != '/') return {};
    return value;
}

std::string Home() {
    std::string home = AbsoluteVariable("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

// Makes every missing folder above `path` (not `path` itself: the service makes its root).
void MakeParents(const std::string& path, mode_t mode) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), mode) != 0 && errno != EEXIST) {
            throw std::runtime_error("cannot make the folder " + parent + ": " +
                                     std::strerror(errno));
        }
    }
}

}  // namespace

std::string DefaultRootPath() {
    // Set by the service manager for StateDirectory=, which it has made: several are
    // separated by ':'.
    const std::string managed = AbsoluteVariable("STATE_DIRECTORY");
    if (!managed.empty()) return managed.substr(0, managed.find(':'));
    if (geteuid() == 0) return "/var/lib/depotd";
    std::string base = AbsoluteVariable("XDG_STATE_HOME");
    if (base.empty()) {
        const std::string home = Home();
        if (home.empty()) {
            throw std::runtime_error(
                "no root folder: neither XDG_STATE_HOME nor a home folder is known (give --root)");
        }
        base = home + "/.local/state";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/depotd";
}

std::string DefaultRoot() {
    std::string root = DefaultRootPath();
    // The user's base folders are the user's only; /var/lib is there already.
    MakeParents(root, geteuid() == 0 ? 0755 : 0700);
    return root;
}

}  // namespace depotd
