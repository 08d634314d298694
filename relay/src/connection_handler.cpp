#include <relay/connection_handler.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <relay/marshallers.h>
#include <relay/settings.h>

#include "records.h"
#include "status_codec.h"
#include "status_registry.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay {
namespace {

constexpr const char* kDispatch = "vexo::basekit::relay::ConnectionHandler::Dispatch";
constexpr const char* kLossCallback = "vexo::basekit::relay::ConnectionHandler::RunLossCallback";
constexpr const char* kDecrease =
    "vexo::basekit::relay::ConnectionHandler::DecreaseStubReferenceCount";

// A shown count changed by `by`, kept within an int: changes come from a peer, and may be
// anything.
int Changed(int count, std::int64_t by) {
    return static_cast<int>(std::clamp<std::int64_t>(count + by, INT_MIN, INT_MAX));
}

// User code on a runtime thread: what it throws is logged, never let loose on that thread.
void RunLossCallback(const std::function<void()>& callback) {
    try {
        callback();
    } catch (const std::exception& e) {
        detail::Report(__FILE__, __LINE__, kLossCallback, detail::kLossCallbackFailed,
                       std::string("a notice of loss failed: ") + e.what());
    } catch (...) {
        detail::Report(__FILE__, __LINE__, kLossCallback, detail::kLossCallbackFailed,
                       "a notice of loss failed with an unknown exception");
    }
}

}  // namespace

// Everything a connection keeps; one structure, so that a new table or registration is one
// field here and nothing in the public class.
struct ConnectionHandler::State {
    struct StubKey {
        void* servant;
        std::string interfaceName;
        bool operator<(const StubKey& other) const {
            return servant != other.servant ? std::less<void*>()(servant, other.servant)
                                            : interfaceName < other.interfaceName;
        }
    };
    struct StubEntry {
        std::shared_ptr<IStub> stub;
        StubKey key;
        // Hand-outs whose count increase has begun / has finished. A release that brings the
        // count to 0 lets the stub go only if no hand-out overlapped it, so the stub's count
        // operations run without the table lock and a concurrent hand-out is never lost.
        std::uint64_t handOutsStarted = 0;
        std::uint64_t handOutsFinished = 0;
        // The count operations of one stub never run at once: a stub's count may be a plain int.
        std::shared_ptr<detail::Mutex> countMutex = std::make_shared<detail::Mutex>();
        // Made for a connect call with the count 1 of the reference the reply is about to hand
        // out: the first hand-out then takes that reference instead of counting one more.
        bool handOutPending = false;
        // The stub's count as the runtime changed it, for status snapshots (no user code runs
        // to read it).
        int references = 1;
    };
    struct ProxyEntry {
        std::weak_ptr<IProxy> proxy;
        std::string interfaceName;
        int references = 1;  // as the runtime counted it, for status snapshots
    };
    struct Registration {
        void* servant = nullptr;
        std::string interfaceName;
        // Shared so that it is copied out under the lock without copying the user's callable.
        std::shared_ptr<const StubFactory> factory;
    };

    State(bool isServer, std::vector<std::pair<std::string, unsigned char>> moduleIds)
        : isServer(isServer), moduleIds(std::move(moduleIds)) {}

    const bool isServer;
    const std::vector<std::pair<std::string, unsigned char>> moduleIds;

    // Short critical sections that many threads of one connection take: a mutex that tries a
    // while before it blocks.
    mutable detail::Mutex mutex;
    // Wakes the threads that wait for a proxy or stub that another thread is making.
    std::condition_variable_any made;
    std::unordered_map<int, ProxyEntry> proxies;
    std::set<int> proxiesInMaking;
    std::unordered_map<int, StubEntry> stubsById;
    std::map<StubKey, int> stubIds;
    std::set<StubKey> stubsInMaking;
    int nextObjectId = 1;
    Registration registration;
    std::function<void(std::shared_ptr<ConnectionHandler>)> onDisconnect;
    // Registered notices of loss under their tokens; taken (and `lossTold` set) once, at the loss.
    std::map<std::uint64_t, std::function<void()>> lossCallbacks;
    std::uint64_t nextLossToken = 1;
    bool lossTold = false;
    // Written once, under `mutex`, before `attached` is set; never changed after.
    std::shared_ptr<Ipc::DataConnection> transport;
    std::atomic<bool> attached{false};
    std::atomic<bool> closed{false};

