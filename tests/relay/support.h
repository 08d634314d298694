// Helpers shared by the runtime's tests: a record sink, bounded waits, and simple stubs and
// proxies of a tiny test protocol.
//
// Test protocol: a request is [object id: 4][module id: 1][method id: 4][payload...].
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <kio/diagnostics.h>
#include <relay/relay.h>
#include <relay/testing.h>

#include "support/records.h"

namespace relay_test {

namespace relay = vexo::basekit::relay;
using relay::ByteStream;
using relay::ConnectionHandler;
using Bytes = std::vector<unsigned char>;

using RecordSink = support::RecordSink;

// Polls `done` until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return support::Eventually(done, limit);
}

// Runs `body` on its own thread. A body that does not end in time is a deadlock: the process
// stops with a message instead of hanging the suite.
inline void RunWithTimeout(std::function<void()> body,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(body));
    std::future<void> done = task->get_future();
    std::thread thread([task] { (*task)(); });
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not finish within %lld s\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    thread.join();
    done.get();  // rethrows what the body threw
}

inline std::shared_ptr<ByteStream> MakeRequest(const std::shared_ptr<ConnectionHandler>& handler,
                                               int objectId, int method, const Bytes& payload,
                                               const std::string& module = "depoti") {
    auto request = handler->Allocate(9 + static_cast<int>(payload.size()));
    relay::IntMarshaller::Encode(request, objectId, handler);
    relay::ByteMarshaller::Encode(request, handler->GetModuleId(module), handler);
    relay::IntMarshaller::Encode(request, method, handler);
    request->Write(payload.data(), static_cast<unsigned>(payload.size()));
    return request;
}

inline Bytes Rest(const std::shared_ptr<ByteStream>& stream) {
    const unsigned n = stream->Remaining();
    const unsigned char* bytes = stream->Read(n);
    return Bytes(bytes, bytes + n);
}

inline Bytes IntBytes(int value) {
    auto stream = ByteStream::Make(4);
    relay::IntMarshaller::Encode(stream, value, nullptr);
    return Bytes(stream->Data(), stream->Data() + 4);
}

// Something a stub serves; tells when it is destroyed.
struct Servant {
    explicit Servant(std::atomic<int>* destroyed = nullptr) : destroyed(destroyed) {}
    ~Servant() {
        if (destroyed != nullptr) ++*destroyed;
    }
    std::atomic<int>* destroyed;
};

// A stub that owns its servant and its connection, as the binding's stubs do. Its count is a
// plain int, relying on the runtime to change it under its lock.
class TestStub : public relay::IStub {
public:
    using OnReceive = std::function<std::shared_ptr<ByteStream>(
        TestStub&, std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>)>;

    TestStub(void* servant, int objectId, std::shared_ptr<ConnectionHandler> connection,
             std::shared_ptr<void> implementation = nullptr, OnReceive onReceive = nullptr)
        : servant_(servant),
          objectId_(objectId),
          connection_(std::move(connection)),
          implementation_(std::move(implementation)),
          onReceive_(std::move(onReceive)) {}
    ~TestStub() override {
        if (onDestroy) onDestroy();
    }

    int GetObjectId() override { return objectId_; }
    void* GetImplementation() override { return servant_; }
    std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                        std::shared_ptr<ConnectionHandler> connection) override {
        return onReceive_ ? onReceive_(*this, std::move(request), std::move(connection)) : nullptr;
    }
    void IncreaseReferenceCount() override {
        ++count;
        ++increases;
    }
    int DecreaseReferenceCount(int n) override { return count -= n; }
    bool IsValid() override { return true; }

    int count = 1;
    int increases = 0;
    std::function<void()> onDestroy;

private:
    void* servant_;
    int objectId_;
    std::shared_ptr<ConnectionHandler> connection_;
    std::shared_ptr<void> implementation_;
    OnReceive onReceive_;
};

// Echoes the module byte and the payload: [module id][payload...].
inline std::shared_ptr<ByteStream> Echo(TestStub&, std::shared_ptr<ByteStream> request,
                                        std::shared_ptr<ConnectionHandler> connection) {
    const unsigned char module = *request->Read(1);
    request->Read(4);
    const Bytes payload = Rest(request);
    connection->Free(request);
    auto reply = connection->Allocate(1 + static_cast<int>(payload.size()));
    reply->Write(&module, 1);
    reply->Write(payload.data(), static_cast<unsigned>(payload.size()));
    return reply;
}

// A factory of TestStubs that counts its calls and keeps the last stub made.
struct StubMaker {
    std::atomic<int> calls{0};
    std::shared_ptr<void> implementation;
    TestStub::OnReceive onReceive = Echo;
    std::weak_ptr<TestStub> last;

    relay::StubFactory Factory() {
        return [this](void* servant, int objectId, std::shared_ptr<ConnectionHandler> handler) {
            ++calls;
            auto stub = std::make_shared<TestStub>(servant, objectId, std::move(handler),
                                                   implementation, onReceive);
            last = stub;
            return std::shared_ptr<relay::IStub>(stub);
        };
    }
};

// A proxy that owns its connection and forgets itself when it goes, as the binding's do.
class TestProxy : public relay::IProxy {
public:
    TestProxy(int objectId, std::shared_ptr<ConnectionHandler> connection)
        : objectId_(objectId), connection_(std::move(connection)) {}
    ~TestProxy() override {
        if (removeOnDestroy) connection_->RemoveProxy(objectId_);
    }

    int GetObjectId() override { return objectId_; }
    void IncreaseReferenceCount() override {
        if (onIncrease) onIncrease();
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

    bool removeOnDestroy = true;
    std::function<void()> onIncrease;

private:
    int objectId_;
    std::shared_ptr<ConnectionHandler> connection_;
    std::mutex mutex_;
    int count_ = 1;
};

}  // namespace relay_test
