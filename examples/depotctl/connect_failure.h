// Why depotctl could not reach the service, as an exit status of its own and a text that says
// what to do.
#pragma once

#include <string>

namespace depotctl {

// depotctl's exit status.
constexpr int kOk = 0;
constexpr int kFailed = 1;            // the operation failed
constexpr int kNoService = 2;         // no socket, or nothing listens at it
constexpr int kPermissionDenied = 3;  // the socket or its folder may not be used by this user
constexpr int kRefused = 4;           // the service refused this user, or this user that service
constexpr int kNotAnswering = 5;      // the socket takes connections, nobody answers them
constexpr int kTimedOut = 6;          // a call got no reply within --timeout
constexpr int kUsageError = 64;       // a bad command line
constexpr int kOutputFailed = 74;     // the results could not be written

struct ConnectFailure {
    int status = kNoService;
    std::string text;
};

// The failure that a connect error of the runtime (its text) tells.
ConnectFailure ClassifyConnectError(const std::string& error);

}  // namespace depotctl
