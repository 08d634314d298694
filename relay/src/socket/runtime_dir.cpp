/*
 * Builds the paths of server sockets, prepares the directory that holds them, and judges that
 * directory from a client's side. LockEndpoint creates its file inside the directory, so
 * PrepareRuntimeDir has to succeed first. EndpointDistrust checks the directory before the socket
 * in it. Both sides read the allowed group from the settings: the server opens the directory to
 * it, the client tolerates its write permission. Preparation throws when the directory is
 * unusable, but only reports when the group cannot be let in.
 */
#include "socket/runtime_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kio/environment.h>
#include <relay/errors.h>
#include <relay/settings.h>

#include "records.h"
#include "socket/peer_credentials.h"

namespace vexo::basekit::relay::detail {
namespace {

constexpr std::size_t kMaxServerName = 64;
constexpr char kPrepare[] = "vexo::basekit::relay::detail::PrepareRuntimeDir";

bool ValidName(const std::string& name, std::string& why) {
    if (name.empty()) {
        why = "it is empty";
        return false;
    }
    // Both would pass the character test below, since '.' is allowed.
    if (name == "." || name == "..") {
        why = "it names a directory";
        return false;
    }
    if (name.size() > kMaxServerName) {
        why = "it is longer than " + std::to_string(kMaxServerName) + " characters";
        return false;
    }
    for (const char c : name) {
        // Leaving out '/' keeps the name a single path component, so it cannot lead out of the
        // runtime directory.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) {
            why = "it may hold only letters, digits, '.', '_' and '-'";
            return false;
        }
    }
    return true;
}

std::string Octal(mode_t mode) {
    // The mask keeps twelve bits, at most four octal digits, so the text fits: a directory's
    // 040755 prints as 0755.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Gives an existing directory of ours to the allowed group with group search, or says why the
// group cannot reach it.
void OpenToGroup(int fd, const std::string& dir, const struct stat& info, long group) {
    // A uid of -1 leaves the owner as it is.
    if (info.st_gid != static_cast<gid_t>(group) &&
        ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
        Report(__FILE__, __LINE__, kPrepare, kEndpointFault,
               "members of group " + std::to_string(group) + " cannot reach the servers in " + dir +
                   ": it cannot be given to that group: " + ErrorText(errno));
        // Going on would give the search bit to whichever group the directory still has.
        return;
    }
    // Adds group search and drops group write: 0700 becomes 0710, which lets members reach a
    // socket by name but not list the directory. A directory that already has the search bit is
    // left alone.
    if ((info.st_mode & 0010) == 0 && ::fchmod(fd, (info.st_mode & 07757) | 0010) != 0) {
        Report(__FILE__, __LINE__, kPrepare, kEndpointFault,
               "members of group " + std::to_string(group) + " cannot reach the servers in " + dir +
                   ": its mode cannot be changed: " + ErrorText(errno));
    }
}

// Whether a client may trust the directory of the socket at `path`; empty text when it may.
std::string DirectoryDistrust(const std::string& dir, const std::string& path) {
    // lstat describes a symbolic link itself, so the link test below can see one; stat would
    // follow it.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno == ENOENT) return "no socket at " + path + " (no directory " + dir + ")";
        return "cannot examine the directory " + dir + ": " + ErrorText(errno);
    }
    if (S_ISLNK(info.st_mode)) return "the directory " + dir + " is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return dir + " is not a directory";
    if (!TrustedUid(info.st_uid)) {
        return "the directory " + dir + " belongs to uid " + std::to_string(info.st_uid) +
               ", which this client does not trust";
    }
    const long group = Settings::Get().allowedGroup;
    const bool groupMayWrite = group >= 0 && info.st_gid == static_cast<gid_t>(group);
    // Write permission on a directory is enough to rename or replace its entries, whatever their
    // own modes. Mode 0775 passes only when the directory's group is the allowed one; 0777 is
    // refused even then.
    if ((info.st_mode & 0002) != 0 || ((info.st_mode & 0020) != 0 && !groupMayWrite)) {
        return "the directory " + dir + " has mode " + Octal(info.st_mode) +
               ": others may replace the socket in it";
    }
    return {};
}

}  // namespace

