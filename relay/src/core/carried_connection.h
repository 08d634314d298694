// A transport that is the connection core over one carrier: what the socket's and the pipe's
// connections share, so that each adds only how it makes its carrier.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <relay/bytestream.h>
#include <relay/transport.h>

#include "core/connection_core.h"

namespace vexo::basekit::relay::detail {

class CarriedConnection : public Ipc::DataConnection {
public:
    using Side = ConnectionCore::Side;

    ~CarriedConnection() override;
    CarriedConnection(const CarriedConnection&) = delete;
    CarriedConnection& operator=(const CarriedConnection&) = delete;

    void Start(std::weak_ptr<Ipc::TransportOwner> handler) override;
    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override;
    std::shared_ptr<ByteStream> CallWithLateReply(std::shared_ptr<ByteStream> request,
                                                  LateReply onLate) override;
    void StartCalls(CallStart* calls, std::size_t count) override;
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

protected:
    explicit CarriedConnection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

    ConnectionCore& Core() const { return *core_; }

private:
    // The core's threads may outlive this object for a moment; they keep the core, and the
    // core keeps its carrier.
    const std::shared_ptr<ConnectionCore> core_;
};

}  // namespace vexo::basekit::relay::detail
