/*
 * Builds the runtime's settings from environment variables on first use and keeps them for the
 * whole process. Get returns a copy of the stored settings, Set replaces them, and MaxMessageSize
 * reads one value without taking the lock. A mutex guards the stored settings, and an atomic
 * mirrors the message size next to them. Variables that are unset or do not parse leave the
 * defaults of Settings in place.
 */
#include <relay/settings.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <kio/environment.h>

#include "platform/runtime_dir.h"
#include "records.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay {
namespace {

constexpr const char* kGet = "vexo::basekit::relay::Settings::Get";

// A whole number in [low, high], or nothing (with a record) for any other text.
std::optional<long long> Number(const char* name, long long low, long long high) {
    const std::string text = kio::Environment(name);
    // An empty variable counts as unset and is not reported.
    if (text.empty()) return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The end pointer catches what strtoll lets pass: "abc" leaves it at the start, "12x" leaves
    // it at the x. Numbers beyond long long show in errno, the rest in the range check.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
        detail::Report(__FILE__, __LINE__, kGet, detail::kBadSetting,
                       std::string(name) + "='" + text + "' is not a number from " +
                           std::to_string(low) + " to " + std::to_string(high) +
                           "; the default is used");
        return std::nullopt;
    }
    return value;
}

Settings FromEnvironment() {
    Settings settings;
    if (auto size = Number("RELAY_MAX_MESSAGE_SIZE", 1, std::numeric_limits<unsigned>::max())) {
        settings.maxMessageSize = static_cast<std::size_t>(*size);
    }
    if (auto count = Number("RELAY_MAX_REQUESTS_IN_SERVICE", 1, std::numeric_limits<int>::max())) {
        settings.maxRequestsInService = static_cast<int>(*count);
    }
    // Bounds are compared as long long before the cast to int, so 2147483648 is refused where int
    // has 32 bits, not narrowed to a negative value.
    constexpr long long kIntMax = std::numeric_limits<int>::max();
    constexpr long long kSizeMax = std::numeric_limits<long long>::max();
    if (auto depth = Number("RELAY_MAX_NESTED_SERVING", 1, 1024)) {
        settings.maxNestedServing = static_cast<int>(*depth);
    }
    if (auto bytes = Number("RELAY_MAX_CONNECTION_BUFFER", 1, kSizeMax)) {
        settings.maxConnectionBuffer = static_cast<std::size_t>(*bytes);
    }
    if (auto bytes = Number("RELAY_MAX_PROCESS_BUFFER", 1, kSizeMax)) {
        settings.maxProcessBuffer = static_cast<std::size_t>(*bytes);
    }
    if (auto ms = Number("RELAY_PARTIAL_FRAME_TIMEOUT_MS", 1, kIntMax)) {
        settings.partialFrameTimeoutMs = static_cast<int>(*ms);
    }
    if (auto ms = Number("RELAY_WRITE_TIMEOUT_MS", 1, kIntMax)) {
        settings.writeTimeoutMs = static_cast<int>(*ms);
    }
    // The condition tests whether a number was found, not whether it is nonzero, so an explicit 0
    // is stored.
    if (auto ms = Number("RELAY_CALL_TIMEOUT_MS", 0, kIntMax)) {
        settings.callTimeoutMs = static_cast<int>(*ms);
    }
    if (auto us = Number("RELAY_SPIN_US", 0, 1000000)) {
        settings.spinMicroseconds = static_cast<int>(*us);
    }
    // The range starts at -1, so that value can be set explicitly instead of being reported as
    // bad.
    if (auto group = Number("RELAY_ALLOW_GID", -1, std::numeric_limits<long>::max())) {
        settings.allowedGroup = static_cast<long>(*group);
    }
    const long long maxInt = std::numeric_limits<int>::max();
    // These share the range from 1 to the largest int. Each entry points at the field it fills in
    // the local settings, so a new one needs an int field and a range that fits.
    const std::pair<const char*, int*> counts[] = {
        {"RELAY_MAX_CONNECTIONS", &settings.maxConnections},
        {"RELAY_MAX_CONNECTIONS_PER_UID", &settings.maxConnectionsPerUid},
        {"RELAY_MAX_CONNECTIONS_PER_PROCESS", &settings.maxConnectionsPerProcess},
        {"RELAY_MAX_HANDSHAKES", &settings.maxHandshakes},
        {"RELAY_MAX_HANDSHAKES_PER_UID", &settings.maxHandshakesPerUid},
        {"RELAY_HANDSHAKE_TIMEOUT_MS", &settings.handshakeTimeoutMs},
        {"RELAY_CONNECT_TIMEOUT_MS", &settings.connectTimeoutMs},
        {"RELAY_LISTEN_BACKLOG", &settings.listenBacklog},
    };
    for (const auto& count : counts) {
        if (auto value = Number(count.first, 1, maxInt)) *count.second = static_cast<int>(*value);
    }
    if (auto uid = Number("RELAY_SERVER_UID", -1, std::numeric_limits<std::uint32_t>::max())) {
        settings.serverUid = static_cast<long>(*uid);
    }
    settings.runtimeDir = kio::Environment("RELAY_RUNTIME_DIR");
    if (settings.runtimeDir.empty()) settings.runtimeDir = detail::platform::DefaultRuntimeDir();
    return settings;
}

// Both fields change together under the mutex, in Get and in Set; a new writer has to keep them in
// step.
struct Current {
    detail::Mutex mutex;
    std::optional<Settings> settings RELAY_GUARDED_BY(mutex);
    // What every call reads, kept beside the settings (written under the lock, read without);
    // 0 until the settings are known.
    std::atomic<std::size_t> maxMessageSize{0};
};

// Never destroyed: runtime threads still serving while the process exits read it.
Current& TheCurrent() {
    static Current* current = new Current();
    return *current;
}

}  // namespace

// The lock is taken twice, around the look-up and around the store, with the environment read in
// between. Several threads may therefore read the environment at the same time on first use, but
// one result is kept.
Settings Settings::Get() {
    Current& current = TheCurrent();
    {
        detail::Lock lock(current.mutex);
        if (current.settings) return *current.settings;
    }
    // Read without the lock: a bad value is reported, and a sink may ask for the settings.
    Settings fresh = FromEnvironment();
    detail::Lock lock(current.mutex);
    // Another thread's Get or a Set may have come first; its settings stay and this reading is
    // dropped, so all callers see the same values.
    if (!current.settings) {
        current.settings = std::move(fresh);
        current.maxMessageSize.store(current.settings->maxMessageSize);
    }
    return *current.settings;
}

// The usual path is a single atomic load. Until the first Get or Set has stored a size, it goes
// through Get, which reads the environment and fills the atomic for later calls.
std::size_t Settings::MaxMessageSize() {
    const std::size_t known = TheCurrent().maxMessageSize.load(std::memory_order_acquire);
    // A setting of 0 cannot be had (the least is 1): not known yet.
    return known != 0 ? known : Get().maxMessageSize;
}

// Called before the first Get, this keeps the environment from being read at all. Called while a
// Get is reading it, this still wins, since that Get finds settings present. Copies handed out
// earlier do not change.
void Settings::Set(const Settings& settings) {
    Current& current = TheCurrent();
    detail::Lock lock(current.mutex);
    current.settings = settings;
    current.maxMessageSize.store(settings.maxMessageSize);
}

}  // namespace vexo::basekit::relay
