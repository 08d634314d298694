// Untrusted bytes from a socket client after a good handshake: the server answers, closes that
// one connection, or both — and always lets go of it and of all it held, promptly, and goes on
// accepting others.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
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

// The last records of the server: protocol faults are expected by the thousand, and are shown
// only with a fault of the server's.
class LastRecords {
public:
    void Add(const kio::Record& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_.push_back(record.file + ":" + std::to_string(record.line) + " " + record.message);
        if (last_.size() > kKept) last_.pop_front();
    }
    void Print() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& text : last_) std::fprintf(stderr, "  record: %s\n", text.c_str());
    }

private:
    static constexpr std::size_t kKept = 8;
    std::mutex mutex_;
    std::deque<std::string> last_;
};

LastRecords& Records() {
    static LastRecords* records = new LastRecords;  // written to by the server's threads
    return *records;
}

struct Server {
    Server() {
        kio::SetSink([](const kio::Record& record) { Records().Add(record); });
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

// The run stops at a fault of the server, saying which.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "transport_fuzz: %s\n", what.c_str());
    Records().Print();
    std::abort();
}

// Empty when the server accepted the client, else what it answered.
std::string Handshake(rawwire::Client& client, unsigned char& module) {
    if (!client.Send(rawwire::Hello("FUZZ", {"depoti"}))) {
        return "sending the hello failed: " + std::string(std::strerror(errno));
    }
    const rawwire::Client::Answer answer = client.ReadAnswer();
    if (!answer.ok) return "no answer (the server closed the connection, or 5 s passed)";
    if (answer.status != 0) {
        return "status " + std::to_string(answer.status) + ": " + rawwire::Client::Reason(answer);
    }
    if (answer.body.size() < 2 || answer.body[0] != 1) return "a malformed acceptance";
    module = answer.body[1];
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server* server = new Server;  // lives for the whole run
    if (size == 0 || size > (1u << 16)) return 0;

    rawwire::Client client(server->path);
    if (!client.Connected()) Fail("cannot connect: " + std::string(std::strerror(errno)));
    unsigned char module = 0;
    const std::string refused = Handshake(client, module);
    if (!refused.empty()) Fail("the handshake failed: " + refused);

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
    if (!client.ClosedByPeer(10000)) Fail("the connection was not ended 10 s after the client's");
    // ...and everything that connection held: its stubs and the objects only they kept.
    const bool released = scratch::Eventually(
        [] {
            return server->connector->ConnectionCount() == 0 && fakes::File::live == 0 &&
                   fakes::Session::live == 0;
        },
        std::chrono::seconds(10));
    if (!released) {
        Fail(std::to_string(server->connector->ConnectionCount()) + " connections, " +
             std::to_string(fakes::File::live) + " files and " +
             std::to_string(fakes::Session::live) + " sessions left 10 s after the end");
    }
    return 0;
}
