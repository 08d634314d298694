// depotd's holdings: which files each client's connection holds, by the object id that the
// file's stub has on that connection. The runtime's status names stubs only by object id; depotd
// answers this on a server of its own, beside the Depot service, so that depotctl status can
// name the files.
//
// Request (to object id 0): module id byte, method id kHoldingsMethod. Reply: version text,
// process name, truncated (bool), connection count, and per connection: peer pid and since (8
// bytes each, least significant first), peer process name, file count, and per file the stub's
// object id and the file id. Texts as the runtime's strings, counts and ids as its ints.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <relay/marshallers.h>

namespace depotd::admin {

constexpr char kServerName[] = "DEPOTD";
constexpr char kModule[] = "depotd";
constexpr char kInterface[] = "Holdings";
constexpr int kHoldingsMethod = 1;

struct HeldConnection {
    std::int64_t peerPid = -1;
    std::int64_t sinceMs = 0;  // as the runtime's status gives it: the two are matched by these
    std::string peerProcess;
    std::vector<std::pair<int, int>> files;  // (stub object id, file id)
};

struct Holdings {
    std::string version;     // "depotd 0.1.0, library depoti 0.1.0, interface Depot 0.1.0"
    std::string process;     // the service's process name
    bool truncated = false;  // connections left out, to fit into one message
    std::vector<HeldConnection> connections;
};

// Exactly the bytes Encode writes.
std::int64_t SizeOf(const Holdings& holdings);
void Encode(const vexo::basekit::relay::StreamPtr& stream, const Holdings& holdings,
            const vexo::basekit::relay::HandlerPtr& handler);
// Throws relay::StreamError for a reply cut short, or with a count of more entries than its
// remaining bytes could hold (refused before any entry is read).
Holdings Decode(const vexo::basekit::relay::StreamPtr& stream,
                const vexo::basekit::relay::HandlerPtr& handler);

}  // namespace depotd::admin
