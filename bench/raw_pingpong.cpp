// The physical limit of one round trip: two processes, a Unix stream socket, 13 bytes out (the
// size of a release call) and 12 back, with nothing else in the way.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench.h"

namespace bench {
namespace {

constexpr unsigned kRequestSize = 13;
constexpr unsigned kReplySize = 12;

int peerSocket = -1;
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

void ServePeer(int fd) {
    unsigned char request[kRequestSize];
    unsigned char reply[kReplySize] = {};
    while (ReadAll(fd, request, sizeof request)) {
        reply[0] = request[0];
        if (!WriteAll(fd, reply, sizeof reply)) break;
    }
    _exit(0);
}

void RawPingPong(benchmark::State& state) {
    unsigned char request[kRequestSize] = {};
    unsigned char reply[kReplySize];
    for (auto _ : state) {
        if (!WriteAll(peerSocket, request, sizeof request) ||
            !ReadAll(peerSocket, reply, sizeof reply)) {
            state.SkipWithError("the raw peer went away");
            break;
        }
        ++request[0];
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

bool StartRawPeer(std::string& error) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    peerPid = fork();
    if (peerPid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (peerPid == 0) {
        close(fds[0]);
        ServePeer(fds[1]);
    }
    close(fds[1]);
    peerSocket = fds[0];
    return true;
}

void StopRawPeer() {
    if (peerSocket >= 0) close(peerSocket);  // the peer ends at end of file
    peerSocket = -1;
    if (peerPid > 0) {
        int status = 0;
        waitpid(peerPid, &status, 0);
    }
    peerPid = -1;
}

void RegisterRawBenchmark() {
    benchmark::RegisterBenchmark("raw/pingpong_13B_12B", RawPingPong)->UseRealTime();
}

}  // namespace bench
