/*
 * Keeps one process-wide list of connections and one of endpoints, both guarded by the same mutex.
 * Connections are held weakly and drop out by expiring, while an endpoint stays until the last
 * copy of its token goes. The listing functions return copies, so callers work on them without
 * holding the lock.
 */
#include "status_registry.h"

#include <chrono>
#include <list>
#include <utility>

#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {
namespace {

struct Registry {
    Mutex mutex;
    std::vector<std::weak_ptr<ConnectionHandler>> connections RELAY_GUARDED_BY(mutex);
    // Entries of connections that are gone are swept once the list has doubled since the last
    // sweep, so it stays within twice the live connections at a constant cost per connection.
    std::size_t sweepAt RELAY_GUARDED_BY(mutex) = 64;
    // A list, because each token keeps an iterator to its entry, which has to survive other
    // entries coming and going.
    std::list<EndpointStatus> endpoints RELAY_GUARDED_BY(mutex);
};

// Never destroyed: connections and endpoints may go during the process's exit.
Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

}  // namespace

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void RegisterConnection(std::weak_ptr<ConnectionHandler> connection) {
    Registry& registry = TheRegistry();
    Lock lock(registry.mutex);
    auto& list = registry.connections;
    // With 64 entries of which 50 are alive, the sweep leaves 50 and sets the next one at 100;
    // with 10 alive it stays at 64. Survivors keep their order.
    if (list.size() >= registry.sweepAt) {
        std::vector<std::weak_ptr<ConnectionHandler>> live;
        for (auto& entry : list) {
            if (!entry.expired()) live.push_back(std::move(entry));
        }
        list.swap(live);
        registry.sweepAt = std::max<std::size_t>(64, 2 * list.size());
    }
    list.push_back(std::move(connection));
}

std::vector<std::shared_ptr<ConnectionHandler>> LiveConnections() {
    Registry& registry = TheRegistry();
    std::vector<std::shared_ptr<ConnectionHandler>> live;
    Lock lock(registry.mutex);
    live.reserve(registry.connections.size());
    for (const auto& entry : registry.connections) {
        // lock() either yields a strong pointer or finds the connection gone, with no gap in
        // between. The result keeps the handler alive until the caller drops it.
        if (std::shared_ptr<ConnectionHandler> connection = entry.lock()) {
            live.push_back(std::move(connection));
        }
    }
    return live;
}

std::shared_ptr<void> RegisterEndpoint(EndpointStatus endpoint) {
    Registry& registry = TheRegistry();
    std::list<EndpointStatus>::iterator at;
    {
        // The lock ends before the token is made: if creating the shared pointer throws, it runs
        // the deleter, which takes this same mutex.
        Lock lock(registry.mutex);
        at = registry.endpoints.insert(registry.endpoints.end(), std::move(endpoint));
    }
    // The token holds a null pointer and works only through its deleter, which runs when the last
    // copy goes. It therefore tests as false even while the endpoint is listed.
    return std::shared_ptr<void>(nullptr, [at](void*) {
        Registry& owner = TheRegistry();
        Lock lock(owner.mutex);
        owner.endpoints.erase(at);
    });
}

std::vector<EndpointStatus> Endpoints() {
    Registry& registry = TheRegistry();
    Lock lock(registry.mutex);
    return std::vector<EndpointStatus>(registry.endpoints.begin(), registry.endpoints.end());
}

}  // namespace vexo::basekit::relay::detail
