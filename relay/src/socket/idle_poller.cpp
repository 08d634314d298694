#include "socket/idle_poller.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sys/epoll.h>
#include <unistd.h>

#include <relay/settings.h>

#include "core/spin_wait.h"
#include "platform/process.h"
#include "records.h"
#include "socket/socket_io.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {
namespace {

Clock::duration PollWindow() {
    return std::chrono::microseconds(Settings::Get().spinMicroseconds);
}

struct Poller {
    // Whether a thread back from an arrival polls the set before it blocks (PollFirst).
    SpinPolicy spin{PollWindow()};
    Mutex mutex;
    int epoll RELAY_GUARDED_BY(mutex) = -1;
    int threads RELAY_GUARDED_BY(mutex) = 0;
    int waiting RELAY_GUARDED_BY(mutex) = 0;  // in epoll_wait, or about to be
    bool failed RELAY_GUARDED_BY(mutex) = false;
    std::uint64_t next RELAY_GUARDED_BY(mutex) = 1;
    // Shared, so that a thread runs one without holding the lock and without copying it.
    std::unordered_map<std::uint64_t, std::shared_ptr<const IdlePoller::Ready>> watched
        RELAY_GUARDED_BY(mutex);
};

// Sockets are spread over epoll sets, each with threads of its own, so that on many cores the
// threads of busy connections do not all queue on the one lock of a single set. Few sets: a
// stream of requests from many connections in turn wakes the warm thread of one set, where with
// a set per two cores every request woke another, cold one (1,000 connections called in turn,
// 15 cores: 7 sets cost the server 1.46 to 1.87 times one connection's CPU per call, one set
// 1.17 to 1.40, with the same rate for 16 connections busy at once).
int ShardCount() {
    static const int count = [] {
        const int cores = platform::UsableCores();
        return std::clamp(cores / 16, 1, IdlePoller::kMaxShards);
    }();
    return count;
}

// Never destroyed: their threads run until the process ends.
Poller* ShardArray() {
    static Poller* shards = new Poller[IdlePoller::kMaxShards];
    return shards;
}

unsigned ShardIndex(int fd) {
    return static_cast<unsigned>(fd) % static_cast<unsigned>(ShardCount());
}

// A ticket names its shard in its low bits.
constexpr int kShardBits = 4;
static_assert((1 << kShardBits) >= IdlePoller::kMaxShards, "a ticket names its shard");

void Run(Poller& poller, int epoll);

// One more thread, which counts as waiting from now on.
bool StartThread(Poller& poller) RELAY_REQUIRES(poller.mutex) {
    try {
        std::thread(Run, std::ref(poller), poller.epoll).detach();
    } catch (const std::system_error& error) {
        if (!poller.failed) {
            poller.failed = true;
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::IdlePoller::Add", kNoThread,
                   std::string("cannot start a thread to watch idle sockets: ") + error.what());
        }
        return false;
    }
    ++poller.threads;
    ++poller.waiting;
    return true;
}

// A thread back from an arrival polls the set for a while before it blocks, as a caller does
// for its reply: with connections called in turn the next request comes within microseconds,
// and a thread that blocks meanwhile costs every request a wake. True with `n` set when it
// got something (an event, or an error).
bool PollFirst(Poller& poller, int epoll, epoll_event& event, int& n) {
    const Clock::duration window = poller.spin.Window();
    if (window == Clock::duration::zero() || !SpinSlot::MachineHasFreeCore()) return false;
    const SpinSlot slot(SpinSlot::Kind::Socket);
    if (!slot) return false;
    const bool came = SpinUntil(window, [&] {
        n = ::epoll_wait(epoll, &event, 1, 0);
        return n != 0;
    });
    poller.spin.Record(came && n > 0);
    return came;
}

