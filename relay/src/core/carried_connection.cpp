/*
 * Passes a transport's operations on to the connection core it shares with the core's threads,
 * adding only the order of steps when the connection ends.
 */
#include "core/carried_connection.h"

#include <utility>

namespace vexo::basekit::relay::detail {

CarriedConnection::~CarriedConnection() {
    // Joins the core's workers, except that one releasing this object on its own thread is
    // detached, as it cannot join itself.
    core_->Shutdown();
}

void CarriedConnection::Start(std::weak_ptr<Ipc::TransportOwner> handler) {
    core_->Start(std::move(handler));
}

std::shared_ptr<ByteStream> CarriedConnection::Call(std::shared_ptr<ByteStream> request,
                                                    bool expectReply) {
    return core_->Call(std::move(request), expectReply);
}

std::shared_ptr<ByteStream> CarriedConnection::CallWithLateReply(
    std::shared_ptr<ByteStream> request, LateReply onLate) {
    return core_->CallWithLateReply(std::move(request), std::move(onLate));
}

void CarriedConnection::StartCalls(CallStart* calls, std::size_t count) {
    core_->StartCalls(calls, count);
}

void CarriedConnection::Close() {
    // Only the call that really closed the core tells the owner; a repeated Close does nothing.
    if (core_->Close()) core_->Notify();
}

bool CarriedConnection::IsOpen() const {
    return core_->IsOpen();
}

void CarriedConnection::OnFree(const std::shared_ptr<ByteStream>& stream) {
    core_->OnFree(stream);
}

void CarriedConnection::SetCallTimeout(std::chrono::milliseconds timeout) {
    // Zero or less sets no limit, though a thread's own timeout or an enclosing deadline still
    // applies.
    core_->SetCallTimeout(timeout);
}

void CarriedConnection::WatchForLoss() {
    core_->WatchForLoss();
}

Ipc::TransportStatistics CarriedConnection::Statistics() const {
    return core_->Statistics();
}

void CarriedConnection::KeepUntilClosed(std::shared_ptr<void> token) {
    // On a closed connection the token is let go before this returns.
    core_->KeepUntilClosed(std::move(token));
}

}  // namespace vexo::basekit::relay::detail
