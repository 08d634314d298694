// One thread for the whole process that watches the sockets nobody reads: a connection with
// nothing to read gives its reader thread up and has its socket watched here, so that an idle
// connection costs no thread. When bytes (or the end) arrive, the connection is woken once and
// takes a thread to read them.
#pragma once

#include <cstdint>
#include <functional>

namespace vexo::basekit::relay::detail {

class IdlePoller {
public:
    // Runs `wake` once, on the poller's thread, when `fd` becomes readable or hangs up. Returns
    // a ticket for Forget, or 0 when the socket cannot be watched (the caller keeps reading it
    // itself).
    static std::uint64_t Watch(int fd, std::function<void()> wake);
    // `wake` will not run for this ticket any more (it may be running right now).
    static void Forget(std::uint64_t ticket);
};

}  // namespace vexo::basekit::relay::detail
