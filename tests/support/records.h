// What every test suite needs of the diagnostics and of time: the records logged while a test
// runs, and waiting for something that another thread or process does, with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kio/diagnostics.h>

namespace support {

// Collects every record logged while it lives, then puts the previous sink back.
class RecordSink {
public:
    RecordSink() {
        previous_ = kio::SetSink([this](const kio::Record& record) {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
        });
    }
    ~RecordSink() { kio::SetSink(previous_); }
    RecordSink(const RecordSink&) = delete;
    RecordSink& operator=(const RecordSink&) = delete;

    std::vector<kio::Record> All() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // Records of either kind with this tag.
    std::vector<kio::Record> WithTag(const std::string& tag) const {
        std::vector<kio::Record> out;
        for (const auto& record : All()) {
            if (record.tag == tag) out.push_back(record);
        }
        return out;
    }
    std::vector<kio::Record> Fatal(const std::string& tag) const {
        std::vector<kio::Record> out;
        for (const auto& record : WithTag(tag)) {
            if (record.kind == kio::Kind::Fatal) out.push_back(record);
        }
        return out;
    }
    int CountCode(int code) const {
        int n = 0;
        for (const auto& record : All()) n += record.code == code ? 1 : 0;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }
    // Every message, one a line, for failure output.
    std::string Text() const {
        std::string text;
        for (const auto& record : All()) text += record.tag + ": " + record.message + "\n";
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
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace support
