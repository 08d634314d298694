// The pipelined form: calls queued per connection, started together, each collected by its
// Pending with the proxies' own halves of the call procedure (depotipipelined.h).
#include <depoti/pipelined.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <relay/bytestream.h>
#include <relay/connection_handler.h>
#include <relay/transport.h>

#include "depotipipelined.h"

namespace vexo::iface::depoti {
namespace {

// The counted objects behind the exported classes' plain pointers: a batch's queue (held by the
// batch and by each of its calls) and a call (held by its Pending and, until sent, by the
// queue). Each starts with one count, its maker's.
struct Counted {
    std::atomic<int> counts{1};
};

template <class T>
class Counter {
public:
    Counter() = default;
    // Takes over one count of `object`.
    explicit Counter(T* object) : object_(object) {}
    // Counts `object` once more.
    static Counter Another(T* object) {
        object->counts.fetch_add(1, std::memory_order_relaxed);
        return Counter(object);
    }
    Counter(const Counter& other) : object_(other.object_) {
        if (object_ != nullptr) object_->counts.fetch_add(1, std::memory_order_relaxed);
    }
    Counter(Counter&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Counter& operator=(Counter other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Counter() {
        if (object_ != nullptr && object_->counts.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete object_;  // NOLINT(cppcoreguidelines-owning-memory)
        }
    }

    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // A new count for an exported class to hold.
    T* Share() const {
        object_->counts.fetch_add(1, std::memory_order_relaxed);
        return object_;
    }

private:
    T* object_ = nullptr;
};

}  // namespace

struct pipelined::Started::State : Counted {
    std::shared_ptr<void> target;  // keeps the proxy for the decoding
    void* proxy = nullptr;
    const RowProcedure* row = nullptr;
    Counter<CallBatch::Queue> queue;
    // Until it starts:
    std::shared_ptr<relay::ByteStream> request;
    relay::ConnectionHandler::LateReply onLate;
    // Once started; empty for a request too large to send.
    std::shared_ptr<relay::Ipc::StartedCall> call;
};

// The calls of a batch not yet sent, all on one connection.
struct CallBatch::Queue : Counted {
    std::mutex mutex;
    std::shared_ptr<relay::ConnectionHandler> connection;
    std::vector<Counter<pipelined::Started::State>> queued;

    void Send() {
        std::lock_guard<std::mutex> lock(mutex);
        SendLocked();
    }
    // Under the lock, which also makes what the sending thread set visible to the caller.
    void SendIfQueued(const pipelined::Started::State& state) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!state.call && state.request) SendLocked();
    }
    void SendLocked() {
        if (queued.empty()) return;
        // Taken out first: should starting throw, these calls count as never sent.
        std::vector<Counter<pipelined::Started::State>> sending;
        sending.swap(queued);
        const std::shared_ptr<relay::ConnectionHandler> to = std::move(connection);
        connection.reset();
        std::vector<relay::ConnectionHandler::CallStart> starts(sending.size());
        for (std::size_t i = 0; i < sending.size(); ++i) {
            starts[i].request = std::move(sending[i]->request);
            starts[i].onLate = std::move(sending[i]->onLate);
        }
        to->StartCalls(starts.data(), starts.size());
        for (std::size_t i = 0; i < sending.size(); ++i) {
            sending[i]->call = std::move(starts[i].started);
        }
    }
};

namespace pipelined {

Started::Started() = default;

Started::~Started() {
    const Counter<State> released(state_);
}

Started::Started(Started&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Started& Started::operator=(Started&& other) noexcept {
    if (this != &other) {
        const Counter<State> released(state_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

void Started::Finish(void* returned, void* const* outs) {
    if (state_ == nullptr) {
        throw std::logic_error("no call to collect: collected already, or none started");
    }
    const Counter<State> state(std::exchange(state_, nullptr));
    // Still queued, it goes now, with the rest of its batch; calls queued after a sent one
    // wait for their own Send.
    state->queue->SendIfQueued(*state);
    if (!state->call) {
        state->row->unsent(outs);
        return;
    }
    state->row->decode(state->proxy, state->call->Collect(), returned, outs);
}

}  // namespace pipelined

CallBatch::CallBatch() : queue_(new Queue) {}

CallBatch::~CallBatch() {
    const Counter<Queue> released(queue_);
    try {
        queue_->Send();
    } catch (...) {
        // A destructor must not throw; the calls not sent are collected empty.
    }
}

void CallBatch::Send() {
    queue_->Send();
}

pipelined::Started CallBatch::StartCall(const std::type_info& method, std::shared_ptr<void> target,
                                        void* object, const void* const* ins) {
    const pipelined::RowProcedure* row = pipelined::FindRow(method);
    if (row == nullptr) throw std::invalid_argument("not a method of a remote interface");
    if (object == nullptr) throw std::invalid_argument("no object to call");
    void* proxy = row->proxy(object);
    if (proxy == nullptr) {
        throw std::invalid_argument(
            "only a proxy's calls can be started: call an object of this process directly");
    }
    const Counter<pipelined::Started::State> state(new pipelined::Started::State);
    state->target = std::move(target);
    state->proxy = proxy;
    state->row = row;
    state->queue = Counter<Queue>::Another(queue_);
    state->request = row->encode(proxy, ins);
    // Too large to send: reported, and collected as the synchronous call returns.
    if (!state->request) return pipelined::Started(state.Share());
    state->onLate = row->late(proxy);
    const std::shared_ptr<relay::ConnectionHandler>& connection = row->connection(proxy);
    std::lock_guard<std::mutex> lock(queue_->mutex);
    // What is queued for another connection goes first.
    if (queue_->connection && queue_->connection != connection) queue_->SendLocked();
    queue_->connection = connection;
    queue_->queued.push_back(state);
    return pipelined::Started(state.Share());
}

}  // namespace vexo::iface::depoti
