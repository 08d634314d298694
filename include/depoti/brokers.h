// The factories through which every proxy and stub is made and every implementation behind a
// stub is found. Derive from InterfaceBroker to change them, put the broker in a holder and pass
// the holder to IDepot::ConnectUsingBrokers or RegisterServerUsingBrokers.
#pragma once

#include <memory>

#include <depoti/export.h>
#include <depoti/interfaces.h>

// Declared only: a file that makes no proxy or stub of its own pays for none of the runtime.
namespace vexo::basekit::relay {
class ConnectionHandler;
class IProxy;
class IStub;
}  // namespace vexo::basekit::relay

namespace vexo::iface::depoti {

class InterfaceBroker;

// Carries this module's broker along a connection; shared by all its proxies and stubs.
struct DEPOTI_API InterfaceBrokers {
    DEPOTI_STD_IN_INTERFACE_BEGIN
    std::unique_ptr<InterfaceBroker> broker;
    DEPOTI_STD_IN_INTERFACE_END
};

class DEPOTI_API InterfaceBroker {
public:
    using HandlerPtr = std::shared_ptr<relay::ConnectionHandler>;
    using BrokersPtr = std::shared_ptr<InterfaceBrokers>;
    using ProxyPtr = std::shared_ptr<relay::IProxy>;
    using StubPtr = std::shared_ptr<relay::IStub>;

    InterfaceBroker();
    virtual ~InterfaceBroker();

    virtual ProxyPtr makeDepotProxy(int objectId, HandlerPtr connection, BrokersPtr brokers);
    virtual StubPtr makeDepotStub(void* servant, int objectId, HandlerPtr connection,
                                  BrokersPtr brokers, std::shared_ptr<IDepot> implementation);
    virtual std::shared_ptr<IDepot> getDepotInstance(StubPtr stub);

    virtual ProxyPtr makeFileRecoveryListenerProxy(int objectId, HandlerPtr connection,
                                                   BrokersPtr brokers);
    virtual StubPtr makeFileRecoveryListenerStub(
        void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
        std::shared_ptr<IFileRecoveryListener> implementation);
    virtual std::shared_ptr<IFileRecoveryListener> getFileRecoveryListenerInstance(StubPtr stub);

    virtual ProxyPtr makeFileRecoverySessionProxy(int objectId, HandlerPtr connection,
                                                  BrokersPtr brokers);
    virtual StubPtr makeFileRecoverySessionStub(
        void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
        std::shared_ptr<IFileRecoverySession> implementation);
    virtual std::shared_ptr<IFileRecoverySession> getFileRecoverySessionInstance(StubPtr stub);

    virtual ProxyPtr makeFilesRecoveredListenerProxy(int objectId, HandlerPtr connection,
                                                     BrokersPtr brokers);
    virtual StubPtr makeFilesRecoveredListenerStub(
        void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
        std::shared_ptr<IFilesRecoveredListener> implementation);
    virtual std::shared_ptr<IFilesRecoveredListener> getFilesRecoveredListenerInstance(
        StubPtr stub);

    virtual ProxyPtr makeFileProxy(int objectId, HandlerPtr connection, BrokersPtr brokers);
    virtual StubPtr makeFileStub(void* servant, int objectId, HandlerPtr connection,
                                 BrokersPtr brokers, std::shared_ptr<IFile> implementation);
    virtual std::shared_ptr<IFile> getFileInstance(StubPtr stub);
};

// A new holder with a new default broker.
DEPOTI_API std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace vexo::iface::depoti