std::string RuntimeDir() {
    std::string dir = Settings::Get().runtimeDir;
    if (dir.empty()) {
        const std::string xdg = kio::Environment("XDG_RUNTIME_DIR");
        // An empty variable counts as unset. For uid 1000 this gives /run/user/1000/relay when the
        // variable holds /run/user/1000, else /tmp/relay-1000. The trimming below also applies to
        // a configured directory, and its size test keeps a plain "/" whole.
        dir = !xdg.empty() ? xdg + "/relay" : "/tmp/relay-" + std::to_string(::geteuid());
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string EndpointPath(const std::string& serverName) {
    std::string why;
    if (!ValidName(serverName, why)) {
        throw std::runtime_error("'" + serverName + "' cannot name a server endpoint: " + why);
    }
    return RuntimeDir() + "/" + serverName + ".sock";
}

void PrepareRuntimeDir(const std::string& dir) {
    // mkdir makes only the last component, so the parent must exist. EEXIST may also mean a file
    // or a link of that name; the open below sorts those out.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make the runtime directory " + dir + ": " +
                                 ErrorText(errno));
    }
    // Examined and adjusted through one descriptor, so that a directory swapped meanwhile is
    // not the one changed.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        // Saved because the lstat below may overwrite errno.
        const int error = errno;
        struct stat link {};
        // Asked before ENOTDIR is looked at, because opening a link with these flags can fail with
        // that same error and would then be reported as a plain non-directory.
        if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            throw std::runtime_error("the runtime directory " + dir +
                                     " is a symbolic link; refusing to use it");
        }
        if (error == ENOTDIR) {
            throw std::runtime_error("the runtime directory " + dir + " is not a directory");
        }
        throw std::runtime_error("cannot open the runtime directory " + dir + ": " +
                                 ErrorText(error));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        throw std::runtime_error("cannot examine the runtime directory " + dir + ": " +
                                 ErrorText(errno));
    }
    // Stricter than the client's TrustedUid: a directory of root or of the configured server uid
    // is refused here too, unless that is the effective uid.
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error("the runtime directory " + dir + " belongs to uid " +
                                 std::to_string(info.st_uid) + ", not to this user (uid " +
                                 std::to_string(::geteuid()) + "); refusing to use it");
    }
    if ((info.st_mode & 0022) != 0) {
        // Whoever may write to it could replace our sockets with theirs.
        const mode_t fixed = info.st_mode & 07755;
        // Only the write bits of group and others go: 0777 becomes 0755.
        if (::fchmod(fd.Get(), fixed) != 0) {
            throw std::runtime_error(
                "the runtime directory " + dir + " has mode " + Octal(info.st_mode) +
                ", writable by others, and cannot be changed: " + ErrorText(errno));
        }
        Report(__FILE__, __LINE__, kPrepare, kEndpointFault,
               "the runtime directory " + dir + " had mode " + Octal(info.st_mode) +
                   ", writable by others; it now has mode " + Octal(fixed));
        // OpenToGroup computes its new mode from this value; with the old one, 0702 would become
        // 0712 and give others their write permission back.
        info.st_mode = fixed;
    }
    const long group = Settings::Get().allowedGroup;
    // A negative setting means no group; 0 is a real one. This comes after the write bits are
    // cleared, so the group gets search on a directory it cannot write to.
    if (group >= 0) OpenToGroup(fd.Get(), dir, info, group);
}

std::string EndpointDistrust(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    // "a.sock" gives ".", "/a.sock" gives "/", and "/run/relay/a.sock" gives "/run/relay".
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    std::string problem = DirectoryDistrust(dir, path);
    if (!problem.empty()) return problem;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return "no socket at " + path;
        return "cannot examine " + path + ": " + ErrorText(errno);
    }
    if (S_ISLNK(info.st_mode)) return path + " is a symbolic link, not a server's socket";
    if (!S_ISSOCK(info.st_mode)) return path + " is not a socket";
    return {};
}

namespace {

// The holder writes its pid into the lock file once it has the lock, so that a server refused
// the name can tell whom to look for. (Read while another one has just taken the lock, it may
// still be the pid of the one before.)
void WriteHolder(int fd) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    // A reader that comes between the truncation and the write finds an empty file, and Holder
    // then names no pid.
    if (::ftruncate(fd, 0) == 0) {
        const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)written;  // without it the refusal only names no pid
    }
}

// " (pid N)" of the holder, or nothing when the lock file does not tell.
std::string Holder(int fd) {
    char text[24] = {};
    // Reads at most 23 bytes into a zeroed buffer of 24, so strtol finds a terminator. "4711\n"
    // yields " (pid 4711)"; text without a leading number converts to 0 and yields nothing.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string();
}

}  // namespace

UniqueFd LockEndpoint(const std::string& dir, const std::string& name, const std::string& where) {
    const std::string lockPath = dir + "/" + name + ".lock";
    // Opened without O_TRUNC, since the file may hold the pid of a live holder that the refusal
    // below quotes. O_CLOEXEC keeps a program started later from inheriting the descriptor and the
    // lock with it.
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.Valid()) {
        throw std::runtime_error("cannot open the lock file " + lockPath + ": " + ErrorText(errno));
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
    // server to end; only an interrupted call is tried again.
    while (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            throw RegisterError("cannot register " + where +
                                ": a live server already holds that name" + Holder(lock.Get()));
        }
        throw std::runtime_error("cannot lock " + lockPath + ": " + ErrorText(errno));
    }
    WriteHolder(lock.Get());
    // The lock belongs to the open file, so the caller must keep this descriptor for as long as it
    // claims the name. The kernel drops the lock when the process dies, even though the lock file
    // stays behind.
    return lock;
}

}  // namespace vexo::basekit::relay::detail
