// Makes a loopback pair and sends one request through it, under a call deadline, its stub told
// who calls, using only installed headers.
#include <depoti/depoti.h>
#include <kio/diagnostics.h>
#include <relay/relay.h>
#include <relay/testing.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace relay = vexo::basekit::relay;
namespace depoti = vexo::iface::depoti;

namespace {

// Answers every request with its own bytes after the header.
class EchoStub : public relay::IStub {
public:
    int GetObjectId() override { return id_; }
    void* GetImplementation() override { return this; }
    // The request arrives with its object id already consumed: main writes 4 + 1 + 4 bytes before
    // the text, and 5 are skipped here. The text is decoded before the request is freed.
    std::shared_ptr<relay::ByteStream> Receive(
        std::shared_ptr<relay::ByteStream> request,
        std::shared_ptr<relay::ConnectionHandler> connection) override {
        calledOn = depoti::GetCallingPeer().connectionId;
        request->Read(5);  // module id and method id
        const std::string text = relay::StringMarshaller::Decode(request, connection);
        connection->Free(request);
        auto reply = connection->Allocate(relay::StringMarshaller::SizeOf(text));
        relay::StringMarshaller::Encode(reply, text, connection);
        return reply;
    }
    // No count is kept: the decrease answers 1 whatever it is given, so it never reports zero.
    void IncreaseReferenceCount() override {}
    int DecreaseReferenceCount(int) override { return 1; }
    bool IsValid() override { return true; }
    int id_ = 0;
    // Static, so main can read it without a pointer to the stub; it stays 0 until a request is
    // received.
    static inline std::uint64_t calledOn = 0;
};

}  // namespace

int main() {
    // Named so that it lives until main returns; an unnamed temporary would end on this line.
    const depoti::InProcessOnly inProcess;
    auto [client, server] = relay::MakeLoopbackPair({"depoti"});
    // Its address alone is used, and the factory below ignores the pointer it gets.
    static int servant;
    auto stub = server->GetOrCreateStub(&servant, "Echo", [](void*, int id, auto) {
        auto made = std::make_shared<EchoStub>();
        made->id_ = id;
        return made;
    });
    const std::string text = depoti::ToString(depoti::FILETYPE_SPOOL);
    // 9 is the header: 4 bytes of object id, 1 of module id and 4 of method id, encoded below in
    // that order.
    auto request = client->Allocate(9 + relay::StringMarshaller::SizeOf(text));
    relay::IntMarshaller::Encode(request, stub->GetObjectId(), client);
    relay::ByteMarshaller::Encode(request, client->GetModuleId("depoti"), client);
    relay::IntMarshaller::Encode(request, 1, client);
    relay::StringMarshaller::Encode(request, text, client);
    // Declared outside the block so that the reply outlives the deadline, which ends with its
    // scope.
    std::shared_ptr<relay::ByteStream> reply;
    {
        const depoti::ScopedCallTimeout deadline(std::chrono::seconds(10));
        reply = client->Send(request, true);
    }
    if (!reply) {
        std::puts("no reply");
        return 1;
    }
    const std::string echoed = relay::StringMarshaller::Decode(reply, client);
    client->Free(reply);
    std::printf("reply: %s\n", echoed.c_str());
    if (EchoStub::calledOn != server->ConnectionId()) {
        std::puts("the stub was not told its caller's connection");
        return 1;
    }
    return echoed == text ? 0 : 1;
}
