// What a pipe service costs and shows, with its clients in processes of their own: idle
// connections hold no threads, the status view tells the figures of pipe connections, and a
// flood of empty requests behind requests that never finish is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

// The memory figures from kernel32 itself, with no import library of their own.
#define PSAPI_VERSION 2
#include <psapi.h>

#include <relay/settings.h>
#include <relay/status.h>

#include <depoti/depoti.h>

#include "support/depot_fakes.h"
#include "support/scratch.h"
#include "windows_process/child.h"
#include "windows_process/threads.h"

namespace {

using namespace vexo::iface::depoti;
namespace relay = vexo::basekit::relay;
using winproc::Child;
using winproc::ThreadPeak;
using winproc::Threads;

class Service : public fakes::Depot {
public:
    static void Register() { RegisterServer(std::make_shared<Service>()); }
    static void Unregister() { UnregisterServer(); }
};

class PipeServiceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.Valid());
        saved_ = relay::Settings::Get();
    }
    void TearDown() override {
        children_.clear();
        Service::Unregister();
        relay::Settings::Set(saved_);
    }

    Child& Start(std::vector<std::string> args, const char* program) {
        args.insert(args.begin(), program);
        children_.push_back(std::make_unique<Child>(
            args, std::vector<std::string>{"RELAY_RUNTIME_DIR=" + temp_.Path() + "\\rt"}));
        EXPECT_TRUE(children_.back()->Started());
        return *children_.back();
    }

    relay::Settings saved_;
    scratch::TempDir temp_;
    scratch::RuntimeDirScope runtime_{temp_.Path() + "\\rt"};
    scratch::Records records_;
    std::vector<std::unique_ptr<Child>> children_;
};

// The memory this process uses now (its working set).
std::size_t WorkingSet() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
               ? counters.WorkingSetSize
               : 0;
}

// This process's connections to process `pid`, as its status view shows them.
std::vector<relay::ConnectionStatus> ConnectionsTo(const relay::ProcessStatus& status,
                                                   std::int64_t pid) {
    std::vector<relay::ConnectionStatus> found;
    for (const relay::ConnectionStatus& connection : status.connections) {
        if (connection.peerPid == pid) found.push_back(connection);
    }
    return found;
}

// Thousands of clients that connect and then send nothing cost the service a pending read each,
// not a thread: the process keeps about a dozen threads however many there are, and a few KiB
// for each.
TEST_F(PipeServiceTest, ThousandsOfIdleConnectionsHoldAFewThreads) {
    constexpr int kIdle = 3000;
    relay::Settings settings = relay::Settings::Get();
    settings.maxConnections = kIdle + 100;
    settings.maxConnectionsPerUid = kIdle + 100;
    settings.maxConnectionsPerProcess = kIdle + 100;
    relay::Settings::Set(settings);
    Service::Register();
    const std::size_t memoryBefore = WorkingSet();

    Child& idle = Start({"-", "DEPOTI", "idle:" + std::to_string(kIdle)}, RAW_PIPE_CLIENT_PATH);
    ASSERT_TRUE(idle.Expect("held " + std::to_string(kIdle), std::chrono::seconds(100)))
        << records_.Text();
    EXPECT_EQ(ConnectionsTo(relay::TakeProcessStatus(), idle.Pid()).size(),
              static_cast<std::size_t>(kIdle));
    // The handshakes' short threads are gone a moment after the last one.
    long threads = 0;
    EXPECT_TRUE(scratch::Eventually(
        [&] {
            threads = Threads();
            return threads > 0 && threads <= 12;
        },
        std::chrono::seconds(10)))
        << threads << " threads with " << kIdle << " idle connections";
    const std::size_t memoryHeld = WorkingSet();
    ASSERT_GT(memoryBefore, 0u);
    RecordProperty("idle_threads", std::to_string(threads));
    RecordProperty(
        "idle_memory",
        std::to_string((memoryHeld - std::min(memoryHeld, memoryBefore)) / 1024) + " KiB more");
    EXPECT_LT(memoryHeld - std::min(memoryHeld, memoryBefore), kIdle * std::size_t{8 * 1024})
        << memoryBefore << " bytes before, " << memoryHeld << " with the idle connections";

    // Each is still served when it speaks, and then costs no thread again.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(idle.Write("speak\n"));
        ASSERT_TRUE(idle.Expect("answered")) << records_.Text();
    }
    EXPECT_TRUE(scratch::Eventually(
        [&] {
            threads = Threads();
            return threads > 0 && threads <= 12;
        },
        std::chrono::seconds(10)))
        << threads << " threads once they are idle again";

    // All of them end at once: the port's threads are told of thousands of ends within a
    // moment, and the service still keeps to a few threads while it closes them.
    long peak = 0;
    {
        const ThreadPeak sampled;
        idle.CloseInput();
        EXPECT_EQ(idle.Wait(), 0);
        EXPECT_TRUE(scratch::Eventually(
            [&] { return ConnectionsTo(relay::TakeProcessStatus(), idle.Pid()).empty(); },
            std::chrono::seconds(30)))
            << records_.Text();
        peak = sampled.Peak();
    }
    RecordProperty("threads", std::to_string(peak) + " at most while they ended");
    // A few more than while idle: under a heavy load a port thread may be held up for a while
    // even by a short close, and then one more starts.
    EXPECT_LE(peak, 16) << "threads while " << kIdle << " connections ended at once";
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

