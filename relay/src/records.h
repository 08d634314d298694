// The runtime's diagnostic records: their codes and the one way they are written.
#pragma once

#include <cstring>
#include <string>

#include <kio/diagnostics.h>

namespace vexo::basekit::relay::detail {

// Codes of the runtime's fatal reports (tag "RELAY").
constexpr int kShortRequest = 2001;        // a request too short to hold an object id
constexpr int kNoObject = 2002;            // no stub under the request's object id
constexpr int kReceiveFailed = 2003;       // an exception left a stub's Receive
constexpr int kBadSetting = 2004;          // an environment setting that does not parse
constexpr int kServeFailed = 2005;         // a transport could not serve a request
constexpr int kWorkerTaskFailed = 2006;    // an exception left a worker task
constexpr int kLossCallbackFailed = 2007;  // an exception left a notice of loss
constexpr int kLateReplyFailed = 2008;     // a late reply's handling failed
constexpr int kBadCount = 2009;            // a release of a count that cannot be right

// Codes of the between-process transports' fault records (tag "RELAY").
constexpr int kBadFrame = 2101;          // a frame that breaks the protocol: the connection ends
constexpr int kHandshakeRefused = 2102;  // a client refused, or its handshake failed
constexpr int kEndpointFault = 2103;     // accepting clients or setting up the endpoint failed
constexpr int kMessageTooLarge = 2104;   // a message of this end beyond the maximum size
constexpr int kNoThread = 2105;          // a thread of the transport could not be started
constexpr int kCallTimedOut = 2106;      // a call gave up waiting for its reply

constexpr const char* kTag = "RELAY";

// The file name without its directories, as the records name it ('\\' too: Windows compilers
// may write it in __FILE__).
inline const char* BaseName(const char* path) {
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\') name = at + 1;
    }
    return name;
}

// One fatal report; the text is an argument, never a format.
inline void Report(const char* file, int line, const char* function, int code,
                   const std::string& text) {
    kio_sds_log(BaseName(file), line, function, kTag, kio_sds_fatal(1, code, "%s", text.c_str()));
}

// One trace at `level`, when tracing is on at that level.
inline void Trace(int level, const char* file, int line, const char* function,
                  const std::string& text) {
    if (trace_enabled(level) != 0) {
        kio_trc_log(BaseName(file), line, function, kTag, kio_trc_msg("%s", text.c_str()));
    }
}

}  // namespace vexo::basekit::relay::detail
