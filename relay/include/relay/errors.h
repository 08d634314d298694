#pragma once

#include <stdexcept>
#include <string>

#include <relay/export.h>

namespace vexo::basekit::relay {

// A read past the written end or a write past the allocated size of a ByteStream.
class RELAY_API StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~StreamError() override;
};

// A connection could not be made; the text names the server and what was tried.
class RELAY_API ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~ConnectError() override;
};

}  // namespace vexo::basekit::relay
