/*
 * Registers a connector under a server name and links clients to it, either inside the process or
 * through an endpoint. RegisterServerImpl publishes the name in a process-wide registry, then
 * starts a listener unless an InProcessOnly scope lives. ConnectImpl looks in that registry when
 * it gets no connect string and joins both sides by loopback transports; otherwise it goes to an
 * endpoint. ClientConnected turns a server-side transport into a listed handler, which the
 * disconnect callback takes off the list again. The registry's lock comes before a connector's
 * own, and listeners start and stop with neither held.
 */
#include <relay/connector.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

#include <relay/connection_handler.h>
#include <relay/errors.h>
#include <relay/in_process.h>

#include "endpoints.h"
#include "loopback/loopback.h"
#include "module_ids.h"
#include "platform/process.h"
#include "records.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay {
namespace {

// The servers registered in this process, by name. Locked before any connector's own lock.
struct Registry {
    detail::Mutex mutex;
    // Weak, so that being registered does not keep a connector alive. An entry may therefore be
    // expired, and each lookup has to allow for that.
    std::map<std::string, std::weak_ptr<Connector>> servers RELAY_GUARDED_BY(mutex);
};

Registry& TheRegistry() {
    // Never destroyed: connectors that live in static storage unregister at exit, in any order.
    static Registry* registry = new Registry;
    return *registry;
}

// Whether two weak pointers name the same object, also once it is expired.
bool SameOwner(const std::weak_ptr<Connector>& a, const std::weak_ptr<Connector>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Forgets `name` if this connector holds it.
void LeaveRegistry(Registry& registry, const std::string& name,
                   const std::weak_ptr<Connector>& self) RELAY_REQUIRES(registry.mutex) {
    auto it = registry.servers.find(name);
    // The owner comparison still matches while the connector is being destroyed, when its weak
    // pointer has already expired. An expired entry of another connector goes too, since nobody
    // could connect to it.
    if (it != registry.servers.end() && (SameOwner(it->second, self) || it->second.expired())) {
        registry.servers.erase(it);
    }
}

// How many InProcessOnly scopes live.
std::atomic<int> inProcessScopes{0};

// Rethrows the exception in flight, a carrier's std::runtime_error as the runtime's own
// RegisterError (the text kept).
[[noreturn]] void RethrowAsRegisterError() {
    // Must be called from inside a catch block, because a bare throw with no exception in flight
    // terminates the process. RegisterError is caught first so that it passes unchanged;
    // exceptions that match neither clause, such as std::bad_alloc, leave as they are.
    try {
        throw;
    } catch (const RegisterError&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw RegisterError(error.what());
    }
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    // Two names a and b give 'a', 'b'; an empty list gives the word none.
    for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
    return text.empty() ? "none" : text;
}

}  // namespace

struct Connector::State {
    struct Registration {
        std::string serverName;
        bool registrationFlag = false;
        std::string interfaceName;
        // Not owned: the registration keeps the names and the factory alive, but not the object
        // behind this pointer.
        void* servant = nullptr;
        StubFactory factory;
        std::vector<std::string> modules;
    };

    // Locked after the registry's, when both are.
    mutable detail::Mutex mutex;
    std::string checksum RELAY_GUARDED_BY(mutex);
    // Never changed once made, so that it is shared out under the lock and read without it.
    std::shared_ptr<const Registration> registration RELAY_GUARDED_BY(mutex);
    // Counts registrations and unregistrations.
    std::uint64_t generation RELAY_GUARDED_BY(mutex) = 0;
    // Null while the endpoint is still being started, and for as long as the server is kept to
    // this process.
    std::unique_ptr<detail::EndpointListener> listener RELAY_GUARDED_BY(mutex);
    // Server-side handlers only; the client handlers that ConnectImpl returns are not listed.
    std::vector<std::shared_ptr<ConnectionHandler>> connections RELAY_GUARDED_BY(mutex);
};

Connector::Connector() : state_(new State()) {}

Connector::~Connector() {
    // Takes over the raw pointer so that the state is freed last, after the unregistration and the
    // closing of connections that still use it.
    const std::unique_ptr<State> owned(state_);
    UnregisterServerImpl();
    std::vector<std::shared_ptr<ConnectionHandler>> connections;
    {
        detail::Lock lock(state_->mutex);
        connections.swap(state_->connections);
    }
    // Closed without the lock. A disconnect callback that runs now finds its weak pointer expired
    // and does not come back into this object.
    for (const auto& connection : connections) connection->Close();
}

bool Connector::LogCall(unsigned, unsigned, std::shared_ptr<ConnectionHandler>) {
    return trace_enabled(3) != 0;
}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream> request,
                                               std::shared_ptr<ConnectionHandler> connection) {
    return connection ? connection->Dispatch(std::move(request)) : nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler> connection) {
    std::shared_ptr<ConnectionHandler> gone;
    {
        detail::Lock lock(state_->mutex);
        auto& connections = state_->connections;
        auto it = std::find(connections.begin(), connections.end(), connection);
        if (it != connections.end()) {
            // Remembers for the trace whether the handler was listed. A second report of the same
            // handler finds nothing and changes nothing.
            gone = std::move(*it);
            connections.erase(it);
        }
    }
    detail::Trace(3, __FILE__, __LINE__, "vexo::basekit::relay::Connector::Disconnected",
                  gone ? "a client connection closed" : "an unknown connection closed");
}

