// One end of a Windows pipe connection after its handshake: the connection core over the
// pipe's carrier.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <relay/bytestream.h>
#include <relay/transport.h>

#include "core/connection_core.h"
#include "pipe/pipe_carrier.h"

namespace vexo::basekit::relay::detail {

class PipeConnection final : public Ipc::DataConnection {
public:
    using Side = ConnectionCore::Side;

    // Takes the connected pipe (opened for overlapped I/O) at `side`'s end; `peer` names the
    // other end in diagnostics records. `whilePipeOpen` is held until the pipe's handle is
    // closed.
    PipeConnection(UniqueHandle pipe, Side side, std::string peer,
                   std::shared_ptr<void> whilePipeOpen = nullptr);
    ~PipeConnection() override;
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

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
    // Writes bytes that are no frame (the server's handshake answer) before the deadline; false
    // when they could not be written. Only before the peer's first frame: nothing else writes
    // then.
    bool SendRaw(const ByteStream& bytes, Clock::time_point deadline);

private:
    std::shared_ptr<PipeCarrier> carrier_;
    // The core's threads may outlive this object for a moment; they keep the core, and the
    // core keeps its carrier.
    std::shared_ptr<ConnectionCore> core_;
    const std::string peer_;
};

}  // namespace vexo::basekit::relay::detail
