// Large messages: a string of 1 KiB, 1 MiB or 16 MiB sent in one call to a service in its own
// process whose method does nothing with it, against the raw transfer of the same size; strings
// of 1 KiB to 64 MiB echoed both ways (argument and reply), against the raw echo of the same
// bytes. The service is ours, not depotd, so that the figure is the runtime's and not a log
// line's. It runs this executable, so its allocations are counted too: a small call to it shows
// the allocations per call of both ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <relay/relay.h>

#include "bench.h"

namespace bench {
namespace {

namespace relay = vexo::basekit::relay;
using namespace vexo::iface::depoti;

// Takes every call and keeps nothing.
class StringSink final : public IDepot {
public:
    static void Register(std::shared_ptr<IDepot> sink) { RegisterServer(std::move(sink)); }

    void method2(const std::string& text) override { received_ += text.size(); }
    std::shared_ptr<IFile> getFile(int) override { return nullptr; }
    std::shared_ptr<IFile> createFile(FileType, int& outValue) override {
        outValue = -1;
        return nullptr;
    }
    std::shared_ptr<IFile> createFileWithName(FileType, const std::string&,
                                              int& outValue) override {
        outValue = -1;
        return nullptr;
    }
    // Echoes `text`; FILETYPE_JDFJMF asks for the allocations of this process so far instead.
    std::string getFileName(FileType type, const std::string& text, int) override {
        if (type == FILETYPE_JDFJMF) return std::to_string(AllocationsInThisProcess());
        return Echo(text);
    }
    void method7(int) override {}
    void method8(int) override {}
    void method9(const FilesList&) override {}
    // As long as depotd's answer: beyond a string's inline buffer.
    std::string getJdfJmfDisk() override { return kDisk; }
    static constexpr const char* kDisk = "/tmp/depoti-bench-000000/process-root/jdfjmf";
    void method11(std::shared_ptr<IFileRecoveryListener>) override {}

private:
    // A copy of `text` in a buffer the runtime kept from an earlier call (a long string's
    // would otherwise be mapped afresh for every call, its pages faulted in as it is filled).
    static std::string Echo(const std::string& text) {
        std::string copy = relay::StringMarshaller::Reserve(text.size());
        copy.append(text);
        return copy;
    }

