// depotctl status: the runtime's snapshot of the service's process, with what makes it readable
// for an operator: the processes' names, and, from a service that tells them, its versions and
// the file ids behind its File objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <relay/status.h>

#include "holdings_wire.h"

namespace depotctl {

struct StatusView {
    vexo::basekit::relay::ProcessStatus status;
    // Names by pid: the service's and its peers'; a pid without a name is left out.
    std::map<std::int64_t, std::string> names;
    // "depotd 0.1.0, library depoti 0.1.0, interface Depot 0.1.0"; empty when not told.
    std::string serviceVersion;
    // Per connection of `status` (same index): the file id behind each File stub, by object id.
    std::vector<std::map<int, int>> files;
};

// The view of a snapshot with the names of the processes on this machine.
StatusView ViewOf(const vexo::basekit::relay::ProcessStatus& status);

// Adds what depotd tells of its holdings: its version, the processes' names as it sees them,
// and the file ids of File stubs. A connection is known by its peer's pid and the time it was
// made; two that share both are left without file ids rather than given each other's.
void AddHoldings(StatusView& view, const depotd::admin::Holdings& holdings);

// For people: local dates, one line per connection and its objects under it. No newline at the
// end.
std::string StatusText(const StatusView& view);

// One JSON object with stable field names; times as ms since the Unix epoch and as UTC dates
// (RFC 3339, "2026-12-24T05:45:46Z"), whatever the time zone.
std::string StatusJson(const StatusView& view);

// A UTC date of ms since the Unix epoch, as in StatusJson.
std::string UtcDate(std::int64_t ms);

}  // namespace depotctl
