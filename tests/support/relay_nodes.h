// Small objects served over a relay connection, for transport tests on both ends: a Node
// servant, its stub and its proxy, with remote reference counts that balance as the binding's do.
//
// A request is [object id int][module byte][method int][int arguments...]; a reply holds ints.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <relay/relay.h>

namespace relaytest {

namespace relay = vexo::basekit::relay;
using relay::ByteStream;
using relay::ConnectionHandler;

constexpr char kModule[] = "test";
constexpr char kInterface[] = "Node";

enum Method : int {
    kEcho = 1,     // (x) -> x
    kNest = 2,     // (depth, caller's node id) -> depth, by calling back depth - 1 times
    kMake = 3,     // () -> id of a new node served here
    kLive = 4,     // () -> live nodes in this process
    kHang = 5,     // (milliseconds) -> 1 after blocking that long (or until Node::Unhang)
    kStubs = 6,    // () -> stubs of this connection
    kHanging = 7,  // () -> calls of kHang blocked right now in this process
    kSum = 8,      // (any bytes) -> their count and the sum of their values, as two ints
    kBlob = 9,     // (n) -> n bytes, byte i being i * 7 mod 256
    kNote = 10,    // (x) -> x, also kept in Node::note
    // (tag, n): the n-th request of sender `tag` (from 0); sent one-way. Order is checked.
    kSequence = 11,
    // (tag, n) -> 1 once request n of `tag` came, all of that tag's in order, else 0 (after 5 s)
    kSequenceChecked = 12,
    kSumOf = 13,  // (count) -> the sum kSum last gave for that many bytes in this process, or -1
    // (string) -> its length and the sum of its bytes, as two ints. Decoded as a stub does,
    // giving the request back before it works on the string; counted in Node::strings.
    kStringSum = 14,
    kRelease = 99  // (count), no reply
};

class Node;
std::shared_ptr<relay::IStub> MakeStub(const std::shared_ptr<Node>& node, int objectId,
                                       const std::shared_ptr<ConnectionHandler>& handler);

// Builds a request to `objectId` with the connection's id of the test module.
inline std::shared_ptr<ByteStream> Request(const std::shared_ptr<ConnectionHandler>& handler,
                                           int objectId, int method,
                                           std::initializer_list<int> args) {
    auto request = handler->Allocate(9 + 4 * static_cast<int>(args.size()));
    relay::IntMarshaller::Encode(request, objectId, handler);
    relay::ByteMarshaller::Encode(request, handler->GetModuleId(kModule), handler);
    relay::IntMarshaller::Encode(request, method, handler);
    for (int arg : args) relay::IntMarshaller::Encode(request, arg, handler);
    return request;
}

// Sends a request and decodes an int reply; -1 for no reply.
inline int CallInt(const std::shared_ptr<ConnectionHandler>& handler, int objectId, int method,
                   std::initializer_list<int> args) {
    auto reply = handler->Send(Request(handler, objectId, method, args), true);
    int value = -1;
    if (reply && reply->Remaining() >= 4) value = relay::IntMarshaller::Decode(reply, handler);
    handler->Free(std::move(reply));
    return value;
}

// What kSum answers: the count and the sum of the bytes after the method id.
struct ByteSum {
    int count = -1;
    int sum = -1;
};

// An int sent after the string by SumLent, so that bytes follow the lent run.
constexpr int kAfterLent = 0x04030201;

// The bytes kSum adds up for `text` encoded as a string (its length, then its bytes), with
// kAfterLent after it if `after`.
inline ByteSum ExpectedSum(const std::string& text, bool after = false) {
    ByteSum expected{static_cast<int>(4 + text.size() + (after ? 4 : 0)), 0};
    unsigned sum = after ? 1 + 2 + 3 + 4 : 0;
    for (int i = 0; i < 4; ++i) sum += (static_cast<unsigned>(text.size()) >> (8 * i)) & 0xFF;
    for (unsigned char c : text) sum += c;
    expected.sum = static_cast<int>(sum);
    return expected;
}

// kSum of `text` sent as a proxy sends a long argument: lent, not copied in.
inline ByteSum SumLent(const std::shared_ptr<ConnectionHandler>& handler, int objectId,
                       const std::string& text, bool after = false) {
    auto request = handler->Allocate(9 + 4 + static_cast<int>(text.size()) + (after ? 4 : 0));
    request->AllowLending();
    relay::IntMarshaller::Encode(request, objectId, handler);
    relay::ByteMarshaller::Encode(request, handler->GetModuleId(kModule), handler);
    relay::IntMarshaller::Encode(request, kSum, handler);
    relay::StringMarshaller::Encode(request, text, handler);
    if (after) relay::IntMarshaller::Encode(request, kAfterLent, handler);
    auto reply = handler->Send(std::move(request), true);
    ByteSum got;
    if (reply && reply->Remaining() >= 8) {
        got.count = relay::IntMarshaller::Decode(reply, handler);
        got.sum = relay::IntMarshaller::Decode(reply, handler);
    }
    handler->Free(std::move(reply));
    return got;
}

// The proxy of a Node served by the peer; gives its references back when it goes.
class NodeProxy : public relay::IProxy {
public:
    NodeProxy(int objectId, std::shared_ptr<ConnectionHandler> handler)
        : id_(objectId), handler_(std::move(handler)) {}
    ~NodeProxy() override {
        try {
            handler_->RemoveProxy(id_);
            auto reply = handler_->Send(Request(handler_, id_, kRelease, {count_.load()}), true);
            handler_->Free(std::move(reply));
        } catch (...) {
        }
    }
    int GetObjectId() override { return id_; }
    void IncreaseReferenceCount() override { ++count_; }
    int Call(int method, std::initializer_list<int> args) {
        return CallInt(handler_, id_, method, args);
    }

