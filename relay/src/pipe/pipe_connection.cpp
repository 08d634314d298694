#include "pipe/pipe_connection.h"

#include <string>
#include <utility>

#include "records.h"

namespace vexo::basekit::relay::detail {

PipeConnection::PipeConnection(UniqueHandle pipe, Side side, std::string peer,
                               std::shared_ptr<void> whilePipeOpen)
    : carrier_(std::make_shared<PipeCarrier>(
          std::move(pipe), side == Side::Server ? PipeEnd::Server : PipeEnd::Client,
          PipeCarrier::kDefaultIdleRead, std::move(whilePipeOpen))),
      core_(std::make_shared<ConnectionCore>(carrier_, side, peer)),
      peer_(std::move(peer)) {}

PipeConnection::~PipeConnection() {
    core_->Shutdown();
}

void PipeConnection::Start(std::weak_ptr<Ipc::TransportOwner> handler) {
    if (carrier_->Valid()) {
        core_->Start(std::move(handler));
        return;
    }
    // Without its events the carrier moves nothing: the connection ends before it starts.
    Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeConnection::Start",
           kEndpointFault, "no events for the pipe to " + peer_ + "; the connection ends");
    core_->Close();
    core_->Start(std::move(handler));
    core_->Notify();
}

std::shared_ptr<ByteStream> PipeConnection::Call(std::shared_ptr<ByteStream> request,
                                                 bool expectReply) {
    return core_->Call(std::move(request), expectReply);
}

std::shared_ptr<ByteStream> PipeConnection::CallWithLateReply(std::shared_ptr<ByteStream> request,
                                                              LateReply onLate) {
    return core_->CallWithLateReply(std::move(request), std::move(onLate));
}

void PipeConnection::Close() {
    if (core_->Close()) core_->Notify();
}

bool PipeConnection::IsOpen() const {
    return core_->IsOpen();
}

void PipeConnection::OnFree(const std::shared_ptr<ByteStream>& stream) {
    core_->OnFree(stream);
}

void PipeConnection::SetCallTimeout(std::chrono::milliseconds timeout) {
    core_->SetCallTimeout(timeout);
}

void PipeConnection::WatchForLoss() {
    core_->WatchForLoss();
}

Ipc::TransportStatistics PipeConnection::Statistics() const {
    return core_->Statistics();
}

void PipeConnection::KeepUntilClosed(std::shared_ptr<void> token) {
    core_->KeepUntilClosed(std::move(token));
}

bool PipeConnection::SendRaw(const ByteStream& bytes, Clock::time_point deadline) {
    if (!core_->IsOpen()) return false;
    IoPart part{const_cast<unsigned char*>(bytes.Data()), bytes.Size()};
    std::size_t first = 0;
    return carrier_->Send(&part, 1, deadline, first).status == IoStatus::Ok;
}

}  // namespace vexo::basekit::relay::detail
