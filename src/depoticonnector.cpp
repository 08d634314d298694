#include "depoticonnector.h"

#include <utility>
#include <vector>

#include <relay/connection_handler.h>
#include <relay/marshallers.h>

#include <depoti/marshallers.h>

#include "depotiprotocol.h"
#include "depotirecords.h"

namespace vexo::iface::depoti {
namespace {

constexpr char kSource[] = "depoticonnector.cpp";

// Made by static initialisation when the library is loaded, so that it exists before any entry
// point can run; a separate object handed to a shared pointer so that the connector's
// shared-from-this works.
#if defined(_WIN32)
// Never destroyed under Windows: a library's statics go as it is unloaded at the process's end,
// after the system has ended every other thread, some of them inside the thread library's
// locks, and closing the connections then could wait on those locks for ever. The system
// closes the pipes as the process ends.
const std::shared_ptr<IDepotConnector>& connectorInstance =
    *new std::shared_ptr<IDepotConnector>(new IDepotConnector());
#else
const std::shared_ptr<IDepotConnector> connectorInstance(new IDepotConnector());
#endif

// Every proxy and stub of a connection is made through the holder's broker: without one the
// first of them would crash, on a runtime thread for a service. Refused at the entry point.
bool HasBroker(const std::shared_ptr<InterfaceBrokers>& holder, int line, const char* function) {
    if (holder && holder->broker) return true;
    records::Fatal(kSource, line, function, "The holder has no interface broker: refused");
    return false;
}

}  // namespace

IDepotConnector::IDepotConnector() = default;

IDepotConnector::~IDepotConnector() {
    // First, while the members that the registration's stub factory reads are still whole: the
    // implementation (user code) then goes once no client can reach this connector, and its
    // name is free by then.
    UnregisterServerImpl();
    std::shared_ptr<IDepot> released;
    {
        std::lock_guard<std::mutex> lock(implementationMutex);
        released = std::move(implementation);
    }
}

const std::shared_ptr<IDepotConnector>& IDepotConnector::Instance() {
    return connectorInstance;
}

std::shared_ptr<IDepot> IDepotConnector::RegisteredImplementation() const {
    std::lock_guard<std::mutex> lock(implementationMutex);
    return implementation;
}

std::shared_ptr<IDepot> IDepotConnector::Connect(std::string connectString,
                                                 std::shared_ptr<InterfaceBrokers> holder) {
    std::vector<std::string> modules{protocol::kModuleName};
    std::shared_ptr<relay::ConnectionHandler> handler =
        ConnectImpl(protocol::kServerName, std::move(connectString), std::move(modules));

    std::shared_ptr<relay::ByteStream> request = handler->Allocate(protocol::kHeaderSize);
    relay::IntMarshaller::Encode(request, 0, handler);
    relay::ByteMarshaller::Encode(request, 0, handler);
    relay::IntMarshaller::Encode(request, protocol::kConnectCall, handler);

    // Should the call give up at its deadline, the Depot that its late reply names is given back.
    std::shared_ptr<relay::ByteStream> reply = handler->SendWithLateReply(
        std::move(request), [holder](const std::shared_ptr<relay::ByteStream>& late,
                                     const std::shared_ptr<relay::ConnectionHandler>& connection) {
            DepotMarshaller::Decode(late, connection, holder);
        });
    if (!reply) {
        // Nothing to decode: the caller gets no proxy rather than one made from missing bytes.
        records::Fatal(kSource, __LINE__, "vexo::iface::depoti::IDepotConnector::Connect",
                       "The connection was lost unexpectedly during the connect call");
        handler->Free(std::move(reply));
        return nullptr;
    }

    std::shared_ptr<IDepot> proxy = DepotMarshaller::Decode(reply, handler, holder);
    const std::string serverVersion = relay::StringMarshaller::Decode(reply, handler);
    handler->Free(std::move(reply));

    const std::string clientVersion = protocol::kVersion;
    if (serverVersion != clientVersion) {
        records::Fatal(kSource, __LINE__, "vexo::iface::depoti::IDepotConnector::Connect",
                       "Server version differs from client version (" + serverVersion +
                           " != " + clientVersion + ")");
    }
    return proxy;
}

void IDepotConnector::RegisterServer(std::shared_ptr<IDepot> newImplementation,
                                     bool registrationFlag,
                                     std::shared_ptr<InterfaceBrokers> holder) {
    void* servant = static_cast<void*>(newImplementation.get());
    std::shared_ptr<IDepot> previous;
    {
        std::lock_guard<std::mutex> lock(implementationMutex);
        previous = std::exchange(implementation, std::move(newImplementation));
    }
    previous.reset();  // outside the lock: its destructor is user code

    SetProtocolChecksum(protocol::kProtocolChecksum);
    std::vector<std::string> modules{protocol::kModuleName};

    // Weak: a connect call that reaches the factory while the connector is being destroyed
    // finds no connector rather than its destroyed members.
    std::weak_ptr<IDepotConnector> connector =
        std::static_pointer_cast<IDepotConnector>(shared_from_this());
    relay::StubFactory factory =
        [connector, holder](
            void* servantPointer, int objectId,
            std::shared_ptr<relay::ConnectionHandler> connection) -> std::shared_ptr<relay::IStub> {
        std::shared_ptr<IDepotConnector> self = connector.lock();
        std::shared_ptr<IDepot> served = self ? self->RegisteredImplementation() : nullptr;
        // Unregistered, or replaced since this connection was made for an earlier servant: no
        // stub, so the request finds no object and gets no reply. A stub for the servant would
        // otherwise serve another object under its key.
        if (!served || static_cast<void*>(served.get()) != servantPointer) return nullptr;
        // Emptied by the caller since it registered: refused as an empty holder is at the entry
        // point, not followed on a runtime thread.
        if (!HasBroker(holder, __LINE__, "vexo::iface::depoti::IDepotConnector::RegisterServer")) {
            return nullptr;
        }
        return holder->broker->makeDepotStub(servantPointer, objectId, std::move(connection),
                                             holder, std::move(served));
    };

    RegisterServerImpl(protocol::kServerName, registrationFlag,
                       protocol::InterfaceInfo<IDepot>::kName, servant, std::move(factory),
                       std::move(modules));
}

void IDepotConnector::UnregisterServer() {
    UnregisterServerImpl();
    std::shared_ptr<IDepot> released;
    {
        std::lock_guard<std::mutex> lock(implementationMutex);
        released = std::move(implementation);
    }
}

std::shared_ptr<IDepot> IDepot::Connect() {
    records::Trace(kSource, __LINE__, "vexo::iface::depoti::IDepot::Connect");
    std::shared_ptr<InterfaceBrokers> holder = MakeInterfaceBrokers();
    return IDepotConnector::Instance()->Connect(std::string(), std::move(holder));
}

std::shared_ptr<IDepot> IDepot::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
    constexpr const char* kFunction = "vexo::iface::depoti::IDepot::ConnectUsingBrokers";
    records::Trace(kSource, __LINE__, kFunction);
    if (!HasBroker(brokers, __LINE__, kFunction)) return nullptr;
    return IDepotConnector::Instance()->Connect(std::string(), std::move(brokers));
}

void IDepot::RegisterServer(std::shared_ptr<IDepot> implementation) {
    std::shared_ptr<InterfaceBrokers> holder = MakeInterfaceBrokers();
    IDepotConnector::Instance()->RegisterServer(std::move(implementation), false,
                                                std::move(holder));
}

void IDepot::RegisterServerUsingBrokers(std::shared_ptr<IDepot> implementation,
                                        std::shared_ptr<InterfaceBrokers> brokers) {
    if (!HasBroker(brokers, __LINE__, "vexo::iface::depoti::IDepot::RegisterServerUsingBrokers")) {
        return;
    }
    IDepotConnector::Instance()->RegisterServer(std::move(implementation), false,
                                                std::move(brokers));
}

void IDepot::UnregisterServer() {
    records::Trace(kSource, __LINE__, "vexo::iface::depoti::IDepot::UnregisterServer");
    IDepotConnector::Instance()->UnregisterServer();
}

}  // namespace vexo::iface::depoti
