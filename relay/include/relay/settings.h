// Process-wide settings of the runtime, read from the environment on first use.
#pragma once

#include <cstddef>
#include <string>

#include <relay/export.h>

namespace vexo::basekit::relay {

struct RELAY_API Settings {
    // Largest frame accepted from a peer (RELAY_MAX_MESSAGE_SIZE, bytes; default 64 MiB).
    std::size_t maxMessageSize = 64u * 1024u * 1024u;
    // Requests of one connection in service at once before further ones wait
    // (RELAY_MAX_REQUESTS_IN_SERVICE; default 64).
    int maxRequestsInService = 64;
    // Directory of server endpoints (RELAY_RUNTIME_DIR, else $XDG_RUNTIME_DIR/relay, else
    // /tmp/relay-<uid>; on Windows %LOCALAPPDATA%\relay, else relay in the temporary folder).
    std::string runtimeDir;
    // A group whose members may connect besides the server's own user (RELAY_ALLOW_GID; -1: none).
    long allowedGroup = -1;

    // The current settings (from the environment the first time).
    static Settings Get();
    // Replaces the settings (tests).
    static void Set(const Settings& settings);
};

}  // namespace vexo::basekit::relay
