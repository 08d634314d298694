#include "socket/socket_connection.h"

#include <utility>

#include "socket/socket_carrier.h"

namespace vexo::basekit::relay::detail {

SocketConnection::SocketConnection(UniqueFd socket, Side side, std::string peer)
    : core_(std::make_shared<ConnectionCore>(std::make_shared<SocketCarrier>(std::move(socket)),
                                             side, std::move(peer))) {}

SocketConnection::~SocketConnection() {
    core_->Shutdown();
}

void SocketConnection::Start(std::weak_ptr<Ipc::TransportOwner> handler) {
    core_->Start(std::move(handler));
}

std::shared_ptr<ByteStream> SocketConnection::Call(std::shared_ptr<ByteStream> request,
                                                   bool expectReply) {
    return core_->Call(std::move(request), expectReply);
}

std::shared_ptr<ByteStream> SocketConnection::CallWithLateReply(std::shared_ptr<ByteStream> request,
                                                                LateReply onLate) {
    return core_->CallWithLateReply(std::move(request), std::move(onLate));
}

void SocketConnection::Close() {
    if (core_->Close()) core_->Notify();
}

bool SocketConnection::IsOpen() const {
    return core_->IsOpen();
}

void SocketConnection::OnFree(const std::shared_ptr<ByteStream>& stream) {
    core_->OnFree(stream);
}

void SocketConnection::SetCallTimeout(std::chrono::milliseconds timeout) {
    core_->SetCallTimeout(timeout);
}

void SocketConnection::WatchForLoss() {
    core_->WatchForLoss();
}

Ipc::TransportStatistics SocketConnection::Statistics() const {
    return core_->Statistics();
}

void SocketConnection::KeepUntilClosed(std::shared_ptr<void> token) {
    core_->KeepUntilClosed(std::move(token));
}

}  // namespace vexo::basekit::relay::detail
