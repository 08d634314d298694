// Asks depotd which files its clients hold (holdings_wire.h), for depotctl status.
#pragma once

#include <string>

#include "holdings_wire.h"

namespace depotctl {

// Asks the holdings server at the socket `address` (as the service's status lists it). False,
// with `error` saying why, when it cannot be reached or its answer does not decode.
bool AskHoldings(const std::string& address, depotd::admin::Holdings& holdings, std::string& error);

}  // namespace depotctl
