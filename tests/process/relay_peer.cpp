// The other process of the multi-process transport tests.
//
//   relay_peer serve NAME [FDS]           registers NAME, prints "ready", serves until stdin ends,
//                                         then prints "records N", N the records it logged;
//                                         FDS lowers its limit of open descriptors once registered
//   relay_peer nest NAME DEPTH THREADS N  each thread calls kNest(DEPTH) and kEcho N times
//   relay_peer hold NAME COUNT            keeps COUNT objects of the server alive, prints "ready"
//                                         and waits to be killed
//   relay_peer status NAME                asks the server's process for its status and prints
//                                         "endpoints E connections C uids U,...": what it was
//                                         told of, the peer uids of the connections listed
//
// Client modes print "done" once their calls all succeeded (exit code 1 and a line on stderr
// otherwise) and then keep their connection until stdin ends, so that the test can look at the
// server while they are still connected.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <kio/diagnostics.h>

#include "support/relay_nodes.h"

namespace {

using namespace relaytest;

void WaitForStdinEnd() {
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int Serve(const std::string& name, long fds) {
    std::atomic<int> records{0};
    const kio::Sink previous = kio::SetSink([&](const kio::Record& record) {
        if (record.kind == kio::Kind::Fatal) ++records;
        std::fprintf(stderr, "relay_peer: %s\n", record.message.c_str());
    });
    auto connector = std::make_shared<relay::Connector>();
    Registry registry;
    auto root = std::make_shared<Node>();
    connector->SetProtocolChecksum("relay-peer");
    connector->RegisterServerImpl(name, true, kInterface, root.get(), registry.Factory(),
                                  {kModule});
    if (fds > 0) {
        const rlimit limit{static_cast<rlim_t>(fds), static_cast<rlim_t>(fds)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    }
    Say("ready");
    WaitForStdinEnd();
    Node::Unhang();
    connector->UnregisterServerImpl();
    std::printf("records %d\n", records.load());
    std::fflush(stdout);
    kio::SetSink(previous);
    return 0;
}

int Nest(const std::string& name, int depth, int threads, int rounds) {
    auto connector = std::make_shared<relay::Connector>();
    auto handler = connector->ConnectImpl(name, "", {kModule});
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto node = std::make_shared<Node>();
            for (int i = 0; i < rounds; ++i) {
                const int value = t * 100000 + i;
                if (CallInt(handler, 0, kEcho, {value}) != value) {
                    std::fprintf(stderr, "echo %d came back wrong\n", value);
                    ++failures;
                }
                const int got = CallInt(handler, 0, kNest, {depth, node->Export(handler)});
                if (got != depth) {
                    std::fprintf(stderr, "nest %d gave %d\n", depth, got);
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    if (failures != 0) return 1;
    Say("done");
    WaitForStdinEnd();
    return 0;
}

int Hold(const std::string& name, int count) {
    auto connector = std::make_shared<relay::Connector>();
    auto handler = connector->ConnectImpl(name, "", {kModule});
    std::vector<std::shared_ptr<NodeProxy>> held;
    for (int i = 0; i < count; ++i) {
        const int id = CallInt(handler, 0, kMake, {});
        auto proxy = id > 0 ? NodeProxy::Get(handler, id) : nullptr;
        if (!proxy || proxy->Call(kEcho, {i}) != i) {
            std::fprintf(stderr, "object %d is not usable\n", i);
            return 1;
        }
        held.push_back(std::move(proxy));
    }
    Say("ready");
    // Meant to be killed with its references alive; if the test goes first, leave the same way.
    WaitForStdinEnd();
    std::_Exit(0);
}

int Status(const std::string& name) {
    auto connector = std::make_shared<relay::Connector>();
    auto handler = connector->ConnectImpl(name, "", {kModule});
    relay::ProcessStatus status;
    std::string error;
    if (!relay::RequestPeerStatus(handler, status, error)) {
        std::fprintf(stderr, "relay_peer: %s\n", error.c_str());
        return 1;
    }
    std::string uids;
    for (const relay::ConnectionStatus& connection : status.connections) {
        uids += (uids.empty() ? "" : ",") + std::to_string(connection.peerUid);
    }
    std::printf("endpoints %zu connections %zu uids %s\n", status.endpoints.size(),
                status.connections.size(), uids.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Never outlives a test that lost track of it.
    ::alarm(120);
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if ((args.size() == 2 || args.size() == 3) && args[0] == "serve") {
            return Serve(args[1], args.size() == 3 ? std::atol(argv[3]) : 0);
        }
        if (args.size() == 5 && args[0] == "nest") {
            return Nest(args[1], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
        }
        if (args.size() == 3 && args[0] == "hold") return Hold(args[1], std::atoi(argv[3]));
        if (args.size() == 2 && args[0] == "status") return Status(args[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay_peer: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "relay_peer: bad arguments\n");
    return 2;
}
