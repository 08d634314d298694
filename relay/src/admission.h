// What a server lets a peer uid spend: handshakes in progress and live connections, each
// bounded per uid and in total (Settings). Shared by the listener's thread, which admits, and
// the connections, whose tokens give their share back when they close, on any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <cstdint>

namespace vexo::basekit::relay::detail {

// The user a peer runs as (a uid on POSIX); plain so that the counts build on every platform.
using PeerUid = std::uint32_t;

class Admission : public std::enable_shared_from_this<Admission> {
public:
    struct Limits {
        int connections = 1;
        int connectionsPerUid = 1;
        int handshakes = 1;
        int handshakesPerUid = 1;
    };
    explicit Admission(const Limits& limits) : limits_(limits) {}

    enum class Verdict {
        Admit,      // a handshake of the uid is counted
        Full,       // the connection bound: refused
        BusyUid,    // the uid's share of handshakes is taken: try again later
        BusyTotal,  // all handshakes are taken: try again later
    };
    // Whether a new peer of `uid` may start a handshake; `why` says why not.
    Verdict Consider(PeerUid uid, std::string& why);
    // A handshake of `uid` ended without a connection.
    void HandshakeEnded(PeerUid uid);
    // A handshake of `uid` became a connection: counted until the token goes.
    std::shared_ptr<void> Connected(PeerUid uid);

private:
    // A live connection's token: it takes only this object's lock when it goes.
    struct Share {
        Share(std::shared_ptr<Admission> admission, PeerUid peer)
            : owner(std::move(admission)), uid(peer) {}
        ~Share();
        std::shared_ptr<Admission> owner;
        PeerUid uid;
    };
    struct Counts {
        int handshakes = 0;
        int connections = 0;
    };
    void Disconnected(PeerUid uid);
    // Forgets a uid with nothing counted, so that the map holds only uids in use.
    void Tidy(std::map<PeerUid, Counts>::iterator entry);

    const Limits limits_;
    std::mutex mutex_;
    std::map<PeerUid, Counts> byUid_;
    Counts total_;
};

}  // namespace vexo::basekit::relay::detail
