/*
 * Runs a callback once when its idle socket has input or hangs up, from one detached thread
 * blocked on a process-wide epoll set. Watch arms the socket with a fresh ticket and files the
 * callback under it; the thread finds the callback by the event's ticket. Whichever of the thread
 * and Forget removes the entry first, under the mutex, decides whether it runs.
 */
#include "idle_poller.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sys/epoll.h>
#include <unistd.h>

#include "records.h"
#include "socket_io.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {
namespace {

struct Poller {
    Mutex mutex;
    int epoll GUARDED_BY(mutex) = -1;
    bool started GUARDED_BY(mutex) = false;
    // Starts at 1, as ticket 0 means "not watched".
    std::uint64_t next GUARDED_BY(mutex) = 1;
    std::unordered_map<std::uint64_t, std::function<void()>> watched GUARDED_BY(mutex);
};

// Never destroyed: its thread runs until the process ends.
Poller& ThePoller() {
    static Poller* poller = new Poller;
    return *poller;
}

void Run(Poller& poller, int epoll) {
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::IdlePoller::Run",
                   kEndpointFault, "waiting for idle sockets failed: " + ErrorText(errno));
            return;
        }
        for (int i = 0; i < n; ++i) {
            std::function<void()> wake;
            {
                Lock lock(poller.mutex);
                auto found = poller.watched.find(events[i].data.u64);
                // Forget leaves the socket armed, so an event may still come for a ticket already
                // dropped.
                if (found == poller.watched.end()) continue;
                wake = std::move(found->second);
                poller.watched.erase(found);
            }
            // Outside the lock: waking takes the connection's lock, which Watch is called under.
            wake();
        }
    }
}

}  // namespace

std::uint64_t IdlePoller::Watch(int fd, std::function<void()> wake) {
    Poller& poller = ThePoller();
    Lock lock(poller.mutex);
    if (poller.epoll < 0) {
        poller.epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (poller.epoll < 0) return 0;
    }
    if (!poller.started) {
        try {
            std::thread(Run, std::ref(poller), poller.epoll).detach();
            poller.started = true;
        } catch (const std::system_error&) {
            return 0;
        }
    }
    const std::uint64_t ticket = poller.next++;
    epoll_event event{};
    // One-shot: a socket is handed over once, and watched again only when it is idle again.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = ticket;
    // A one-shot socket stays in the set, disarmed, after its event, so MOD rearms it; ENOENT
    // means it is not in the set yet.
    if (::epoll_ctl(poller.epoll, EPOLL_CTL_MOD, fd, &event) != 0 &&
        (errno != ENOENT || ::epoll_ctl(poller.epoll, EPOLL_CTL_ADD, fd, &event) != 0)) {
        return 0;
    }
    // The event may fire before this line, but Run needs the mutex held here to look the ticket
    // up.
    poller.watched.emplace(ticket, std::move(wake));
    return ticket;
}

void IdlePoller::Forget(std::uint64_t ticket) {
    if (ticket == 0) return;
    // Declared before the lock and destroyed after it is released, so destructors of what the
    // callback captured run without the mutex.
    std::function<void()> dropped;
    Poller& poller = ThePoller();
    Lock lock(poller.mutex);
    auto found = poller.watched.find(ticket);
    if (found == poller.watched.end()) return;
    dropped = std::move(found->second);
    poller.watched.erase(found);
    lock.Unlock();
}

}  // namespace vexo::basekit::relay::detail
