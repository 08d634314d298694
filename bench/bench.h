// What the benchmarks share: the peers they talk to, made once by main before any benchmark runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <depoti/depoti.h>

namespace bench {

namespace dp = vexo::iface::depoti;

// Files in the spool folder of each root, for the recovery benchmarks.
constexpr int kRecoveryFiles = 100;

// --- The raw baseline: a second process answering 13 bytes with 12 over a Unix socket ---

// Starts the peer; call before any thread exists (it forks). False with a message on failure.
bool StartRawPeer(std::string& error);
void StopRawPeer();
void RegisterRawBenchmark();

// --- Through the library ---

struct Peers {
    std::shared_ptr<dp::IDepot> process;   // depotd in its own process, over the socket
    std::shared_ptr<dp::IDepot> loopback;  // the same service in this process, loopback pair
    std::string processDisk;               // what getJdfJmfDisk must answer
    std::string loopbackDisk;
    // One connection to depotd per thread: what sharing one proxy costs.
    std::vector<std::shared_ptr<dp::IDepot>> processPerThread;
};

constexpr int kMaxThreads = 16;

void RegisterCallBenchmarks(const Peers& peers);

// --- Marshalling alone ---

// Allocations made on the calling thread so far (counted by the executable's operator new).
std::int64_t AllocationsOnThisThread();
void RegisterMarshallingBenchmarks();

}  // namespace bench
