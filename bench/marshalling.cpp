// Encoding and decoding of a list of 1000 RecoveredFile values, with the allocations each message
// costs. The allocations are counted by replacing the global operator new in this executable.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <relay/testing.h>

#include "bench.h"

namespace {

// Per thread, so that the runtime's idle threads do not count; and for the process, for a
// service whose threads do the work.
thread_local std::int64_t allocations = 0;
std::atomic<std::int64_t> processAllocations{0};

void* Allocate(std::size_t size) {
    ++allocations;
    processAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    ++allocations;
    processAllocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Default visibility: the shared libraries must resolve to these, not to the C++ runtime's.
#define BENCH_EXPORT __attribute__((visibility("default")))

BENCH_EXPORT void* operator new(std::size_t size) {
    return Allocate(size);
}
BENCH_EXPORT void* operator new[](std::size_t size) {
    return Allocate(size);
}
BENCH_EXPORT void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
BENCH_EXPORT void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
BENCH_EXPORT void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
BENCH_EXPORT void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
BENCH_EXPORT void operator delete(void* p) noexcept {
    std::free(p);
}
BENCH_EXPORT void operator delete[](void* p) noexcept {
    std::free(p);
}
BENCH_EXPORT void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
BENCH_EXPORT void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
BENCH_EXPORT void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
BENCH_EXPORT void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
BENCH_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
BENCH_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace bench {

std::int64_t AllocationsOnThisThread() {
    return allocations;
}

std::int64_t AllocationsInThisProcess() {
    return processAllocations.load(std::memory_order_relaxed);
}

namespace {

using namespace vexo::iface::depoti;
namespace relay = vexo::basekit::relay;

constexpr int kListSize = 1000;

// Names as a controller makes them: short ones fit a string's inline buffer, long ones do not.
std::vector<RecoveredFile> MakeList(bool longNames) {
    std::vector<RecoveredFile> list;
    list.reserve(kListSize);
    for (int i = 0; i < kListSize; ++i) {
        char name[64];
        std::snprintf(name, sizeof name,
                      longNames ? "order-4711-sheet-%04d-front.tif" : "p%04d.prn", i);
        list.emplace_back(i + 1, name, 1.7e9 + i);
    }
    return list;
}

struct Connection {
    std::shared_ptr<relay::ConnectionHandler> handler;
    std::shared_ptr<relay::ConnectionHandler> peer;
    std::shared_ptr<InterfaceBrokers> brokers;
};

// Messages are allocated by a connection, as every proxy and stub does.
Connection MakeConnection() {
    Connection c;
    std::tie(c.handler, c.peer) = relay::MakeLoopbackPair({"depoti"});
    c.brokers = MakeInterfaceBrokers();
    return c;
}

// SizeOf, one allocation of the message, Encode: what a sender does per message.
void Encode(benchmark::State& state, bool longNames) {
    const std::vector<RecoveredFile> list = MakeList(longNames);
    const Connection c = MakeConnection();
    std::int64_t counted = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::int64_t before = AllocationsOnThisThread();
        const int size = RecoveredFilesListMarshaller::SizeOf(list);
        std::shared_ptr<relay::ByteStream> stream = c.handler->Allocate(size);
        RecoveredFilesListMarshaller::Encode(stream, list, c.handler, c.brokers);
        counted += AllocationsOnThisThread() - before;
        bytes += stream->Size();
        if (stream->Size() != static_cast<unsigned>(size)) {
            state.SkipWithError("SizeOf differs from what Encode wrote");
            break;
        }
        benchmark::DoNotOptimize(stream->Data());
    }
    state.SetBytesProcessed(bytes);
    state.counters["allocs/msg"] = static_cast<double>(counted) / state.iterations();
}

// Decode of one encoded message; the decoded values need their own memory, so this reports the
// allocations per decoded element besides those per message.
void Decode(benchmark::State& state, bool longNames) {
    const std::vector<RecoveredFile> list = MakeList(longNames);
    const Connection c = MakeConnection();
    const int size = RecoveredFilesListMarshaller::SizeOf(list);
    std::shared_ptr<relay::ByteStream> stream = c.handler->Allocate(size);
    RecoveredFilesListMarshaller::Encode(stream, list, c.handler, c.brokers);
    std::int64_t counted = 0;
    for (auto _ : state) {
        stream->Seek(0);
        const std::int64_t before = AllocationsOnThisThread();
        std::vector<RecoveredFile> decoded =
            RecoveredFilesListMarshaller::Decode(stream, c.handler, c.brokers);
        counted += AllocationsOnThisThread() - before;
        if (decoded.size() != list.size() || decoded.back() != list.back()) {
            state.SkipWithError("decoded list differs");
            break;
        }
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.counters["allocs/msg"] = static_cast<double>(counted) / state.iterations();
    state.counters["allocs/elem"] = static_cast<double>(counted) / state.iterations() / kListSize;
}

}  // namespace

void RegisterMarshallingBenchmarks() {
    benchmark::RegisterBenchmark("marshal/encode_1000_short_names", Encode, false);
    benchmark::RegisterBenchmark("marshal/encode_1000_long_names", Encode, true);
    benchmark::RegisterBenchmark("marshal/decode_1000_short_names", Decode, false);
    benchmark::RegisterBenchmark("marshal/decode_1000_long_names", Decode, true);
}

}  // namespace bench
