// The service manager's end of the readiness protocol, for tests: a datagram socket that a
// service finds in $NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <string>

namespace samples {

class NotifySocket {
public:
    // Bound at `name`: a path, or '@' and an abstract name. Valid() tells whether that worked.
    explicit NotifySocket(std::string name);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // What NOTIFY_SOCKET must say.
    const std::string& Name() const { return name_; }
    // The next datagram; empty when none came in time.
    std::string Receive(std::chrono::milliseconds timeout);

private:
    std::string name_;
    int fd_ = -1;
};

}  // namespace samples
