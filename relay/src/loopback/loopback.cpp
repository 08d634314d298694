#include "loopback/loopback.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <relay/connection_handler.h>
#include <relay/testing.h>

#include "core/worker_pool.h"
#include "module_ids.h"
#include "platform/process.h"
#include "records.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay {
namespace detail {
namespace {

// A caller waiting for its reply. The request's task carries it, so the answer goes straight to
// its caller, under a lock of its own and woken after that lock is let go; the link keeps a
// table of them only so that closing can wake every caller.
struct PendingCall {
    Mutex mutex;
    std::condition_variable done;
    bool answered RELAY_GUARDED_BY(mutex) = false;
    // The link closed first: no answer reaches the caller any more.
    bool cancelled RELAY_GUARDED_BY(mutex) = false;
    std::shared_ptr<ByteStream> reply RELAY_GUARDED_BY(mutex);
};

// What the two ends share.
struct Link {
    // Taken by every call: a mutex that tries a while before it blocks.
    Mutex mutex;
    // Set under the mutex; read without it where a snapshot is all that is needed.
    std::atomic<bool> closed{false};
    std::weak_ptr<Ipc::TransportOwner> handlers[2] RELAY_GUARDED_BY(mutex);
    bool closeDelivered[2] RELAY_GUARDED_BY(mutex) = {false, false};
    std::uint64_t nextCallId RELAY_GUARDED_BY(mutex) = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<PendingCall>> pending RELAY_GUARDED_BY(mutex);
    // pools[i] serves what arrives at end i. Queued requests hold the link, so the pools go
    // only once none is left; that may be on one of their own threads.
    WorkerPool pools[2];
};

// Tells end `side`'s handler, on that end's own threads, that the connection is gone; once.
void DeliverClose(const std::shared_ptr<Link>& link, int side) RELAY_REQUIRES(link->mutex) {
    if (link->closeDelivered[side] || link->handlers[side].expired()) return;
    link->closeDelivered[side] = true;
    std::weak_ptr<Ipc::TransportOwner> target = link->handlers[side];
    auto notify = [target] {
        if (std::shared_ptr<Ipc::TransportOwner> handler = target.lock())
            handler->OnTransportClosed();
    };
    try {
        link->pools[side].Submit(notify);
    } catch (const std::exception&) {
        // No thread to tell it on. It cannot be told here either: the link's lock is held, and
        // letting go of the stubs may end the handler, whose destructor takes that lock. Its
        // sends still fail at once, as the link is closed.
        link->closeDelivered[side] = false;
    }
}

// How many requests one thread serves for its own calls inside one another (nested calls that
// alternate ends) before it hands the next one to the peer's workers: bounds the stack one
// chain of nested calls takes from a single thread.
constexpr int kMaxInlineDepth = 32;
thread_local int inlineDepth = 0;

// Serves one request on end `side` and gives its reply (null: no reply). Runs on the caller's
// thread or on a worker of that end.
std::shared_ptr<ByteStream> Dispatch(const std::shared_ptr<Link>& link, int side,
                                     std::shared_ptr<ByteStream> request) {
    std::shared_ptr<ByteStream> reply;
    std::shared_ptr<Ipc::TransportOwner> handler;
    {
        Lock lock(link->mutex);
        if (!link->closed) handler = link->handlers[side].lock();
    }
    if (handler) {
        try {
            request->Seek(0);
            reply = handler->Dispatch(std::move(request));
        } catch (const std::exception& e) {
            Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::Serve", kServeFailed,
                   std::string("request not served: ") + e.what());
            reply = nullptr;
        }
    }
    // The handler may go here (its last reference was dropped during the request); its
    // destructor closes this link, so no lock of the link may be held.
    handler.reset();
    return reply;
}

// Runs on the worker threads of end `side`: serves one request and hands the reply to the
// caller waiting on `call` (null: nobody waits).
void Serve(const std::shared_ptr<Link>& link, int side, std::shared_ptr<ByteStream> request,
           const std::shared_ptr<PendingCall>& call) {
    std::shared_ptr<ByteStream> reply = Dispatch(link, side, std::move(request));
    if (!call) return;
    {
        Lock lock(call->mutex);
        // Once closed nothing more reaches the peer, as on a socket: the caller gets no reply.
        if (call->cancelled) return;
        call->reply = std::move(reply);
        call->answered = true;
    }
    call->done.notify_one();
}

class LoopbackEnd final : public Ipc::DataConnection {
public:
    LoopbackEnd(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}
    ~LoopbackEnd() override { Close(); }