// Both ends of a pipe connection tell its figures as a socket's: the service's endpoint, each
// other's process and user, and the bytes and frames each way, which agree between the ends.
TEST_F(PipeServiceTest, StatusViewShowsEndpointPeerAndTraffic) {
    Child& service = Start({"service"}, DEPOT_PEER_PATH);
    ASSERT_TRUE(service.Expect("ready"));
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    const std::vector<relay::ConnectionStatus> before =
        ConnectionsTo(relay::TakeProcessStatus(), service.Pid());
    ASSERT_EQ(before.size(), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
    const std::vector<relay::ConnectionStatus> ours =
        ConnectionsTo(relay::TakeProcessStatus(), service.Pid());
    ASSERT_EQ(ours.size(), 1u);
    const relay::ConnectionStatus& mine = ours[0];
    EXPECT_FALSE(mine.isServer);
    EXPECT_TRUE(mine.connected);
    EXPECT_EQ(mine.framesSent - before[0].framesSent, 3u);
    EXPECT_EQ(mine.framesReceived - before[0].framesReceived, 3u);
    EXPECT_GT(mine.bytesSent, before[0].bytesSent);
    EXPECT_GT(mine.bytesReceived, before[0].bytesReceived);
    EXPECT_EQ(mine.callsOut, 0u);

    relay::ProcessStatus theirs;
    std::string error;
    ASSERT_TRUE(relay::RequestPeerStatus(ConnectionOf(depot), theirs, error)) << error;
    EXPECT_EQ(theirs.pid, static_cast<std::int64_t>(service.Pid()));
    ASSERT_EQ(theirs.endpoints.size(), 1u);
    EXPECT_EQ(theirs.endpoints[0].serverName, "DEPOTI");
    EXPECT_EQ(theirs.endpoints[0].address.rfind("\\\\.\\pipe\\", 0), 0u)
        << theirs.endpoints[0].address;
    const std::vector<relay::ConnectionStatus> back =
        ConnectionsTo(theirs, static_cast<std::int64_t>(GetCurrentProcessId()));
    ASSERT_EQ(back.size(), 1u);
    const relay::ConnectionStatus& at = back[0];
    EXPECT_TRUE(at.isServer);
    // The service's view was taken while it served the status request: that one frame more
    // came in, and its answer had not gone out.
    EXPECT_EQ(at.framesReceived, mine.framesSent + 1);
    EXPECT_EQ(at.framesSent, mine.framesReceived);
    EXPECT_EQ(at.bytesSent, mine.bytesReceived);
    EXPECT_GT(at.bytesReceived, mine.bytesSent);
    EXPECT_EQ(at.callsIn, 1u);
    // The user the client runs as is named.
    char user[256];
    DWORD length = sizeof user;
    ASSERT_TRUE(GetUserNameA(user, &length));
    EXPECT_NE(at.peer.find(user), std::string::npos) << at.peer;
    EXPECT_NE(at.peer.find(std::to_string(GetCurrentProcessId())), std::string::npos) << at.peer;

    service.CloseInput();
    EXPECT_EQ(service.Wait(), 0);
}

// Sixteen connections of another process each have 64 requests in service whose callbacks
// are never answered. A waiting request serves the next one inside its wait, so each
// connection holds a few threads, not one per request; the memory stays small; another client
// is served meanwhile; and once the attacker's process is gone, the threads retire.
TEST_F(PipeServiceTest, PinnedRequestsOfManyConnectionsStayWithinAFewThreadsEach) {
    constexpr int kConnections = 16;
    constexpr int kRequests = 64;
    constexpr int kNesting = 16;
    relay::Settings settings = relay::Settings::Get();
    settings.maxRequestsInService = kRequests;  // whatever the runs' settings
    settings.maxNestedServing = kNesting;
    relay::Settings::Set(settings);
    Service::Register();
    std::shared_ptr<IDepot> other = IDepot::Connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
    const long threadsBefore = Threads();
    const std::size_t memoryBefore = WorkingSet();
    ASSERT_GT(memoryBefore, 0u);

    Child& raw =
        Start({"-", "DEPOTI", "pin-" + std::to_string(kConnections)}, RAW_PIPE_CLIENT_PATH);
    ASSERT_TRUE(raw.Expect("pinned", std::chrono::seconds(60))) << records_.Text();
    const long threadsPinned = Threads();
    const std::size_t memoryPinned = WorkingSet();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
    const auto servedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - asked)
                              .count();
    std::shared_ptr<IDepot> later = IDepot::Connect();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->getJdfJmfDisk(), "/depot/jdfjmf");
    later.reset();
    RecordProperty("threads", std::to_string(threadsPinned - threadsBefore) + " more");
    RecordProperty(
        "memory",
        std::to_string((memoryPinned - std::min(memoryPinned, memoryBefore)) / 1024) + " KiB more");
    RecordProperty("served_ms", std::to_string(servedMs));
    // Each connection's requests take kRequests / kNesting threads at the full depth, and a
    // reader and a spare may come with them.
    EXPECT_LE(threadsPinned, threadsBefore + kConnections * (kRequests / kNesting + 2) + 4)
        << threadsBefore << " before";
    // Beyond what each thread costs the system (under Wine about 1 MiB of working set even for
    // a thread that does nothing, on Windows its stack's few pages), a few MiB for all the
    // requests.
    const std::size_t threadCost = std::size_t{1088} << 10;
    const long moreThreads = std::max(threadsPinned - threadsBefore, 0L);
    EXPECT_LT(memoryPinned - std::min(memoryPinned, memoryBefore),
              (std::size_t{16} << 20) + static_cast<std::size_t>(moreThreads) * threadCost)
        << memoryBefore << " bytes before, " << memoryPinned << " with the pinned requests and "
        << moreThreads << " more threads";

    const auto left = std::chrono::steady_clock::now();
    raw.CloseInput();
    EXPECT_TRUE(raw.Expect("leaving"));
    EXPECT_EQ(raw.Wait(), 0);
    EXPECT_TRUE(scratch::Eventually([&] { return Threads() <= threadsBefore + 3; },
                                    std::chrono::seconds(20)))
        << Threads() << " threads, " << threadsBefore << " before";
    RecordProperty("recovered_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - left)
                                      .count()));
    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
    // A request in service when its connection went may find its object gone; nothing else
    // is recorded.
    for (const auto& record : records_.Fatal("RELAY")) {
        EXPECT_NE(record.message.find("no object"), std::string::npos) << record.message;
    }
}

// A client pins requests in service (their callbacks never answered), then floods requests of
// no bytes at all, which take nothing from any buffer budget: the queue's bound still counts
// them, and the connection is dropped with one record while another client is served.
TEST_F(PipeServiceTest, EmptyRequestsBehindPinnedOnesAreDropped) {
    Service::Register();
    std::shared_ptr<IDepot> other = IDepot::Connect();
    ASSERT_TRUE(other);

    Child& raw = Start({"-", "DEPOTI", "empty-flood"}, RAW_PIPE_CLIENT_PATH);
    ASSERT_TRUE(raw.Expect("accepted"));
    EXPECT_TRUE(raw.Expect("ended"));
    EXPECT_EQ(raw.Wait(), 0);
    ASSERT_TRUE(scratch::Eventually([&] { return !records_.Fatal("RELAY").empty(); }));
    int drops = 0;
    for (const auto& record : records_.Fatal("RELAY")) {
        if (record.message.find("never lets finish") != std::string::npos) {
            ++drops;
        } else {
            // A request in service when the connection went may find its object gone.
            EXPECT_NE(record.message.find("no object"), std::string::npos) << record.message;
        }
    }
    EXPECT_EQ(drops, 1) << records_.Text();
    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
}

}  // namespace
