/*
 * Turns a runtime's status snapshot into the text of one JSON object. StatusJson fills the
 * endpoint and connection arrays first, with Date for the readable times and Objects for the stub
 * and proxy lists, then sets them in the top-level object, whose Text gives the result. The
 * snapshot is only read, and nothing is kept between calls.
 */
#include "status_json.h"

#include <time.h>

#include <cstdint>
#include <ctime>

#include "json_writer.h"

namespace depotctl {
namespace {

namespace relay = vexo::basekit::relay;

// Local time in whole seconds, the milliseconds cut off: 1999 gives second 1. A time that can't be
// converted gives an empty string, so the key beside it is still written.
std::string Date(std::int64_t ms) {
    const time_t whole = static_cast<time_t>(ms / 1000);
    tm local{};
    char text[32];
    if (localtime_r(&whole, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return std::string();
    }
    return text;
}

// 64-bit counts as JSON numbers (exact up to 2^53, far beyond what a connection carries).
JsonObject& SetCount(JsonObject& object, const char* key, std::uint64_t value) {
    // Holds for counts below 2^63; a larger one would not fit the signed type.
    return object.Set(key, static_cast<long long>(value));
}

// Keeps the order of the snapshot; no objects give an empty array, so the key is present either
// way.
JsonArray Objects(const std::vector<relay::ObjectStatus>& objects) {
    JsonArray array;
    for (const relay::ObjectStatus& object : objects) {
        array.Add(JsonObject()
                      .Set("interface", object.interfaceName)
                      .Set("id", object.objectId)
                      .Set("count", object.count));
    }
    return array;
}

}  // namespace

std::string StatusJson(const relay::ProcessStatus& status) {
    JsonArray endpoints;
    for (const relay::EndpointStatus& endpoint : status.endpoints) {
        endpoints.Add(JsonObject()
                          .Set("server", endpoint.serverName)
                          .Set("address", endpoint.address)
                          .Set("sinceMs", static_cast<long long>(endpoint.sinceMs))
                          .Set("since", Date(endpoint.sinceMs)));
    }
    JsonArray connections;
    for (const relay::ConnectionStatus& connection : status.connections) {
        // A named object, because SetCount takes a non-const reference, which can't bind to a
        // temporary.
        JsonObject entry;
        // The pid and uid go out as they are, negative values included.
        entry.Set("side", connection.isServer ? "server" : "client")
            .Set("connected", connection.connected)
            .Set("peer", connection.peer)
            .Set("peerPid", static_cast<long long>(connection.peerPid))
            .Set("peerUid", static_cast<long long>(connection.peerUid))
            .Set("sinceMs", static_cast<long long>(connection.sinceMs))
            .Set("since", Date(connection.sinceMs));
        SetCount(entry, "bytesSent", connection.bytesSent);
        SetCount(entry, "bytesReceived", connection.bytesReceived);
        SetCount(entry, "framesSent", connection.framesSent);
        SetCount(entry, "framesReceived", connection.framesReceived);
        SetCount(entry, "callsOut", connection.callsOut);
        SetCount(entry, "callsIn", connection.callsIn);
        SetCount(entry, "faults", connection.faults);
        entry.Set("stubs", Objects(connection.stubs)).Set("proxies", Objects(connection.proxies));
        connections.Add(entry);
    }
    // "call" and "ok" as in every result of depotctl --json.
    return JsonObject()
        .Set("call", "status")
        .Set("ok", true)
        .Set("pid", static_cast<long long>(status.pid))
        .Set("takenMs", static_cast<long long>(status.takenMs))
        .Set("taken", Date(status.takenMs))
        .Set("truncated", status.truncated)
        .Set("endpoints", endpoints)
        .Set("connections", connections)
        .Text();
}

}  // namespace depotctl
