#include "pipe/pipe_connection.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <relay/settings.h>
#include <relay/transport.h>

#include "call_timeout.h"
#include "core/buffer_budget.h"
#include "core/frame_codec.h"
#include "core/worker_pool.h"
#include "records.h"

namespace vexo::basekit::relay::detail {
namespace {

constexpr char kReader[] = "vexo::basekit::relay::detail::PipeConnection::Read";

struct PendingCall {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;  // a reply, "no reply", or the connection's end
    std::shared_ptr<ByteStream> reply;
};

// A request read and not yet served, with the bytes of the budget it holds.
struct Request {
    std::shared_ptr<ByteStream> body;
    std::uint32_t callId = 0;
    bool wantsReply = false;
    std::shared_ptr<BudgetShare> share;
};

}  // namespace

struct PipeConnection::Core : std::enable_shared_from_this<Core> {
    Core(UniqueHandle connected, std::string who, std::shared_ptr<void> hold)
        : pipe(std::move(connected)),
          whilePipeOpen(std::move(hold)),
          stop(MakeEvent()),
          peer(std::move(who)),
          settings(Settings::Get()),
          maxMessage(settings.maxMessageSize),
          partialTimeout(std::chrono::milliseconds(settings.partialFrameTimeoutMs)),
          writeTimeout(std::chrono::milliseconds(settings.writeTimeoutMs)),
          budget(settings.maxConnectionBuffer, settings.maxProcessBuffer),
          callTimeoutMs(settings.callTimeoutMs < 0 ? 0 : settings.callTimeoutMs) {}

    UniqueHandle pipe;                    // read by the reader only; closed under writeMutex
    std::shared_ptr<void> whilePipeOpen;  // let go of with the pipe's handle
    const UniqueHandle stop;  // set once the connection ends: every wait on the pipe ends
    const std::string peer;
    const Settings settings;
    const std::size_t maxMessage;
    const Clock::duration partialTimeout;
    const Clock::duration writeTimeout;
    BufferBudget budget;
    std::atomic<int> callTimeoutMs;
    std::atomic<bool> closed{false};

    std::mutex mutex;
    std::weak_ptr<Ipc::TransportOwner> handler;
    bool started = false;
    std::uint32_t nextCallId = 1;
    std::unordered_map<std::uint32_t, std::shared_ptr<PendingCall>> pending;
    int inService = 0;            // requests handed to the pool
    std::deque<Request> waiting;  // further requests, bounded by the budget's bytes
    std::shared_ptr<void> token;

    std::mutex writeMutex;  // one frame at a time
    WorkerPool pool;

    bool SendFrame(unsigned char kind, std::uint32_t callId, const ByteStream* payload);
    bool SendBytes(const unsigned char* bytes, std::size_t n, Clock::time_point deadline);
    void CloseNow();
    void Serve(Request request);
    void Queue(Request request);
    void Deliver(std::uint32_t callId, std::shared_ptr<ByteStream> reply);
    void Fault(const std::string& what);
};

namespace {

void ReadLoop(const std::shared_ptr<PipeConnection::Core>& core) {
    for (;;) {
        unsigned char head[FrameHeader::kSize];
        // Between frames the peer may stay silent as long as it likes; a frame begun must come
        // whole within the partial-frame timeout.
        PipeResult got = TransferExact(core->pipe.Get(), PipeDirection::In, head, sizeof head,
                                       kNoDeadline, core->stop.Get(), core->partialTimeout, true);
        if (got.status != PipeStatus::Ok) {
            if (got.status == PipeStatus::Timeout ||
                (got.done > 0 && got.status == PipeStatus::Eof)) {
                core->Fault("a frame header cut short");
            } else if (got.status == PipeStatus::Error) {
                core->Fault("reading failed: " + WindowsErrorText(got.error));
            }
            return;
        }
        const FrameHeader header = DecodeFrameHeader(head);
        const std::string problem = CheckFrameHeader(header, core->maxMessage);
        if (!problem.empty()) {
            core->Fault(problem);
            return;
        }
        // Checked before anything is allocated: the length is within the maximum message size,
        // and the budget of bytes read and not yet handed on has room for it.
        auto share = std::make_shared<BudgetShare>();
        if (header.length > 0) {
            if (!core->budget.Take(header.length, kNoDeadline)) return;
            *share = BudgetShare(&core->budget, header.length);
        }
        std::shared_ptr<ByteStream> body;
        if (header.kind != kNoReply) {
            body = ByteStream::Make(header.length);
            unsigned char* to = body->Extend(header.length);
            got = TransferExact(core->pipe.Get(), PipeDirection::In, to, header.length,
                                Clock::now() + core->partialTimeout, core->stop.Get());
            if (got.status != PipeStatus::Ok) {
                if (got.status != PipeStatus::Cancelled) {
                    core->Fault("a frame of " + std::to_string(header.length) +
                                " bytes cut short after " + std::to_string(got.done) + " bytes");
                }
                return;
            }
        }
        if (header.kind == kReply || header.kind == kNoReply) {
            core->Deliver(header.callId, std::move(body));
            continue;
        }
        Request request;
        request.body = std::move(body);
        request.callId = header.callId;
        request.wantsReply = header.kind == kRequest;
        request.share = std::move(share);
        core->Queue(std::move(request));
    }
}

// The reader's thread: reads until the connection ends, then tells the handler once.
void ReadUntilClosed(std::shared_ptr<PipeConnection::Core> core) {
    ReadLoop(core);
    core->CloseNow();
    {
        // No frame is being written any more: the stop event ended every write.
        std::lock_guard<std::mutex> lock(core->writeMutex);
        core->pipe.Reset();
        core->whilePipeOpen.reset();
    }
    std::shared_ptr<Ipc::TransportOwner> handler;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        handler = core->handler.lock();
    }
    if (handler) handler->OnTransportClosed();
}

}  // namespace

