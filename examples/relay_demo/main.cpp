// Exercises the runtime on its own: a loopback pair, an echo stub served at object id 0 on the
// server end, one request and its reply, then the pair closed.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <relay/relay.h>
#include <relay/testing.h>

namespace relay = vexo::basekit::relay;

namespace {

// Answers every request with the string it carries.
class EchoStub : public relay::IStub {
public:
    EchoStub(void* servant, int objectId) : servant_(servant), objectId_(objectId) {}

    int GetObjectId() override { return objectId_; }
    void* GetImplementation() override { return servant_; }
    void IncreaseReferenceCount() override { ++count_; }
    // Returns the count that remains, not the earlier one: from the initial 1, a decrease by 1
    // gives 0.
    int DecreaseReferenceCount(int count) override { return count_ -= count; }
    bool IsValid() override { return true; }

    // The object id at the head of the request is already consumed on entry, so reading begins at
    // the module byte. The reads must keep the order in which main encodes the fields, since each
    // takes up where the last one stopped.
    std::shared_ptr<relay::ByteStream> Receive(
        std::shared_ptr<relay::ByteStream> request,
        std::shared_ptr<relay::ConnectionHandler> connection) override {
        request->Read(1);  // module id
        const int method = relay::IntMarshaller::Decode(request, connection);
        const std::string text = relay::StringMarshaller::Decode(request, connection);
        // The text has its own std::string by now, so the request can be given back before the
        // reply is built.
        connection->Free(request);
        std::printf("server: method %d received \"%s\"\n", method, text.c_str());
        auto reply = connection->Allocate(relay::StringMarshaller::SizeOf(text));
        relay::StringMarshaller::Encode(reply, text, connection);
        return reply;
    }

private:
    void* servant_;
    int objectId_;
    int count_ = 1;
};

}  // namespace

int main() {
    auto [client, server] = relay::MakeLoopbackPair({"demo"});
    int servant = 0;
    // EchoStub stores and returns the servant's address but never reads through it, so a local int
    // is enough.
    server->SetRegistration(
        &servant, "Echo",
        [](void* target, int objectId, std::shared_ptr<relay::ConnectionHandler>) {
            return std::make_shared<EchoStub>(target, objectId);
        });
    // The server end hears of the close on its own threads.
    std::promise<void> serverClosed;
    // A promise takes one set_value and throws on a second, so this relies on the callback running
    // once.
    server->SetDisconnectCallback(
        [&serverClosed](std::shared_ptr<relay::ConnectionHandler>) { serverClosed.set_value(); });
    std::printf("pair made: client module 'demo' has id %u\n", client->GetModuleId("demo"));

    const std::string text = "hello through the runtime";
    // Object id 4, module id 1, method id 4, then the text: a field added to the encodes below
    // must be added to this sum too.
    auto request = client->Allocate(4 + 1 + 4 + relay::StringMarshaller::SizeOf(text));
    relay::IntMarshaller::Encode(request, 0, client);  // object id 0: the registration's stub
    relay::ByteMarshaller::Encode(request, client->GetModuleId("demo"), client);
    relay::IntMarshaller::Encode(request, 1, client);  // method id
    relay::StringMarshaller::Encode(request, text, client);
    std::printf("client: sending %u bytes\n", request->Size());

    auto reply = client->Send(request, true);
    if (!reply) {
        std::printf("client: no reply\n");
        return 1;
    }
    const std::string echoed = relay::StringMarshaller::Decode(reply, client);
    client->Free(reply);
    std::printf("client: reply \"%s\"\n", echoed.c_str());

    client->Close();
    // The server end may learn of the close later than the client, so the states printed below are
    // read only after its callback has run, or the demo gives up after five seconds.
    if (serverClosed.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        std::printf("server: never heard of the close\n");
        return 1;
    }
    std::printf("closed: client connected=%d, server connected=%d, server stubs %zu\n",
                client->IsConnected() ? 1 : 0, server->IsConnected() ? 1 : 0, server->StubCount());
    return echoed == text ? 0 : 1;
}
