#include "admission.h"

namespace vexo::basekit::relay::detail {

Admission::Verdict Admission::Consider(PeerUid uid, std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts& own = byUid_[uid];
    // Handshakes in progress hold a place among the connections they will become.
    if (total_.connections + total_.handshakes >= limits_.connections) {
        why = "the server has reached its limit of " + std::to_string(limits_.connections) +
              " connections";
        Tidy(byUid_.find(uid));
        return Verdict::Full;
    }
    if (own.connections + own.handshakes >= limits_.connectionsPerUid) {
        why = "uid " + std::to_string(uid) + " has reached its limit of " +
              std::to_string(limits_.connectionsPerUid) + " connections";
        Tidy(byUid_.find(uid));
        return Verdict::Full;
    }
    if (own.handshakes >= limits_.handshakesPerUid) {
        why = "uid " + std::to_string(uid) + " has " + std::to_string(own.handshakes) +
              " handshakes in progress; try again";
        return Verdict::BusyUid;
    }
    if (total_.handshakes >= limits_.handshakes) {
        why = std::to_string(total_.handshakes) + " handshakes are in progress; try again";
        Tidy(byUid_.find(uid));
        return Verdict::BusyTotal;
    }
    ++own.handshakes;
    ++total_.handshakes;
    return Verdict::Admit;
}

void Admission::HandshakeEnded(PeerUid uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = byUid_.find(uid);
    if (entry == byUid_.end() || entry->second.handshakes == 0) return;
    --entry->second.handshakes;
    --total_.handshakes;
    Tidy(entry);
}

std::shared_ptr<void> Admission::Connected(PeerUid uid) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Counts& own = byUid_[uid];
        if (own.handshakes > 0) {
            --own.handshakes;
            --total_.handshakes;
        }
        ++own.connections;
        ++total_.connections;
    }
    return std::make_shared<Share>(shared_from_this(), uid);
}

Admission::Share::~Share() {
    owner->Disconnected(uid);
}

void Admission::Disconnected(PeerUid uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = byUid_.find(uid);
    if (entry == byUid_.end() || entry->second.connections == 0) return;
    --entry->second.connections;
    --total_.connections;
    Tidy(entry);
}

void Admission::Tidy(std::map<PeerUid, Counts>::iterator entry) {
    if (entry != byUid_.end() && entry->second.handshakes == 0 && entry->second.connections == 0) {
        byUid_.erase(entry);
    }
}

}  // namespace vexo::basekit::relay::detail