    // For status snapshots.
    const std::int64_t sinceMs = detail::NowMs();
    std::atomic<std::uint32_t> callsOut{0};
    std::atomic<std::uint32_t> callsIn{0};
    std::atomic<std::uint64_t> faults{0};
};

namespace {

// Counts a call while it is in progress.
class InFlight {
public:
    explicit InFlight(std::atomic<std::uint32_t>& counter) : counter_(counter) { ++counter_; }
    ~InFlight() { --counter_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::atomic<std::uint32_t>& counter_;
};

}  // namespace

std::shared_ptr<ConnectionHandler> ConnectionHandler::Make(
    bool isServer, std::vector<std::pair<std::string, unsigned char>> moduleIds) {
    for (const auto& module : moduleIds) {
        if (module.second == 0) {
            throw std::invalid_argument("module '" + module.first + "' has the id 0");
        }
    }
    return std::make_shared<ConnectionHandler>(Token{}, isServer, std::move(moduleIds));
}

ConnectionHandler::ConnectionHandler(Token, bool isServer,
                                     std::vector<std::pair<std::string, unsigned char>> moduleIds)
    : state_(std::make_unique<State>(isServer, std::move(moduleIds))) {}

ConnectionHandler::~ConnectionHandler() {
    state_->closed = true;
    // May run on one of the transport's own threads, when a request dropped the last reference.
    if (state_->transport) state_->transport->Close();
    // Stubs normally own their connection and so are gone by now; any left may still call back
    // into this handler from their destructors, which is safe while its members are whole.
    decltype(State::stubsById) stubs;
    decltype(State::lossCallbacks) notices;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        stubs.swap(state_->stubsById);
        state_->stubIds.clear();
        notices.swap(state_->lossCallbacks);
    }
    stubs.clear();
    notices.clear();
}

// --- Messages ---

std::shared_ptr<ByteStream> ConnectionHandler::Allocate(int size) {
    if (size < 0) {
        throw std::invalid_argument("cannot allocate a message of " + std::to_string(size) +
                                    " bytes");
    }
    return ByteStream::Make(static_cast<unsigned>(size));
}

std::shared_ptr<ByteStream> ConnectionHandler::Send(std::shared_ptr<ByteStream> request,
                                                    bool expectReply) {
    if (state_->closed) return nullptr;
    std::shared_ptr<Ipc::DataConnection> transport = Transport();
    if (!transport) return nullptr;
    // Lent bytes are the caller's: they go with it unless the transport sends them meanwhile.
    if (request && request->Lent().data != nullptr && !(expectReply && transport->SendsLentBytes()))
        request->OwnLent();
    if (!expectReply) return transport->Call(std::move(request), false);
    InFlight counted(state_->callsOut);
    return transport->Call(std::move(request), true);
}

void ConnectionHandler::Free(std::shared_ptr<ByteStream> stream) {
    if (std::shared_ptr<Ipc::DataConnection> transport = Transport()) transport->OnFree(stream);
}

void ConnectionHandler::SetCallTimeout(std::chrono::milliseconds timeout) {
    if (std::shared_ptr<Ipc::DataConnection> transport = Transport()) {
        transport->SetCallTimeout(timeout);
    }
}

unsigned char ConnectionHandler::GetModuleId(const std::string& module) const {
    for (const auto& entry : state_->moduleIds) {
        if (entry.first == module) return entry.second;
    }
    return 0;
}

bool ConnectionHandler::IsServer() const {
    return state_->isServer;
}

// --- Proxies ---

