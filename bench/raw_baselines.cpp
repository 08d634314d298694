// The physical limits the library is measured against: a second process answering over Unix
// stream sockets with nothing else in the way. Small calls are 13 bytes out (the size of a release
// call) and 12 back; bulk transfers are a 4-byte length and that many bytes out, 4 bytes back;
// echoes the same length and bytes both ways. The peer serves every socket with batched reads
// and writes: each read takes all that arrived and each write answers all of it at once, the
// best a transport can do. One ping-pong polls at both ends for kPollMicroseconds before it
// blocks, as the library's caller does.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <relay/little_endian.h>

#include "bench.h"
#include "platform/cpu_relax.h"

namespace bench {
namespace {

namespace le = vexo::basekit::relay::le;

constexpr unsigned kRequestSize = 13;
constexpr unsigned kReplySize = 12;
constexpr int kPipelineDepth = 16;

// The client ends: one for the ping-pong, the polling ping-pong and the pipeline each, one per
// thread, one for bulk and one for echoes.
int pingSocket = -1;
int pollingSocket = -1;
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

// As ReadSome, but tries without blocking for kPollMicroseconds first.
size_t ReadSomePolling(int fd, unsigned char* data, size_t capacity) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(kPollMicroseconds);
    for (unsigned i = 1;; ++i) {
        const ssize_t n = recv(fd, data, capacity, MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
        if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
        vexo::basekit::relay::detail::platform::CpuRelax();
    }
    return ReadSome(fd, data, capacity);
}

bool ReadAllPolling(int fd, unsigned char* data, size_t size) {
    while (size > 0) {
        const size_t n = ReadSomePolling(fd, data, size);
        if (n == 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// Small calls: every request that one read brought is answered in one write.
void ServeCalls(int fd, bool polling) {
    std::vector<unsigned char> in(64 * kRequestSize);
    std::vector<unsigned char> out(64 * kReplySize);
    size_t have = 0;
    for (;;) {
        const size_t n = polling ? ReadSomePolling(fd, in.data() + have, in.size() - have)
                                 : ReadSome(fd, in.data() + have, in.size() - have);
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

// Echoes: each message goes back as it came, length and bytes, from one buffer kept for the
// largest so far.
void ServeEcho(int fd) {
    std::vector<unsigned char> buffer;
    unsigned char header[4];
    while (ReadAll(fd, header, sizeof header)) {
        const std::uint32_t size = le::GetU32(header);
        if (size > static_cast<std::uint32_t>(kLargestMessage)) return;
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
    CpuCounters cpu(state, peerPid);
    for (auto _ : state) {
        if (!WriteAll(fd, request, sizeof request) || !ReadAll(fd, reply, sizeof reply)) {
            state.SkipWithError("the raw peer went away");
            break;
        }
        ++request[0];
    }
    cpu.Finish(state);
    state.SetItemsProcessed(state.iterations());
}

// Both ends poll before they block.
void RawPollingPingPong(benchmark::State& state) {
    unsigned char request[kRequestSize] = {};
    unsigned char reply[kReplySize];
    CpuCounters cpu(state, peerPid);
    for (auto _ : state) {
        if (!WriteAll(pollingSocket, request, sizeof request) ||
            !ReadAllPolling(pollingSocket, reply, sizeof reply)) {
            state.SkipWithError("the raw peer went away");
            break;
        }
        ++request[0];
    }
    cpu.Finish(state);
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
    CpuCounters cpu(state, peerPid);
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
    cpu.Finish(state);
    // Replies still on their way belong to no iteration but must not reach the next run.
    const size_t rest = static_cast<size_t>(inFlight) * kReplySize - partial;
    if (rest > 0 && !ReadAll(pipelineSocket, replies, rest)) state.SkipWithError("lost replies");
    state.SetItemsProcessed(state.iterations());
}

void RawTransfer(benchmark::State& state, std::uint32_t size) {
    std::vector<unsigned char> message(4 + size, 'x');
    le::PutU32(message.data(), size);
    unsigned char ack[4];
    CpuCounters cpu(state, peerPid);
    for (auto _ : state) {
        if (!WriteAll(bulkSocket, message.data(), message.size()) ||
            !ReadAll(bulkSocket, ack, sizeof ack)) {
            state.SkipWithError("the raw peer went away");
            break;
        }
    }
    cpu.Finish(state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void RawEcho(benchmark::State& state, std::uint32_t size) {
    std::vector<unsigned char> message(4 + size, 'x');
    le::PutU32(message.data(), size);
    std::vector<unsigned char> back(4 + size);
    // Counted from the second echo, as depoti's is: the first sizes the peer's buffer.
    if (!WriteAll(echoSocket, message.data(), message.size()) ||
        !ReadAll(echoSocket, back.data(), back.size())) {
        state.SkipWithError("the raw peer went away");
        return;
    }
    PageFaults faults(peerPid);
    CpuCounters cpu(state, peerPid);
    for (auto _ : state) {
        if (!WriteAll(echoSocket, message.data(), message.size()) ||
            !ReadAll(echoSocket, back.data(), back.size())) {
            state.SkipWithError("the raw peer went away");
            break;
        }
    }
    faults.Count(state);
    cpu.Finish(state);
    if (le::GetU32(back.data()) != size) state.SkipWithError("the echo has another length");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

}  // namespace

bool StartRawPeer(std::string& error) {
    // The peer's ends: the small calls' (the polling one second), then bulk, then echo.
    int callEnds[3 + kMaxThreads];
    int bulkEnd = -1, echoEnd = -1;
    int n = 0;
    bool made = MakePair(pingSocket, callEnds[n++], error) &&
                MakePair(pollingSocket, callEnds[n++], error) &&
                MakePair(pipelineSocket, callEnds[n++], error);
    for (int i = 0; made && i < kMaxThreads; ++i) {
        made = MakePair(threadSockets[i], callEnds[n++], error);
    }
    made = made && MakePair(bulkSocket, bulkEnd, error) && MakePair(echoSocket, echoEnd, error);
    if (!made) return false;
    peerPid = fork();
    if (peerPid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (peerPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Only the parent's ends may keep the sockets open: the servers end at its close.
        for (int fd : {pingSocket, pollingSocket, pipelineSocket, bulkSocket, echoSocket})
            close(fd);
        for (int fd : threadSockets) close(fd);
        std::vector<std::thread> servers;
        for (int i = 0; i < n; ++i) servers.emplace_back(ServeCalls, callEnds[i], i == 1);
        servers.emplace_back(ServeEcho, echoEnd);
        ServeBulk(bulkEnd);
        for (std::thread& server : servers) server.join();
        _exit(0);
    }
    for (int i = 0; i < n; ++i) close(callEnds[i]);
    close(bulkEnd);
    close(echoEnd);
    return true;
}

int RawPeerPid() {
    return peerPid;
}

void StopRawPeer() {
    // The peer's servers end at end of file.
    for (int* fd : {&pingSocket, &pollingSocket, &pipelineSocket, &bulkSocket, &echoSocket}) {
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
    benchmark::RegisterBenchmark("raw/pingpong_polling", RawPollingPingPong)->UseRealTime();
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
