/*
 * Runs a real ConnectionHandler over a transport that answers from a queue instead of reaching a
 * peer. The Queue methods fill a shared Script, the transport's Call takes one answer from it for
 * each request that expects a reply, and the counters and recorded requests are read back from it.
 * The Script's mutex guards all of that state, so queueing, calling and inspecting may happen on
 * different threads.
 */
#include <relay/testing.h>

#include <deque>
#include <stdexcept>

#include "module_ids.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay {
namespace {

struct ScriptedAnswer {
    // The bytes matter for a Reply alone; the other kinds leave them empty.
    ScriptedConnection::Answer kind;
    std::vector<unsigned char> bytes;
};

// What the script and its transport share; the transport is owned by the handler, so it must
// not own the handler back.
struct Script {
    mutable detail::Mutex mutex;
    std::deque<ScriptedAnswer> answers RELAY_GUARDED_BY(mutex);
    std::vector<std::vector<unsigned char>> requests RELAY_GUARDED_BY(mutex);
    int freeCount RELAY_GUARDED_BY(mutex) = 0;
    // Counts a subset of freeCount: three OnFree calls, one of them with a null stream, give 3 and
    // 1.
    int emptyFreeCount RELAY_GUARDED_BY(mutex) = 0;
    bool open RELAY_GUARDED_BY(mutex) = true;
};

class ScriptedTransport final : public Ipc::DataConnection {
public:
    explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    void Start(std::weak_ptr<Ipc::TransportOwner>) override {}

    // Answers are used in the order they were queued. After QueueReply and QueueThrow, the first
    // call returns the bytes, the second throws, and a third finds the queue empty and returns
    // null as if the reply were lost.
    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override {
        if (!request) throw std::invalid_argument("no request to send");
        ScriptedAnswer answer{ScriptedConnection::Answer::Lost, {}};
        {
            // The lock covers just the script; the reply is built and the exception thrown after
            // it is released.
            detail::Lock lock(script_->mutex);
            if (!script_->open) return nullptr;
            // Recorded before the answer is chosen, so one-way requests and those whose send then
            // throws are listed too. A request made after Close is not.
            script_->requests.emplace_back(request->Data(), request->Data() + request->Size());
            // A one-way request leaves the queue alone, so the next answer still belongs to the
            // next call that waits for one.
            if (!expectReply) return nullptr;
            if (!script_->answers.empty()) {
                answer = std::move(script_->answers.front());
                script_->answers.pop_front();
            }
        }
        switch (answer.kind) {
            case ScriptedConnection::Answer::Reply: {
                auto reply = ByteStream::Make(static_cast<unsigned>(answer.bytes.size()));
                reply->Write(answer.bytes.data(), static_cast<unsigned>(answer.bytes.size()));
                return reply;
            }
            case ScriptedConnection::Answer::Throw:
                throw std::runtime_error("scripted connection: the send failed");
            case ScriptedConnection::Answer::Lost:
                break;
        }
        return nullptr;
    }

    void Close() override {
        detail::Lock lock(script_->mutex);
        // Queued answers and recorded requests stay; later calls return null without using them.
        script_->open = false;
    }

    bool IsOpen() const override {
        detail::Lock lock(script_->mutex);
        return script_->open;
    }

    void OnFree(const std::shared_ptr<ByteStream>& stream) override {
        detail::Lock lock(script_->mutex);
        ++script_->freeCount;
        if (!stream) ++script_->emptyFreeCount;
    }

private:
    std::shared_ptr<Script> script_;
};

}  // namespace

struct ScriptedConnection::State {
    std::shared_ptr<Script> script;
    std::shared_ptr<ConnectionHandler> handler;
};

// The Script is shared between the state and the transport, so a handler that a caller keeps
// beyond this object still has a live script behind it.
std::shared_ptr<ScriptedConnection> ScriptedConnection::Make(bool isServer,
                                                             std::vector<std::string> modules) {
    auto state = std::make_unique<State>();
    state->script = std::make_shared<Script>();
    state->handler = ConnectionHandler::Make(isServer, detail::NumberModules(std::move(modules)));
    state->handler->Attach(std::make_shared<ScriptedTransport>(state->script));
    return std::make_shared<ScriptedConnection>(std::move(state));
}

// Takes over ownership as a raw pointer, which the destructor deletes.
ScriptedConnection::ScriptedConnection(std::unique_ptr<State> state) : state_(state.release()) {}

ScriptedConnection::~ScriptedConnection() {
    delete state_;
}

std::shared_ptr<ConnectionHandler> ScriptedConnection::Handler() const {
    return state_->handler;
}

void ScriptedConnection::QueueReply(std::vector<unsigned char> bytes) {
    detail::Lock lock(state_->script->mutex);
    state_->script->answers.push_back({Answer::Reply, std::move(bytes)});
}

void ScriptedConnection::QueueLost() {
    detail::Lock lock(state_->script->mutex);
    state_->script->answers.push_back({Answer::Lost, {}});
}

void ScriptedConnection::QueueThrow() {
    detail::Lock lock(state_->script->mutex);
    state_->script->answers.push_back({Answer::Throw, {}});
}

// Returns a copy made under the lock, so the caller can examine it while further calls are being
// recorded.
std::vector<std::vector<unsigned char>> ScriptedConnection::Requests() const {
    detail::Lock lock(state_->script->mutex);
    return state_->script->requests;
}

int ScriptedConnection::FreeCount() const {
    detail::Lock lock(state_->script->mutex);
    return state_->script->freeCount;
}

int ScriptedConnection::EmptyFreeCount() const {
    detail::Lock lock(state_->script->mutex);
    return state_->script->emptyFreeCount;
}

}  // namespace vexo::basekit::relay
