// depotctl status: the runtime's snapshot of the service's process, with what makes it readable
// for an operator: the processes' names, and, from a service that tells them, its versions and
// the file ids behind its File objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <relay/status.h>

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

// For people: local dates, one line per connection and its objects under it. No newline at the
// end.
std::string StatusText(const StatusView& view);

// One JSON object with stable field names; times as ms since the Unix epoch and as UTC dates
// (RFC 3339, "2026-12-24T05:45:46Z"), whatever the time zone.
std::string StatusJson(const StatusView& view);

// A UTC date of ms since the Unix epoch, as in StatusJson.
std::string UtcDate(std::int64_t ms);

}  // namespace depotctl
