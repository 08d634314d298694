// What a server lets a peer spend: handshakes in progress and live connections, bounded in
// total, per peer uid and, below the uid's, per peer process (Settings), so that one process of a
// user cannot lock out the user's others. Shared by the listener's thread, which admits, and the
// connections, whose tokens give their share back when they close, on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {

// The user a peer runs as (a uid on POSIX); plain so that the counts build on every platform.
using PeerUid = std::uint32_t;
// The process at the other end (a pid, or a Windows process id).
using PeerPid = std::int64_t;

struct Peer {
    PeerUid uid = 0;
    PeerPid pid = 0;
};

// Whether a refusal's reason is that of a full share (Verdict::ShareFull). The answer is a plain
// refusal, as older clients know it; a client that knows this text tries again until its connect
// timeout, since a connection of that uid or process may close meanwhile.
bool IsShareRefusal(const std::string& reason);

class Admission : public std::enable_shared_from_this<Admission> {
public:
    struct Limits {
        int connections = 1;
        int connectionsPerUid = 1;
        int connectionsPerProcess = 1;
        int handshakes = 1;
        int handshakesPerUid = 1;
    };
    explicit Admission(const Limits& limits) : limits_(limits) {}

    enum class Verdict {
        Admit,      // a handshake of the peer is counted
        Full,       // the server's connection bound: refused
        ShareFull,  // the uid's or the process's share of connections: try again later
        BusyUid,    // the uid's share of handshakes is taken: try again later
        BusyTotal,  // all handshakes are taken: try again later
    };
    // Whether `peer` may start a handshake; `why` says why not.
    Verdict Consider(const Peer& peer, std::string& why);
    // A handshake of `peer` ended without a connection.
    void HandshakeEnded(const Peer& peer);
    // A handshake of `peer` became a connection: counted until the token goes.
    std::shared_ptr<void> Connected(const Peer& peer);

private:
    // A live connection's token: it takes only this object's lock when it goes.
    struct Share {
        Share(std::shared_ptr<Admission> admission, const Peer& who)
            : owner(std::move(admission)), peer(who) {}
        ~Share();
        std::shared_ptr<Admission> owner;
        Peer peer;
    };
    struct Counts {
        int handshakes = 0;
        int connections = 0;
        bool Empty() const { return handshakes == 0 && connections == 0; }
    };
    using ProcessKey = std::pair<PeerUid, PeerPid>;
    void Disconnected(const Peer& peer);
    // Forgets the peer's entries with nothing counted, so that the maps hold only peers in use.
    void Tidy(const Peer& peer) RELAY_REQUIRES(mutex_);

    const Limits limits_;
    Mutex mutex_;
    std::map<PeerUid, Counts> byUid_ RELAY_GUARDED_BY(mutex_);
    std::map<ProcessKey, Counts> byProcess_ RELAY_GUARDED_BY(mutex_);
    Counts total_ RELAY_GUARDED_BY(mutex_);
};

}  // namespace vexo::basekit::relay::detail
