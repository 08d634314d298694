// Whether the connection behind an object from the peer still stands, and a notice when it goes.
// Calls without results cannot tell their caller that the connection was lost; these can.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <depoti/export.h>
#include <depoti/interfaces.h>

namespace vexo::basekit::relay {
class ConnectionHandler;
}  // namespace vexo::basekit::relay

namespace vexo::iface::depoti {

// One registered notice of loss, so that it can be cancelled. Empty when nothing is registered
// (also after a notice that ran at once). Letting it go does not cancel the notice.
class DEPOTI_API ConnectionLossNotice {
public:
    ConnectionLossNotice();
    ~ConnectionLossNotice();
    ConnectionLossNotice(const ConnectionLossNotice&);
    ConnectionLossNotice& operator=(const ConnectionLossNotice&);

    // True if the callback was removed before it began to run. False once it has begun (this
    // does not wait for a callback running on another thread) or when the notice is empty.
    bool Cancel();
    bool Empty() const;

    // Made by NotifyOnConnectionLoss only.
    ConnectionLossNotice(std::weak_ptr<relay::ConnectionHandler> connection, std::uint64_t token);

private:
    std::weak_ptr<relay::ConnectionHandler> connection_;
    std::uint64_t token_ = 0;
};

// Registers `callback` for the loss of the connection behind `object`, an object of the peer
// (a proxy). The callback runs once, on one of the runtime's threads, with no lock of the library
// or the runtime held: it may call the object, this function and IsConnected. If the connection
// is gone already, it runs at once on the calling thread, before this returns. Returns false,
// and never calls the callback, for an empty callback or an object that is not of the peer (an
// object of this process, or an empty pointer). `notice`, if given, is set to the registration
// (empty when the callback ran at once).
//
// The registration lasts as long as the connection is used: once every object of the connection
// is gone, it goes too, uncalled. A callback that holds `object` itself keeps the connection in
// use until the loss; hold it through a std::weak_ptr to avoid that.
DEPOTI_API bool NotifyOnConnectionLoss(const std::shared_ptr<IDepot>& object,
                                       std::function<void()> callback,
                                       ConnectionLossNotice* notice = nullptr);
DEPOTI_API bool NotifyOnConnectionLoss(const std::shared_ptr<IFile>& object,
                                       std::function<void()> callback,
                                       ConnectionLossNotice* notice = nullptr);
DEPOTI_API bool NotifyOnConnectionLoss(const std::shared_ptr<IFileRecoverySession>& object,
                                       std::function<void()> callback,
                                       ConnectionLossNotice* notice = nullptr);
DEPOTI_API bool NotifyOnConnectionLoss(const std::shared_ptr<IFileRecoveryListener>& object,
                                       std::function<void()> callback,
                                       ConnectionLossNotice* notice = nullptr);
DEPOTI_API bool NotifyOnConnectionLoss(const std::shared_ptr<IFilesRecoveredListener>& object,
                                       std::function<void()> callback,
                                       ConnectionLossNotice* notice = nullptr);

// Whether the connection behind `object`, an object of the peer, still stands. False for an
// object that is not of the peer.
DEPOTI_API bool IsConnected(const std::shared_ptr<IDepot>& object);
DEPOTI_API bool IsConnected(const std::shared_ptr<IFile>& object);
DEPOTI_API bool IsConnected(const std::shared_ptr<IFileRecoverySession>& object);
DEPOTI_API bool IsConnected(const std::shared_ptr<IFileRecoveryListener>& object);
DEPOTI_API bool IsConnected(const std::shared_ptr<IFilesRecoveredListener>& object);

// The runtime's connection behind `object`, an object of the peer, for what the runtime offers
// beyond the interface (such as relay::RequestPeerStatus); empty for an object that is not of the
// peer.
DEPOTI_API std::shared_ptr<relay::ConnectionHandler> ConnectionOf(
    const std::shared_ptr<IDepot>& object);
DEPOTI_API std::shared_ptr<relay::ConnectionHandler> ConnectionOf(
    const std::shared_ptr<IFile>& object);
DEPOTI_API std::shared_ptr<relay::ConnectionHandler> ConnectionOf(
    const std::shared_ptr<IFileRecoverySession>& object);
DEPOTI_API std::shared_ptr<relay::ConnectionHandler> ConnectionOf(
    const std::shared_ptr<IFileRecoveryListener>& object);
DEPOTI_API std::shared_ptr<relay::ConnectionHandler> ConnectionOf(
    const std::shared_ptr<IFilesRecoveredListener>& object);

}  // namespace vexo::iface::depoti
