/*
 * Runs a connection by putting the shared connection core on top of a pipe carrier. The public
 * constructor builds the carrier and passes it to the private one, which shares it between the
 * core and this object. Start hands over to the core, while SendRaw goes past it straight to the
 * carrier, so raw bytes must be sent before framed traffic begins.
 */
#include "pipe/pipe_connection.h"

#include <string>
#include <utility>

#include "records.h"

namespace vexo::basekit::relay::detail {

PipeConnection::PipeConnection(UniqueHandle pipe, Side side, std::string peer,
                               std::shared_ptr<void> whilePipeOpen, std::uint32_t options,
                               UniqueHandle readEvent)
    : PipeConnection(
          std::make_shared<PipeCarrier>(
              std::move(pipe), side == Side::Server ? PipeEnd::Server : PipeEnd::Client,
              PipeCarrier::kDefaultIdleRead, std::move(whilePipeOpen), std::move(readEvent)),
          side, std::move(peer)) {
    Core().UseOptions(options);
}

// The core gets copies of carrier and name: bases are initialised before members, so the moves
// below come after.
PipeConnection::PipeConnection(std::shared_ptr<PipeCarrier> carrier, Side side, std::string peer)
    : CarriedConnection(std::make_shared<ConnectionCore>(carrier, side, peer)),
      carrier_(std::move(carrier)),
      peer_(std::move(peer)) {}

void PipeConnection::Start(std::weak_ptr<Ipc::TransportOwner> handler) {
    if (carrier_->Valid()) {
        CarriedConnection::Start(std::move(handler));
        return;
    }
    // Without its events the carrier moves nothing: the connection ends before it starts.
    Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeConnection::Start",
           kEndpointFault, "no events for the pipe to " + peer_ + "; the connection ends");
    Core().Close();
    Core().Start(std::move(handler));
    Core().Notify();
}

bool PipeConnection::SendRaw(const ByteStream& bytes, Clock::time_point deadline) {
    if (!Core().IsOpen()) return false;
    IoPart part{const_cast<unsigned char*>(bytes.Data()), bytes.Size()};
    std::size_t first = 0;
    // Ok can come while the write is still in flight, with short bytes already copied by the
    // carrier.
    return carrier_->Send(&part, 1, deadline, first).status == IoStatus::Ok;
}

}  // namespace vexo::basekit::relay::detail
