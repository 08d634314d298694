// One end of a Unix-socket connection after its handshake: the connection core over the
// socket's carrier.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <relay/bytestream.h>
#include <relay/transport.h>

#include "core/connection_core.h"
#include "socket/socket_io.h"

namespace vexo::basekit::relay::detail {

class SocketConnection final : public Ipc::DataConnection {
public:
    using Side = ConnectionCore::Side;

    // Takes the connected socket; `peer` names the other end in diagnostics records.
    SocketConnection(UniqueFd socket, Side side, std::string peer);
    ~SocketConnection() override;
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    void Start(std::weak_ptr<Ipc::TransportOwner> handler) override;
    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override;
    std::shared_ptr<ByteStream> CallWithLateReply(std::shared_ptr<ByteStream> request,
                                                  LateReply onLate) override;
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

private:
    // The core's threads may outlive this object for a moment; they keep the core, and the
    // core keeps its carrier.
    std::shared_ptr<ConnectionCore> core_;
};

}  // namespace vexo::basekit::relay::detail
