#include "depoticonnector.h"

#include <utility>
#include <vector>

#include <kio/diagnostics.h>
#include <relay/connection_handler.h>
#include <relay/marshallers.h>

#include <depoti/marshallers.h>

namespace vexo::iface::depoti {
namespace {

constexpr char kSource[] = "depoticonnector.cpp";
constexpr char kTag[] = "DEPOTI";
constexpr char kServerName[] = "DEPOTI";
constexpr char kModuleName[] = "depoti";
constexpr char kInterfaceName[] = "Depot";
constexpr char kProtocolChecksum[] = "DDCC2352C5D1634BDD27E2A40692A75C";
constexpr int kCode = 11504;

const std::string& ClientVersion() {
    static const std::string version = "0.1.0";
    return version;
}

void Trace(int line, const char* function) {
    if (trace_enabled(2)) kio_trc_log(kSource, line, function, kTag, kio_trc_msg("%s", ""));
}

// Made by static initialisation when the library is loaded, so that it exists before any entry
// point can run; a separate object handed to a shared pointer so that the connector's
// shared-from-this works.
const std::shared_ptr<IDepotConnector> connectorInstance(new IDepotConnector());

}  // namespace

IDepotConnector::IDepotConnector() = default;

IDepotConnector::~IDepotConnector() {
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
    std::vector<std::string> modules{kModuleName};
    std::shared_ptr<relay::ConnectionHandler> handler =
        ConnectImpl(kServerName, std::move(connectString), std::move(modules));

    std::shared_ptr<relay::ByteStream> request = handler->Allocate(9);
    relay::IntMarshaller::Encode(request, 0, handler);
    relay::ByteMarshaller::Encode(request, 0, handler);
    relay::IntMarshaller::Encode(request, 0, handler);

    std::shared_ptr<relay::ByteStream> reply = handler->Send(std::move(request), true);
    if (!reply) {
        // Nothing to decode: the caller gets no proxy rather than one made from missing bytes.
        kio_sds_log(kSource, __LINE__, "vexo::iface::depoti::IDepotConnector::Connect", kTag,
                    kio_sds_fatal(1, kCode, "%s",
                                  "The connection was lost unexpectedly during the connect call"));
        handler->Free(std::move(reply));
        return nullptr;
    }

    std::shared_ptr<IDepot> proxy = DepotMarshaller::Decode(reply, handler, holder);
    const std::string serverVersion = relay::StringMarshaller::Decode(reply, handler);
    handler->Free(std::move(reply));

    if (serverVersion != ClientVersion()) {
        const std::string message = "Server version differs from client version (" + serverVersion +
                                    " != " + ClientVersion() + ")";
        kio_sds_log(kSource, __LINE__, "vexo::iface::depoti::IDepotConnector::Connect", kTag,
                    kio_sds_fatal(1, kCode, "%s", message.c_str()));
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

    SetProtocolChecksum(kProtocolChecksum);
    std::vector<std::string> modules{kModuleName};

    // The connector outlives every registration (it lives until unload), so a plain pointer.
    IDepotConnector* connector = this;
    relay::StubFactory factory =
        [connector, holder](
            void* servantPointer, int objectId,
            std::shared_ptr<relay::ConnectionHandler> connection) -> std::shared_ptr<relay::IStub> {
        std::shared_ptr<IDepot> served = connector->RegisteredImplementation();
        // Unregistered meanwhile: no stub, so the request finds no object and gets no reply.
        if (!served) return nullptr;
        return holder->broker->makeDepotStub(servantPointer, objectId, std::move(connection),
                                             holder, std::move(served));
    };

    RegisterServerImpl(kServerName, registrationFlag, kInterfaceName, servant, std::move(factory),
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
    Trace(__LINE__, "vexo::iface::depoti::IDepot::Connect");
    std::shared_ptr<InterfaceBrokers> holder = MakeInterfaceBrokers();
    return IDepotConnector::Instance()->Connect(std::string(), std::move(holder));
}

std::shared_ptr<IDepot> IDepot::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
    Trace(__LINE__, "vexo::iface::depoti::IDepot::ConnectUsingBrokers");
    return IDepotConnector::Instance()->Connect(std::string(), std::move(brokers));
}

void IDepot::RegisterServer(std::shared_ptr<IDepot> implementation) {
    std::shared_ptr<InterfaceBrokers> holder = MakeInterfaceBrokers();
    IDepotConnector::Instance()->RegisterServer(std::move(implementation), false,
                                                std::move(holder));
}

void IDepot::RegisterServerUsingBrokers(std::shared_ptr<IDepot> implementation,
                                        std::shared_ptr<InterfaceBrokers> brokers) {
    IDepotConnector::Instance()->RegisterServer(std::move(implementation), false,
                                                std::move(brokers));
}

void IDepot::UnregisterServer() {
    Trace(__LINE__, "vexo::iface::depoti::IDepot::UnregisterServer");
    IDepotConnector::Instance()->UnregisterServer();
}

}  // namespace vexo::iface::depoti
