// Test helpers: a private temporary directory, the records logged meanwhile, and waiting with a
// deadline.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <relay/settings.h>

#include "support/records.h"

namespace scratch {

// Made under /tmp (short paths: a socket path must fit in 108 bytes), on Windows in the
// temporary folder; removed with all it holds.
class TempDir {
public:
    TempDir() {
#if defined(_WIN32)
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) return;
        std::random_device seed;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path dir = base / ("relay-test-" + std::to_string(seed()));
            if (std::filesystem::create_directory(dir, error)) path_ = dir.string();
        }
#else
        char pattern[] = "/tmp/relay-test-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
#endif
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        // Loosened or handed-over subfolders are made removable first.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const {
        return path_;
    }
    bool Valid() const {
        return !path_.empty();
    }

private:
    std::string path_;
};

// A private runtime directory for one test: the runtime's settings point into `dir` while it
// lives, and the settings of before come back when it goes.
class RuntimeDirScope {
public:
    explicit RuntimeDirScope(const std::string& dir)
        : saved_(vexo::basekit::relay::Settings::Get()) {
        vexo::basekit::relay::Settings settings = saved_;
        settings.runtimeDir = dir;
        vexo::basekit::relay::Settings::Set(settings);
    }
    ~RuntimeDirScope() { vexo::basekit::relay::Settings::Set(saved_); }
    RuntimeDirScope(const RuntimeDirScope&) = delete;
    RuntimeDirScope& operator=(const RuntimeDirScope&) = delete;

private:
    vexo::basekit::relay::Settings saved_;
};

// The connect string that reaches server `name`, registered while `dir` is the runtime
// directory, over the between-process transport: its socket on Unix, its pipe on Windows (named
// within the runtime directory's scope).
inline std::string EndpointOf(const std::string& dir, const std::string& name) {
#if defined(_WIN32)
    (void)dir;
    return "pipe:" + name;
#else
    return "unix:" + dir + "/" + name + ".sock";
#endif
}

using Records = support::RecordSink;
using support::Eventually;

}  // namespace scratch