    std::size_t received_ = 0;
};

pid_t sinkPid = -1;
int stopPipe = -1;  // the sink ends when this end closes
std::string sinkDir;

// In the child: serves until the parent closes its end of `stop` or goes.
[[noreturn]] void RunSink(const std::string& runtimeDir, int ready, int stop) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("RELAY_RUNTIME_DIR", runtimeDir.c_str(), 1);
    relay::Settings settings = relay::Settings::Get();
    settings.runtimeDir = runtimeDir;
    relay::Settings::Set(settings);
    try {
        StringSink::Register(std::make_shared<StringSink>());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: the string sink cannot register: %s\n", e.what());
        _exit(1);
    }
    const char byte = 'r';
    if (write(ready, &byte, 1) != 1) _exit(1);
    char ignored;
    while (read(stop, &ignored, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

void SendString(benchmark::State& state, IDepot* sink, int size) {
    const std::string text(static_cast<std::size_t>(size), 'x');
    CpuCounters cpu(state, sinkPid);
    for (auto _ : state) sink->method2(text);
    cpu.Finish(state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// With `handBack`, the caller hands each reply back once it is done with it, so that the next
// long reply takes its buffer (as the raw echo reads every reply into one buffer).
void EchoString(benchmark::State& state, IDepot* sink, int size, bool handBack) {
    const std::string text(static_cast<std::size_t>(size), 'x');
    // Counted from the second call, as the raw echo is: the first finds no block kept for reuse.
    if (sink->getFileName(FILETYPE_BITMAP, text, 0).size() != text.size()) {
        state.SkipWithError("the echo has another size");
        return;
    }
    PageFaults faults(sinkPid);
    CpuCounters cpu(state, sinkPid);
    for (auto _ : state) {
        std::string back = sink->getFileName(FILETYPE_BITMAP, text, 0);
        if (back.size() != text.size()) {
            state.SkipWithError("the echo has another size");
            break;
        }
        if (handBack) relay::StringMarshaller::Recycle(std::move(back));
    }
    faults.Count(state);
    cpu.Finish(state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The sink's allocations so far, less those of asking (-1 unknown).
std::int64_t SinkAllocations(IDepot* sink) {
    const std::string text = sink->getFileName(FILETYPE_JDFJMF, std::string(), 0);
    return text.empty() ? -1 : std::stoll(text);
}

// getJdfJmfDisk of the sink, with the allocations per call of this thread (the caller reads its
// own reply, so all of the client's are here) and of the sink's whole process.
void SinkCall(benchmark::State& state, IDepot* sink) {
    // Two questions in a row tell what one costs the sink, to be taken off.
    const std::int64_t first = SinkAllocations(sink);
    const std::int64_t before = SinkAllocations(sink);
    const std::int64_t ownBefore = AllocationsOnThisThread();
    CpuCounters cpu(state, sinkPid);
    for (auto _ : state) {
        if (sink->getJdfJmfDisk() != StringSink::kDisk) {
            state.SkipWithError("unexpected answer");
            break;
        }
    }
    cpu.Finish(state);
    const std::int64_t own = AllocationsOnThisThread() - ownBefore;
    const std::int64_t after = SinkAllocations(sink);
    const auto calls = static_cast<double>(state.iterations());
    if (calls > 0) {
        state.counters["client_allocs/call"] = static_cast<double>(own) / calls;
        if (first >= 0 && before >= 0 && after >= 0) {
            state.counters["server_allocs/call"] =
                static_cast<double>(after - before - (before - first)) / calls;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

std::string SizeName(int bytes) {
    if (bytes >= (1 << 20)) return std::to_string(bytes >> 20) + "MiB";
    if (bytes >= (1 << 10)) return std::to_string(bytes >> 10) + "KiB";
    return std::to_string(bytes) + "B";
}

bool StartStringSink(const std::string& runtimeDir, std::string& error) {
    int ready[2], stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    sinkPid = fork();
    if (sinkPid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (sinkPid == 0) {
        close(ready[0]);
        close(stop[1]);
        RunSink(runtimeDir, ready[1], stop[0]);
    }
    close(ready[1]);
    close(stop[0]);
    stopPipe = stop[1];
    sinkDir = runtimeDir;
    pollfd waiting{ready[0], POLLIN, 0};
    char byte = 0;
    const bool up = poll(&waiting, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!up) error = "the string sink did not get ready";
    return up;
}

std::shared_ptr<IDepot> ConnectStringSink(std::string& error) {
    // Its endpoint is in a runtime directory of its own, beside depotd's of the same name.
    const relay::Settings usual = relay::Settings::Get();
    relay::Settings settings = usual;
    settings.runtimeDir = sinkDir;
    relay::Settings::Set(settings);
    std::shared_ptr<IDepot> sink;
    try {
        sink = IDepot::Connect();
        if (!sink) error = "the connect call to the string sink gave no proxy";
    } catch (const std::exception& e) {
        error = std::string("no connection to the string sink: ") + e.what();
    }
    relay::Settings::Set(usual);
    return sink;
}

void StopStringSink() {
    if (stopPipe >= 0) close(stopPipe);
    stopPipe = -1;
    if (sinkPid > 0) {
        int status = 0;
        waitpid(sinkPid, &status, 0);
    }
    sinkPid = -1;
}

int StringSinkPid() {
    return sinkPid;
}

void RegisterStringBenchmarks(IDepot* sink) {
    benchmark::RegisterBenchmark("process/sink_getJdfJmfDisk", SinkCall, sink)->UseRealTime();
    for (int size : kStringSizes) {
        benchmark::RegisterBenchmark(("process/string_" + SizeName(size)).c_str(), SendString, sink,
                                     size)
            ->UseRealTime();
    }
    for (int size : kEchoSizes) {
        benchmark::RegisterBenchmark(("process/echo_" + SizeName(size)).c_str(), EchoString, sink,
                                     size, false)
            ->UseRealTime();
    }
    // Only strings this long have their buffers kept for reuse.
    benchmark::RegisterBenchmark(("process/echo_" + SizeName(kLargestEcho) + kHandedBack).c_str(),
                                 EchoString, sink, kLargestEcho, true)
        ->UseRealTime();
}

}  // namespace bench
