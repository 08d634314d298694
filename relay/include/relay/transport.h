// The seam between a ConnectionHandler and what carries its frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <relay/bytestream.h>
#include <relay/export.h>

namespace vexo::basekit::relay::Ipc {

// What a transport calls of the connection it carries (ConnectionHandler is one): so that a
// carrier depends on these three calls, not on the whole handler.
class RELAY_API TransportOwner {
public:
    virtual ~TransportOwner();

    // Serves one request of the peer, placed on its first byte; an empty result means "no
    // reply". May be called from many threads at once.
    virtual std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request) = 0;
    // The peer is gone, or the connection was closed: called once.
    virtual void OnTransportClosed() = 0;
    // Whether the peer must be watched while nothing is being called (see WatchForLoss).
    virtual bool NeedsWatching() const = 0;
};

// What a transport counted on one connection; see DataConnection::Statistics.
struct TransportStatistics {
    std::string peer;  // who is at the other end, as the records name it
    std::int64_t peerPid = -1;
    std::int64_t peerUid = -1;
    std::int64_t peerGid = -1;
    std::uint64_t bytesSent = 0;  // frame headers included
    std::uint64_t bytesReceived = 0;
    std::uint64_t framesSent = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t faults = 0;  // protocol faults of the peer
};

// A call started without waiting for its reply (DataConnection::StartCalls); the reply is
// collected later, once, by whichever thread asks for it.
class RELAY_API StartedCall {
public:
    virtual ~StartedCall();

    // Waits for the reply as Call with expectReply does, to the deadline the call started with,
    // and reads the carrier itself while nobody else does; returns the reply placed on its first
    // byte, or empty as Call would. Once: later collects return empty at once.
    virtual std::shared_ptr<ByteStream> Collect() = 0;
};

// One end of a transport: it carries requests to the peer and their replies back, hands every
// request that arrives from the peer to its handler's Dispatch, and tells the handler once when
// the peer is gone (TransportOwner::OnTransportClosed).
//
// A transport keeps its handler only weakly: the handler owns the transport, and the transport's
// threads must not keep a connection alive that nobody uses any more.
class RELAY_API DataConnection {
public:
    virtual ~DataConnection();

    // Called once, by ConnectionHandler::Attach, before any other operation.
    virtual void Start(std::weak_ptr<TransportOwner> owner) = 0;

    // Sends a request. With expectReply, blocks until its reply and returns it placed on its first
    // byte, or returns an empty pointer when the peer answered "no reply" or the connection was
    // lost (at once once it is lost). Without expectReply, returns an empty pointer at once.
    // May be called from many threads at once and from inside Dispatch (nested calls).
    virtual std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                             bool expectReply) = 0;

    // What a call that gives up at its deadline leaves for its reply, should that still come:
    // run once with it (on the transport's thread that read it, no runtime lock held), so that
    // what the reply names can be given back; never run when the connection ends first.
    using LateReply = std::function<void(std::shared_ptr<ByteStream> reply)>;
    // Call with expectReply, and `onLate` kept should the call give up. The default drops
    // `onLate` (a transport without deadlines never has a late reply).
    virtual std::shared_ptr<ByteStream> CallWithLateReply(std::shared_ptr<ByteStream> request,
                                                          LateReply onLate);

    // One call for StartCalls: its request, what its reply goes to should the call give up at
    // its deadline or be let go of uncollected (as CallWithLateReply's; empty: dropped), and,
    // once started, the call to collect its reply from.
    struct CallStart {
        std::shared_ptr<ByteStream> request;
        LateReply onLate;
        std::shared_ptr<StartedCall> started;
    };
    // Starts `count` calls with expectReply and returns without waiting for any reply: their
    // requests go out together, in as few writes as the carrier allows, and each reply is
    // collected from its `started`. Their deadline is that of a call made now. Lent bytes are
    // not sent from where they are (the caller need not keep its arguments). May be called from
    // many threads at once. The default makes each call now, in turn, and keeps its reply.
    virtual void StartCalls(CallStart* calls, std::size_t count);

    // Whether Call with expectReply sends a request's lent bytes (ByteStream::WriteLent) itself,
    // and uses them no more once it returns. The default: no, they are copied in first.
    virtual bool SendsLentBytes() const;

    // Ends the connection: pending and later calls return empty replies. Idempotent; may be
    // called from any thread, including the transport's own.
    virtual void Close() = 0;

    virtual bool IsOpen() const = 0;

    // Called by the handler when someone waits for the loss of the connection (the first notice
    // of loss was registered), outside the handler's lock. A transport that notices a lost peer
    // only while it reads must from now on read while idle too, for as long as
    // TransportOwner::NeedsWatching() holds. The default does nothing.
    virtual void WatchForLoss();

    // What the transport knows of its peer and has counted so far, for status snapshots. The
    // default knows nothing (no peer, -1 ids, zero counts). Called from any thread; the peer's
    // identity is also read once before Start, for the calling peer of its requests
    // (relay/calling_peer.h).
    virtual TransportStatistics Statistics() const;

    // Every stream given back with ConnectionHandler::Free passes here (also empty ones); a
    // transport that pools buffers or counts them for tests may override it.
    virtual void OnFree(const std::shared_ptr<ByteStream>& stream);

    // The longest wait of a call for its reply on this connection, 0 for none; a thread's own
    // (SetThreadCallTimeout) comes first. A transport without deadlines ignores it.
    virtual void SetCallTimeout(std::chrono::milliseconds timeout);
};

}  // namespace vexo::basekit::relay::Ipc
