#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <relay/bytestream.h>
#include <relay/export.h>
#include <relay/objects.h>
#include <relay/status.h>
#include <relay/transport.h>

namespace vexo::basekit::relay {

// One end of a connection: message buffers, sending, and the tables of the proxies and stubs of
// this end. Always held by a shared pointer. All operations are thread-safe, and none holds the
// handler's lock while a proxy or stub is made, destroyed or called.
RELAY_STD_IN_INTERFACE_BEGIN
class RELAY_API ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler>,
                                    public Ipc::TransportOwner {
public:
    // `moduleIds` are the ids negotiated for this connection (never 0). Attach a transport
    // before use.
    static std::shared_ptr<ConnectionHandler> Make(
        bool isServer, std::vector<std::pair<std::string, unsigned char>> moduleIds);

    ~ConnectionHandler() override;
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    // --- Messages ---
    std::shared_ptr<ByteStream> Allocate(int size);  // exactly `size` bytes; throws on size < 0
    std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool expectReply);
    // What a call that gave up at its deadline does with its reply, should that still come: run
    // once with the reply and this connection, on the transport's thread that read it, with no
    // lock of the runtime held (it may call and release proxies); the reply is given back with
    // Free once it returns, and what it throws is logged. Never run when the connection ends
    // first, nor for a call that got its reply in time.
    using LateReply = std::function<void(const std::shared_ptr<ByteStream>& reply,
                                         const std::shared_ptr<ConnectionHandler>& connection)>;
    // Send with expectReply, leaving `onLate` for the reply should the call give up at its
    // deadline: a reply that names objects holds references that the peer counted, which only
    // this end can give back.
    std::shared_ptr<ByteStream> SendWithLateReply(std::shared_ptr<ByteStream> request,
                                                  LateReply onLate);
    // One call for StartCalls: its request, what its reply goes to should the call give up at
    // its deadline or be let go of uncollected (as SendWithLateReply's; empty: dropped), and,
    // once started, the call to collect its reply from (Ipc::StartedCall::Collect; the reply
    // is given back with Free as Send's is).
    struct CallStart {
        std::shared_ptr<ByteStream> request;
        LateReply onLate;
        std::shared_ptr<Ipc::StartedCall> started;
    };
    // Starts `count` calls and returns without waiting for their replies: the requests go out
    // together, in as few writes as the transport allows, and the calling thread collects each
    // reply later, reading the connection itself while nobody else does (no thread waits per
    // call). A call started on a closed connection is collected empty at once.
    void StartCalls(CallStart* calls, std::size_t count);
    void Free(std::shared_ptr<ByteStream> stream);
    // How long a call on this connection waits for its reply (0: no deadline); see
    // relay/call_timeout.h.
    void SetCallTimeout(std::chrono::milliseconds timeout);
    // The deadline that a call of this thread on this connection has now (0: none): the
    // thread's, else the connection's, else Settings::callTimeoutMs. A transport without
    // deadlines (the in-process pair) keeps none whatever this says.
    std::chrono::milliseconds CallTimeout() const;

    // This process's number for the connection, never reused while it runs; what
    // GetCallingPeer() tells inside the service of its requests (relay/calling_peer.h).
    std::uint64_t ConnectionId() const;

    // The id of `module` on this connection, or 0 when the connection does not know it.
    unsigned char GetModuleId(const std::string& module) const;
    bool IsServer() const;

    // --- Proxies (kept without being owned) ---
    // The live proxy under `objectId` (counted once more with IncreaseReferenceCount), else the
    // factory's new proxy for the id and this handler. A live proxy that `accepts` (if given)
    // turns down, such as one of another interface, is not counted: the result is then empty.
    std::shared_ptr<IProxy> GetOrCreateProxy(
        int objectId, const ProxyFactory& factory,
        const std::function<bool(const std::shared_ptr<IProxy>&)>& accepts = nullptr);
    // Forgets the proxy under `objectId` unless a newer live proxy has taken the id meanwhile.
    void RemoveProxy(int objectId);