    static std::shared_ptr<NodeProxy> Get(const std::shared_ptr<ConnectionHandler>& handler,
                                          int objectId) {
        auto proxy =
            handler->GetOrCreateProxy(objectId, [](int id, std::shared_ptr<ConnectionHandler> h) {
                return std::make_shared<NodeProxy>(id, std::move(h));
            });
        return std::dynamic_pointer_cast<NodeProxy>(proxy);
    }

private:
    const int id_;
    std::shared_ptr<ConnectionHandler> handler_;
    std::atomic<int> count_{1};
};

// The servant. Counts live instances so that tests can see every one go.
class Node : public std::enable_shared_from_this<Node> {
public:
    Node() { ++live; }
    virtual ~Node() { --live; }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    static inline std::atomic<int> live{0};

    // The id under which this node is served on `handler`, counted once more for the peer.
    int Export(const std::shared_ptr<ConnectionHandler>& handler) {
        auto self = shared_from_this();
        auto stub = handler->GetOrCreateStub(
            this, kInterface, [self](void*, int id, std::shared_ptr<ConnectionHandler> h) {
                return MakeStub(self, id, h);
            });
        return stub ? stub->GetObjectId() : -1;
    }

    // Ends every Hang in this process at once.
    static void Unhang() {
        std::lock_guard<std::mutex> lock(HangMutex());
        HangGeneration()++;
        HangWake().notify_all();
    }
    static inline std::atomic<int> hanging{0};
    static inline std::atomic<int> mostHanging{0};  // the most kHang calls blocked at once
    static inline std::atomic<int> note{0};
    static inline std::atomic<int> strings{0};  // kStringSum calls that got their string

