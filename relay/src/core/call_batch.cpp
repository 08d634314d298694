// Calls started together and collected later: their requests are queued in one run, so that
// one gather-write sends them all, and each caller collects its replies as a synchronous call
// waits for its one (it reads the carrier itself when the role is free, and takes the replies
// of its other calls off the carrier on the way). No thread waits per call in flight.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/connection_core.h"
#include "records.h"

namespace vexo::basekit::relay::detail {
namespace {

class StartedCoreCall final : public Ipc::StartedCall {
public:
    StartedCoreCall(std::shared_ptr<ConnectionCore> core, std::shared_ptr<PendingCall> call)
        : core_(std::move(core)), call_(std::move(call)) {}
    ~StartedCoreCall() override {
        if (call_) core_->Abandon(*call_);
    }
    StartedCoreCall(const StartedCoreCall&) = delete;
    StartedCoreCall& operator=(const StartedCoreCall&) = delete;

    std::shared_ptr<ByteStream> Collect() override {
        if (!call_) return nullptr;
        const std::shared_ptr<PendingCall> call = std::move(call_);
        return core_->Collect(*call);
    }

private:
    const std::shared_ptr<ConnectionCore> core_;
    std::shared_ptr<PendingCall> call_;
};

}  // namespace

void ConnectionCore::StartCalls(Ipc::DataConnection::CallStart* calls, std::size_t count) {
    // One deadline for all, as if each were called now.
    const Clock::time_point deadline = CallDeadline();
    const int depth = ServingDepth::Now();
    // Top-level ones hold places in the window, but never wait for one: their thread could not
    // collect those of its calls that hold the places meanwhile.
    const bool windowed = !ServingDepth::Serves(this);
    std::vector<std::shared_ptr<PendingCall>> started(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto call = std::make_shared<PendingCall>();
        call->deadline = deadline;
        call->depth = depth;
        call->windowed = windowed;
        call->onLate = std::move(calls[i].onLate);
        // One that may not go is answered empty at once, as its synchronous call would be.
        call->done = !Sendable(calls[i].request.get());
        started[i] = std::move(call);
    }
    // Which calls wait in the table: once there, their fields are the lock's.
    std::vector<char> waiting(count, 0);
    {
        Lock lock(mutex_);
        // After the peer's end no reply can come.
        const bool open = open_ && !endSeen_;
        for (std::size_t i = 0; i < count; ++i) {
            PendingCall& call = *started[i];
            if (call.done) continue;
            if (open) {
                calls_.Add(started[i]);
                waiting[i] = 1;
            } else {
                call.done = true;
            }
        }
    }
    std::vector<WriteEntry*> entries;
    std::vector<std::shared_ptr<void>> owners;
    entries.reserve(count);
    owners.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (waiting[i] == 0) continue;
        PendingCall& call = *started[i];
        // Nobody waits for these writes: nothing lent may stay in them.
        calls[i].request->OwnLent();
        call.request.Fill(kRequest, call.id, std::move(calls[i].request));
        entries.push_back(&call.request);
        owners.push_back(started[i]);
    }
    if (!entries.empty()) writes_.SubmitRun(entries.data(), owners.data(), entries.size());
    for (std::size_t i = 0; i < count; ++i) {
        calls[i].request.reset();
        calls[i].started = std::make_shared<StartedCoreCall>(shared_from_this(), started[i]);
    }
}

std::shared_ptr<ByteStream> ConnectionCore::Collect(PendingCall& call) {
    std::shared_ptr<ByteStream> reply = AwaitReply(call, false);
    // Answered or closed: what the call left for a late reply goes now, on its own thread.
    call.onLate = nullptr;
    return reply;
}

void ConnectionCore::Abandon(PendingCall& call) {
    std::shared_ptr<ByteStream> reply;
    LateReply onLate;
    LateReply forgotten;  // let go of after the lock
    {
        Lock lock(mutex_);
        if (call.done) {
            reply = std::move(call.reply);
            onLate = std::move(call.onLate);
        } else if (open_) {
            // As for a call that gave up: its reply, should it come, is late.
            forgotten = calls_.Expire(call);
        }
    }
    if (!reply || !onLate) return;
    try {
        onLate(std::move(reply));
    } catch (const std::exception& error) {
        Report(
            __FILE__, __LINE__, "vexo::basekit::relay::detail::ConnectionCore::Abandon",
            kServeFailed,
            std::string("handling an uncollected reply of ") + peer_ + " failed: " + error.what());
    }
}

}  // namespace vexo::basekit::relay::detail
