/*
 * Keeps two maps in step under one mutex: entries_ leads from a connection to its object and file
 * ids, and holders_ leads from a holder back to its place there. Record fills both and Forget
 * clears both, so a holder's pointer is enough to undo its record. Snapshot copies the live
 * entries under the mutex, then matches them with the stubs that each connection's status reports.
 */
#include "holdings.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

namespace depotd {
namespace {

namespace relay = vexo::basekit::relay;

std::string ProcessName(std::int64_t pid) {
    if (pid <= 0) return {};
    // A process that has exited has no such file: the read fails and the name stays empty.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

void Holdings::Record(const std::shared_ptr<relay::ConnectionHandler>& connection, int objectId,
                      int fileId, const void* holder) {
    if (!connection) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[connection.get()];
    // A new entry's weak_ptr counts as expired too, so this one test fills a fresh entry and also
    // drops the files of a dead handler whose address was reused.
    if (entry.connection.expired()) entry = Entry{connection, {}};
    entry.files[objectId] = fileId;
    holders_[holder] = {connection.get(), objectId};
}

void Holdings::Forget(const void* holder) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = holders_.find(holder);
    if (held == holders_.end()) return;
    auto entry = entries_.find(held->second.first);
    if (entry != entries_.end()) {
        // After Record(c, 7, 42, h), holders_[h] is (c, 7), so this erases object 7 from c's
        // files.
        entry->second.files.erase(held->second.second);
        if (entry->second.files.empty()) entries_.erase(entry);
    }
    holders_.erase(held);
}

std::vector<admin::HeldConnection> Holdings::Snapshot(std::int64_t askerUid,
                                                      std::int64_t askerPid) {
    // Strong pointers keep each handler alive once the mutex is released, and the copied map can't
    // change under the loop below.
    std::vector<std::pair<std::shared_ptr<relay::ConnectionHandler>, std::map<int, int>>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            if (auto connection = entry.second.connection.lock()) {
                live.emplace_back(std::move(connection), entry.second.files);
            }
        }
    }
    const bool everything = askerUid == 0 || askerUid == static_cast<std::int64_t>(geteuid());
    std::vector<admin::HeldConnection> held;
    // Asked outside the lock: a status takes the connection's own lock.
    for (const auto& each : live) {
        const relay::ConnectionStatus status = each.first->Status();
        if (!status.connected || (!everything && status.peerPid != askerPid)) continue;
        admin::HeldConnection connection;
        connection.peerPid = status.peerPid;
        connection.sinceMs = status.sinceMs;
        connection.peerProcess = ProcessName(status.peerPid);
        // Only the stubs that are still there, as the runtime lists them.
        for (const relay::ObjectStatus& stub : status.stubs) {
            auto file = each.second.find(stub.objectId);
            if (stub.interfaceName == "File" && file != each.second.end()) {
                connection.files.emplace_back(stub.objectId, file->second);
            }
        }
        held.push_back(std::move(connection));
    }
    return held;
}

}  // namespace depotd