    std::shared_ptr<ByteStream> Serve(int method, const std::shared_ptr<ByteStream>& request,
                                      const std::shared_ptr<ConnectionHandler>& handler) {
        int result = 0;
        switch (method) {
            case kEcho:
                result = relay::IntMarshaller::Decode(request, handler);
                break;
            case kNest: {
                const int depth = relay::IntMarshaller::Decode(request, handler);
                // The reference is taken even when unused, so that it is given back.
                auto proxy =
                    NodeProxy::Get(handler, relay::IntMarshaller::Decode(request, handler));
                if (depth <= 0) break;
                const int below = proxy ? proxy->Call(kNest, {depth - 1, Export(handler)}) : -1;
                result = below < 0 ? -1 : below + 1;
                break;
            }
            case kMake: {
                auto node = std::make_shared<Node>();
                result = node->Export(handler);
                break;
            }
            case kLive:
                result = live.load();
                break;
            case kHang: {
                const int ms = relay::IntMarshaller::Decode(request, handler);
                std::unique_lock<std::mutex> lock(HangMutex());
                const auto generation = HangGeneration();
                const int now = ++hanging;
                for (int most = mostHanging.load(); now > most;) {
                    if (mostHanging.compare_exchange_weak(most, now)) break;
                }
                HangWake().wait_for(lock, std::chrono::milliseconds(ms),
                                    [&] { return HangGeneration() != generation; });
                --hanging;
                result = 1;
                break;
            }
            case kHanging:
                result = hanging.load();
                break;
            case kSum: {
                const unsigned n = request->Remaining();
                const unsigned char* bytes = request->Read(n);
                unsigned sum = 0;
                for (unsigned i = 0; i < n; ++i) sum += bytes[i];
                {
                    std::lock_guard<std::mutex> lock(SequenceMutex());
                    Sums()[static_cast<int>(n)] = static_cast<int>(sum);
                }
                auto reply = handler->Allocate(8);
                relay::IntMarshaller::Encode(reply, static_cast<int>(n), handler);
                relay::IntMarshaller::Encode(reply, static_cast<int>(sum), handler);
                return reply;
            }
            case kStringSum: {
                const std::string text = relay::StringMarshaller::Decode(request, handler);
                handler->Free(request);
                ++strings;
                unsigned sum = 0;
                for (unsigned char c : text) sum += c;
                auto reply = handler->Allocate(8);
                relay::IntMarshaller::Encode(reply, static_cast<int>(text.size()), handler);
                relay::IntMarshaller::Encode(reply, static_cast<int>(sum), handler);
                return reply;
            }
            case kSumOf: {
                const int n = relay::IntMarshaller::Decode(request, handler);
                std::lock_guard<std::mutex> lock(SequenceMutex());
                const auto found = Sums().find(n);
                result = found == Sums().end() ? -1 : found->second;
                break;
            }
            case kBlob: {
                const int n = relay::IntMarshaller::Decode(request, handler);
                auto reply = handler->Allocate(n);
                unsigned char* bytes = reply->Extend(static_cast<unsigned>(n));
                for (int i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
                return reply;
            }
            case kNote:
                result = relay::IntMarshaller::Decode(request, handler);
                note = result;
                break;
            case kSequence: {
                const int tag = relay::IntMarshaller::Decode(request, handler);
                const int n = relay::IntMarshaller::Decode(request, handler);
                std::lock_guard<std::mutex> lock(SequenceMutex());
                Sequence& sequence = Sequences()[tag];
                if (n != sequence.next) sequence.inOrder = false;
                sequence.next = n + 1;
                SequenceWake().notify_all();
                break;
            }
            case kSequenceChecked: {
                const int tag = relay::IntMarshaller::Decode(request, handler);
                const int n = relay::IntMarshaller::Decode(request, handler);
                std::unique_lock<std::mutex> lock(SequenceMutex());
                Sequence& sequence = Sequences()[tag];
                const bool came = SequenceWake().wait_for(lock, std::chrono::seconds(5),
                                                          [&] { return sequence.next > n; });
                result = came && sequence.inOrder && sequence.next == n + 1 ? 1 : 0;
                break;
            }
            case kStubs:
                result = static_cast<int>(handler->StubCount());
                break;
            default:
                return nullptr;
        }
        auto reply = handler->Allocate(4);
        relay::IntMarshaller::Encode(reply, result, handler);
        return reply;
    }

private:
    struct Sequence {
        int next = 0;
        bool inOrder = true;
    };
    static std::mutex& SequenceMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::condition_variable& SequenceWake() {
        static std::condition_variable wake;
        return wake;
    }
    static std::map<int, Sequence>& Sequences() {
        static std::map<int, Sequence> sequences;
        return sequences;
    }
    // kSum's last sums by byte count; under SequenceMutex.
    static std::map<int, int>& Sums() {
        static std::map<int, int> sums;
        return sums;
    }
    static std::mutex& HangMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::condition_variable& HangWake() {
        static std::condition_variable wake;
        return wake;
    }
    static unsigned long& HangGeneration() {
        static unsigned long generation = 0;
        return generation;
    }
};

class NodeStub : public relay::IStub {
public:
    NodeStub(std::shared_ptr<Node> node, int objectId) : node_(std::move(node)), id_(objectId) {}
    int GetObjectId() override { return id_; }
    void* GetImplementation() override { return node_.get(); }
    void IncreaseReferenceCount() override { ++count_; }
    int DecreaseReferenceCount(int count) override { return count_ -= count; }
    bool IsValid() override { return true; }

    std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                        std::shared_ptr<ConnectionHandler> handler) override {
        request->Read(1);  // module id
        const int method = relay::IntMarshaller::Decode(request, handler);
        if (method == kRelease) {
            const int count = relay::IntMarshaller::Decode(request, handler);
            handler->Free(std::move(request));
            // Keeps this stub alive until the call returns, whatever the table does.
            auto self = handler->GetStub(id_);
            if (self) handler->DecreaseStubReferenceCount(self, count, kInterface);
            return nullptr;
        }
        auto reply = node_->Serve(method, request, handler);
        handler->Free(std::move(request));
        return reply;
    }

private:
    std::shared_ptr<Node> node_;
    const int id_;
    std::atomic<int> count_{1};
};

inline std::shared_ptr<relay::IStub> MakeStub(const std::shared_ptr<Node>& node, int objectId,
                                              const std::shared_ptr<ConnectionHandler>&) {
    return std::make_shared<NodeStub>(node, objectId);
}

// Registration factory: every connection gets its own root node as object 0, and the factory
// remembers each connection so that tests can look at its tables.
class Registry {
public:
    relay::StubFactory Factory() {
        return [this](void*, int id, std::shared_ptr<ConnectionHandler> handler) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connections_.push_back(handler);
            }
            return MakeStub(std::make_shared<Node>(), id, handler);
        };
    }
    std::vector<std::shared_ptr<ConnectionHandler>> Live() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<ConnectionHandler>> out;
        for (const auto& weak : connections_) {
            if (auto handler = weak.lock()) out.push_back(handler);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<ConnectionHandler>> connections_;
};

}  // namespace relaytest
