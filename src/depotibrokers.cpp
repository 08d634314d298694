/*
 * Builds the proxy and stub objects for each depot interface and gets the implementation back out
 * of a stub. The public methods differ only in the concrete classes they name; three templates do
 * the work for them. Control passes straight through: a make method moves its handles into the new
 * object and returns it as a general pointer, and a get method casts such a pointer back to the
 * concrete stub. The methods use no state of the broker itself. MakeInterfaceBrokers puts a broker
 * into the holder that callers share.
 */
#include <depoti/brokers.h>

#include <memory>
#include <utility>

#include "depotiproxy.h"
#include "depotistub.h"

namespace vexo::iface::depoti {
namespace {

// Proxy has to be constructible from these three arguments and convertible to the general proxy
// pointer. The two handles are taken by value and moved on, so the new proxy gets the caller's
// references without further counting.
template <class Proxy>
InterfaceBroker::ProxyPtr MakeProxy(int objectId, InterfaceBroker::HandlerPtr connection,
                                    InterfaceBroker::BrokersPtr brokers) {
    return std::make_shared<Proxy>(objectId, std::move(connection), std::move(brokers));
}

// Made owned by a shared pointer, so the stub's shared-from-this works as soon as it is returned.
template <class Stub, class Interface>
InterfaceBroker::StubPtr MakeStub(void* servant, int objectId,
                                  InterfaceBroker::HandlerPtr connection,
                                  InterfaceBroker::BrokersPtr brokers,
                                  std::shared_ptr<Interface> implementation) {
    // The servant goes through as a plain pointer, with no ownership taken here, whereas the
    // implementation arrives as a shared pointer that is handed to the stub.
    return std::make_shared<Stub>(servant, objectId, std::move(connection), std::move(brokers),
                                  std::move(implementation));
}

// A run-time cast, so stubs of classes derived from the default one are accepted as well.
template <class Stub>
auto InstanceOf(const InterfaceBroker::StubPtr& stub) {
    // Gives null for a null stub as well as for one of another kind, so the get methods need no
    // check of their own.
    std::shared_ptr<Stub> typed = std::dynamic_pointer_cast<Stub>(stub);
    // The instance is asked for only after the cast has succeeded; otherwise the caller receives
    // an empty pointer rather than an exception.
    return typed ? typed->GetInstance() : nullptr;
}

}  // namespace

InterfaceBroker::InterfaceBroker() = default;

InterfaceBroker::~InterfaceBroker() = default;

// The caller sees only the general proxy type; DepotProxy is named nowhere but in the body. The
// other make methods for proxies follow the same pattern.
InterfaceBroker::ProxyPtr InterfaceBroker::makeDepotProxy(int objectId, HandlerPtr connection,
                                                          BrokersPtr brokers) {
    return MakeProxy<DepotProxy>(objectId, std::move(connection), std::move(brokers));
}

InterfaceBroker::StubPtr InterfaceBroker::makeDepotStub(void* servant, int objectId,
                                                        HandlerPtr connection, BrokersPtr brokers,
                                                        std::shared_ptr<IDepot> implementation) {
    // Only the stub class is spelled out, since the interface type is deduced from
    // `implementation`. The parameter's type thus ties the stub to its interface at compile time.
    return MakeStub<DepotStub>(servant, objectId, std::move(connection), std::move(brokers),
                               std::move(implementation));
}

// A null result means that the stub is null, is not a DepotStub, or holds no instance; the three
// cases look alike to the caller.
std::shared_ptr<IDepot> InterfaceBroker::getDepotInstance(StubPtr stub) {
    return InstanceOf<DepotStub>(stub);
}

InterfaceBroker::ProxyPtr InterfaceBroker::makeFileRecoveryListenerProxy(int objectId,
                                                                         HandlerPtr connection,
                                                                         BrokersPtr brokers) {
    return MakeProxy<FileRecoveryListenerProxy>(objectId, std::move(connection),
                                                std::move(brokers));
}

InterfaceBroker::StubPtr InterfaceBroker::makeFileRecoveryListenerStub(
    void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
    std::shared_ptr<IFileRecoveryListener> implementation) {
    // The argument order is fixed by MakeStub, which passes it on unchanged to the stub's
    // constructor.
    return MakeStub<FileRecoveryListenerStub>(servant, objectId, std::move(connection),
                                              std::move(brokers), std::move(implementation));
}

std::shared_ptr<IFileRecoveryListener> InterfaceBroker::getFileRecoveryListenerInstance(
    StubPtr stub) {
    return InstanceOf<FileRecoveryListenerStub>(stub);
}

InterfaceBroker::ProxyPtr InterfaceBroker::makeFileRecoverySessionProxy(int objectId,
                                                                        HandlerPtr connection,
                                                                        BrokersPtr brokers) {
    return MakeProxy<FileRecoverySessionProxy>(objectId, std::move(connection), std::move(brokers));
}

InterfaceBroker::StubPtr InterfaceBroker::makeFileRecoverySessionStub(
    void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
    std::shared_ptr<IFileRecoverySession> implementation) {
    return MakeStub<FileRecoverySessionStub>(servant, objectId, std::move(connection),
                                             std::move(brokers), std::move(implementation));
}

std::shared_ptr<IFileRecoverySession> InterfaceBroker::getFileRecoverySessionInstance(
    StubPtr stub) {
    // The class named here must be the one that makeFileRecoverySessionStub creates, or its stubs
    // would no longer be recognized. The same goes for each make and get pair.
    return InstanceOf<FileRecoverySessionStub>(stub);
}

InterfaceBroker::ProxyPtr InterfaceBroker::makeFilesRecoveredListenerProxy(int objectId,
                                                                           HandlerPtr connection,
                                                                           BrokersPtr brokers) {
    return MakeProxy<FilesRecoveredListenerProxy>(objectId, std::move(connection),
                                                  std::move(brokers));
}

InterfaceBroker::StubPtr InterfaceBroker::makeFilesRecoveredListenerStub(
    void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
    std::shared_ptr<IFilesRecoveredListener> implementation) {
    return MakeStub<FilesRecoveredListenerStub>(servant, objectId, std::move(connection),
                                                std::move(brokers), std::move(implementation));
}

std::shared_ptr<IFilesRecoveredListener> InterfaceBroker::getFilesRecoveredListenerInstance(
    StubPtr stub) {
    return InstanceOf<FilesRecoveredListenerStub>(stub);
}

InterfaceBroker::ProxyPtr InterfaceBroker::makeFileProxy(int objectId, HandlerPtr connection,
                                                         BrokersPtr brokers) {
    return MakeProxy<FileProxy>(objectId, std::move(connection), std::move(brokers));
}

InterfaceBroker::StubPtr InterfaceBroker::makeFileStub(void* servant, int objectId,
                                                       HandlerPtr connection, BrokersPtr brokers,
                                                       std::shared_ptr<IFile> implementation) {
    return MakeStub<FileStub>(servant, objectId, std::move(connection), std::move(brokers),
                              std::move(implementation));
}

std::shared_ptr<IFile> InterfaceBroker::getFileInstance(StubPtr stub) {
    return InstanceOf<FileStub>(stub);
}

// Each call makes a new holder with a broker of its own, so two results share nothing. The broker
// is set before the holder is returned, so a caller of this function does not meet a holder
// without one.
std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
    std::shared_ptr<InterfaceBrokers> holder = std::make_shared<InterfaceBrokers>();
    holder->broker = std::make_unique<InterfaceBroker>();
    return holder;
}

}  // namespace vexo::iface::depoti
