#include <relay/connection_handler.h>

#include <climits>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <relay/marshallers.h>

#include "records.h"

namespace vexo::basekit::relay {
namespace {

constexpr const char* kDispatch = "vexo::basekit::relay::ConnectionHandler::Dispatch";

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
    : isServer_(isServer), moduleIds_(std::move(moduleIds)) {}

ConnectionHandler::~ConnectionHandler() {
    closed_ = true;
    // May run on one of the transport's own threads, when a request dropped the last reference.
    if (transport_) transport_->Close();
    // Stubs normally own their connection and so are gone by now; any left may still call back
    // into this handler from their destructors, which is safe while its members are whole.
    decltype(stubsById_) stubs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stubs.swap(stubsById_);
        stubIds_.clear();
    }
    stubs.clear();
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
    if (closed_) return nullptr;
    std::shared_ptr<Ipc::DataConnection> transport = Transport();
    if (!transport) return nullptr;
    return transport->Call(std::move(request), expectReply);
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
    for (const auto& entry : moduleIds_) {
        if (entry.first == module) return entry.second;
    }
    return 0;
}

// --- Proxies ---

std::shared_ptr<IProxy> ConnectionHandler::GetOrCreateProxy(int objectId,
                                                            const ProxyFactory& factory) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto it = proxies_.find(objectId);
        if (it != proxies_.end()) {
            if (std::shared_ptr<IProxy> proxy = it->second.lock()) {
                lock.unlock();
                // Counted outside the lock: the proxy takes its own mutex for it.
                proxy->IncreaseReferenceCount();
                return proxy;
            }
        }
        // A second proxy for the same new id would send its own release call when it goes
        // and unbalance the peer's count, so wait for the one being made.
        if (proxiesInMaking_.count(objectId) == 0) break;
        made_.wait(lock);
    }
    proxiesInMaking_.insert(objectId);
    lock.unlock();

    std::shared_ptr<IProxy> proxy;
    try {
        proxy = factory(objectId, shared_from_this());
    } catch (...) {
        lock.lock();
        proxiesInMaking_.erase(objectId);
        lock.unlock();
        made_.notify_all();
        throw;
    }
    lock.lock();
    proxiesInMaking_.erase(objectId);
    if (proxy) proxies_[objectId] = proxy;
    lock.unlock();
    made_.notify_all();
    return proxy;
}

void ConnectionHandler::RemoveProxy(int objectId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = proxies_.find(objectId);
    // A live entry is a newer proxy that took the id after the caller's proxy expired.
    if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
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
    StubKey key{servant, interfaceName};
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto it = stubIds_.find(key);
        if (it != stubIds_.end()) {
            const int objectId = it->second;
            StubEntry& entry = stubsById_.at(objectId);
            std::shared_ptr<IStub> stub = entry.stub;
            if (!countReuse) return stub;
            ++entry.handOutsStarted;
            const std::shared_ptr<std::mutex> countMutex = entry.countMutex;
            lock.unlock();
            {
                std::lock_guard<std::mutex> countLock(*countMutex);
                stub->IncreaseReferenceCount();
            }
            lock.lock();
            auto again = stubsById_.find(objectId);
            if (again != stubsById_.end() && again->second.stub == stub) {
                ++again->second.handOutsFinished;
            }
            return stub;
        }
        if (stubsInMaking_.count(key) == 0) break;
        made_.wait(lock);
    }
    if (nextObjectId_ == INT_MAX) throw std::runtime_error("object ids exhausted on a connection");
    const int objectId = nextObjectId_++;
    stubsInMaking_.insert(key);
    lock.unlock();

    std::shared_ptr<IStub> stub;
    try {
        stub = factory(servant, objectId, shared_from_this());
    } catch (...) {
        lock.lock();
        stubsInMaking_.erase(key);
        lock.unlock();
        made_.notify_all();
        throw;
    }
    lock.lock();
    stubsInMaking_.erase(key);
    // Once closed, the tables are not kept any more: a stub stored now would hold this handler
    // alive for good.
    if (stub && !closed_) {
        stubIds_.emplace(key, objectId);
        stubsById_.emplace(objectId, StubEntry{stub, std::move(key)});
    }
    lock.unlock();
    made_.notify_all();
    return stub;
}

std::shared_ptr<IStub> ConnectionHandler::GetStub(int objectId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stubsById_.find(objectId);
    return it != stubsById_.end() ? it->second.stub : nullptr;
}

void ConnectionHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                                   const std::string&) {
    if (!stub) return;
    const int objectId = stub->GetObjectId();
    std::uint64_t finishedBefore = 0;
    std::shared_ptr<std::mutex> countMutex;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubsById_.find(objectId);
        if (it == stubsById_.end() || it->second.stub != stub) return;  // already let go
        finishedBefore = it->second.handOutsFinished;
        countMutex = it->second.countMutex;
    }
    // The stub's own code (and a record of a negative count) runs without the table lock.
    int left;
    {
        std::lock_guard<std::mutex> countLock(*countMutex);
        left = stub->DecreaseReferenceCount(count);
    }
    if (left > 0) return;

    std::shared_ptr<IStub> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubsById_.find(objectId);
        if (it == stubsById_.end() || it->second.stub != stub) return;
        const StubEntry& entry = it->second;
        // A hand-out that began or finished meanwhile has given the peer a new reference to this
        // id, which keeps the stub.
        if (entry.handOutsStarted != entry.handOutsFinished ||
            entry.handOutsFinished != finishedBefore) {
            return;
        }
        removed = std::move(it->second.stub);
        stubIds_.erase(it->second.key);
        stubsById_.erase(it);
    }
    // `removed` goes here, outside the lock: its destructor may call back into the runtime.
}

// --- For transports and connectors ---

void ConnectionHandler::Attach(std::shared_ptr<Ipc::DataConnection> transport) {
    if (!transport) throw std::invalid_argument("no transport to attach");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (transport_) throw std::logic_error("a transport is already attached");
        transport_ = transport;
    }
    transport->Start(weak_from_this());
}

void ConnectionHandler::SetRegistration(void* servant, std::string interfaceName,
                                        StubFactory factory) {
    Registration registration{servant, std::move(interfaceName),
                              std::make_shared<const StubFactory>(std::move(factory))};
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(registration_, registration);
}

void ConnectionHandler::SetDisconnectCallback(
    std::function<void(std::shared_ptr<ConnectionHandler>)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(onDisconnect_, callback);
}

std::shared_ptr<IStub> ConnectionHandler::RegistrationStub() {
    Registration registration;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        registration = registration_;
    }
    if (registration.servant == nullptr || !registration.factory || !*registration.factory) {
        return nullptr;
    }
    // The tables remember it under (servant, name): later connect calls reuse it uncounted, as
    // they hand out no reference, and a hand-out of the same servant finds it too.
    return FindOrMakeStub(registration.servant, registration.interfaceName, *registration.factory,
                          false);
}

std::shared_ptr<ByteStream> ConnectionHandler::Dispatch(std::shared_ptr<ByteStream> request) {
    try {
        // A request that crossed the close finds no stubs any more; that is no fault of its own.
        if (closed_) return nullptr;
        if (!request || request->Remaining() < 4) {
            detail::Report(__FILE__, __LINE__, kDispatch, detail::kShortRequest,
                           "request of " + std::to_string(request ? request->Remaining() : 0) +
                               " bytes has no object id");
            return nullptr;
        }
        std::shared_ptr<ConnectionHandler> self = shared_from_this();
        const int objectId = IntMarshaller::Decode(request, self);
        std::shared_ptr<IStub> stub = objectId == 0 ? RegistrationStub() : GetStub(objectId);
        if (!stub) {
            detail::Report(__FILE__, __LINE__, kDispatch, detail::kNoObject,
                           "no object " + std::to_string(objectId) + " on this connection");
            return nullptr;
        }
        return stub->Receive(std::move(request), std::move(self));
    } catch (const std::exception& e) {
        detail::Report(__FILE__, __LINE__, kDispatch, detail::kReceiveFailed,
                       std::string("request failed: ") + e.what());
    } catch (...) {
        detail::Report(__FILE__, __LINE__, kDispatch, detail::kReceiveFailed,
                       "request failed with an unknown exception");
    }
    return nullptr;
}

void ConnectionHandler::ReleaseAllStubs() {
    decltype(stubsById_) stubs;
    Registration registration;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stubs.swap(stubsById_);
        stubIds_.clear();
        std::swap(registration, registration_);
    }
    // Outside the lock: stub destructors and the registration's factory are user code.
    stubs.clear();
}

void ConnectionHandler::OnTransportClosed() {
    if (closed_.exchange(true)) return;
    // Letting go of the stubs may drop the last other reference to this handler.
    std::shared_ptr<ConnectionHandler> self = weak_from_this().lock();
    ReleaseAllStubs();
    std::function<void(std::shared_ptr<ConnectionHandler>)> callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(callback, onDisconnect_);
    }
    if (callback && self) callback(self);
}

void ConnectionHandler::Close() {
    // Wakes the calls still waiting on this connection, here and at the peer.
    if (std::shared_ptr<Ipc::DataConnection> transport = Transport()) transport->Close();
    OnTransportClosed();
}

bool ConnectionHandler::IsConnected() const {
    if (closed_) return false;
    std::shared_ptr<Ipc::DataConnection> transport = Transport();
    return transport && transport->IsOpen();
}

std::shared_ptr<Ipc::DataConnection> ConnectionHandler::Transport() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transport_;
}

// --- Introspection ---

std::size_t ConnectionHandler::StubCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stubsById_.size();
}

std::size_t ConnectionHandler::ProxyCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t live = 0;
    for (const auto& entry : proxies_) {
        if (!entry.second.expired()) ++live;
    }
    return live;
}

std::size_t ConnectionHandler::ProxyEntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxies_.size();
}

}  // namespace vexo::basekit::relay
