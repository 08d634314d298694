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
    // Requests that one thread serves nested inside its own waits for replies; further ones
    // wait for a worker (RELAY_MAX_NESTED_SERVING; default 16).
    int maxNestedServing = 16;
    // Bytes of frames in progress or queued, per connection (RELAY_MAX_CONNECTION_BUFFER;
    // default 65 MiB) and for the whole process (RELAY_MAX_PROCESS_BUFFER; default 256 MiB).
    // A frame longer than 64 KiB counts as its bytes come. An eighth of the process's budget is
    // kept for the shorter ones, and the frames of one peer user hold at most half of the rest.
    // Reading stops while a share is spent; every share holds one frame of the largest size.
    std::size_t maxConnectionBuffer = 65u * 1024u * 1024u;
    std::size_t maxProcessBuffer = 256u * 1024u * 1024u;
    // A frame begun but not complete after this long ends its connection
    // (RELAY_PARTIAL_FRAME_TIMEOUT_MS; default 10000).
    int partialFrameTimeoutMs = 10000;
    // A peer that takes nothing of a frame being written for this long is dropped
    // (RELAY_WRITE_TIMEOUT_MS; default 10000).
    int writeTimeoutMs = 10000;
    // Longest wait of a call for its reply, 0 for none (RELAY_CALL_TIMEOUT_MS; default 0).
    // A thread or a connection may set its own (relay/call_timeout.h).
    int callTimeoutMs = 0;
    // How long a caller polls for its reply, or for its turn, before it blocks, in
    // microseconds; 0 never polls (RELAY_SPIN_US, at most 1000000; default 100). A connection
    // whose replies keep taking longer stops polling until they come quicker again.
    int spinMicroseconds = 100;
    // Directory of server endpoints (RELAY_RUNTIME_DIR, else $XDG_RUNTIME_DIR/relay, else
    // /tmp/relay-<uid>; on Windows %LOCALAPPDATA%\relay, else relay in the temporary folder).
    RELAY_STD_IN_INTERFACE_BEGIN
    std::string runtimeDir;
    RELAY_STD_IN_INTERFACE_END
    // A group whose members may connect besides the server's own user (RELAY_ALLOW_GID; -1: none).
    long allowedGroup = -1;

    // Live connections of one server in total, of one peer uid and of one peer process; past
    // them a client is refused in the handshake (RELAY_MAX_CONNECTIONS, default 1024;
    // RELAY_MAX_CONNECTIONS_PER_UID, default 768; RELAY_MAX_CONNECTIONS_PER_PROCESS, default
    // 512, so that one process leaves room for the other processes of its user). A client
    // refused for its uid's or its process's share tries again until its connect timeout.
    int maxConnections = 1024;
    int maxConnectionsPerUid = 768;
    int maxConnectionsPerProcess = 512;
    // Handshakes in progress at once in total and of one peer uid; past them a client is told
    // to try again (RELAY_MAX_HANDSHAKES, default 512; RELAY_MAX_HANDSHAKES_PER_UID, default 256).
    int maxHandshakes = 512;
    int maxHandshakesPerUid = 256;
    // Time a client has to complete its handshake (RELAY_HANDSHAKE_TIMEOUT_MS; default 5000).
    int handshakeTimeoutMs = 5000;
    // Time a connect may take, retries for a busy server included (RELAY_CONNECT_TIMEOUT_MS;
    // default 10000).
    int connectTimeoutMs = 10000;
    // A uid whose servers a client trusts besides its own and root's (RELAY_SERVER_UID; -1: none).
    long serverUid = -1;
    // Listen backlog of a server's socket (RELAY_LISTEN_BACKLOG; default 1024, the system may
    // cap it).
    int listenBacklog = 1024;

    // The current settings (from the environment the first time).
    static Settings Get();
    // The current maxMessageSize, without a copy of the settings nor a lock: for the checks that
    // every call makes.
    static std::size_t MaxMessageSize();
    // Replaces the settings (tests).
    static void Set(const Settings& settings);
};

}  // namespace vexo::basekit::relay
