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

// One registered notice of loss, owned: letting it go cancels the notice, so that an object that
// holds one may go before its connection does. Empty when nothing is registered (also after a
// notice that ran at once, and once moved from). Move-only.
class DEPOTI_API ConnectionLossNotice {
public:
    ConnectionLossNotice();
    // Cancel().
    ~ConnectionLossNotice();
    ConnectionLossNotice(ConnectionLossNotice&& other) noexcept;
    // Cancels the notice held before, then takes over `other`'s.
    ConnectionLossNotice& operator=(ConnectionLossNotice&& other) noexcept;
    ConnectionLossNotice(const ConnectionLossNotice&) = delete;
    ConnectionLossNotice& operator=(const ConnectionLossNotice&) = delete;

    // Once this returns, the callback does not run any more: true if it was removed before it
    // began; false if it has run, or is running on another thread now (this waits for it to
    // end), or when the notice is empty. Called inside the callback itself (on its thread) it
    // does not wait. The notice is empty afterwards.
    bool Cancel();
    bool Empty() const;

    // Made by NotifyOnConnectionLoss only.
    ConnectionLossNotice(std::weak_ptr<relay::ConnectionHandler> connection, std::uint64_t token);

private:
    // The connection and the notice's token, behind a pointer so that the exported layout holds
    // no standard-library type; none while the notice is empty.
    struct Registration;
    Registration* registration_ = nullptr;
};

// Registers `callback` for the loss of the connection behind `object`, an object of the peer
// (a proxy). The callback runs once, on one of the runtime's threads, with no lock of the library
// or the runtime held: it may call the object, this function and IsConnected. If the connection
// is gone already, it runs at once on the calling thread, before this returns. Returns false,
// and never calls the callback, for an empty callback or an object that is not of the peer (an
// object of this process, or an empty pointer). `notice`, if given, is set to the registration
// (empty when the callback ran at once), cancelling the one it held; without it the notice can
// not be cancelled.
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

// Whether the connection behind `object`, an object of the peer, is known to stand: false once
// it was closed or its loss was noticed. Not a liveness check of its own: over the Unix socket
// a connection is read only while it is used, so the loss of a peer while nothing is called is
// noticed at once only while the connection is watched (a notice of loss registered with
// NotifyOnConnectionLoss, or objects of this process held by the peer), else at the next call,
// which then returns at once without a reply. The in-process pair and the Windows pipe notice a
// loss as it happens. To learn of a loss, register a notice. False for an object that is not of
// the peer.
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