    // --- Stubs (owned, under their object id and under servant and interface name) ---
    // The stub kept for (servant, interfaceName) (counted once more with IncreaseReferenceCount,
    // but for the first hand-out of the stub made for a connect call, which takes the count it
    // was made with), else the factory's new stub under a new object id. A null servant is never
    // given a stub: the result is then empty and the factory is not called.
    std::shared_ptr<IStub> GetOrCreateStub(void* servant, const std::string& interfaceName,
                                           const StubFactory& factory);
    std::shared_ptr<IStub> GetStub(int objectId);
    // Lowers the stub's count by `count` and lets the stub go when it reaches 0 or below.
    void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                    const std::string& interfaceName);

    // --- For transports and connectors ---
    // Takes ownership of the transport and starts it.
    void Attach(std::shared_ptr<Ipc::DataConnection> transport);
    // Requests to object id 0 reach the stub for (servant, interfaceName), made on first use by
    // `factory` on this connection.
    void SetRegistration(void* servant, std::string interfaceName, StubFactory factory);
    // Serves one incoming request, placed on its object id: finds the stub and calls its Receive.
    // Bad input, a missing stub or an exception out of Receive is logged and gives an empty result
    // (no reply).
    std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request) override;
    // Called once by the transport when the peer is gone: later sends fail at once, and every
    // stub of this connection is let go. Then the disconnect callback runs.
    void OnTransportClosed() override;
    // Called once after the connection was lost (by the connector that made it).
    void SetDisconnectCallback(std::function<void(std::shared_ptr<ConnectionHandler>)> callback);
    // Ends the connection from this side; the same as a loss from the peer's point of view.
    void Close();
    // False once the connection was closed or its transport noticed the peer gone; a transport
    // that reads only while it is used notices that only while watched (NeedsWatching) or at the
    // next call.
    bool IsConnected() const;

    // --- Notice of loss, for any number of users of the connection ---
    // `callback` runs once when the connection is lost or closed, on the thread that tells this
    // handler (a transport's own thread when the peer goes, the caller's for Close()), after the
    // stubs were let go and with no runtime lock held: it may call into this handler and its
    // proxies. Returns a token for RemoveLossCallback, never 0. On a connection that is lost
    // already it runs at once, on the caller's thread before this returns, and the result is 0.
    // An exception out of the callback is logged and dropped. Callbacks still registered when
    // the handler is destroyed (nobody uses the connection any more) are dropped uncalled; one
    // that holds a proxy of this connection keeps the handler, so it should hold it weakly.
    std::uint64_t AddLossCallback(std::function<void()> callback);
    // True if the callback under `token` was removed before it began to run (also while other
    // callbacks of the loss run: it then never runs). False once it has begun, after waiting for
    // it to end if it runs on another thread now (on its own thread, as from inside a callback,
    // this does not wait), or for 0.
    bool RemoveLossCallback(std::uint64_t token);
    // For transports: whether the peer must be watched while nothing is being called, because
    // it may call stubs of this end or notices of loss wait for it to go.
    bool NeedsWatching() const override;

    // --- Introspection, for tests and diagnostics ---
    std::size_t StubCount() const;
    std::size_t ProxyCount() const;  // live proxies only
    // Entries of the proxy table, also those of proxies that are gone but not yet removed.
    std::size_t ProxyEntryCount() const;
    // What this connection is and keeps now, for status snapshots (see <relay/status.h>).
    ConnectionStatus Status() const;

    struct Token {};
    ConnectionHandler(Token, bool isServer,
                      std::vector<std::pair<std::string, unsigned char>> moduleIds);

private:
    // The tables, the lock and the transport; private to the runtime, so that they can change
    // without changing this class's layout. Owned; a plain pointer, so that the exported layout
    // holds no standard-library type.
    struct State;

    std::shared_ptr<IStub> FindOrMakeStub(void* servant, const std::string& interfaceName,
                                          const StubFactory& factory, bool countReuse);
    std::shared_ptr<IStub> RegistrationStub();
    std::shared_ptr<ByteStream> SendRequest(std::shared_ptr<ByteStream> request, bool expectReply,
                                            Ipc::DataConnection::LateReply onLate);
    // `onLate` as the transport runs it: with this connection, the reply given back after.
    Ipc::DataConnection::LateReply TransportLateReply(LateReply onLate);
    std::shared_ptr<ByteStream> AnswerStatusRequest(const std::shared_ptr<ByteStream>& request);
    std::shared_ptr<Ipc::DataConnection> Transport() const;
    void ReleaseAllStubs();

    State* const state_;
};
RELAY_STD_IN_INTERFACE_END

}  // namespace vexo::basekit::relay
