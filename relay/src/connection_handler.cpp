#include <relay/connection_handler.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <relay/marshallers.h>
#include <relay/settings.h>

#include "call_timeout.h"
#include "calling_peer.h"
#include "platform/process.h"
#include "records.h"
#include "status_codec.h"
#include "status_registry.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay {
namespace {

constexpr const char* kDispatch = "vexo::basekit::relay::ConnectionHandler::Dispatch";
constexpr const char* kLossCallback = "vexo::basekit::relay::ConnectionHandler::RunLossCallback";
constexpr const char* kLateReply = "vexo::basekit::relay::ConnectionHandler::SendWithLateReply";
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

// The peer as a record names it, with its connection.
std::string Whom(const CallingPeer& peer) {
    return (peer.name.empty() ? std::string("the peer") : peer.name) + " on connection " +
           std::to_string(peer.connectionId);
}

// What a call left for its late reply: user code on a transport's thread, like a notice of loss.
void RunLateReply(const ConnectionHandler::LateReply& onLate,
                  const std::shared_ptr<ByteStream>& reply,
                  const std::shared_ptr<ConnectionHandler>& connection) {
    try {
        reply->Seek(0);
        onLate(reply, connection);
    } catch (const std::exception& e) {
        detail::Report(__FILE__, __LINE__, kLateReply, detail::kLateReplyFailed,
                       std::string("a late reply could not be handled: ") + e.what());
    } catch (...) {
        detail::Report(__FILE__, __LINE__, kLateReply, detail::kLateReplyFailed,
                       "a late reply could not be handled: unknown exception");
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

    State(bool server, std::vector<std::pair<std::string, unsigned char>> ids)
        : isServer(server), moduleIds(std::move(ids)) {
        static std::atomic<std::uint64_t> lastId{0};
        peer.connectionId = ++lastId;
    }

    const bool isServer;
    const std::vector<std::pair<std::string, unsigned char>> moduleIds;
    // Who is at the other end, for the service of its requests: written once when the transport
    // is attached, before it starts, and read without the lock after.
    CallingPeer peer;

    // Short critical sections that many threads of one connection take: a mutex that tries a
    // while before it blocks.
    mutable detail::Mutex mutex;
    // Wakes the threads that wait for a proxy or stub that another thread is making.
    std::condition_variable made;
    std::unordered_map<int, ProxyEntry> proxies RELAY_GUARDED_BY(mutex);
    std::set<int> proxiesInMaking RELAY_GUARDED_BY(mutex);
    std::unordered_map<int, StubEntry> stubsById RELAY_GUARDED_BY(mutex);
    std::map<StubKey, int> stubIds RELAY_GUARDED_BY(mutex);
    std::set<StubKey> stubsInMaking RELAY_GUARDED_BY(mutex);
    int nextObjectId RELAY_GUARDED_BY(mutex) = 1;
    Registration registration RELAY_GUARDED_BY(mutex);
    std::function<void(std::shared_ptr<ConnectionHandler>)> onDisconnect RELAY_GUARDED_BY(mutex);
    // Registered notices of loss under their tokens; at the loss `lossTold` is set and they are
    // taken one at a time, each as it begins to run.
    std::map<std::uint64_t, std::function<void()>> lossCallbacks RELAY_GUARDED_BY(mutex);
    std::uint64_t nextLossToken RELAY_GUARDED_BY(mutex) = 1;
    bool lossTold RELAY_GUARDED_BY(mutex) = false;
    // The notice running now (0: none), on the thread that tells of the loss; `lossRan` tells
    // when it has ended.
    std::uint64_t runningLoss RELAY_GUARDED_BY(mutex) = 0;
    std::thread::id lossThread RELAY_GUARDED_BY(mutex);
    std::condition_variable lossRan;
    // Written once, under `mutex`, before `attached` is set; never changed after, so that it is
    // read without the lock once `attached` is seen.
    std::shared_ptr<Ipc::DataConnection> transport;
    std::atomic<bool> attached{false};
    std::atomic<bool> closed{false};
    // As SetCallTimeout set it; -1 while it was not called (the setting counts).
    std::atomic<int> callTimeoutMs{-1};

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
    : state_(new State(isServer, std::move(moduleIds))) {}

ConnectionHandler::~ConnectionHandler() {
    const std::unique_ptr<State> owned(state_);
    state_->closed = true;
    // May run on one of the transport's own threads, when a request dropped the last reference.
    if (state_->transport) state_->transport->Close();
    // Stubs normally own their connection and so are gone by now; any left may still call back
    // into this handler from their destructors, which is safe while its members are whole.
    decltype(State::stubsById) stubs;
    decltype(State::lossCallbacks) notices;
    {
        detail::Lock lock(state_->mutex);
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
    return SendRequest(std::move(request), expectReply, nullptr);
}

std::shared_ptr<ByteStream> ConnectionHandler::SendWithLateReply(
    std::shared_ptr<ByteStream> request, LateReply onLate) {
    return SendRequest(std::move(request), true, TransportLateReply(std::move(onLate)));
}

namespace {

// What a started call gives when its connection was closed before it could start.
class UnsentCall final : public Ipc::StartedCall {
public:
    std::shared_ptr<ByteStream> Collect() override { return nullptr; }
};

}  // namespace

Ipc::DataConnection::LateReply ConnectionHandler::TransportLateReply(LateReply onLate) {
    if (!onLate) return nullptr;
    // Weak: the transport keeps it until the reply comes, and this handler owns the transport.
    std::weak_ptr<ConnectionHandler> weak = weak_from_this();
    return [weak, onLate = std::move(onLate)](std::shared_ptr<ByteStream> reply) {
        std::shared_ptr<ConnectionHandler> self = weak.lock();
        if (!self) return;
        if (reply) RunLateReply(onLate, reply, self);
        self->Free(std::move(reply));
    };
}

void ConnectionHandler::StartCalls(CallStart* calls, std::size_t count) {
    std::shared_ptr<Ipc::DataConnection> transport = state_->closed ? nullptr : Transport();
    if (!transport) {
        for (std::size_t i = 0; i < count; ++i) calls[i].started = std::make_shared<UnsentCall>();
        return;
    }
    std::vector<Ipc::DataConnection::CallStart> starts(count);
    for (std::size_t i = 0; i < count; ++i) {
        starts[i].request = std::move(calls[i].request);
        starts[i].onLate = TransportLateReply(std::move(calls[i].onLate));
    }
    transport->StartCalls(starts.data(), count);
    for (std::size_t i = 0; i < count; ++i) calls[i].started = std::move(starts[i].started);
}

std::shared_ptr<ByteStream> ConnectionHandler::SendRequest(std::shared_ptr<ByteStream> request,
                                                           bool expectReply,
                                                           Ipc::DataConnection::LateReply onLate) {
    if (state_->closed) return nullptr;
    std::shared_ptr<Ipc::DataConnection> transport = Transport();
    if (!transport) return nullptr;
    // Lent bytes are the caller's: they go with it unless the transport sends them meanwhile.
    if (request && request->Lent().data != nullptr && !(expectReply && transport->SendsLentBytes()))
        request->OwnLent();
    if (!expectReply) return transport->Call(std::move(request), false);
    InFlight counted(state_->callsOut);
    if (onLate) return transport->CallWithLateReply(std::move(request), std::move(onLate));
    return transport->Call(std::move(request), true);
}

void ConnectionHandler::Free(std::shared_ptr<ByteStream> stream) {
    if (std::shared_ptr<Ipc::DataConnection> transport = Transport()) transport->OnFree(stream);
}

void ConnectionHandler::SetCallTimeout(std::chrono::milliseconds timeout) {
    // As the transports take it: a negative one is none.
    state_->callTimeoutMs.store(
        timeout.count() < 0 ? 0 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX)));
    if (std::shared_ptr<Ipc::DataConnection> transport = Transport()) {
        transport->SetCallTimeout(timeout);
    }
}

std::chrono::milliseconds ConnectionHandler::CallTimeout() const {
    const int thread = detail::ThreadCallTimeoutMs();
    if (thread >= 0) return std::chrono::milliseconds(thread);
    const int own = state_->callTimeoutMs.load();
    return std::chrono::milliseconds(own >= 0 ? own : Settings::Get().callTimeoutMs);
}

std::uint64_t ConnectionHandler::ConnectionId() const {
    return state_->peer.connectionId;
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
    detail::Lock lock(state_->mutex);
    for (;;) {
        auto it = state_->proxies.find(objectId);
        if (it != state_->proxies.end()) {
            if (std::shared_ptr<IProxy> proxy = it->second.proxy.lock()) {
                lock.Unlock();
                // Counted, a reference the caller cannot use would be given back once too often.
                if (accepts && !accepts(proxy)) return nullptr;
                // Counted outside the lock: the proxy takes its own mutex for it.
                proxy->IncreaseReferenceCount();
                lock.Relock();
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
        lock.Wait(state_->made);
    }
    state_->proxiesInMaking.insert(objectId);
    lock.Unlock();

    std::shared_ptr<IProxy> proxy;
    std::string interfaceName;
    try {
        proxy = factory(objectId, shared_from_this());
        if (proxy) interfaceName = proxy->InterfaceName();
    } catch (...) {
        lock.Relock();
        state_->proxiesInMaking.erase(objectId);
        lock.Unlock();
        state_->made.notify_all();
        throw;
    }
    lock.Relock();
    state_->proxiesInMaking.erase(objectId);
    if (proxy) state_->proxies[objectId] = State::ProxyEntry{proxy, std::move(interfaceName)};
    lock.Unlock();
    state_->made.notify_all();
    return proxy;
}

void ConnectionHandler::RemoveProxy(int objectId) {
    detail::Lock lock(state_->mutex);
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
    detail::Lock lock(state_->mutex);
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
            lock.Unlock();
            {
                detail::Lock countLock(*countMutex);
                stub->IncreaseReferenceCount();
            }
            lock.Relock();
            auto again = state_->stubsById.find(objectId);
            if (again != state_->stubsById.end() && again->second.stub == stub) {
                ++again->second.handOutsFinished;
                again->second.references = Changed(again->second.references, 1);
            }
            return stub;
        }
        if (state_->stubsInMaking.count(key) == 0) break;
        lock.Wait(state_->made);
    }
    if (state_->nextObjectId == INT_MAX)
        throw std::runtime_error("object ids exhausted on a connection");
    const int objectId = state_->nextObjectId++;
    state_->stubsInMaking.insert(key);
    lock.Unlock();

    std::shared_ptr<IStub> stub;
    try {
        stub = factory(servant, objectId, shared_from_this());
    } catch (...) {
        lock.Relock();
        state_->stubsInMaking.erase(key);
        lock.Unlock();
        state_->made.notify_all();
        throw;
    }
    lock.Relock();
    state_->stubsInMaking.erase(key);
    // Once closed, the tables are not kept any more: a stub stored now would hold this handler
    // alive for good.
    if (stub && !state_->closed) {
        state_->stubIds.emplace(key, objectId);
        State::StubEntry entry{stub, std::move(key)};
        entry.handOutPending = !countReuse;
        state_->stubsById.emplace(objectId, std::move(entry));
    }
    lock.Unlock();
    state_->made.notify_all();
    return stub;
}

std::shared_ptr<IStub> ConnectionHandler::GetStub(int objectId) {
    detail::Lock lock(state_->mutex);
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
        detail::Lock lock(state_->mutex);
        auto it = state_->stubsById.find(objectId);
        if (it == state_->stubsById.end() || it->second.stub != stub) return;  // already let go
        finishedBefore = it->second.handOutsFinished;
        countMutex = it->second.countMutex;
    }
    // The stub's own code (and a record of a negative count) runs without the table lock.
    int left;
    {
        detail::Lock countLock(*countMutex);
        left = stub->DecreaseReferenceCount(count);
    }

    std::shared_ptr<IStub> removed;
    {
        detail::Lock lock(state_->mutex);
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
    const Ipc::TransportStatistics known = transport->Statistics();
    {
        detail::Lock lock(state_->mutex);
        if (state_->transport) throw std::logic_error("a transport is already attached");
        state_->peer.pid = known.peerPid;
        state_->peer.uid = known.peerUid;
        state_->peer.gid = known.peerGid;
        state_->peer.name = known.peer;
        state_->transport = transport;
        state_->attached.store(true, std::memory_order_release);
    }
    detail::RegisterConnection(weak_from_this());
    transport->Start(weak_from_this());
    bool watched;
    {
        detail::Lock lock(state_->mutex);
        watched = !state_->lossCallbacks.empty();
    }
    if (watched) transport->WatchForLoss();
}

void ConnectionHandler::SetRegistration(void* servant, std::string interfaceName,
                                        StubFactory factory) {
    State::Registration registration{servant, std::move(interfaceName),
                                     std::make_shared<const StubFactory>(std::move(factory))};
    detail::Lock lock(state_->mutex);
    std::swap(state_->registration, registration);
}

void ConnectionHandler::SetDisconnectCallback(
    std::function<void(std::shared_ptr<ConnectionHandler>)> callback) {
    detail::Lock lock(state_->mutex);
    std::swap(state_->onDisconnect, callback);
}

std::shared_ptr<IStub> ConnectionHandler::RegistrationStub() {
    State::Registration registration;
    {
        detail::Lock lock(state_->mutex);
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
            // The close lets go of the stubs only after it is marked: a request that lost them
            // to it meanwhile is no fault either.
            if (state_->closed) return nullptr;
            ++state_->faults;
            detail::Report(__FILE__, __LINE__, kDispatch, detail::kNoObject,
                           "no object " + std::to_string(objectId) + " on this connection");
            return nullptr;
        }
        const detail::CallingPeerScope calling(state_->peer);
        return stub->Receive(std::move(request), std::move(self));
    } catch (const std::exception& e) {
        // A request whose bytes stopped coming ended the connection, which said why.
        if (state_->closed) return nullptr;
        ++state_->faults;
        detail::Report(__FILE__, __LINE__, kDispatch, detail::kReceiveFailed,
                       std::string("request failed: ") + e.what() + "; from " + Whom(state_->peer));
    } catch (...) {
        ++state_->faults;
        detail::Report(__FILE__, __LINE__, kDispatch, detail::kReceiveFailed,
                       "request failed with an unknown exception; from " + Whom(state_->peer));
    }
    return nullptr;
}

void ConnectionHandler::ReleaseAllStubs() {
    decltype(State::stubsById) stubs;
    State::Registration registration;
    {
        detail::Lock lock(state_->mutex);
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
        detail::Lock lock(state_->mutex);
        std::swap(callback, state_->onDisconnect);
    }
    if (callback && self) callback(self);

    // One at a time, each taken only as it begins: one not begun yet may still be removed (its
    // owner may be gone by then), and one running is waited for by whoever removes it.
    {
        detail::Lock lock(state_->mutex);
        state_->lossTold = true;
        state_->lossThread = std::this_thread::get_id();
    }
    for (;;) {
        std::function<void()> notice;
        {
            detail::Lock lock(state_->mutex);
            if (state_->lossCallbacks.empty()) break;
            auto first = state_->lossCallbacks.begin();
            state_->runningLoss = first->first;
            notice = std::move(first->second);
            state_->lossCallbacks.erase(first);
        }
        RunLossCallback(notice);
        // What it captured goes before a remover waiting for it returns.
        notice = nullptr;
        {
            detail::Lock lock(state_->mutex);
            state_->runningLoss = 0;
        }
        state_->lossRan.notify_all();
    }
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
        detail::Lock lock(state_->mutex);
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
    if (token == 0) return false;
    std::function<void()> removed;
    {
        detail::Lock lock(state_->mutex);
        auto it = state_->lossCallbacks.find(token);
        if (it == state_->lossCallbacks.end()) {
            // Running: waited for, unless this is the thread that runs it (it removes itself,
            // or one of its kind does), which would wait for ever.
            if (state_->lossThread != std::this_thread::get_id()) {
                while (state_->runningLoss == token) lock.Wait(state_->lossRan);
            }
            return false;
        }
        removed = std::move(it->second);
        state_->lossCallbacks.erase(it);
    }
    // `removed` goes here, outside the lock: what it captured is the user's.
    return true;
}

bool ConnectionHandler::NeedsWatching() const {
    detail::Lock lock(state_->mutex);
    return !state_->stubsById.empty() || !state_->lossCallbacks.empty();
}

std::shared_ptr<Ipc::DataConnection> ConnectionHandler::Transport() const {
    // Read on every send and free without the lock: set once, published by `attached`.
    if (!state_->attached.load(std::memory_order_acquire)) return nullptr;
    return state_->transport;
}

// --- Introspection ---

std::size_t ConnectionHandler::StubCount() const {
    detail::Lock lock(state_->mutex);
    return state_->stubsById.size();
}

std::size_t ConnectionHandler::ProxyCount() const {
    detail::Lock lock(state_->mutex);
    std::size_t live = 0;
    for (const auto& entry : state_->proxies) {
        if (!entry.second.proxy.expired()) ++live;
    }
    return live;
}

std::size_t ConnectionHandler::ProxyEntryCount() const {
    detail::Lock lock(state_->mutex);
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
        detail::Lock lock(state_->mutex);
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

namespace {

// A peer of this process's own user, or root, may see all that the process serves and whom; on
// Windows every peer is of this user (the pipe admits no other).
bool SeesWholeProcess(const CallingPeer& peer) {
    const std::int64_t self = detail::platform::UserId();
    return peer.uid == self || peer.uid == 0;
}

}  // namespace

// Answered by the runtime, for any peer that got through to this connection at all; a peer of
// another user (admitted through the allowed group) learns only of its own connection, not of
// the process's other clients and servers.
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
    ProcessStatus status;
    if (SeesWholeProcess(state_->peer)) {
        status = TakeProcessStatus();
    } else {
        status.pid = detail::platform::ProcessId();
        status.takenMs = detail::NowMs();
        status.connections.push_back(Status());
    }
    return detail::EncodeStatus(status, Settings::Get().maxMessageSize);
}

}  // namespace vexo::basekit::relay
