// One end of a Windows pipe connection after its handshake: the frames of frame_codec.h, calls
// waiting for their replies, one thread that reads the pipe and a pool that serves the peer's
// requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <relay/bytestream.h>
#include <relay/transport.h>

#include "pipe/pipe_io.h"

namespace vexo::basekit::relay::detail {

class PipeConnection final : public Ipc::DataConnection {
public:
    // Takes the connected pipe (opened for overlapped I/O); `peer` names the other end in
    // diagnostics records. `whilePipeOpen` is held until the pipe's handle is closed.
    PipeConnection(UniqueHandle pipe, std::string peer,
                   std::shared_ptr<void> whilePipeOpen = nullptr);
    ~PipeConnection() override;
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    void Start(std::weak_ptr<Ipc::TransportOwner> handler) override;
    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override;
    void Close() override;
    bool IsOpen() const override;
    void SetCallTimeout(std::chrono::milliseconds timeout) override;

    // Holds `token` until the connection is closed, then lets go of it outside every lock.
    void KeepUntilClosed(std::shared_ptr<void> token);
    // Writes bytes that are no frame (the server's handshake answer) before the deadline; false
    // when they could not be written.
    bool SendRaw(const ByteStream& bytes, Clock::time_point deadline);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace vexo::basekit::relay::detail
