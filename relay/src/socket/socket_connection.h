// One end of a Unix-socket connection after its handshake: frames, calls and the threads that
// read the socket and serve the peer's requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <relay/bytestream.h>
#include <relay/transport.h>

#include "socket/socket_io.h"

namespace vexo::basekit::relay::detail {

class SocketConnection final : public Ipc::DataConnection {
public:
    enum class Side { Client, Server };

    // Takes the connected socket; `peer` names the other end in diagnostics records.
    SocketConnection(UniqueFd socket, Side side, std::string peer);
    ~SocketConnection() override;
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    void Start(std::weak_ptr<Ipc::TransportOwner> handler) override;
    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override;
    void Close() override;
    bool IsOpen() const override;
    bool SendsLentBytes() const override { return true; }
    void OnFree(const std::shared_ptr<ByteStream>& stream) override;
    void SetCallTimeout(std::chrono::milliseconds timeout) override;
    void WatchForLoss() override;
    Ipc::TransportStatistics Statistics() const override;

    // Holds `token` until the connection is closed (peer gone, protocol fault or Close), then
    // lets go of it outside every lock of the connection.
    void KeepUntilClosed(std::shared_ptr<void> token);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace vexo::basekit::relay::detail
