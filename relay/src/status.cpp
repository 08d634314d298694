/*
 * Takes a snapshot of this process's endpoints and connections, fetches the same kind of snapshot
 * from a peer, and turns either into readable text. Local data comes from the registry and from
 * each live connection; peer data arrives as a reply on an existing connection and is decoded into
 * the same ProcessStatus type. That shared type lets one formatter serve both. The small helpers
 * before it render dates, ids and object lists.
 */
#include <relay/status.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include <relay/connection_handler.h>
#include <relay/marshallers.h>

#include "platform/process.h"
#include "status_codec.h"
#include "status_registry.h"

namespace vexo::basekit::relay {
namespace {

std::string Date(std::int64_t ms) {
    std::tm local{};
    char text[32];
    // Whole seconds only: 1500 ms is shown as second 1. If conversion or formatting fails, the raw
    // millisecond count is returned, so the result is never empty.
    if (!detail::platform::ToLocalTime(static_cast<std::time_t>(ms / 1000), local) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return std::to_string(ms) + " ms";
    }
    return text;
}

std::string Id(std::int64_t id) {
    // Zero stays a number, because uid 0 is a real user.
    return id < 0 ? "-" : std::to_string(id);
}

// "File x3 (ids 2 3 4), Depot x1 (id 1)": grouped by interface, in order of first id.
std::string Objects(const std::vector<ObjectStatus>& objects) {
    if (objects.empty()) return "none";
    std::vector<std::string> order;
    std::map<std::string, std::vector<const ObjectStatus*>> byName;
    for (const ObjectStatus& object : objects) {
        // Objects without an interface name all share the "?" group.
        const std::string name = object.interfaceName.empty() ? "?" : object.interfaceName;
        auto& group = byName[name];
        // An empty group was just created by the lookup above, so each name enters order once. The
        // map itself sorts by name and would lose the order of first appearance.
        if (group.empty()) order.push_back(name);
        group.push_back(&object);
    }
    std::string text;
    for (const std::string& name : order) {
        const auto& group = byName[name];
        if (!text.empty()) text += ", ";
        text += name + " x" + std::to_string(group.size()) + (group.size() == 1 ? " (id" : " (ids");
        for (const ObjectStatus* object : group) {
            text += " " + std::to_string(object->objectId);
            // Id 4 with a count of 3 reads "4*3". The "x" figure counts the listed objects, not
            // the sum of these counts.
            if (object->count != 1) text += "*" + std::to_string(object->count);
        }
        text += ")";
    }
    return text;
}

}  // namespace

ProcessStatus TakeProcessStatus() {
    ProcessStatus status;
    status.pid = detail::platform::ProcessId();
    status.takenMs = detail::NowMs();
    status.endpoints = detail::Endpoints();
    // The shared pointers keep every handler alive while its status is read. Connections are read
    // one after another, so the figures are not from a single instant.
    std::vector<std::shared_ptr<ConnectionHandler>> connections = detail::LiveConnections();
    status.connections.reserve(connections.size());
    for (const auto& connection : connections) status.connections.push_back(connection->Status());
    return status;
}

// Returns true only if a reply arrived and decoded without error; otherwise error holds the reason
// and status should not be used.
bool RequestPeerStatus(const std::shared_ptr<ConnectionHandler>& connection, ProcessStatus& status,
                       std::string& error) {
    if (!connection) {
        error = "no connection";
        return false;
    }
    std::shared_ptr<ByteStream> request =
        connection->Allocate(static_cast<int>(detail::kStatusRequestSize));
    IntMarshaller::Encode(request, detail::kStatusObjectId, connection);
    ByteMarshaller::Encode(request, 0, connection);
    IntMarshaller::Encode(request, detail::kStatusMethod, connection);
    // Read before sending, so the test and the message below use the same deadline, and the
    // measured time covers the whole call.
    const std::chrono::milliseconds deadline = connection->CallTimeout();
    const auto sent = std::chrono::steady_clock::now();
    std::shared_ptr<ByteStream> reply = connection->Send(std::move(request), true);
    if (!reply) {
        // A null reply carries no cause, so it is inferred, with a lost connection tested first.
        // With a deadline of 5000 ms, null after 5000 ms counts as a timeout and null after 20 ms
        // as a peer that does not answer. A deadline of zero or less rules out the timeout.
        if (!connection->IsConnected()) {
            error = "the connection was lost";
        } else if (deadline.count() > 0 && std::chrono::steady_clock::now() - sent >= deadline) {
            error = "the peer did not answer within the call deadline of " +
                    std::to_string(deadline.count()) + " ms";
        } else {
            error = "the peer does not answer status requests";
        }
        connection->Free(std::move(reply));
        return false;
    }
    // Decoding reads the reply, so it must come before Free. The assignment also clears any text
    // the caller left in error.
    error = detail::DecodeStatus(*reply, status);
    connection->Free(std::move(reply));
    if (!error.empty()) error = "the peer's status does not decode: " + error;
    return error.empty();
}

std::string FormatStatus(const ProcessStatus& status) {
    std::string text =
        "process " + std::to_string(status.pid) + ", status of " + Date(status.takenMs) + "\n";
    for (const EndpointStatus& endpoint : status.endpoints) {
        text += "serves " + endpoint.serverName + " at " + endpoint.address + " since " +
                Date(endpoint.sinceMs) + "\n";
    }
    text += std::to_string(status.connections.size()) + " connection" +
            (status.connections.size() == 1 ? "" : "s") +
            (status.truncated ? " (more left out: the status did not fit)" : "") + "\n";
    if (status.connections.empty()) return text;
    // The widths are minimums: a longer value pushes later columns right and is not cut. Header
    // and rows share this format, so they stay aligned.
    constexpr const char* kRow = "%3s  %-6s  %-8s  %-5s  %-19s  %-19s  %-19s  %-12s  %s\n";
    char line[320];
    std::snprintf(line, sizeof line, kRow, "#", "side", "peer pid", "uid", "since", "sent (frames)",
                  "received (frames)", "calls out/in", "faults");
    text += line;
    int index = 0;
    for (const ConnectionStatus& connection : status.connections) {
        const std::string sent = std::to_string(connection.bytesSent) + " (" +
                                 std::to_string(connection.framesSent) + ")";
        const std::string received = std::to_string(connection.bytesReceived) + " (" +
                                     std::to_string(connection.framesReceived) + ")";
        const std::string calls =
            std::to_string(connection.callsOut) + "/" + std::to_string(connection.callsIn);
        const std::string faults =
            std::to_string(connection.faults) + (connection.connected ? "" : "  (closed)");
        // The temporary strings behind these c_str() calls live until snprintf returns, so the
        // pointers must not be stored for later use.
        std::snprintf(line, sizeof line, kRow, std::to_string(++index).c_str(),
                      connection.isServer ? "server" : "client", Id(connection.peerPid).c_str(),
                      Id(connection.peerUid).c_str(), Date(connection.sinceMs).c_str(),
                      sent.c_str(), received.c_str(), calls.c_str(), faults.c_str());
        text += line;
        text += "     stubs:   " + Objects(connection.stubs) + "\n";
        text += "     proxies: " + Objects(connection.proxies) + "\n";
    }
    return text;
}

}  // namespace vexo::basekit::relay
