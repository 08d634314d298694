/*
 * Keeps three sets of counts in step under one mutex: per uid, per uid and pid together, and in
 * total. An admitted handshake takes a place in Consider, and either HandshakeEnded gives it back
 * or Connected turns it into a connection. The token from Connected holds the connection's place
 * until its last reference goes, and its destructor then calls Disconnected.
 */
#include "admission.h"

namespace vexo::basekit::relay::detail {
namespace {

// ShareFullText writes this text and IsShareRefusal searches for it, so new wording here also
// changes which refusals a client retries.
constexpr char kShareFull[] = " has reached its limit of ";

// "uid 7 has reached its limit of 768 connections", "process 42 has ...".
std::string ShareFullText(const char* holder, std::int64_t id, int limit) {
    return holder + std::to_string(id) + kShareFull + std::to_string(limit) + " connections";
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

// The prefix matters: "the server has reached its limit of 1024 connections" contains the same
// phrase, but is not about a share.
bool IsShareRefusal(const std::string& reason) {
    return (StartsWith(reason, "uid ") || StartsWith(reason, "process ")) &&
           reason.find(kShareFull) != std::string::npos;
}

Admission::Verdict Admission::Consider(const Peer& peer, std::string& why) {
    Lock lock(mutex_);
    // Looking up with [] inserts zero counts for a new peer, which a refusal must remove again.
    const Counts& own = byUid_[peer.uid];
    const Counts& process = byProcess_[{peer.uid, peer.pid}];
    // Handshakes in progress hold a place among the connections they will become.
    Verdict verdict = Verdict::Admit;
    // With a limit of 1024, 1000 connections and 24 handshakes already refuse the next peer.
    // Connection bounds are tested before handshake bounds, so a peer past both hears of the
    // connections.
    if (total_.connections + total_.handshakes >= limits_.connections) {
        why = "the server has reached its limit of " + std::to_string(limits_.connections) +
              " connections";
        verdict = Verdict::Full;
    } else if (own.connections + own.handshakes >= limits_.connectionsPerUid) {
        why = ShareFullText("uid ", peer.uid, limits_.connectionsPerUid);
        verdict = Verdict::ShareFull;
    } else if (process.connections + process.handshakes >= limits_.connectionsPerProcess) {
        why = ShareFullText("process ", peer.pid, limits_.connectionsPerProcess);
        verdict = Verdict::ShareFull;
    } else if (own.handshakes >= limits_.handshakesPerUid) {
        why = "uid " + std::to_string(peer.uid) + " has " + std::to_string(own.handshakes) +
              " handshakes in progress; try again";
        verdict = Verdict::BusyUid;
    } else if (total_.handshakes >= limits_.handshakes) {
        why = std::to_string(total_.handshakes) + " handshakes are in progress; try again";
        verdict = Verdict::BusyTotal;
    }
    if (verdict != Verdict::Admit) {
        // May erase the entries that own and process refer to, so neither is used after this.
        Tidy(peer);
        return verdict;
    }
    ++byUid_[peer.uid].handshakes;
    ++byProcess_[{peer.uid, peer.pid}].handshakes;
    ++total_.handshakes;
    return Verdict::Admit;
}

void Admission::HandshakeEnded(const Peer& peer) {
    Lock lock(mutex_);
    auto own = byUid_.find(peer.uid);
    auto process = byProcess_.find({peer.uid, peer.pid});
    // With no handshake counted for the peer nothing changes, so no count drops below zero.
    if (own == byUid_.end() || own->second.handshakes == 0 || process == byProcess_.end() ||
        process->second.handshakes == 0) {
        return;
    }
    --own->second.handshakes;
    --process->second.handshakes;
    --total_.handshakes;
    Tidy(peer);
}

std::shared_ptr<void> Admission::Connected(const Peer& peer) {
    {
        Lock lock(mutex_);
        Counts& own = byUid_[peer.uid];
        Counts& process = byProcess_[{peer.uid, peer.pid}];
        // Both steps happen under one lock, so Consider never sees the place free in between. A
        // connection without a counted handshake is still counted.
        if (own.handshakes > 0 && process.handshakes > 0) {
            --own.handshakes;
            --process.handshakes;
            --total_.handshakes;
        }
        ++own.connections;
        ++process.connections;
        ++total_.connections;
    }
    // The token shares ownership of this object, which must therefore itself be held by a
    // shared_ptr.
    return std::make_shared<Share>(shared_from_this(), peer);
}

Admission::Share::~Share() {
    owner->Disconnected(peer);
}

void Admission::Disconnected(const Peer& peer) {
    Lock lock(mutex_);
    auto own = byUid_.find(peer.uid);
    auto process = byProcess_.find({peer.uid, peer.pid});
    if (own == byUid_.end() || own->second.connections == 0 || process == byProcess_.end() ||
        process->second.connections == 0) {
        return;
    }
    --own->second.connections;
    --process->second.connections;
    --total_.connections;
    Tidy(peer);
}

// When one of a uid's two processes closes its last connection, only that process's entry goes.
void Admission::Tidy(const Peer& peer) {
    auto own = byUid_.find(peer.uid);
    if (own != byUid_.end() && own->second.Empty()) byUid_.erase(own);
    auto process = byProcess_.find({peer.uid, peer.pid});
    if (process != byProcess_.end() && process->second.Empty()) byProcess_.erase(process);
}

}  // namespace vexo::basekit::relay::detail