std::shared_ptr<IProxy> ConnectionHandler::GetOrCreateProxy(
    int objectId, const ProxyFactory& factory,
    const std::function<bool(const std::shared_ptr<IProxy>&)>& accepts) {
    std::unique_lock<detail::Mutex> lock(state_->mutex);
    for (;;) {
        auto it = state_->proxies.find(objectId);
        if (it != state_->proxies.end()) {
            if (std::shared_ptr<IProxy> proxy = it->second.proxy.lock()) {
                lock.unlock();
                // Counted, a reference the caller cannot use would be given back once too often.
                if (accepts && !accepts(proxy)) return nullptr;
                // Counted outside the lock: the proxy takes its own mutex for it.
                proxy->IncreaseReferenceCount();
                lock.lock();
                auto again = state_->proxies.find(objectId);
                if (again != state_->proxies.end() && !again->second.proxy.owner_before(proxy) &&
                    !proxy.owner_before(again->second.proxy)) {
                    again->second.references = Changed(again->second.references, 1);
                }
                return proxy;
            }
        }
        // A second proxy for the same new id would send its own release call when it goes
        // and unbalance the peer's count, so wait for the one being made.
        if (state_->proxiesInMaking.count(objectId) == 0) break;
        state_->made.wait(lock);
    }
    state_->proxiesInMaking.insert(objectId);
    lock.unlock();

    std::shared_ptr<IProxy> proxy;
    std::string interfaceName;
    try {
        proxy = factory(objectId, shared_from_this());
        if (proxy) interfaceName = proxy->InterfaceName();
    } catch (...) {
        lock.lock();
        state_->proxiesInMaking.erase(objectId);
        lock.unlock();
        state_->made.notify_all();
        throw;
    }
    lock.lock();
    state_->proxiesInMaking.erase(objectId);
    if (proxy) state_->proxies[objectId] = State::ProxyEntry{proxy, std::move(interfaceName)};
    lock.unlock();
    state_->made.notify_all();
    return proxy;
}

void ConnectionHandler::RemoveProxy(int objectId) {
    std::lock_guard<detail::Mutex> lock(state_->mutex);
    auto it = state_->proxies.find(objectId);
    // A live entry is a newer proxy that took the id after the caller's proxy expired.
    if (it != state_->proxies.end() && it->second.proxy.expired()) state_->proxies.erase(it);
}

// --- Stubs ---

std::shared_ptr<IStub> ConnectionHandler::GetOrCreateStub(void* servant,
                                                          const std::string& interfaceName,
                                                          const StubFactory& factory) {
    return FindOrMakeStub(servant, interfaceName, factory, true);
}

std::shared_ptr<IStub> ConnectionHandler::FindOrMakeStub(void* servant,
                                                         const std::string& interfaceName,
                                                         const StubFactory& factory,
                                                         bool countReuse) {
    if (servant == nullptr) return nullptr;
    State::StubKey key{servant, interfaceName};
    std::unique_lock<detail::Mutex> lock(state_->mutex);
    for (;;) {
        auto it = state_->stubIds.find(key);
        if (it != state_->stubIds.end()) {
            const int objectId = it->second;
            State::StubEntry& entry = state_->stubsById.at(objectId);
            std::shared_ptr<IStub> stub = entry.stub;
            if (!countReuse) return stub;
            if (entry.handOutPending) {
                entry.handOutPending = false;
                return stub;
            }
            ++entry.handOutsStarted;
            const std::shared_ptr<detail::Mutex> countMutex = entry.countMutex;
            lock.unlock();
            {
                std::lock_guard<detail::Mutex> countLock(*countMutex);
                stub->IncreaseReferenceCount();
            }
            lock.lock();
            auto again = state_->stubsById.find(objectId);
            if (again != state_->stubsById.end() && again->second.stub == stub) {
                ++again->second.handOutsFinished;
                again->second.references = Changed(again->second.references, 1);
            }
            return stub;
        }
        if (state_->stubsInMaking.count(key) == 0) break;
        state_->made.wait(lock);
    }
    if (state_->nextObjectId == INT_MAX)
        throw std::runtime_error("object ids exhausted on a connection");
    const int objectId = state_->nextObjectId++;
    state_->stubsInMaking.insert(key);
    lock.unlock();

    std::shared_ptr<IStub> stub;
    try {
        stub = factory(servant, objectId, shared_from_this());
    } catch (...) {
        lock.lock();
        state_->stubsInMaking.erase(key);
        lock.unlock();
        state_->made.notify_all();
        throw;
    }
    lock.lock();
    state_->stubsInMaking.erase(key);
    // Once closed, the tables are not kept any more: a stub stored now would hold this handler
    // alive for good.
    if (stub && !state_->closed) {
        state_->stubIds.emplace(key, objectId);
        State::StubEntry entry{stub, std::move(key)};
        entry.handOutPending = !countReuse;
        state_->stubsById.emplace(objectId, std::move(entry));
    }
    lock.unlock();
    state_->made.notify_all();
    return stub;
}

