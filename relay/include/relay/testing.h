// In-process connections for tests and benchmarks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <relay/bytestream.h>
#include <relay/connection_handler.h>
#include <relay/export.h>

namespace vexo::basekit::relay {

// Two connected ends in this process: first the client end (IsServer() false), then the server
// end (true). Requests are served on the receiving end's own threads. Module ids are 1, 2, ... in
// the order of `modules`.
RELAY_API std::pair<std::shared_ptr<ConnectionHandler>, std::shared_ptr<ConnectionHandler>>
MakeLoopbackPair(std::vector<std::string> modules);

// A connection whose peer is a script: it records the bytes of each request sent and answers from
// the queued replies in order (none queued: an empty reply, as from a lost connection).
class RELAY_API ScriptedConnection {
public:
    enum class Answer { Reply, Lost, Throw };

    static std::shared_ptr<ScriptedConnection> Make(bool isServer,
                                                    std::vector<std::string> modules);

    std::shared_ptr<ConnectionHandler> Handler() const;

    void QueueReply(std::vector<unsigned char> bytes);
    void QueueLost();
    void QueueThrow();  // Send throws std::runtime_error

    // Bytes of every request sent so far, in order.
    std::vector<std::vector<unsigned char>> Requests() const;
    // Streams given back with Free: how many, and how many of them were empty pointers.
    int FreeCount() const;
    int EmptyFreeCount() const;

    struct State;
    explicit ScriptedConnection(std::unique_ptr<State> state);
    ~ScriptedConnection();
    ScriptedConnection(const ScriptedConnection&) = delete;
    ScriptedConnection& operator=(const ScriptedConnection&) = delete;

private:
    // Owned; a plain pointer, so that the exported layout holds no standard-library type.
    State* const state_;
};

}  // namespace vexo::basekit::relay
