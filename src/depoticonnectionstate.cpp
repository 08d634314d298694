/*
 * Answers questions about the connection behind an interface object: whether it is up, which
 * handler it is, and when it is lost. The overloads, one for each interface, forward to templates
 * that cast the object to the library's proxy type, so an empty pointer or a local implementation
 * counts as having no connection. A loss callback is registered with the handler under a token,
 * which ConnectionLossNotice keeps in order to withdraw the callback when it is cancelled,
 * assigned over or destroyed.
 */
#include <depoti/connection_state.h>

#include <utility>

#include <relay/connection_handler.h>

#include "depotiproxy.h"

namespace vexo::iface::depoti {
namespace {

// The connection behind `object` if it is one of this library's proxies (also one that a custom
// broker derived from them), else none.
template <class Interface>
std::shared_ptr<relay::ConnectionHandler> HandlerOf(const std::shared_ptr<Interface>& object) {
    auto* proxy = dynamic_cast<ProxyBase<Interface>*>(object.get());
    return proxy ? proxy->GetConnectionHandler() : nullptr;
}

// On false the callback is dropped and `notice` keeps whatever it held before. Without a `notice`
// the callback is registered all the same, but the caller has nothing to cancel it with.
template <class Interface>
bool Notify(const std::shared_ptr<Interface>& object, std::function<void()> callback,
            ConnectionLossNotice* notice) {
    std::shared_ptr<relay::ConnectionHandler> connection = HandlerOf(object);
    if (!connection || !callback) return false;
    const std::uint64_t token = connection->AddLossCallback(std::move(callback));
    // Token 0 stands for no registration: the notice becomes empty, yet the result is still true.
    // The assignment also cancels what `notice` held, after the new callback has been added.
    if (notice) {
        *notice = token == 0 ? ConnectionLossNotice() : ConnectionLossNotice(connection, token);
    }
    return true;
}

// False for an empty object or a local implementation too, not just for a lost connection.
template <class Interface>
bool Connected(const std::shared_ptr<Interface>& object) {
    std::shared_ptr<relay::ConnectionHandler> connection = HandlerOf(object);
    return connection && connection->IsConnected();
}

}  // namespace

struct ConnectionLossNotice::Registration {
    // Weak, so that a notice does not keep its connection alive.
    std::weak_ptr<relay::ConnectionHandler> connection;
    std::uint64_t token;
};

ConnectionLossNotice::ConnectionLossNotice() = default;

ConnectionLossNotice::~ConnectionLossNotice() {
    Cancel();
}

ConnectionLossNotice::ConnectionLossNotice(ConnectionLossNotice&& other) noexcept
    : registration_(std::exchange(other.registration_, nullptr)) {}

ConnectionLossNotice& ConnectionLossNotice::operator=(ConnectionLossNotice&& other) noexcept {
    if (this != &other) {
        // Without this the old registration would leak, and its callback would stay registered
        // with no token left to remove it.
        Cancel();
        registration_ = std::exchange(other.registration_, nullptr);
    }
    return *this;
}

ConnectionLossNotice::ConnectionLossNotice(std::weak_ptr<relay::ConnectionHandler> connection,
                                           std::uint64_t token)
    : registration_(token != 0 ? new Registration{std::move(connection), token} : nullptr) {}

// False for an empty notice, a repeated call or a connection already destroyed; otherwise what the
// runtime reports for the token.
bool ConnectionLossNotice::Cancel() {
    // Emptied before the runtime is asked, as a callback that cancels its own notice finds it.
    const std::unique_ptr<Registration> held(std::exchange(registration_, nullptr));
    if (!held) return false;
    const std::shared_ptr<relay::ConnectionHandler> connection = held->connection.lock();
    return connection && connection->RemoveLossCallback(held->token);
}

// Tells only whether a registration is held: the connection may be gone already while this is
// still false.
bool ConnectionLossNotice::Empty() const {
    return registration_ == nullptr;
}

bool NotifyOnConnectionLoss(const std::shared_ptr<IDepot>& object, std::function<void()> callback,
                            ConnectionLossNotice* notice) {
    return Notify(object, std::move(callback), notice);
}

bool NotifyOnConnectionLoss(const std::shared_ptr<IFile>& object, std::function<void()> callback,
                            ConnectionLossNotice* notice) {
    return Notify(object, std::move(callback), notice);
}

bool NotifyOnConnectionLoss(const std::shared_ptr<IFileRecoverySession>& object,
                            std::function<void()> callback, ConnectionLossNotice* notice) {
    return Notify(object, std::move(callback), notice);
}

bool NotifyOnConnectionLoss(const std::shared_ptr<IFileRecoveryListener>& object,
                            std::function<void()> callback, ConnectionLossNotice* notice) {
    return Notify(object, std::move(callback), notice);
}

bool NotifyOnConnectionLoss(const std::shared_ptr<IFilesRecoveredListener>& object,
                            std::function<void()> callback, ConnectionLossNotice* notice) {
    return Notify(object, std::move(callback), notice);
}

bool IsConnected(const std::shared_ptr<IDepot>& object) {
    return Connected(object);
}

bool IsConnected(const std::shared_ptr<IFile>& object) {
    return Connected(object);
}

bool IsConnected(const std::shared_ptr<IFileRecoverySession>& object) {
    return Connected(object);
}

bool IsConnected(const std::shared_ptr<IFileRecoveryListener>& object) {
    return Connected(object);
}

bool IsConnected(const std::shared_ptr<IFilesRecoveredListener>& object) {
    return Connected(object);
}

// The result shares ownership, so holding it keeps the handler alive.
std::shared_ptr<relay::ConnectionHandler> ConnectionOf(const std::shared_ptr<IDepot>& object) {
    return HandlerOf(object);
}

std::shared_ptr<relay::ConnectionHandler> ConnectionOf(const std::shared_ptr<IFile>& object) {
    return HandlerOf(object);
}

std::shared_ptr<relay::ConnectionHandler> ConnectionOf(
    const std::shared_ptr<IFileRecoverySession>& object) {
    return HandlerOf(object);
}

std::shared_ptr<relay::ConnectionHandler> ConnectionOf(
    const std::shared_ptr<IFileRecoveryListener>& object) {
    return HandlerOf(object);
}

std::shared_ptr<relay::ConnectionHandler> ConnectionOf(
    const std::shared_ptr<IFilesRecoveredListener>& object) {
    return HandlerOf(object);
}

}  // namespace vexo::iface::depoti
