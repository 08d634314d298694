// CPU time of both ends of a benchmark, over its timed loop: this process's own clock and the
// peer process's (clock_getcpuclockid), both in nanoseconds, not the scheduler's ticks.
#include <time.h>

#include <benchmark/benchmark.h>

#include "bench.h"

namespace bench {
namespace {

double Seconds(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

CpuCounters::CpuCounters(const benchmark::State& state, int peerPid)
    : counting_(state.thread_index() == 0) {
    if (!counting_) return;
    clockid_t peer{};
    if (peerPid > 0 && clock_getcpuclockid(peerPid, &peer) == 0) {
        peerClock_ = peer;
        hasPeer_ = true;
        peerBefore_ = Seconds(peerClock_);
    }
    ownBefore_ = Seconds(CLOCK_PROCESS_CPUTIME_ID);
}

void CpuCounters::Finish(benchmark::State& state) {
    if (!counting_) return;
    const double own = Seconds(CLOCK_PROCESS_CPUTIME_ID) - ownBefore_;
    const double peer = hasPeer_ ? Seconds(peerClock_) - peerBefore_ : 0;
    // Every thread made as many calls as the first.
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    if (calls <= 0 || own < 0 || peer < 0) return;
    // Counters of the other threads are added in: only the first sets them.
    state.counters["client_us/call"] = own * 1e6 / calls;
    if (hasPeer_) state.counters["server_us/call"] = peer * 1e6 / calls;
    if (own + peer > 0) state.counters["calls/cpu_s"] = calls / (own + peer);
}

}  // namespace bench
