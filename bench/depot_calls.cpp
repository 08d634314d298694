// Round trips through the library: to depotd in another process, and to the same service over the
// in-process loopback pair.
#include <chrono>
#include <condition_variable>
#include <mutex>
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

void GetJdfJmfDisk(benchmark::State& state, IDepot* depot, const std::string* expected) {
    for (auto _ : state) {
        const std::string disk = depot->getJdfJmfDisk();
        if (disk != *expected) {
            state.SkipWithError(("unexpected answer '" + disk + "'").c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void GetJdfJmfDiskOwnProxy(benchmark::State& state, const Peers* peers) {
    IDepot* depot = peers->processPerThread[static_cast<std::size_t>(state.thread_index())].get();
    GetJdfJmfDisk(state, depot, &peers->processDisk);
}

// The file's proxy goes at the end of each iteration: its release call is part of the cost.
void CreateFileAndDrop(benchmark::State& state, IDepot* depot) {
    for (auto _ : state) {
        int id = -1;
        std::shared_ptr<IFile> file = depot->createFile(FILETYPE_BITMAP, id);
        if (!file || id < 0) {
            state.SkipWithError("createFile gave no file");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// method11, the session in method13, method16 for the spool files, their report in method18, and
// the release calls of the session and the two listeners.
void Recovery(benchmark::State& state, IDepot* depot) {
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
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterCallBenchmarks(const Peers& peers) {
    struct Target {
        const char* prefix;
        IDepot* depot;
        const std::string* disk;
    };
    for (const Target& t : {Target{"process", peers.process.get(), &peers.processDisk},
                            Target{"loopback", peers.loopback.get(), &peers.loopbackDisk}}) {
        if (t.depot == nullptr) continue;
        const std::string prefix = t.prefix;
        benchmark::RegisterBenchmark((prefix + "/getJdfJmfDisk").c_str(), GetJdfJmfDisk, t.depot,
                                     t.disk)
            ->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "/createFile+drop").c_str(), CreateFileAndDrop,
                                     t.depot)
            ->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "/recovery_100_files").c_str(), Recovery, t.depot)
            ->UseRealTime();
        // One proxy shared by every thread.
        benchmark::RegisterBenchmark((prefix + "/getJdfJmfDisk_shared_proxy").c_str(),
                                     GetJdfJmfDisk, t.depot, t.disk)
            ->Threads(1)
            ->Threads(4)
            ->Threads(kMaxThreads)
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
