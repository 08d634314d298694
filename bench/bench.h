// What the benchmarks share: the peers they talk to, made once by main before any benchmark runs.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <depoti/depoti.h>

namespace bench {

namespace dp = vexo::iface::depoti;

// Files in the spool folder of each root, for the recovery benchmarks.
constexpr int kRecoveryFiles = 100;

constexpr int kMaxThreads = 16;
// The strings sent in one call, and the raw transfers of the same sizes.
constexpr int kStringSizes[] = {1 << 10, 1 << 20, 16 << 20};
// The strings echoed both ways (argument and reply), and the raw echoes of the same bytes.
constexpr int kLargestEcho = 64 << 20;
constexpr int kEchoSizes[] = {1 << 10, 64 << 10, 1 << 20, 16 << 20, kLargestEcho};
// The echo whose caller hands each reply back when done with it: its name's end.
constexpr const char* kHandedBack = "_reply_handed_back";
// Messages as large as the largest echo, with its header and length.
constexpr int kLargestMessage = kLargestEcho + 4096;
// How long a polling raw end polls before it blocks: as long as a caller does by default.
constexpr int kPollMicroseconds = 100;

// CPU time per call of this process (client_us/call) and of the peer process (server_us/call,
// where `peerPid` > 0), and calls per CPU-second of both, over the timed loop: made before the
// loop, Finish after it. With threads, the first thread counts for all.
class CpuCounters {
public:
    CpuCounters(const benchmark::State& state, int peerPid);
    void Finish(benchmark::State& state);

private:
    const bool counting_;
    bool hasPeer_ = false;
    clockid_t peerClock_{};
    double ownBefore_ = 0;
    double peerBefore_ = 0;
};
// "1KiB", "1MiB", "16MiB".
std::string SizeName(int bytes);

// Minor page faults of this process and of `peer` (another process) over a run, per iteration,
// as the counters "faults/call" (both), "client_faults/call" and "peer_faults/call".
class PageFaults {
public:
    explicit PageFaults(int peer);
    void Count(benchmark::State& state) const;

private:
    static long Of(int pid);  // -1 when it cannot be read
    const int peer_;
    const long mine_;
    const long theirs_;
};

// --- The raw baselines: a second process answering over Unix sockets ---

// Starts the peer; call before any thread exists (it forks). False with a message on failure.
bool StartRawPeer(std::string& error);
void StopRawPeer();
void RegisterRawBenchmarks();
// The raw peer's process, for its CPU time.
int RawPeerPid();

// --- Through the library ---

struct Peers {
    std::shared_ptr<dp::IDepot> process;   // depotd in its own process, over the socket
    std::shared_ptr<dp::IDepot> loopback;  // the same service in this process, loopback pair
    std::string processDisk;               // what getJdfJmfDisk must answer
    std::string loopbackDisk;
    // One connection to depotd per thread: what sharing one proxy costs.
    std::vector<std::shared_ptr<dp::IDepot>> processPerThread;
    int processPid = -1;  // depotd, whose CPU time the many-connection benchmarks count
    // Connections to depotd made by the many-connection benchmarks when they first run.
    std::vector<std::shared_ptr<dp::IDepot>> many;
};

constexpr int kManyConnections = 1000;

void RegisterCallBenchmarks(const Peers& peers);
// Calls spread over 1 and over kManyConnections connections; `peers` must outlive the runs.
void RegisterConnectionBenchmarks(Peers& peers);

// --- Strings: a service in its own process that takes a string and does nothing with it ---

// Starts it, registered in `runtimeDir`; call before any thread exists (it forks).
bool StartStringSink(const std::string& runtimeDir, std::string& error);
// A connection to it (null with a message when it cannot be had).
std::shared_ptr<dp::IDepot> ConnectStringSink(std::string& error);
void StopStringSink();
void RegisterStringBenchmarks(dp::IDepot* sink);
// The sink's process (for its CPU time), -1 when it is not running.
int StringSinkPid();

// --- Marshalling alone ---

// Allocations made on the calling thread, and by the whole process, so far (counted by the
// executable's operator new).
std::int64_t AllocationsOnThisThread();
std::int64_t AllocationsInThisProcess();
void RegisterMarshallingBenchmarks();

}  // namespace bench
