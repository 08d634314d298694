// Test helpers: a private temporary directory, the records logged meanwhile, and waiting with a
// deadline.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kio/diagnostics.h>

namespace scratch {

// Made under /tmp (short paths: a socket path must fit in 108 bytes); removed with all it holds.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/relay-test-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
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

    const std::string& Path() const { return path_; }
    bool Valid() const { return !path_.empty(); }

private:
    std::string path_;
};

// Collects every record logged while it lives, then puts the previous sink back.
class Records {
public:
    Records() {
        previous_ = kio::SetSink([this](const kio::Record& record) {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
        });
    }
    ~Records() { kio::SetSink(previous_); }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    std::vector<kio::Record> Fatal(const std::string& tag) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<kio::Record> out;
        for (const auto& record : records_) {
            if (record.kind == kio::Kind::Fatal && record.tag == tag) out.push_back(record);
        }
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }
    // Every message, one a line, for failure output.
    std::string Text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const auto& record : records_) text += record.tag + ": " + record.message + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<kio::Record> records_;
    kio::Sink previous_;
};

// Polls until the predicate holds or the timeout passes; returns the predicate's last value.
inline bool Eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace scratch
