// Which files each client's connection holds: the file id behind each File stub, by the object
// id the stub has on that connection. The runtime's status knows the stubs only by object id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <relay/connection_handler.h>

#include "holdings_wire.h"

namespace depotd {

class Holdings {
public:
    // The stub `objectId` on `connection` stands for the file `fileId`, served by `holder` (the
    // file's object for that client). Called as the runtime makes the stub; takes no lock of the
    // runtime's.
    void Record(const std::shared_ptr<vexo::basekit::relay::ConnectionHandler>& connection,
                int objectId, int fileId, const void* holder);
    // The holder is gone: its stub was let go.
    void Forget(const void* holder);

    // The live connections and the files of their live File stubs. Someone who runs as another
    // user than the service (and not as root) sees only the connections of its own process.
    std::vector<admin::HeldConnection> Snapshot(std::int64_t askerUid, std::int64_t askerPid);

private:
    struct Entry {
        std::weak_ptr<vexo::basekit::relay::ConnectionHandler> connection;
        std::map<int, int> files;  // object id -> file id
    };
    std::mutex mutex_;
    // Keyed by the handler's address, only compared: an entry whose handler is gone is replaced.
    std::map<const void*, Entry> entries_;
    std::map<const void*, std::pair<const void*, int>> holders_;  // -> (handler, object id)
};

}  // namespace depotd
