// A snapshot of the runtime's state in a process, for people and tools: the endpoints it serves,
// its connections with their traffic, and the proxies and stubs each connection keeps alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <relay/export.h>

namespace vexo::basekit::relay {

class ConnectionHandler;

// One proxy or stub of a connection: its interface, its object id on the connection, and the
// references it stands for (those the peer holds on a stub, those a proxy will give back).
struct ObjectStatus {
    std::string interfaceName;  // empty for a proxy that does not say
    int objectId = 0;
    int count = 0;

    friend bool operator==(const ObjectStatus& a, const ObjectStatus& b) {
        return a.interfaceName == b.interfaceName && a.objectId == b.objectId && a.count == b.count;
    }
};

struct ConnectionStatus {
    bool isServer = false;      // this end serves a registered server
    std::string peer;           // who is at the other end, as the records name it
    std::int64_t peerPid = -1;  // -1 when the transport does not know
    std::int64_t peerUid = -1;
    std::int64_t sinceMs = 0;  // when the connection was made, ms since the Unix epoch
    bool connected = false;
    std::uint64_t bytesSent = 0;  // frames and bytes as the transport carried them
    std::uint64_t bytesReceived = 0;
    std::uint64_t framesSent = 0;
    std::uint64_t framesReceived = 0;
    std::uint32_t callsOut = 0;  // calls of this end waiting for their reply now
    std::uint32_t callsIn = 0;   // requests of the peer in service here now
    std::uint64_t faults = 0;    // requests that failed here, and protocol faults of the transport
    std::vector<ObjectStatus> proxies;
    std::vector<ObjectStatus> stubs;
};

struct EndpointStatus {
    std::string serverName;
    std::string address;  // where clients reach it, e.g. the socket's path
    std::int64_t sinceMs = 0;
};

struct ProcessStatus {
    std::int64_t pid = 0;
    std::int64_t takenMs = 0;  // when the snapshot was taken, ms since the Unix epoch
    std::vector<EndpointStatus> endpoints;
    std::vector<ConnectionStatus> connections;
    // Set when the snapshot was cut short to fit into one message; what is there is whole.
    bool truncated = false;
};

// This process's state now. Takes each connection's lock briefly, one at a time; runs no
// user code (a connection that the snapshot held last may go on its way out, as anywhere).
RELAY_API ProcessStatus TakeProcessStatus();

// Asks the process at the other end of `connection` for its state: a request of the runtime,
// answered by the peer's runtime, whatever its servers serve. The peer tells a process of
// another user (root excepted) only of that process's own connection. False, with `error` saying
// why, when the connection is gone, the call's deadline passed, the peer does not answer such
// requests (an older runtime), or its answer does not decode.
RELAY_API bool RequestPeerStatus(const std::shared_ptr<ConnectionHandler>& connection,
                                 ProcessStatus& status, std::string& error);

// The snapshot as text for people: the endpoints, one line per connection, and per connection
// its objects grouped by interface with their ids.
RELAY_API std::string FormatStatus(const ProcessStatus& status);

}  // namespace vexo::basekit::relay
