/*
 * Turns a server name or connect string into a pipe path, and counts which pipe names this process
 * holds. Both kinds of name pass through PipePath, which checks the characters and adds the user
 * and, if needed, a digest of the runtime directory; a full pipe path skips it. Server and client
 * meet by computing the same path on their own. The counts are shared by the whole process under
 * one mutex, raised and lowered by the lifetime of the tokens HoldPipeName returns.
 */
#include "pipe/pipe_endpoint.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <relay/settings.h>

#include "pipe/pipe_io.h"
#include "platform/runtime_dir.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {
namespace {

bool NameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// The user's name, made of name characters only (others become '_'): a pipe name takes no '\'.
std::string UserPart() {
    wchar_t name[257];
    DWORD length = sizeof name / sizeof name[0];
    // The length comes back with the terminator counted: "ann" gives 4, of which 3 are kept. A
    // failed call or an empty name becomes "unknown".
    std::string user = GetUserNameW(name, &length) && length > 1
                           ? Narrow(std::wstring(name, length - 1))
                           : std::string("unknown");
    for (char& c : user) {
        // This goes by UTF-8 bytes, so a two-byte letter becomes two underscores.
        if (!NameCharacter(c)) c = '_';
    }
    return user;
}

// FNV-1a over the directory, as 16 hex digits: short, stable and the same in every process.
std::string Digest(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // Without the cast, a signed char above 127 would spread its sign over the upper bits and
        // change the digest.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// The pipe names this process holds, each with its number of holders.
class HeldNames {
public:
    void Add(const std::string& path) RELAY_EXCLUDES(mutex_) {
        Lock lock(mutex_);
        ++counts_[path];
    }
    void Remove(const std::string& path) RELAY_EXCLUDES(mutex_) {
        Lock lock(mutex_);
        auto it = counts_.find(path);
        // The entry must go with its last holder, because Holds looks for the key and not at the
        // number.
        if (it != counts_.end() && --it->second == 0) counts_.erase(it);
    }
    bool Holds(const std::string& path) const RELAY_EXCLUDES(mutex_) {
        Lock lock(mutex_);
        return counts_.count(path) != 0;
    }

private:
    mutable Mutex mutex_;
    std::map<std::string, int> counts_ RELAY_GUARDED_BY(mutex_);
};

HeldNames& Held() {
    static HeldNames* names = new HeldNames;  // never destroyed: holders may outlive statics
    return *names;
}

// Not copyable, since a copy would take away a count that it never added.
struct NameHold {
    explicit NameHold(std::string held) : path(std::move(held)) { Held().Add(path); }
    ~NameHold() { Held().Remove(path); }
    NameHold(const NameHold&) = delete;
    NameHold& operator=(const NameHold&) = delete;
    const std::string path;
};

}  // namespace

// The wait is 1 ms because 0 would mean the pipe's own default timeout.
bool PipeExists(const std::string& path) {
    // A pipe that exists is waited for (and found busy or free); one that does not is not found.
    return WaitNamedPipeW(Widen(path).c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::shared_ptr<void> HoldPipeName(const std::string& path) {
    // As a shared_ptr<void> it still runs NameHold's destructor, so the last copy to go lowers the
    // count.
    return std::make_shared<NameHold>(path);
}

bool HoldsPipeName(const std::string& path) {
    return Held().Holds(path);
}

std::string PipePath(const std::string& serverName) {
    if (serverName.empty() || serverName.size() > 200) {
        throw std::runtime_error("the server name '" + serverName + "' is empty or too long");
    }
    for (const char c : serverName) {
        if (!NameCharacter(c)) {
            throw std::runtime_error("the server name '" + serverName +
                                     "' has a character other than letters, digits, '.', '_' "
                                     "and '-'");
        }
    }
    std::string scope;
    const std::string dir = Settings::Get().runtimeDir;
    // Directories are compared and hashed as text, so both sides need the same spelling. User
    // "ann" and server "db" give relay-ann-db by default, or relay-ann-<16 digits>-db.
    if (dir != platform::DefaultRuntimeDir()) scope = Digest(dir) + "-";
    return "\\\\.\\pipe\\relay-" + UserPart() + "-" + scope + serverName;
}

std::string PipeOfConnectString(const std::string& serverName, const std::string& connectString) {
    if (connectString.empty()) return PipePath(serverName);
    if (connectString.compare(0, 5, "pipe:") == 0) {
        std::string rest = connectString.substr(5);
        // A full path is returned as it stands. The bare prefix of 9 characters falls through to
        // PipePath, which throws on its backslashes, as it does on the empty name left by "pipe:"
        // alone.
        if (rest.compare(0, 9, "\\\\.\\pipe\\") == 0 && rest.size() > 9) return rest;
        return PipePath(rest);
    }
    throw std::runtime_error("the connect string '" + connectString +
                             "' is not of the form pipe:NAME or pipe:\\\\.\\pipe\\PIPE");
}

}  // namespace vexo::basekit::relay::detail
