// The runtime directory where servers listen: names and paths, the directory's owner and mode
// as a server makes it and as a client trusts it, and the lock file of a server name.
//
// A server registered under NAME listens at RUNTIME_DIR/NAME.sock and holds an exclusive lock
// on RUNTIME_DIR/NAME.lock for as long as it listens; the lock tells a live server from a socket
// file that a dead one left behind. NAME is made of letters, digits, '.', '_' and '-' only.
#pragma once

#include <string>

#include "socket/socket_io.h"

namespace vexo::basekit::relay::detail {

// The directory of the settings, without trailing slashes.
std::string RuntimeDir();

// The endpoint path of a server name, or a std::runtime_error for a name that is not made of
// letters, digits, '.', '_' and '-'.
std::string EndpointPath(const std::string& serverName);

// Makes the runtime directory (mode 0700; 0710 with the allowed group when one is set, so that
// its members can reach the sockets) or checks and adjusts the one that exists. Throws
// std::runtime_error with a clear text when it is not a real directory of this user.
void PrepareRuntimeDir(const std::string& dir);

// Whether a client may trust the socket at `path`: its directory is a real directory of a
// trusted uid (TrustedUid) that nobody else may write to, and the socket is no symbolic link.
// Empty text when it may, else what is wrong.
std::string EndpointDistrust(const std::string& path);

// Takes the lock of server `name` in `dir`. Throws std::runtime_error naming `where` when a live
// server holds it or it cannot be taken.
UniqueFd LockEndpoint(const std::string& dir, const std::string& name, const std::string& where);

}  // namespace vexo::basekit::relay::detail
