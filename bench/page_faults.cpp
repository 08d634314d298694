// Page faults per call: a large message that lands in fresh pages pays one fault per page, in
// the process that receives it and in the one that fills it.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench.h"

namespace bench {

PageFaults::PageFaults(int peer) : peer_(peer), mine_(Of(0)), theirs_(Of(peer)) {}

long PageFaults::Of(int pid) {
    if (pid == 0) {
        rusage usage{};
        return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : -1;
    }
    if (pid < 0) return -1;
    // Another process's count is only in /proc: the tenth field of its stat line, counted after
    // the command's name, which may hold spaces but ends at the last parenthesis.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt.
    for (int i = 0; i < 8; ++i) {
        if (!(fields >> field)) return -1;
    }
    try {
        return std::stol(field);
    } catch (const std::exception&) {
        return -1;
    }
}

void PageFaults::Count(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    const double calls = static_cast<double>(state.iterations());
    const long mine = Of(0);
    const long theirs = Of(peer_);
    if (mine_ < 0 || mine < 0 || theirs_ < 0 || theirs < 0) return;
    const double client = static_cast<double>(mine - mine_) / calls;
    const double peer = static_cast<double>(theirs - theirs_) / calls;
    state.counters["client_faults/call"] = client;
    state.counters["peer_faults/call"] = peer;
    state.counters["faults/call"] = client + peer;
}

}  // namespace bench
