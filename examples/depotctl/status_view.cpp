/*
 * Prepares a process's status snapshot for an operator and writes it as text or as JSON. ViewOf
 * copies the snapshot and looks up process names on this machine; AddHoldings can then add what
 * the service tells, and needs the view's status in place because it matches connections against
 * it. StatusText and StatusJson only read the view, through NameOf and FilesOf, which give an
 * empty result where nothing is known. Entry i of the view's files belongs to connection i of its
 * status, so the connections must not be reordered once the view is built.
 */
#include "status_view.h"

#include <time.h>

#include <cstdio>
#include <ctime>

#include "json_writer.h"
#include "printable.h"
#include "process_name.h"

namespace depotctl {
namespace {

namespace relay = vexo::basekit::relay;

// Falls back to the raw number, such as "1500 ms", when the time can't be converted, so a line of
// the text never has a gap where a date belongs.
std::string LocalDate(std::int64_t ms) {
    const time_t whole = static_cast<time_t>(ms / 1000);
    tm local{};
    char text[32];
    if (localtime_r(&whole, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return std::to_string(ms) + " ms";
    }
    return text;
}

// Only negative ids count as unknown: -1 gives "-", while 0, the uid of root, stays "0".
std::string Id(std::int64_t id) {
    return id < 0 ? "-" : std::to_string(id);
}

// Uses find because the view is const and operator[] would insert; an empty string stands for a
// pid without a name.
std::string NameOf(const StatusView& view, std::int64_t pid) {
    auto it = view.names.find(pid);
    return it == view.names.end() ? std::string() : it->second;
}

// Returns a reference, so the empty map is static and outlives the call. The bounds check covers a
// view whose files were not sized to its connections.
const std::map<int, int>& FilesOf(const StatusView& view, std::size_t connection) {
    static const std::map<int, int> none;
    return connection < view.files.size() ? view.files[connection] : none;
}

// "File x3 (ids 2 3 4: files 7 8 9), Depot x1 (id 1)": grouped by interface, in order of first
// id; a count other than 1 after a '*'.
std::string Objects(const std::vector<relay::ObjectStatus>& objects,
                    const std::map<int, int>& files) {
    if (objects.empty()) return "none";
    // The map sorts by name, so the order in which names first appear is kept apart.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const relay::ObjectStatus*>> byName;
    for (const relay::ObjectStatus& object : objects) {
        const std::string name = object.interfaceName.empty() ? "?" : object.interfaceName;
        auto& group = byName[name];
        // A group is empty only just after operator[] made it, so each name enters the order once.
        if (group.empty()) order.push_back(name);
        // Pointers into the caller's vector, which isn't changed while they are in use.
        group.push_back(&object);
    }
    std::string text;
    for (const std::string& name : order) {
        const auto& group = byName[name];
        if (!text.empty()) text += ", ";
        text += Printable(name) + " x" + std::to_string(group.size()) +
                (group.size() == 1 ? " (id" : " (ids");
        // File ids are gathered beside the object ids and stay in step with them: ids 2 and 3 with
        // only 3 known give ": files ? 8" if the file behind 3 is 8.
        std::string ids;
        for (const relay::ObjectStatus* object : group) {
            text += " " + std::to_string(object->objectId);
            if (object->count != 1) text += "*" + std::to_string(object->count);
            auto file = files.find(object->objectId);
            ids += " " + (file == files.end() ? std::string("?") : std::to_string(file->second));
        }
        // Without any file ids for the connection the whole part is left out, rather than filled
        // with question marks.
        if (name == "File" && !files.empty()) {
            text += group.size() == 1 ? ": file" : ": files";
            text += ids;
        }
        text += ")";
    }
    return text;
}

JsonArray ObjectsJson(const std::vector<relay::ObjectStatus>& objects,
                      const std::map<int, int>& files) {
    JsonArray array;
    for (const relay::ObjectStatus& object : objects) {
        JsonObject entry;
        entry.Set("interface", object.interfaceName)
            .Set("id", object.objectId)
            .Set("count", object.count);
        auto file = files.find(object.objectId);
        // An object without a known file has no "file" key at all, which a reader can tell from a
        // file id of 0.
        if (file != files.end()) entry.Set("file", file->second);
        array.Add(entry);
    }
    return array;
}

// 64-bit counts as JSON numbers (exact up to 2^53, far beyond what a connection carries).
JsonObject& SetCount(JsonObject& object, const char* key, std::uint64_t value) {
    return object.Set(key, static_cast<long long>(value));
}

}  // namespace

std::string UtcDate(std::int64_t ms) {
    // Whole seconds (ms to the floor): what date tools and jq's fromdate read.
    std::int64_t seconds = ms / 1000;
    // Division rounds toward zero, so a negative time with a remainder needs one step down: -1500
    // gives -1 and then -2, while -2000 stays -2.
    if (ms % 1000 < 0) --seconds;
    const time_t whole = static_cast<time_t>(seconds);
    tm utc{};
    char text[32];
    if (gmtime_r(&whole, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        return std::string();
    }
    return text;
}

// The names hold only for pids of this machine at the time of the call; a process that has already
// ended gets none.
StatusView ViewOf(const relay::ProcessStatus& status) {
    StatusView view;
    view.status = status;
    const auto name = [&view](std::int64_t pid) {
        std::string found = ProcessName(pid);
        // Empty names are not stored, so that a missing entry is the one sign of an unknown name.
        if (!found.empty()) view.names[pid] = found;
    };
    name(status.pid);
    for (const relay::ConnectionStatus& connection : status.connections) name(connection.peerPid);
    // One empty map per connection, so the indexes match even if AddHoldings is never called.
    view.files.resize(status.connections.size());
    return view;
}

// Call it on a view that already has its status. Names the service tells replace those found by
// ViewOf; an empty one leaves the earlier name standing.
void AddHoldings(StatusView& view, const depotd::admin::Holdings& holdings) {
    view.serviceVersion = holdings.version;
    if (!holdings.process.empty()) view.names[view.status.pid] = holdings.process;
    using Key = std::pair<std::int64_t, std::int64_t>;
    std::map<Key, int> shown;  // how many connections of the status have the key
    for (const relay::ConnectionStatus& connection : view.status.connections) {
        ++shown[{connection.peerPid, connection.sinceMs}];
    }
    // Counted in full before any matching, since a duplicate may come later in the list than the
    // first entry with its key.
    std::map<Key, int> told;
    for (const depotd::admin::HeldConnection& held : holdings.connections) {
        ++told[{held.peerPid, held.sinceMs}];
    }
    // Makes files[i] below valid for a view that did not come from ViewOf; entries already there
    // are kept.
    view.files.resize(view.status.connections.size());
    for (const depotd::admin::HeldConnection& held : holdings.connections) {
        // Done before the check for a unique key, because a name depends on the pid alone and
        // holds even where the connection is ambiguous.
        if (!held.peerProcess.empty()) view.names[held.peerPid] = held.peerProcess;
        const Key key{held.peerPid, held.sinceMs};
        // The key must occur exactly once on both sides. Two connections from pid 50 made at ms
        // 1000 count 2 and are both skipped; a connection the snapshot lacks counts 0 and is
        // skipped too.
        if (shown[key] != 1 || told[key] != 1) continue;
        for (std::size_t i = 0; i < view.status.connections.size(); ++i) {
            const relay::ConnectionStatus& connection = view.status.connections[i];
            if (Key{connection.peerPid, connection.sinceMs} != key) continue;
            for (const auto& file : held.files) view.files[i][file.first] = file.second;
        }
    }
}

std::string StatusText(const StatusView& view) {
    const relay::ProcessStatus& status = view.status;
    const std::string service = NameOf(view, status.pid);
    std::string text = "process " + std::to_string(status.pid) +
                       (service.empty() ? "" : " (" + Printable(service) + ")") + ", status of " +
                       LocalDate(status.takenMs) + "\n";
    if (!view.serviceVersion.empty()) text += "service " + Printable(view.serviceVersion) + "\n";
    for (const relay::EndpointStatus& endpoint : status.endpoints) {
        text += "serves " + Printable(endpoint.serverName) + " at " + Printable(endpoint.address) +
                " since " + LocalDate(endpoint.sinceMs) + "\n";
    }
    text += std::to_string(status.connections.size()) + " connection" +
            (status.connections.size() == 1 ? "" : "s") +
            (status.truncated ? " (more left out: the status did not fit)" : "");
    // Ends here without a newline, as the text does when there are connections.
    if (status.connections.empty()) return text;
    text += "\n";
    // The widths are minimums, so a longer value pushes the rest of its row to the right. Header
    // and rows share the format to stay aligned; the last column has no width, which leaves room
    // for "(closed)".
    constexpr const char* kRow = "%3s  %-6s  %-8s  %-15s  %-5s  %-19s  %-19s  %-19s  %-12s  %s\n";
    char line[400];
    std::snprintf(line, sizeof line, kRow, "#", "side", "peer pid", "process", "uid", "since",
                  "sent (frames)", "received (frames)", "calls out/in", "faults");
    text += line;
    for (std::size_t i = 0; i < status.connections.size(); ++i) {
        const relay::ConnectionStatus& connection = status.connections[i];
        const std::string sent = std::to_string(connection.bytesSent) + " (" +
                                 std::to_string(connection.framesSent) + ")";
        const std::string received = std::to_string(connection.bytesReceived) + " (" +
                                     std::to_string(connection.framesReceived) + ")";
        const std::string calls =
            std::to_string(connection.callsOut) + "/" + std::to_string(connection.callsIn);
        const std::string faults =
            std::to_string(connection.faults) + (connection.connected ? "" : "  (closed)");
        const std::string peer = NameOf(view, connection.peerPid);
        // The temporary strings behind these c_str() calls live until the end of the full
        // statement, so the pointers are good while snprintf runs. Rows are numbered from 1, the
        // index from 0.
        std::snprintf(line, sizeof line, kRow, std::to_string(i + 1).c_str(),
                      connection.isServer ? "server" : "client", Id(connection.peerPid).c_str(),
                      peer.empty() ? "-" : Printable(peer).c_str(), Id(connection.peerUid).c_str(),
                      LocalDate(connection.sinceMs).c_str(), sent.c_str(), received.c_str(),
                      calls.c_str(), faults.c_str());
        text += line;
        text += "     stubs:   " + Objects(connection.stubs, FilesOf(view, i)) + "\n";
        // Proxies get an empty map: the file ids are keyed by the ids of stubs, and a proxy with
        // the same number would be shown a file that isn't its own.
        text += "     proxies: " + Objects(connection.proxies, {});
        // Separates connections only, so that no newline follows the last one.
        if (i + 1 < status.connections.size()) text += "\n";
    }
    return text;
}

// Keeps unknown values in place instead of the "-" of the text: a missing name is an empty string
// and a negative pid or uid stays a number. Strings are passed on without Printable, whose escapes
// are meant for a terminal.
std::string StatusJson(const StatusView& view) {
    const relay::ProcessStatus& status = view.status;
    JsonArray endpoints;
    for (const relay::EndpointStatus& endpoint : status.endpoints) {
        endpoints.Add(JsonObject()
                          .Set("server", endpoint.serverName)
                          .Set("address", endpoint.address)
                          .Set("sinceMs", static_cast<long long>(endpoint.sinceMs))
                          .Set("since", UtcDate(endpoint.sinceMs)));
    }
    JsonArray connections;
    for (std::size_t i = 0; i < status.connections.size(); ++i) {
        const relay::ConnectionStatus& connection = status.connections[i];
        JsonObject entry;
        entry.Set("side", connection.isServer ? "server" : "client")
            .Set("connected", connection.connected)
            .Set("peer", connection.peer)
            .Set("peerPid", static_cast<long long>(connection.peerPid))
            .Set("peerProcess", NameOf(view, connection.peerPid))
            .Set("peerUid", static_cast<long long>(connection.peerUid))
            .Set("sinceMs", static_cast<long long>(connection.sinceMs))
            .Set("since", UtcDate(connection.sinceMs));
        SetCount(entry, "bytesSent", connection.bytesSent);
        SetCount(entry, "bytesReceived", connection.bytesReceived);
        SetCount(entry, "framesSent", connection.framesSent);
        SetCount(entry, "framesReceived", connection.framesReceived);
        SetCount(entry, "callsOut", connection.callsOut);
        SetCount(entry, "callsIn", connection.callsIn);
        SetCount(entry, "faults", connection.faults);
        // As in the text, only stubs are given file ids.
        entry.Set("stubs", ObjectsJson(connection.stubs, FilesOf(view, i)))
            .Set("proxies", ObjectsJson(connection.proxies, {}));
        connections.Add(entry);
    }
    // "call" and "ok" as in every result of depotctl --json.
    return JsonObject()
        .Set("call", "status")
        .Set("ok", true)
        .Set("pid", static_cast<long long>(status.pid))
        .Set("process", NameOf(view, status.pid))
        .Set("service", view.serviceVersion)
        .Set("takenMs", static_cast<long long>(status.takenMs))
        .Set("taken", UtcDate(status.takenMs))
        .Set("truncated", status.truncated)
        .Set("endpoints", endpoints)
        .Set("connections", connections)
        .Text();
}

}  // namespace depotctl