std::shared_ptr<IStub> ConnectionHandler::GetStub(int objectId) {
    std::lock_guard<detail::Mutex> lock(state_->mutex);
    auto it = state_->stubsById.find(objectId);
    return it != state_->stubsById.end() ? it->second.stub : nullptr;
}

void ConnectionHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                                   const std::string&) {
    if (!stub) return;
    // A proxy gives back the references it holds, never fewer than none: a negative count
    // raises the stub's as it comes, but the peer that sent it is at fault.
    if (count < 0) {
        ++state_->faults;
        detail::Report(__FILE__, __LINE__, kDecrease, detail::kBadCount,
                       "a release of " + std::to_string(count) + " references");
    }
    const int objectId = stub->GetObjectId();
    std::uint64_t finishedBefore = 0;
    std::shared_ptr<detail::Mutex> countMutex;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        auto it = state_->stubsById.find(objectId);
        if (it == state_->stubsById.end() || it->second.stub != stub) return;  // already let go
        finishedBefore = it->second.handOutsFinished;
        countMutex = it->second.countMutex;
    }
    // The stub's own code (and a record of a negative count) runs without the table lock.
    int left;
    {
        std::lock_guard<detail::Mutex> countLock(*countMutex);
        left = stub->DecreaseReferenceCount(count);
    }

    std::shared_ptr<IStub> removed;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        auto it = state_->stubsById.find(objectId);
        if (it == state_->stubsById.end() || it->second.stub != stub) return;
        State::StubEntry& entry = it->second;
        entry.references = Changed(entry.references, -static_cast<std::int64_t>(count));
        if (left > 0) return;
        // A hand-out that began or finished meanwhile has given the peer a new reference to this
        // id, which keeps the stub.
        if (entry.handOutsStarted != entry.handOutsFinished ||
            entry.handOutsFinished != finishedBefore) {
            return;
        }
        removed = std::move(it->second.stub);
        state_->stubIds.erase(it->second.key);
        state_->stubsById.erase(it);
    }
    // `removed` goes here, outside the lock: its destructor may call back into the runtime.
}

// --- For transports and connectors ---

void ConnectionHandler::Attach(std::shared_ptr<Ipc::DataConnection> transport) {
    if (!transport) throw std::invalid_argument("no transport to attach");
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        if (state_->transport) throw std::logic_error("a transport is already attached");
        state_->transport = transport;
        state_->attached.store(true, std::memory_order_release);
    }
    detail::RegisterConnection(weak_from_this());
    transport->Start(weak_from_this());
    bool watched;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        watched = !state_->lossCallbacks.empty();
    }
    if (watched) transport->WatchForLoss();
}

void ConnectionHandler::SetRegistration(void* servant, std::string interfaceName,
                                        StubFactory factory) {
    State::Registration registration{servant, std::move(interfaceName),
                                     std::make_shared<const StubFactory>(std::move(factory))};
    std::lock_guard<detail::Mutex> lock(state_->mutex);
    std::swap(state_->registration, registration);
}

void ConnectionHandler::SetDisconnectCallback(
    std::function<void(std::shared_ptr<ConnectionHandler>)> callback) {
    std::lock_guard<detail::Mutex> lock(state_->mutex);
    std::swap(state_->onDisconnect, callback);
}

