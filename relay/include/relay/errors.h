#pragma once

#include <stdexcept>
#include <string>

#include <relay/export.h>

namespace vexo::basekit::relay {

// A read past the written end or a write past the allocated size of a ByteStream.
RELAY_STD_IN_INTERFACE_BEGIN
class RELAY_API StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~StreamError() override;
};
RELAY_STD_IN_INTERFACE_END

// A connection could not be made; the text names the server and what was tried.
RELAY_STD_IN_INTERFACE_BEGIN
class RELAY_API ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~ConnectError() override;
};
RELAY_STD_IN_INTERFACE_END

// A server could not be registered: its name cannot name an endpoint, the endpoint cannot be
// set up, or another server holds the name (a live one of another process, named with its pid,
// or another connector of this process).
RELAY_STD_IN_INTERFACE_BEGIN
class RELAY_API RegisterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~RegisterError() override;
};
RELAY_STD_IN_INTERFACE_END

}  // namespace vexo::basekit::relay
