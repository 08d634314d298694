// Untrusted requests through a served connection: whatever the bytes, the stubs either answer,
// decline with a record, or fail with an error the runtime catches — never a crash or a leak.
#include <cstdint>
#include <memory>

#include <kio/diagnostics.h>
#include <relay/relay.h>
#include <relay/testing.h>

#include <depoti/depoti.h>

#include "support/depot_fakes.h"

namespace relay = vexo::basekit::relay;
using namespace vexo::iface::depoti;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Records of rejected requests are the expected outcome, by the thousand.
    static const bool quiet = (kio::SetSink([](const kio::Record&) {}), true);
    (void)quiet;
    if (size > (1u << 20)) return 0;

    auto scripted = relay::ScriptedConnection::Make(/*isServer=*/true, {"depoti"});
    auto handler = scripted->Handler();
    auto depot = std::make_shared<fakes::Depot>();
    auto brokers = MakeInterfaceBrokers();
    handler->SetRegistration(
        depot.get(), "Depot",
        [depot, brokers](void* servant, int id, std::shared_ptr<relay::ConnectionHandler> c) {
            return brokers->broker->makeDepotStub(servant, id, std::move(c), brokers, depot);
        });
    // Objects of three classes on the connection, so that ids 1 to 3 reach different stubs.
    auto out = relay::ByteStream::Make(12);
    DepotMarshaller::Encode(out, depot, handler, brokers);
    FileMarshaller::Encode(out, std::make_shared<fakes::File>(5), handler, brokers);
    FileRecoverySessionMarshaller::Encode(out, std::make_shared<fakes::Session>(), handler,
                                          brokers);

    // The input is split into requests at each 0xFE 0xFE pair, so one run can hold several.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        const bool cut = i == size || (i + 1 < size && data[i] == 0xFE && data[i + 1] == 0xFE);
        if (!cut) continue;
        auto request = relay::ByteStream::Make(static_cast<unsigned>(i - start));
        request->Write(data + start, static_cast<unsigned>(i - start));
        auto reply = handler->Dispatch(request);
        if (reply) handler->Free(reply);
        start = i + 2;
        ++i;
    }
    handler->Close();
    return 0;
}
