// The physical limits the library is measured against: a second process answering over Unix
// stream sockets with nothing else in the way. Small calls are 13 bytes out (the size of a release
// call) and 12 back; bulk transfers are a 4-byte length and that many bytes out, 4 bytes back;
// echoes are a 4-byte length and that many bytes out, and the same back.
// The peer serves every socket with batched reads and writes: each read takes all that arrived
// and each write answers all of it at once, the best a transport can do.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <relay/little_endian.h>

#include "bench.h"

namespace bench {
namespace {

namespace le = vexo::basekit::relay::le;

constexpr unsigned kRequestSize = 13;
constexpr unsigned kReplySize = 12;
constexpr int kPipelineDepth = 16;

// The client ends: one for the ping-pong and the pipeline each, one per thread, one for bulk.
int pingSocket = -1;
int pipelineSocket = -1;
int threadSockets[kMaxThreads];
int bulkSocket = -1;
int echoSocket = -1;
pid_t peerPid = -1;

// Whole transfers only, as a transport does: short reads and writes and EINTR are retried.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads what is there (at least one byte); 0 at end of file or on an error.
size_t ReadSome(int fd, unsigned char* data, size_t capacity) {
    for (;;) {
        const ssize_t n = read(fd, data, capacity);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

// Small calls: every request that one read brought is answered in one write.
void ServeCalls(int fd) {
    std::vector<unsigned char> in(64 * kRequestSize);
    std::vector<unsigned char> out(64 * kReplySize);
    size_t have = 0;
    for (;;) {
        const size_t n = ReadSome(fd, in.data() + have, in.size() - have);
        if (n == 0) return;
        have += n;
        const size_t requests = have / kRequestSize;
        for (size_t i = 0; i < requests; ++i) {
            std::memset(&out[i * kReplySize], 0, kReplySize);
            out[i * kReplySize] = in[i * kRequestSize];
        }
        if (!WriteAll(fd, out.data(), requests * kReplySize)) return;
        have -= requests * kRequestSize;
        std::memmove(in.data(), in.data() + requests * kRequestSize, have);
    }
}

// Bulk: one buffer, kept for the largest transfer so far, receives each one.
void ServeBulk(int fd) {
    std::vector<unsigned char> buffer;
    unsigned char header[4];
    while (ReadAll(fd, header, sizeof header)) {
        const std::uint32_t size = le::GetU32(header);
        if (buffer.size() < size) buffer.resize(size);
        if (!ReadAll(fd, buffer.data(), size)) return;
        if (!WriteAll(fd, header, sizeof header)) return;
    }
}

// Echo: one buffer, kept for the largest message so far, takes each one and sends it back.
void ServeEcho(int fd) {
    std::vector<unsigned char> buffer;
    unsigned char header[4];
    while (ReadAll(fd, header, sizeof header)) {
        const std::uint32_t size = le::GetU32(header);
        if (buffer.size() < size) buffer.resize(size);
        if (!ReadAll(fd, buffer.data(), size)) return;
        if (!WriteAll(fd, header, sizeof header) || !WriteAll(fd, buffer.data(), size)) return;
    }
}

bool MakePair(int& mine, int& theirs, std::string& error) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    mine = fds[0];
    theirs = fds[1];
    return true;
}

void RawPingPong(benchmark::State& state) {
    const int fd = state.threads() > 1 ? threadSockets[state.thread_index()] : pingSocket;
    unsigned char request[kRequestSize] = {};
    unsigned char reply[kReplySize];
    for (auto _ : state) {
        if (!WriteAll(fd, request, sizeof request) || !ReadAll(fd, reply, sizeof reply)) {
            state.SkipWithError("the raw peer went away");
            break;
        }
        ++request[0];
    }
    state.SetItemsProcessed(state.iterations());
}

// 16 calls in flight on one connection: each read takes every reply that arrived, and the calls
// that replaces go out together in one write.
void RawPipelined(benchmark::State& state) {
    unsigned char requests[kPipelineDepth * kRequestSize] = {};
    unsigned char replies[kPipelineDepth * kReplySize];
    size_t partial = 0;  // bytes of a reply not yet whole
    int inFlight = 0;
    int answered = 0;  // whole replies read and not yet counted as iterations
    for (auto _ : state) {
        if (answered == 0) {
            const int more = kPipelineDepth - inFlight;
            if (!WriteAll(pipelineSocket, requests, static_cast<size_t>(more) * kRequestSize)) {
                state.SkipWithError("the raw peer went away");
                break;
            }
            inFlight += more;
            while (answered == 0) {
                const size_t n = ReadSome(pipelineSocket, replies + partial,
                                          static_cast<size_t>(inFlight) * kReplySize - partial);
                if (n == 0) break;
                partial += n;
                answered = static_cast<int>(partial / kReplySize);
                partial %= kReplySize;
                std::memmove(replies, replies + answered * kReplySize, partial);
                inFlight -= answered;
            }
            if (answered == 0) {
                state.SkipWithError("the raw peer went away");
                break;
            }
        }
        --answered;
    }
    // Replies still on their way belong to no iteration but must not reach the next run.
    const size_t rest = static_cast<size_t>(inFlight) * kReplySize - partial;
    if (rest > 0 && !ReadAll(pipelineSocket, replies, rest)) state.SkipWithError("lost replies");
    state.SetItemsProcessed(state.iterations());
}

void RawTransfer(benchmark::State& state, std::uint32_t size) {
    std::vector<unsigned char> message(4 + size, 'x');
    le::PutU32(message.data(), size);
    unsigned char ack[4];
    for (auto _ : state) {
        if (!WriteAll(bulkSocket, message.data(), message.size()) ||
            !ReadAll(bulkSocket, ack, sizeof ack)) {
            state.SkipWithError("the raw peer went away");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The bytes go out from one buffer and come back into another, both kept across the calls, as a
// transport that owns its buffers would do it.
void RawEcho(benchmark::State& state, std::uint32_t size) {
    std::vector<unsigned char> message(4 + size, 'x');
    le::PutU32(message.data(), size);
    std::vector<unsigned char> back(4 + size);
    PageFaults faults(peerPid);
    for (auto _ : state) {
        if (!WriteAll(echoSocket, message.data(), message.size()) ||
            !ReadAll(echoSocket, back.data(), back.size())) {
            state.SkipWithError("the raw peer went away");
            break;
        }
    }
    faults.Count(state);
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(size));
}

}  // namespace

bool StartRawPeer(std::string& error) {
    int peerEnds[2 + kMaxThreads + 2];
    int n = 0;
    bool made = MakePair(pingSocket, peerEnds[n++], error) &&
                MakePair(pipelineSocket, peerEnds[n++], error);
    for (int i = 0; made && i < kMaxThreads; ++i) {
        made = MakePair(threadSockets[i], peerEnds[n++], error);
    }
    made = made && MakePair(bulkSocket, peerEnds[n++], error) &&
           MakePair(echoSocket, peerEnds[n++], error);
    if (!made) return false;
    peerPid = fork();
    if (peerPid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (peerPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Only the parent's ends may keep the sockets open: the servers end at its close.
        for (int fd : {pingSocket, pipelineSocket, bulkSocket, echoSocket}) close(fd);
        for (int fd : threadSockets) close(fd);
        std::vector<std::thread> servers;
        for (int i = 0; i + 2 < n; ++i) servers.emplace_back(ServeCalls, peerEnds[i]);
        servers.emplace_back(ServeEcho, peerEnds[n - 1]);
        ServeBulk(peerEnds[n - 2]);
        for (std::thread& server : servers) server.join();
        _exit(0);
    }
    for (int i = 0; i < n; ++i) close(peerEnds[i]);
    return true;
}

void StopRawPeer() {
    // The peer's servers end at end of file.
    for (int* fd : {&pingSocket, &pipelineSocket, &bulkSocket, &echoSocket}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    for (int& fd : threadSockets) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (peerPid > 0) {
        int status = 0;
        waitpid(peerPid, &status, 0);
    }
    peerPid = -1;
}

void RegisterRawBenchmarks() {
    benchmark::RegisterBenchmark("raw/pingpong_13B_12B", RawPingPong)->UseRealTime();
    benchmark::RegisterBenchmark("raw/pipelined_16_in_flight", RawPipelined)->UseRealTime();
    benchmark::RegisterBenchmark("raw/pingpong_connection_per_thread", RawPingPong)
        ->Threads(kMaxThreads)
        ->UseRealTime();
    for (int size : kStringSizes) {
        benchmark::RegisterBenchmark(("raw/transfer_" + SizeName(size)).c_str(), RawTransfer,
                                     static_cast<std::uint32_t>(size))
            ->UseRealTime();
    }
    for (int size : kEchoSizes) {
        benchmark::RegisterBenchmark(("raw/echo_" + SizeName(size)).c_str(), RawEcho,
                                     static_cast<std::uint32_t>(size))
            ->UseRealTime();
    }
}

}  // namespace bench
