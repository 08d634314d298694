// Untrusted bytes from a socket client after a good handshake: the server answers, closes that
// one connection, or both — and always lets go of it and of all it held, promptly, and goes on
// accepting others.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <kio/diagnostics.h>
#include <relay/relay.h>

#include <depoti/depoti.h>

#include "relay_socket/raw_client.h"
#include "support/depot_fakes.h"
#include "support/scratch.h"

namespace relay = vexo::basekit::relay;
using namespace vexo::iface::depoti;

namespace {

struct Server {
    Server() {
        kio::SetSink([](const kio::Record&) {});  // protocol faults are expected by the thousand
        relay::Settings settings = relay::Settings::Get();
        settings.runtimeDir = dir.Path() + "/run";
        relay::Settings::Set(settings);
        auto brokers = MakeInterfaceBrokers();
        connector->RegisterServerImpl(
            "FUZZ", false, "Depot", depot.get(),
            [depot = depot, brokers](void* servant, int id,
                                     std::shared_ptr<relay::ConnectionHandler> connection) {
                return brokers->broker->makeDepotStub(servant, id, std::move(connection), brokers,
                                                      depot);
            },
            {"depoti"});
        path = settings.runtimeDir + "/FUZZ.sock";
    }

    scratch::TempDir dir;
    std::shared_ptr<fakes::Depot> depot = std::make_shared<fakes::Depot>();
    std::shared_ptr<relay::Connector> connector = std::make_shared<relay::Connector>();
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server* server = new Server;  // lives for the whole run
    if (size == 0 || size > (1u << 16)) return 0;

    rawwire::Client client(server->path);
    unsigned char module = 0;
    if (!client.Connected() || !client.Handshake("FUZZ", "depoti", module)) std::abort();

    if (data[0] % 2 == 0) {
        // Raw bytes: frames of any length, kind and call id.
        client.Send(rawwire::Bytes(data + 1, data + size));
    } else {
        // Well-formed request frames around arbitrary payloads, cut at each 0xFE 0xFE.
        std::size_t start = 1;
        std::uint32_t callId = 1;
        for (std::size_t i = 1; i <= size; ++i) {
            const bool cut = i == size || (i + 1 < size && data[i] == 0xFE && data[i + 1] == 0xFE);
            if (!cut) continue;
            client.Send(rawwire::Frame(rawwire::kRequest, callId++,
                                       rawwire::Bytes(data + start, data + i)));
            start = i + 2;
            ++i;
        }
    }
    client.EndWriting();
    // However the bytes end, the server lets go of the connection: no hang on a bad peer.
    if (!client.ClosedByPeer(10000)) std::abort();
    // ...and everything that connection held: its stubs and the objects only they kept.
    const bool released = scratch::Eventually(
        [] {
            return server->connector->ConnectionCount() == 0 && fakes::File::live == 0 &&
                   fakes::Session::live == 0;
        },
        std::chrono::seconds(10));
    if (!released) std::abort();
    return 0;
}
