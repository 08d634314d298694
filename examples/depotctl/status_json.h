// depotctl status --json: a runtime's status snapshot as one JSON object.
#pragma once

#include <string>

#include <relay/status.h>

namespace depotctl {

// Stable field names; times both as ms since the Unix epoch and as local dates.
std::string StatusJson(const vexo::basekit::relay::ProcessStatus& status);

}  // namespace depotctl