bool PipeConnection::Core::SendBytes(const unsigned char* bytes, std::size_t n,
                                     Clock::time_point deadline) {
    const PipeResult put = TransferExact(
        pipe.Get(), PipeDirection::Out, const_cast<unsigned char*>(bytes), n, deadline, stop.Get());
    if (put.status == PipeStatus::Timeout) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeConnection::Send", kBadFrame,
               peer + " took nothing of a frame for " + std::to_string(settings.writeTimeoutMs) +
                   " ms; the connection ends");
    }
    return put.status == PipeStatus::Ok;
}

bool PipeConnection::Core::SendFrame(unsigned char kind, std::uint32_t callId,
                                     const ByteStream* payload) {
    FrameHeader header;
    header.length = payload != nullptr ? payload->Size() : 0;
    header.callId = callId;
    header.kind = kind;
    unsigned char head[FrameHeader::kSize];
    EncodeFrameHeader(header, head);
    std::lock_guard<std::mutex> lock(writeMutex);
    if (closed.load() || !pipe.Valid()) return false;
    const Clock::time_point deadline = Clock::now() + writeTimeout;
    if (!SendBytes(head, sizeof head, deadline)) return false;
    return header.length == 0 || SendBytes(payload->Data(), header.length, deadline);
}

void PipeConnection::Core::CloseNow() {
    std::shared_ptr<void> held;
    bool closeHere = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed.exchange(true)) return;
        SetEvent(stop.Get());
        budget.Abandon();
        for (auto& entry : pending) {
            {
                std::lock_guard<std::mutex> callLock(entry.second->mutex);
                entry.second->answered = true;
            }
            entry.second->done.notify_one();
        }
        waiting.clear();
        held = std::move(token);
        closeHere = !started;
    }
    if (closeHere) {
        // No reader: the pipe is closed here, so that the peer sees the end at once.
        std::lock_guard<std::mutex> lock(writeMutex);
        pipe.Reset();
        whilePipeOpen.reset();
    }
    held.reset();
}

void PipeConnection::Core::Fault(const std::string& what) {
    if (closed.load()) return;
    Report(__FILE__, __LINE__, kReader, kBadFrame,
           "a frame from " + peer + " breaks the protocol: " + what + "; the connection ends");
}

void PipeConnection::Core::Deliver(std::uint32_t callId, std::shared_ptr<ByteStream> reply) {
    std::shared_ptr<PendingCall> call;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(callId);
        // A late reply to a call that gave up waiting is dropped.
        if (it == pending.end()) return;
        call = it->second;
    }
    {
        std::lock_guard<std::mutex> lock(call->mutex);
        if (call->answered) return;
        call->reply = std::move(reply);
        call->answered = true;
    }
    call->done.notify_one();
}

void PipeConnection::Core::Queue(Request request) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed.load()) return;
    if (inService >= settings.maxRequestsInService) {
        waiting.push_back(std::move(request));
        return;
    }
    ++inService;
    try {
        pool.Submit(
            [core = shared_from_this(), request]() mutable { core->Serve(std::move(request)); });
    } catch (const std::system_error& error) {
        --inService;
        Report(__FILE__, __LINE__, kReader, kNoThread,
               std::string("no thread to serve a request of ") + peer + ": " + error.what());
    }
}