void Connector::ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) {
    if (!connection) return;
    std::shared_ptr<const State::Registration> registration;
    {
        detail::Lock lock(state_->mutex);
        // A shared snapshot: the registration stays readable below even if another thread replaces
        // or removes it meanwhile.
        registration = state_->registration;
    }
    if (!registration) {
        connection->Close();
        detail::Trace(3, __FILE__, __LINE__, "vexo::basekit::relay::Connector::ClientConnected",
                      "a client was turned away: no server is registered");
        return;
    }
    auto handler = ConnectionHandler::Make(true, detail::NumberModules(registration->modules));
    handler->SetRegistration(registration->servant, registration->interfaceName,
                             registration->factory);
    std::weak_ptr<Connector> self = weak_from_this();
    // The callback holds the connector weakly. A strong pointer would close a cycle, from
    // connector to handler to callback and back, and none of them would be freed.
    handler->SetDisconnectCallback([self](std::shared_ptr<ConnectionHandler> lost) {
        if (std::shared_ptr<Connector> connector = self.lock()) {
            connector->Disconnected(std::move(lost));
        }
    });
    {
        detail::Lock lock(state_->mutex);
        state_->connections.push_back(handler);
    }
    // Listed first: once attached, the connection may close at any moment and must be found.
    handler->Attach(std::move(connection));
    detail::Trace(3, __FILE__, __LINE__, "vexo::basekit::relay::Connector::ClientConnected",
                  "client connected to server '" + registration->serverName + "'");
}

void Connector::Disconnected() {
    detail::Trace(3, __FILE__, __LINE__, "vexo::basekit::relay::Connector::Disconnected",
                  "the listener stopped");
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string serverName,
                                                          std::string connectString,
                                                          std::vector<std::string> modules) {
    if (connectString.empty()) {
        // Declared outside the locked block on purpose. If this becomes the last owner, the
        // connector's destructor takes the registry's lock, which must not be held by this thread
        // at that point.
        std::shared_ptr<Connector> server;
        {
            Registry& registry = TheRegistry();
            detail::Lock lock(registry.mutex);
            auto it = registry.servers.find(serverName);
            if (it != registry.servers.end()) server = it->second.lock();
        }
        std::shared_ptr<const State::Registration> registration;
        if (server) {
            // Taken after the registry's lock has been released, so a slow holder of one server's
            // lock does not hold up lookups of others here.
            detail::Lock lock(server->state_->mutex);
            registration = server->state_->registration;
        }
        if (registration) {
            const std::vector<std::string>& served = registration->modules;
            std::vector<std::pair<std::string, unsigned char>> ids;
            for (const std::string& module : modules) {
                auto it = std::find(served.begin(), served.end(), module);
                if (it == served.end()) {
                    throw ConnectError("cannot connect to server '" + serverName +
                                       "': it does not serve module '" + module + "' (it serves " +
                                       Joined(served) + ")");
                }
                // An id is the one-based place in the server's list, not in the client's: if the
                // server has a, b, c and the client asks for c alone, c gets 3. The cast fits
                // because registration already rejected lists too long for one-byte ids.
                ids.emplace_back(module, static_cast<unsigned char>(it - served.begin() + 1));
            }
            auto transports = detail::MakeLoopbackTransports();
            // The server may have unregistered since the snapshot above. ClientConnected then
            // closes its end of the pair, and the check on the client's end below turns that into
            // a ConnectError.
            server->ClientConnected(std::move(transports.second));
            auto client = ConnectionHandler::Make(false, std::move(ids));
            client->Attach(std::move(transports.first));
            if (!client->IsConnected()) {
                throw ConnectError("cannot connect to server '" + serverName +
                                   "': it stopped serving while connecting");
            }
            return client;
        }
    }
    // Reached when no server of that name is registered here. An explicit connect string is not
    // held back by the scope and goes on to the endpoint.
    if (connectString.empty() && inProcessScopes.load() > 0) {
        throw ConnectError("cannot connect to server '" + serverName +
                           "': it is not registered in this process, and connects stay in it "
                           "while an InProcessOnly scope lives");
    }
    std::vector<std::pair<std::string, unsigned char>> ids;
    auto transport = detail::ConnectEndpoint(serverName, connectString, modules, ids);
    auto client = ConnectionHandler::Make(false, std::move(ids));
    client->Attach(std::move(transport));
    return client;
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
    detail::Lock lock(state_->mutex);
    state_->checksum = checksum;
}

std::string Connector::GetProtocolChecksum() const {
    detail::Lock lock(state_->mutex);
    return state_->checksum;
}