void Run(Poller& poller, int epoll) {
    constexpr int kIdleMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(IdlePoller::kIdleTimeout).count());
    bool served = false;  // the last wait told of an arrival
    for (;;) {
        // One event at a time: the others stay for the threads that wait meanwhile.
        epoll_event event{};
        int n = 0;
        if (!served || !PollFirst(poller, epoll, event, n)) {
            n = ::epoll_wait(epoll, &event, 1, kIdleMs);
        }
        served = false;
        if (n < 0 && errno != EINTR) {
            Lock lock(poller.mutex);
            --poller.waiting;
            --poller.threads;
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::IdlePoller::Run",
                   kEndpointFault, "waiting for idle sockets failed: " + ErrorText(errno));
            return;
        }
        // epoll_event is packed on x86-64: its fields are copied out, never bound to a reference.
        const std::uint64_t ticket = event.data.u64;
        const bool ended = (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        std::shared_ptr<const IdlePoller::Ready> ready;
        {
            Lock lock(poller.mutex);
            if (n == 0 && poller.waiting > IdlePoller::kSpareThreads) {
                --poller.waiting;
                --poller.threads;
                return;
            }
            if (n <= 0) continue;
            auto found = poller.watched.find(ticket);
            if (found == poller.watched.end()) continue;
            ready = found->second;
            // This thread may be gone for long: the sockets still watched need another.
            --poller.waiting;
            if (poller.waiting == 0) StartThread(poller);
        }
        // Outside the lock: it takes the connection's lock, which Add and Arm are called under.
        (*ready)(ended);
        served = true;
        ready.reset();  // what it holds goes before this thread waits again
        Lock lock(poller.mutex);
        ++poller.waiting;
    }
}

Poller& ShardOfTicket(std::uint64_t ticket) {
    return ShardArray()[ticket & ((1u << kShardBits) - 1)];
}

void Control(std::uint64_t ticket, int fd, std::uint32_t events) {
    Poller& poller = ShardOfTicket(ticket);
    int epoll = -1;
    {
        Lock lock(poller.mutex);
        epoll = poller.epoll;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = ticket;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
}

constexpr std::uint32_t kArmed = EPOLLIN | EPOLLRDHUP | EPOLLET;

}  // namespace

std::uint64_t IdlePoller::Add(int fd, Ready ready) {
    Poller& poller = ShardArray()[ShardIndex(fd)];
    Lock lock(poller.mutex);
    if (poller.epoll < 0) {
        poller.epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (poller.epoll < 0) return 0;
    }
    if (poller.threads == 0 && !StartThread(poller)) return 0;
    const std::uint64_t ticket = (poller.next++ << kShardBits) | ShardIndex(fd);
    epoll_event event{};
    // Edge-triggered: every arrival is told once, to one of the threads that wait, and the
    // socket needs no re-arming after it.
    event.events = kArmed;
    event.data.u64 = ticket;
    if (::epoll_ctl(poller.epoll, EPOLL_CTL_ADD, fd, &event) != 0 &&
        (errno != EEXIST || ::epoll_ctl(poller.epoll, EPOLL_CTL_MOD, fd, &event) != 0)) {
        return 0;
    }
    poller.watched.emplace(ticket, std::make_shared<const IdlePoller::Ready>(std::move(ready)));
    return ticket;
}

void IdlePoller::Disarm(std::uint64_t ticket, int fd) {
    if (ticket != 0) Control(ticket, fd, 0);
}

void IdlePoller::Arm(std::uint64_t ticket, int fd) {
    // A modification looks at the socket at once: bytes already there are told right away.
    if (ticket != 0) Control(ticket, fd, kArmed);
}

void IdlePoller::Remove(std::uint64_t ticket, int fd) {
    if (ticket == 0) return;
    std::shared_ptr<const IdlePoller::Ready> dropped;
    Poller& poller = ShardOfTicket(ticket);
    Lock lock(poller.mutex);
    auto found = poller.watched.find(ticket);
    if (found == poller.watched.end()) return;
    dropped = std::move(found->second);
    poller.watched.erase(found);
    ::epoll_ctl(poller.epoll, EPOLL_CTL_DEL, fd, nullptr);
    lock.Unlock();
}

}  // namespace vexo::basekit::relay::detail