std::shared_ptr<IStub> ConnectionHandler::RegistrationStub() {
    State::Registration registration;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        registration = state_->registration;
    }
    if (registration.servant == nullptr || !registration.factory || !*registration.factory) {
        return nullptr;
    }
    // The tables remember it under (servant, name): later connect calls reuse it uncounted, as
    // they hand out no reference themselves. The reply's hand-out of the servant finds it: the
    // first such hand-out takes the count the stub was made with, every later one counts.
    return FindOrMakeStub(registration.servant, registration.interfaceName, *registration.factory,
                          false);
}

std::shared_ptr<ByteStream> ConnectionHandler::Dispatch(std::shared_ptr<ByteStream> request) {
    try {
        // A request that crossed the close finds no stubs any more; that is no fault of its own.
        if (state_->closed) return nullptr;
        if (!request || request->Remaining() < 4) {
            ++state_->faults;
            detail::Report(__FILE__, __LINE__, kDispatch, detail::kShortRequest,
                           "request of " + std::to_string(request ? request->Remaining() : 0) +
                               " bytes has no object id");
            return nullptr;
        }
        InFlight counted(state_->callsIn);
        std::shared_ptr<ConnectionHandler> self = shared_from_this();
        const int objectId = IntMarshaller::Decode(request, self);
        if (objectId == detail::kStatusObjectId) return AnswerStatusRequest(request);
        std::shared_ptr<IStub> stub = objectId == 0 ? RegistrationStub() : GetStub(objectId);
        if (!stub) {
            ++state_->faults;
            detail::Report(__FILE__, __LINE__, kDispatch, detail::kNoObject,
                           "no object " + std::to_string(objectId) + " on this connection");
            return nullptr;
        }
        return stub->Receive(std::move(request), std::move(self));
    } catch (const std::exception& e) {
        // A request whose bytes stopped coming ended the connection, which said why.
        if (state_->closed) return nullptr;
        ++state_->faults;
        detail::Report(__FILE__, __LINE__, kDispatch, detail::kReceiveFailed,
                       std::string("request failed: ") + e.what());
    } catch (...) {
        ++state_->faults;
        detail::Report(__FILE__, __LINE__, kDispatch, detail::kReceiveFailed,
                       "request failed with an unknown exception");
    }
    return nullptr;
}

void ConnectionHandler::ReleaseAllStubs() {
    decltype(State::stubsById) stubs;
    State::Registration registration;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        stubs.swap(state_->stubsById);
        state_->stubIds.clear();
        std::swap(registration, state_->registration);
    }
    // Outside the lock: stub destructors and the registration's factory are user code.
    stubs.clear();
}

void ConnectionHandler::OnTransportClosed() {
    if (state_->closed.exchange(true)) return;
    // Letting go of the stubs may drop the last other reference to this handler.
    std::shared_ptr<ConnectionHandler> self = weak_from_this().lock();
    ReleaseAllStubs();
    std::function<void(std::shared_ptr<ConnectionHandler>)> callback;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        std::swap(callback, state_->onDisconnect);
    }
    if (callback && self) callback(self);

    decltype(State::lossCallbacks) notices;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        state_->lossTold = true;
        notices.swap(state_->lossCallbacks);
    }
    for (const auto& notice : notices) RunLossCallback(notice.second);
}

void ConnectionHandler::Close() {
    // Wakes the calls still waiting on this connection, here and at the peer.
    if (std::shared_ptr<Ipc::DataConnection> transport = Transport()) transport->Close();
    OnTransportClosed();
}

bool ConnectionHandler::IsConnected() const {
    if (state_->closed) return false;
    std::shared_ptr<Ipc::DataConnection> transport = Transport();
    return transport && transport->IsOpen();
}

std::uint64_t ConnectionHandler::AddLossCallback(std::function<void()> callback) {
    if (!callback) throw std::invalid_argument("no callback for the loss of a connection");
    std::uint64_t token = 0;
    bool first = false;
    std::shared_ptr<Ipc::DataConnection> transport;
    std::function<void()> runNow;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        if (state_->lossTold) {
            runNow = std::move(callback);
        } else {
            token = state_->nextLossToken++;
            first = state_->lossCallbacks.empty();
            state_->lossCallbacks.emplace(token, std::move(callback));
            transport = state_->transport;
        }
    }
    if (runNow) {
        RunLossCallback(runNow);
        return 0;
    }
    if (first && transport) transport->WatchForLoss();
    return token;
}

