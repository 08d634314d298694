// The library's connector: opens client connections and registers the service.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <relay/connector.h>

#include <depoti/brokers.h>
#include <depoti/interfaces.h>

namespace vexo::iface::depoti {

class IDepotConnector : public relay::Connector {
public:
    IDepotConnector();
    ~IDepotConnector() override;

    // The one instance, made when the library is loaded and released when it is unloaded.
    static const std::shared_ptr<IDepotConnector>& Instance();

    std::shared_ptr<IDepot> Connect(std::string connectString,
                                    std::shared_ptr<InterfaceBrokers> holder);
    void RegisterServer(std::shared_ptr<IDepot> implementation, bool registrationFlag,
                        std::shared_ptr<InterfaceBrokers> holder);
    void UnregisterServer();

    // The registered implementation as it is now (empty when unregistered).
    std::shared_ptr<IDepot> RegisteredImplementation() const;

private:
    // The stub factory reads the implementation on the runtime's threads while registration may
    // replace it on another.
    mutable std::mutex implementationMutex;
    std::shared_ptr<IDepot> implementation;
};

}  // namespace vexo::iface::depoti
