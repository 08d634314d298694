// The server beside the Depot service that tells operators depotd's holdings (holdings_wire.h):
// registered as "DEPOTD", with its endpoint next to the service's.
#pragma once

#include <memory>
#include <string>

#include <relay/connector.h>

#include "holdings.h"

namespace depotd {

class HoldingsEndpoint {
public:
    // Registers the server: what it answers names `version` and this process. Throws what the
    // runtime throws when it cannot register.
    HoldingsEndpoint(std::shared_ptr<Holdings> holdings, std::string version);
    // Unregisters; its endpoint goes.
    ~HoldingsEndpoint();
    HoldingsEndpoint(const HoldingsEndpoint&) = delete;
    HoldingsEndpoint& operator=(const HoldingsEndpoint&) = delete;

    // What its answers are made of; shared with the stubs of its connections.
    struct Served;

private:
    std::shared_ptr<Served> served_;
    std::shared_ptr<vexo::basekit::relay::Connector> connector_;
};

}  // namespace depotd
