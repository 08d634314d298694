// Who is at the other end of a Unix socket, as the kernel tells it (SO_PEERCRED, SO_PEERGROUPS),
// and whom each side lets in.
#pragma once

#include <string>

#include <sys/types.h>

namespace vexo::basekit::relay::detail {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool known = false;
};

PeerCredentials CredentialsOf(int fd);

// Whether the peer's primary or supplementary groups include `group`.
bool InGroup(int fd, const PeerCredentials& peer, gid_t group);

// "client pid P (uid U)", for records.
std::string DescribePeer(const PeerCredentials& peer);

// A server serves its own effective uid and, when Settings::allowedGroup is set, members of that
// group. Empty text when `fd`'s peer is admitted, else why not.
std::string AdmissionProblem(int fd, const PeerCredentials& peer);

// A client trusts servers (and runtime directories) of its own effective uid, of root, and of
// Settings::serverUid when set.
bool TrustedUid(uid_t uid);

}  // namespace vexo::basekit::relay::detail