void PipeConnection::Core::Serve(Request request) {
    for (;;) {
        std::shared_ptr<Ipc::TransportOwner> target;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!closed.load()) target = handler.lock();
        }
        std::shared_ptr<ByteStream> reply;
        if (target) {
            try {
                reply = target->Dispatch(std::move(request.body));
            } catch (const std::exception& e) {
                Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeConnection::Serve",
                       kServeFailed, std::string("request not served: ") + e.what());
                reply.reset();
            }
        }
        // The handler may end here; its destructor closes this connection, so no lock is held.
        target.reset();
        request.share.reset();
        if (request.wantsReply && !closed.load()) {
            if (reply && reply->Size() > maxMessage) {
                Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeConnection::Serve",
                       kMessageTooLarge,
                       "a reply of " + std::to_string(reply->Size()) +
                           " bytes exceeds the maximum message size of " +
                           std::to_string(maxMessage) + " bytes; " + peer + " gets no reply");
                reply.reset();
            }
            if (!SendFrame(reply ? kReply : kNoReply, request.callId, reply.get())) CloseNow();
        }
        reply.reset();
        std::lock_guard<std::mutex> lock(mutex);
        if (waiting.empty() || closed.load()) {
            --inService;
            return;
        }
        request = std::move(waiting.front());
        waiting.pop_front();
    }
}

PipeConnection::PipeConnection(UniqueHandle pipe, std::string peer,
                               std::shared_ptr<void> whilePipeOpen)
    : core_(std::make_shared<Core>(std::move(pipe), std::move(peer), std::move(whilePipeOpen))) {}

PipeConnection::~PipeConnection() {
    Close();
}

void PipeConnection::Start(std::weak_ptr<Ipc::TransportOwner> handler) {
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->handler = std::move(handler);
    if (core_->closed.load() || core_->started) return;
    core_->started = true;
    try {
        std::thread(ReadUntilClosed, core_).detach();
    } catch (const std::system_error& error) {
        core_->started = false;
        lock.unlock();
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeConnection::Start", kNoThread,
               std::string("no thread to read from ") + core_->peer + ": " + error.what());
        core_->CloseNow();
    }
}

std::shared_ptr<ByteStream> PipeConnection::Call(std::shared_ptr<ByteStream> request,
                                                 bool expectReply) {
    Core& core = *core_;
    if (!request) return nullptr;
    if (request->Size() > core.maxMessage) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeConnection::Call",
               kMessageTooLarge,
               "a request of " + std::to_string(request->Size()) +
                   " bytes exceeds the maximum message size of " + std::to_string(core.maxMessage) +
                   " bytes and is not sent to " + core.peer);
        return nullptr;
    }
    if (!expectReply) {
        if (!core.SendFrame(kOneWay, 0, request.get())) core.CloseNow();
        return nullptr;
    }
    auto call = std::make_shared<PendingCall>();
    std::uint32_t callId = 0;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        if (core.closed.load()) return nullptr;
        do {
            callId = core.nextCallId++;
        } while (callId == 0 || core.pending.count(callId) != 0);
        core.pending.emplace(callId, call);
    }
    if (!core.SendFrame(kRequest, callId, request.get())) core.CloseNow();
    const int threadMs = ThreadCallTimeoutMs();
    const int ms = threadMs >= 0 ? threadMs : core.callTimeoutMs.load();
    bool answered = false;
    std::shared_ptr<ByteStream> reply;
    {
        std::unique_lock<std::mutex> lock(call->mutex);
        if (ms > 0) {
            call->done.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return call->answered; });
        } else {
            call->done.wait(lock, [&] { return call->answered; });
        }
        answered = call->answered;
        reply = std::move(call->reply);
    }
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        core.pending.erase(callId);
    }
    if (!answered) {
        Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::PipeConnection::Call",
               kCallTimedOut,
               "a call to " + core.peer + " got no reply in time; it returns without one");
        return nullptr;
    }
    if (reply) reply->Seek(0);
    return reply;
}

void PipeConnection::Close() {
    core_->CloseNow();
}

bool PipeConnection::IsOpen() const {
    return !core_->closed.load();
}

void PipeConnection::SetCallTimeout(std::chrono::milliseconds timeout) {
    core_->callTimeoutMs.store(timeout.count() < 0 ? 0 : static_cast<int>(timeout.count()));
}

void PipeConnection::KeepUntilClosed(std::shared_ptr<void> token) {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->closed.load()) {
            core_->token = std::move(token);
            return;
        }
    }
    token.reset();
}

bool PipeConnection::SendRaw(const ByteStream& bytes, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(core_->writeMutex);
    if (core_->closed.load() || !core_->pipe.Valid()) return false;
    return core_->SendBytes(bytes.Data(), bytes.Size(), deadline);
}

}  // namespace vexo::basekit::relay::detail