bool ConnectionHandler::RemoveLossCallback(std::uint64_t token) {
    std::function<void()> removed;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        auto it = state_->lossCallbacks.find(token);
        if (it == state_->lossCallbacks.end()) return false;
        removed = std::move(it->second);
        state_->lossCallbacks.erase(it);
    }
    // `removed` goes here, outside the lock: what it captured is the user's.
    return true;
}

bool ConnectionHandler::NeedsWatching() const {
    std::lock_guard<detail::Mutex> lock(state_->mutex);
    return !state_->stubsById.empty() || !state_->lossCallbacks.empty();
}

std::shared_ptr<Ipc::DataConnection> ConnectionHandler::Transport() const {
    // Read on every send and free without the lock: set once, published by `attached`.
    if (!state_->attached.load(std::memory_order_acquire)) return nullptr;
    return state_->transport;
}

// --- Introspection ---

std::size_t ConnectionHandler::StubCount() const {
    std::lock_guard<detail::Mutex> lock(state_->mutex);
    return state_->stubsById.size();
}

std::size_t ConnectionHandler::ProxyCount() const {
    std::lock_guard<detail::Mutex> lock(state_->mutex);
    std::size_t live = 0;
    for (const auto& entry : state_->proxies) {
        if (!entry.second.proxy.expired()) ++live;
    }
    return live;
}

std::size_t ConnectionHandler::ProxyEntryCount() const {
    std::lock_guard<detail::Mutex> lock(state_->mutex);
    return state_->proxies.size();
}

ConnectionStatus ConnectionHandler::Status() const {
    ConnectionStatus status;
    status.isServer = state_->isServer;
    status.sinceMs = state_->sinceMs;
    status.callsOut = state_->callsOut.load();
    status.callsIn = state_->callsIn.load();
    std::shared_ptr<Ipc::DataConnection> transport;
    {
        std::lock_guard<detail::Mutex> lock(state_->mutex);
        transport = state_->transport;
        for (const auto& entry : state_->proxies) {
            if (entry.second.proxy.expired()) continue;
            status.proxies.push_back(
                {entry.second.interfaceName, entry.first, entry.second.references});
        }
        for (const auto& entry : state_->stubsById) {
            status.stubs.push_back(
                {entry.second.key.interfaceName, entry.first, entry.second.references});
        }
    }
    status.connected = !state_->closed && transport && transport->IsOpen();
    status.faults = state_->faults.load();
    if (transport) {
        const Ipc::TransportStatistics counted = transport->Statistics();
        status.peer = counted.peer;
        status.peerPid = counted.peerPid;
        status.peerUid = counted.peerUid;
        status.bytesSent = counted.bytesSent;
        status.bytesReceived = counted.bytesReceived;
        status.framesSent = counted.framesSent;
        status.framesReceived = counted.framesReceived;
        status.faults += counted.faults;
    }
    const auto byId = [](const ObjectStatus& a, const ObjectStatus& b) {
        return a.objectId < b.objectId;
    };
    std::sort(status.proxies.begin(), status.proxies.end(), byId);
    std::sort(status.stubs.begin(), status.stubs.end(), byId);
    return status;
}

// Answered by the runtime, for any peer that got through to this connection at all.
std::shared_ptr<ByteStream> ConnectionHandler::AnswerStatusRequest(
    const std::shared_ptr<ByteStream>& request) {
    if (request->Remaining() != detail::kStatusRequestSize - 4) {
        ++state_->faults;
        detail::Report(
            __FILE__, __LINE__, kDispatch, detail::kShortRequest,
            "a status request of " + std::to_string(request->Remaining() + 4) + " bytes");
        return nullptr;
    }
    Free(request);
    return detail::EncodeStatus(TakeProcessStatus(), Settings::Get().maxMessageSize);
}

}  // namespace vexo::basekit::relay
