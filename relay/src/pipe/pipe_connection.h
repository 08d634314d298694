// One end of a Windows pipe connection after its handshake: the connection core over the
// pipe's carrier.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <relay/bytestream.h>
#include <relay/transport.h>

#include "core/carried_connection.h"
#include "pipe/pipe_carrier.h"

namespace vexo::basekit::relay::detail {

class PipeConnection final : public CarriedConnection {
public:
    // Takes the connected pipe (opened for overlapped I/O) at `side`'s end; `peer` names the
    // other end in diagnostics records. `whilePipeOpen` is held until the pipe's handle is
    // closed; `options` are the handshake's (handshake_codec.h). `readEvent`, the event of the
    // handshake's transfers, serves the reads.
    PipeConnection(UniqueHandle pipe, Side side, std::string peer,
                   std::shared_ptr<void> whilePipeOpen = nullptr, std::uint32_t options = 0,
                   UniqueHandle readEvent = UniqueHandle());

    void Start(std::weak_ptr<Ipc::TransportOwner> handler) override;

    // Writes bytes that are no frame (the server's handshake answer) before the deadline; false
    // when they could not be written. Only before the peer's first frame: nothing else writes
    // then.
    bool SendRaw(const ByteStream& bytes, Clock::time_point deadline);

private:
    PipeConnection(std::shared_ptr<PipeCarrier> carrier, Side side, std::string peer);

    const std::shared_ptr<PipeCarrier> carrier_;
    const std::string peer_;
};

}  // namespace vexo::basekit::relay::detail
