/*
 * Asks the kernel who holds the other end of a socket and decides from its uid and groups whether
 * to accept it. CredentialsOf fills the record that AdmissionProblem judges; InGroup goes back to
 * the socket only when the primary group does not match.
 */
#include "socket/peer_credentials.h"

#include <vector>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <relay/settings.h>

namespace vexo::basekit::relay::detail {

PeerCredentials CredentialsOf(int fd) {
    PeerCredentials result;
    ucred cred{};
    socklen_t length = sizeof cred;
    // On failure the ids stay 0, which is also root's uid, so known must be checked before they
    // are used.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
        result.pid = cred.pid;
        result.uid = cred.uid;
        result.gid = cred.gid;
        result.known = true;
    }
    return result;
}

bool InGroup(int fd, const PeerCredentials& peer, gid_t group) {
    if (peer.gid == group) return true;
#ifdef SO_PEERGROUPS
    // The kernel reports how much room the list needs when the first guess is too small.
    std::vector<gid_t> groups(64);
    // With 100 groups the first call fails with ERANGE and sets length to 400 bytes; the list
    // grows to 100 entries and the second call fills it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            for (const gid_t member : groups) {
                if (member == group) return true;
            }
            return false;
        }
        if (errno != ERANGE || length / sizeof(gid_t) <= groups.size()) return false;
        groups.resize(length / sizeof(gid_t));
    }
#else
    (void)fd;
#endif
    return false;
}

std::string DescribePeer(const PeerCredentials& peer) {
    if (!peer.known) return "a client of unknown credentials";
    return "client pid " + std::to_string(peer.pid) + " (uid " + std::to_string(peer.uid) + ")";
}

std::string AdmissionProblem(int fd, const PeerCredentials& peer) {
    // Must come before the uid test: an unknown peer has uid 0 and would pass as the same user on
    // a server run by root.
    if (!peer.known) return "its credentials are unknown";
    if (peer.uid == ::geteuid()) return {};
    const long group = Settings::Get().allowedGroup;
    if (group >= 0 && InGroup(fd, peer, static_cast<gid_t>(group))) return {};
    return "uid " + std::to_string(peer.uid) + " may not connect";
}

bool TrustedUid(uid_t uid) {
    const long other = Settings::Get().serverUid;
    return uid == ::geteuid() || uid == 0 || (other >= 0 && uid == static_cast<uid_t>(other));
}

}  // namespace vexo::basekit::relay::detail
