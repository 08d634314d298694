// Round trips through the library: to depotd in another process, and to the same service over the
// in-process loopback pair.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench.h"

namespace bench {
namespace {

using namespace vexo::iface::depoti;

class CountingFilesListener final : public IFilesRecoveredListener {
public:
    void method18(const std::vector<RecoveredFile>& files, bool flag1, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ += static_cast<int>(files.size());
        if (flag1) {
            done_ = true;
            changed_.notify_all();
        }
    }
    // The number of files reported, or -1 when the last report did not come in time.
    int Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
            return -1;
        }
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool done_ = false;
};

class AskingRecoveryListener final : public IFileRecoveryListener {
public:
    explicit AskingRecoveryListener(std::shared_ptr<CountingFilesListener> files)
        : files_(std::move(files)) {}
    void method13(std::shared_ptr<IFileRecoverySession> recoverySession) override {
        if (recoverySession) recoverySession->method16(FILETYPE_SPOOL, files_);
    }

private:
    const std::shared_ptr<CountingFilesListener> files_;
};

// `servicePid`: the service's process, whose CPU time is counted (-1: this process).
void GetJdfJmfDisk(benchmark::State& state, IDepot* depot, const std::string* expected,
                   int servicePid) {
    CpuCounters cpu(state, servicePid);
    for (auto _ : state) {
        const std::string disk = depot->getJdfJmfDisk();
        if (disk != *expected) {
            state.SkipWithError(("unexpected answer '" + disk + "'").c_str());
            break;
        }
    }
    cpu.Finish(state);
    state.SetItemsProcessed(state.iterations());
}

void GetJdfJmfDiskOwnProxy(benchmark::State& state, const Peers* peers) {
    IDepot* depot = peers->processPerThread[static_cast<std::size_t>(state.thread_index())].get();
    GetJdfJmfDisk(state, depot, &peers->processDisk, peers->processPid);
}

// The file's proxy goes at the end of each iteration: its release call is part of the cost.
void CreateFileAndDrop(benchmark::State& state, IDepot* depot, int servicePid) {
    CpuCounters cpu(state, servicePid);
    for (auto _ : state) {
        int id = -1;
        std::shared_ptr<IFile> file = depot->createFile(FILETYPE_BITMAP, id);
        if (!file || id < 0) {
            state.SkipWithError("createFile gave no file");
            break;
        }
    }
    cpu.Finish(state);
    state.SetItemsProcessed(state.iterations());
}

// method11, the session in method13, method16 for the spool files, their report in method18, and
// the release calls of the session and the two listeners.
void Recovery(benchmark::State& state, IDepot* depot, int servicePid) {
    CpuCounters cpu(state, servicePid);
    for (auto _ : state) {
        auto files = std::make_shared<CountingFilesListener>();
        depot->method11(std::make_shared<AskingRecoveryListener>(files));
        const int count = files->Wait();
        if (count != kRecoveryFiles) {
            state.SkipWithError(("recovered " + std::to_string(count) + " files, not " +
                                 std::to_string(kRecoveryFiles))
                                    .c_str());
            break;
        }
    }
    cpu.Finish(state);
    state.SetItemsProcessed(state.iterations());
}

// The threads of process `pid` now; -1 unknown.
int ThreadCount(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// One thread calls `count` connections in turn, so that every one of them stays busy. The
// counters: CPU time per call of depotd and of this process, and depotd's threads at the end.
void ManyConnections(benchmark::State& state, Peers* peers, int count) {
    std::vector<std::shared_ptr<IDepot>>& many = peers->many;
    try {
        while (static_cast<int>(many.size()) < count) {
            std::shared_ptr<IDepot> depot = IDepot::Connect();
            if (!depot) break;
            many.push_back(std::move(depot));
        }
    } catch (const std::exception& e) {
        state.SkipWithError(
            (std::string("connection ") + std::to_string(many.size() + 1) + " failed: " + e.what())
                .c_str());
        return;
    }
    if (static_cast<int>(many.size()) < count) {
        state.SkipWithError("a connect call gave no proxy");
        return;
    }
    CpuCounters cpu(state, peers->processPid);
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string disk = many[next]->getJdfJmfDisk();
        if (disk != peers->processDisk) {
            state.SkipWithError(("unexpected answer '" + disk + "'").c_str());
            break;
        }
        if (++next == static_cast<std::size_t>(count)) next = 0;
    }
    cpu.Finish(state);
    const int threads = ThreadCount(peers->processPid);
    if (threads > 0) state.counters["server_threads"] = threads;
    state.SetItemsProcessed(state.iterations());
}

using DiskCall = Pending<&IDepot::getJdfJmfDisk>;

// `depth` calls in flight from each thread on one shared proxy, kept so: each call collected
// (the thread reading the replies itself) is replaced at once, and the replacements go out
// `group` at a time in one write. An iteration is one call.
void Pipelined(benchmark::State& state, const Peers* peers, int depth, int group) {
    const std::shared_ptr<IDepot>& depot = peers->process;
    std::vector<DiskCall> ring;
    ring.reserve(static_cast<std::size_t>(depth));
    CallBatch batch;
    for (int i = 0; i < depth; ++i) ring.push_back(batch.Start<&IDepot::getJdfJmfDisk>(depot));
    batch.Send();
    std::size_t oldest = 0;
    int queued = 0;
    CpuCounters cpu(state, peers->processPid);
    for (auto _ : state) {
        const std::string disk = ring[oldest].Get();
        if (disk != peers->processDisk) {
            state.SkipWithError(("unexpected answer '" + disk + "'").c_str());
            break;
        }
        ring[oldest] = batch.Start<&IDepot::getJdfJmfDisk>(depot);
        if (++queued == group) {
            batch.Send();
            queued = 0;
        }
        if (++oldest == ring.size()) oldest = 0;
    }
    cpu.Finish(state);
    // Calls still in flight belong to no iteration: collected before the next run.
    batch.Send();
    for (DiskCall& call : ring) {
        if (call.Valid()) call.Get();
    }
    state.SetItemsProcessed(state.iterations());
}

// One batch of `depth` calls at a time: started together, sent in one write, all collected
// before the next batch starts.
void PipelinedBatches(benchmark::State& state, const Peers* peers, int depth) {
    const std::shared_ptr<IDepot>& depot = peers->process;
    std::vector<DiskCall> pending;
    pending.reserve(static_cast<std::size_t>(depth));
    std::size_t next = 0;
    CpuCounters cpu(state, peers->processPid);
    for (auto _ : state) {
        if (next == pending.size()) {
            pending.clear();
            next = 0;
            CallBatch batch;
            for (int i = 0; i < depth; ++i) {
                pending.push_back(batch.Start<&IDepot::getJdfJmfDisk>(depot));
            }
        }
        const std::string disk = pending[next++].Get();
        if (disk != peers->processDisk) {
            state.SkipWithError(("unexpected answer '" + disk + "'").c_str());
            break;
        }
    }
    cpu.Finish(state);
    for (; next < pending.size(); ++next) pending[next].Get();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterConnectionBenchmarks(Peers& peers) {
    if (!peers.process || peers.processPid <= 0) return;
    for (int count : {1, kManyConnections}) {
        benchmark::RegisterBenchmark(("process/connections_" + std::to_string(count)).c_str(),
                                     ManyConnections, &peers, count)
            ->UseRealTime();
    }
}

void RegisterCallBenchmarks(const Peers& peers) {
    struct Target {
        const char* prefix;
        IDepot* depot;
        const std::string* disk;
        int pid;
    };
    for (const Target& t :
         {Target{"process", peers.process.get(), &peers.processDisk, peers.processPid},
          Target{"loopback", peers.loopback.get(), &peers.loopbackDisk, -1}}) {
        if (t.depot == nullptr) continue;
        const std::string prefix = t.prefix;
        benchmark::RegisterBenchmark((prefix + "/getJdfJmfDisk").c_str(), GetJdfJmfDisk, t.depot,
                                     t.disk, t.pid)
            ->UseRealTime();
        // The recovery before the files that createFile leaves behind slow the service down.
        benchmark::RegisterBenchmark((prefix + "/recovery_100_files").c_str(), Recovery, t.depot,
                                     t.pid)
            ->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "/createFile+drop").c_str(), CreateFileAndDrop,
                                     t.depot, t.pid)
            ->UseRealTime();
        // One proxy shared by every thread.
        benchmark::RegisterBenchmark((prefix + "/getJdfJmfDisk_shared_proxy").c_str(),
                                     GetJdfJmfDisk, t.depot, t.disk, t.pid)
            ->Threads(1)
            ->Threads(4)
            ->Threads(kMaxThreads)
            ->UseRealTime();
    }
    if (peers.process && peers.processPid > 0) {
        // Kept in flight: one thread with 16, and 4 threads with 4 each.
        benchmark::RegisterBenchmark("process/getJdfJmfDisk_pipelined_16_in_flight", Pipelined,
                                     &peers, 16, 4)
            ->UseRealTime();
        benchmark::RegisterBenchmark("process/getJdfJmfDisk_pipelined_4x4_in_flight", Pipelined,
                                     &peers, 4, 2)
            ->Threads(4)
            ->UseRealTime();
        benchmark::RegisterBenchmark("process/getJdfJmfDisk_pipelined_batches_of_16",
                                     PipelinedBatches, &peers, 16)
            ->UseRealTime();
    }
    if (peers.processPerThread.size() == static_cast<std::size_t>(kMaxThreads)) {
        benchmark::RegisterBenchmark("process/getJdfJmfDisk_proxy_per_thread",
                                     GetJdfJmfDiskOwnProxy, &peers)
            ->Threads(1)
            ->Threads(4)
            ->Threads(kMaxThreads)
            ->UseRealTime();
    }
}

}  // namespace bench
