#include "connect_failure.h"

#include <initializer_list>

namespace depotctl {
namespace {

bool HasAny(const std::string& text, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
        if (text.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// The runtime's connect errors name what failed in their text (relay/socket_connect and
// runtime_dir); the tests of each failure pin these words.
ConnectFailure ClassifyConnectError(const std::string& error) {
    if (HasAny(error, {"Permission denied"})) {
        return {kPermissionDenied,
                "permission denied: " + error +
                    " (run as the service's user, or in the group it admits: RELAY_ALLOW_GID)"};
    }
    if (HasAny(error, {"may not connect", "refused the connection", "does not trust",
                       "others may replace"})) {
        return {kRefused, "the connection was refused: " + error};
    }
    if (HasAny(error, {"no handshake within", "did not arrive within", "accepts no connection",
                       "timed out"})) {
        return {kNotAnswering, "the Depot service does not answer (stopped or hung?): " + error};
    }
    return {kNoService, "no Depot service is running: " + error};
}

}  // namespace depotctl