void Connector::RegisterServerImpl(std::string serverName, bool registrationFlag,
                                   std::string interfaceName, void* servant, StubFactory factory,
                                   std::vector<std::string> modules) {
    // Runs before anything is changed, so a rejected list leaves the current registration as it
    // was.
    detail::NumberModules(modules);  // rejects a list too long for one-byte ids
    const std::weak_ptr<Connector> self = weak_from_this();
    // The registry, the listener and the disconnect callbacks all hold the connector weakly, which
    // works only if a shared pointer owns it.
    if (self.expired()) throw std::logic_error("a connector must be owned by a shared pointer");

    // The name and the modules are copied here because both are used again below, for the registry
    // and for the listener.
    auto registration = std::make_shared<const State::Registration>(
        State::Registration{serverName, registrationFlag, std::move(interfaceName), servant,
                            std::move(factory), modules});
    std::unique_ptr<detail::EndpointListener> previousListener;
    std::shared_ptr<const State::Registration> previous;
    std::string checksum;
    std::uint64_t generation = 0;
    {
        Registry& registry = TheRegistry();
        detail::Lock registryLock(registry.mutex);
        auto it = registry.servers.find(serverName);
        // Registering again under the same name is allowed for the same connector, and an entry
        // whose connector is gone is simply taken over.
        if (it != registry.servers.end() && !it->second.expired() && !SameOwner(it->second, self)) {
            throw RegisterError("cannot register server '" + serverName +
                                "': another connector of this process (pid " +
                                std::to_string(detail::platform::ProcessId()) +
                                ") has registered it");
        }
        detail::Lock lock(state_->mutex);
        // A connector holds one name at a time: going from a to b removes a, so that clients in
        // this process no longer find it there.
        if (state_->registration && state_->registration->serverName != serverName) {
            LeaveRegistry(registry, state_->registration->serverName, self);
        }
        registry.servers[serverName] = self;
        previous = std::move(state_->registration);
        state_->registration = std::move(registration);
        previousListener = std::move(state_->listener);
        // Marks this attempt, since the locks are released while the endpoint starts. If this
        // makes it 5 and another thread unregisters meanwhile, the count is 6, and the steps below
        // leave the newer state alone.
        generation = ++state_->generation;
        checksum = state_->checksum;
    }
    // The old endpoint closes before the new one opens: both may have the same name.
    previousListener.reset();
    previous.reset();

    // Kept in this process: served to its own clients only, by the registry above.
    if (inProcessScopes.load() > 0) return;
    std::unique_ptr<detail::EndpointListener> listener;
    try {
        listener = detail::EndpointListener::Start(
            detail::ServerInfo{serverName, std::move(modules), std::move(checksum)}, self);
    } catch (...) {
        // Without its endpoint the server is not registered at all.
        Registry& registry = TheRegistry();
        detail::Lock registryLock(registry.mutex);
        detail::Lock lock(state_->mutex);
        if (state_->generation == generation) {
            LeaveRegistry(registry, serverName, self);
            // Moved to a variable outside this block, so that the user's factory is destroyed
            // after the locks are released. The registration that was replaced earlier is not
            // brought back.
            previous = std::move(state_->registration);
            state_->registration.reset();
            ++state_->generation;
        }
        RethrowAsRegisterError();
    }
    {
        detail::Lock lock(state_->mutex);
        // Kept only if no other registration or unregistration came in between.
        if (state_->generation == generation) std::swap(state_->listener, listener);
    }
}

// Clients already connected stay connected; the destructor is what closes them.
void Connector::UnregisterServerImpl() {
    const std::weak_ptr<Connector> self = weak_from_this();
    std::unique_ptr<detail::EndpointListener> listener;
    std::shared_ptr<const State::Registration> registration;
    {
        Registry& registry = TheRegistry();
        detail::Lock registryLock(registry.mutex);
        detail::Lock lock(state_->mutex);
        if (state_->registration) LeaveRegistry(registry, state_->registration->serverName, self);
        registration = std::move(state_->registration);
        state_->registration.reset();
        listener = std::move(state_->listener);
        // Counted even when nothing was registered, so that a registration still starting its
        // endpoint sees that it was overtaken.
        ++state_->generation;
    }
    detail::Trace(3, __FILE__, __LINE__, "vexo::basekit::relay::Connector::UnregisterServerImpl",
                  registration ? "unregistered '" + registration->serverName + "'"
                               : std::string("nothing was registered"));
    // Both go outside the locks: stopping a listener waits for its thread, and the factory is
    // the user's.
    listener.reset();
    registration.reset();
}

InProcessOnly::InProcessOnly() {
    // Scopes nest and count for all threads: with two alive, ending one changes nothing. A server
    // registered inside a scope gets no endpoint when the scope ends.
    ++inProcessScopes;
}

InProcessOnly::~InProcessOnly() {
    --inProcessScopes;
}

std::size_t Connector::ConnectionCount() const {
    detail::Lock lock(state_->mutex);
    return state_->connections.size();
}

}  // namespace vexo::basekit::relay