    void Start(std::weak_ptr<Ipc::TransportOwner> handler) override {
        Lock lock(link_->mutex);
        link_->handlers[side_] = std::move(handler);
        // Attached after the peer already left: the loss is still reported.
        if (link_->closed) DeliverClose(link_, side_);
    }

    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override {
        if (!request) throw std::invalid_argument("no request to send");
        const int peer = 1 - side_;
        if (expectReply && inlineDepth < kMaxInlineDepth) {
            return CallOnThisThread(std::move(request));
        }
        std::shared_ptr<PendingCall> call;
        if (expectReply) call = std::make_shared<PendingCall>();
        std::uint64_t callId = 0;
        {
            Lock lock(link_->mutex);
            if (link_->closed) return nullptr;
            if (expectReply) {
                callId = link_->nextCallId++;
                link_->pending.emplace(callId, call);
            }
        }
        try {
            link_->pools[peer].Submit(
                [link = link_, peer, request = std::move(request), call]() mutable {
                    Serve(link, peer, std::move(request), call);
                });
        } catch (...) {
            Lock lock(link_->mutex);
            link_->pending.erase(callId);
            throw;
        }
        if (!expectReply) return nullptr;

        std::shared_ptr<ByteStream> reply;
        {
            Lock lock(call->mutex);
            while (!call->answered && !call->cancelled) lock.Wait(call->done);
            reply = std::move(call->reply);
        }
        {
            Lock lock(link_->mutex);
            link_->pending.erase(callId);
        }
        if (reply) reply->Seek(0);
        return reply;
    }

    void Close() override {
        Lock lock(link_->mutex);
        if (link_->closed) return;
        link_->closed = true;
        for (auto& entry : link_->pending) {
            {
                Lock callLock(entry.second->mutex);
                entry.second->cancelled = true;
            }
            entry.second->done.notify_one();
        }
        for (int side = 0; side < 2; ++side) DeliverClose(link_, side);
    }

    bool IsOpen() const override { return !link_->closed; }

    // The peer is this process.
    Ipc::TransportStatistics Statistics() const override {
        Ipc::TransportStatistics counted;
        counted.peerPid = platform::ProcessId();
        counted.peerUid = platform::UserId();
        counted.peerGid = platform::GroupId();
        counted.peer = "this process (pid " + std::to_string(counted.peerPid) + ")";
        return counted;
    }

private:
    // The caller waits for its reply anyway, so its own thread serves the request: no hand-off
    // to a worker and back. A close while the peer's implementation runs cannot cut it short;
    // the reply it gives then is dropped, as a socket would lose it.
    std::shared_ptr<ByteStream> CallOnThisThread(std::shared_ptr<ByteStream> request) {
        struct Nesting {
            Nesting() { ++inlineDepth; }
            ~Nesting() { --inlineDepth; }
        };
        std::shared_ptr<ByteStream> reply;
        {
            Nesting nesting;
            reply = Dispatch(link_, 1 - side_, std::move(request));
        }
        if (link_->closed) return nullptr;
        if (reply) reply->Seek(0);
        return reply;
    }

    std::shared_ptr<Link> link_;
    const int side_;
};

}  // namespace

std::pair<std::shared_ptr<Ipc::DataConnection>, std::shared_ptr<Ipc::DataConnection>>
MakeLoopbackTransports() {
    auto link = std::make_shared<Link>();
    return {std::make_shared<LoopbackEnd>(link, 0), std::make_shared<LoopbackEnd>(link, 1)};
}

}  // namespace detail

std::pair<std::shared_ptr<ConnectionHandler>, std::shared_ptr<ConnectionHandler>> MakeLoopbackPair(
    std::vector<std::string> modules) {
    auto ids = detail::NumberModules(std::move(modules));
    auto client = ConnectionHandler::Make(false, ids);
    auto server = ConnectionHandler::Make(true, std::move(ids));
    auto transports = detail::MakeLoopbackTransports();
    client->Attach(std::move(transports.first));
    server->Attach(std::move(transports.second));
    return {std::move(client), std::move(server)};
}

}  // namespace vexo::basekit::relay
