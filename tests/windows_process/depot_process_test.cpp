// The Depot service and its client in two Windows processes, over the pipe transport, through
// the library's entry points only: IDepot::RegisterServer on one side, IDepot::Connect on the
// other. The other process is depot_peer, started with this test's runtime directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <tlhelp32.h>

#include <relay/call_timeout.h>
#include <relay/settings.h>
#include <relay/status.h>

#include <depoti/depoti.h>

#include "depoticonnector.h"
#include "support/depot_fakes.h"
#include "support/scratch.h"
#include "windows_process/child.h"

namespace {

using namespace vexo::iface::depoti;
namespace relay = vexo::basekit::relay;
using winproc::Child;

// The threads of this process.
long Threads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    long count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

class Service : public fakes::Depot {
public:
    static void Register(std::shared_ptr<IDepot> implementation) {
        RegisterServer(std::move(implementation));
    }
    static void Unregister() { UnregisterServer(); }
};

class WindowsProcessTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.Valid());
        saved_ = relay::Settings::Get();
    }
    void TearDown() override {
        children_.clear();  // ended and waited for
        Service::Unregister();
        relay::Settings::Set(saved_);
    }

    // depot_peer with `args`, or the program given first (`program`).
    Child& Start(std::vector<std::string> args, std::vector<std::string> environment = {},
                 const char* program = DEPOT_PEER_PATH) {
        args.insert(args.begin(), program);
        environment.push_back("RELAY_RUNTIME_DIR=" + RuntimeDir());
        children_.push_back(std::make_unique<Child>(args, environment));
        EXPECT_TRUE(children_.back()->Started());
        return *children_.back();
    }
    std::string RuntimeDir() const { return temp_.Path() + "\\rt"; }

    relay::Settings saved_;
    scratch::TempDir temp_;
    // The pipe's name is scoped by the runtime directory: both processes name the same one.
    scratch::RuntimeDirScope runtime_{temp_.Path() + "\\rt"};
    scratch::Records records_;
    std::vector<std::unique_ptr<Child>> children_;
};

// Runs `call` with a deadline, so that a hang fails the test instead of stopping the suite.
template <class Call>
auto WithinSeconds(int seconds, Call call) -> decltype(call()) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return";
        std::abort();  // a thread still inside the library cannot be left behind
    }
    return result.get();
}

TEST_F(WindowsProcessTest, ServiceProcessServesTheRecoveryFlowAndItsDeathHangsNobody) {
    Child& service = Start({"service"});
    ASSERT_TRUE(service.Expect("ready"));

    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot) << records_.Text();
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
    int out = 0;
    std::shared_ptr<IFile> file = depot->createFile(FILETYPE_JDFJMF, out);
    ASSERT_TRUE(file);
    EXPECT_EQ(out, 102);
    std::string text;
    EXPECT_TRUE(file->openFile(OPENMODE_READ, text));
    EXPECT_EQ(text, "file 102 opened OPENMODE_READ");

    // method11 -> our method13 -> the service's method16 -> our method18, each nested in the
    // call before it, across the two processes.
    auto listener = std::make_shared<fakes::RecoveryListener>(FILETYPE_SPOOL);
    depot->method11(listener);
    EXPECT_TRUE(listener->sessionSeen);
    EXPECT_TRUE(listener->persistency);
    ASSERT_EQ(listener->filesListener->calls, 1);
    EXPECT_EQ(listener->filesListener->files,
              (std::vector<RecoveredFile>{RecoveredFile(11, "a-FILETYPE_SPOOL", 1.5),
                                          RecoveredFile(12, "b-FILETYPE_SPOOL", 2.5)}));
    EXPECT_TRUE(listener->filesListener->flag1);
    EXPECT_FALSE(listener->filesListener->flag2);
    EXPECT_TRUE(records_.Fatal("DEPOTI").empty()) << records_.Text();

    // The service is killed: calls with results give their record and a default, at once.
    service.Kill();
    EXPECT_EQ(service.Wait(), 9);
    EXPECT_EQ(WithinSeconds(10, [&] { return depot->getJdfJmfDisk(); }), "");
    EXPECT_FALSE(WithinSeconds(10, [&] { return file->openFile(OPENMODE_READ, text); }));
    EXPECT_EQ(records_.Fatal("DEPOTI").size(), 2u) << records_.Text();
    WithinSeconds(10, [&] {
        file.reset();
        depot.reset();
        return 0;
    });
    EXPECT_EQ(fakes::RecoveryListener::live, 1);  // only `listener` itself
}

TEST_F(WindowsProcessTest, ClientProcessRunsTheRecoveryFlowAndItsFilesGoWithIt) {
    auto implementation = std::make_shared<Service>();
    Service* service = implementation.get();
    Service::Register(std::move(implementation));

    Child& client = Start({"client", "20"});
    ASSERT_TRUE(client.Expect("holding")) << records_.Text();
    EXPECT_TRUE(service->listenerSeen);
    EXPECT_EQ(fakes::File::live, 20);
    EXPECT_EQ(IDepotConnector::Instance()->ConnectionCount(), 1u);

    // Killed with its file proxies alive: the service lets go of their implementations.
    client.Kill();
    EXPECT_EQ(client.Wait(), 9);
    EXPECT_TRUE(scratch::Eventually([] { return fakes::File::live == 0; }))
        << fakes::File::live << " files left";
    EXPECT_TRUE(
        scratch::Eventually([] { return IDepotConnector::Instance()->ConnectionCount() == 0; }));
    EXPECT_TRUE(records_.Fatal("DEPOTI").empty()) << records_.Text();
}

// A client that ends on its own (its input closed) leaves with exit code 0.
TEST_F(WindowsProcessTest, ClientProcessThatFinishesExitsCleanly) {
    Service::Register(std::make_shared<Service>());
    Child& client = Start({"client", "2"});
    ASSERT_TRUE(client.Expect("holding")) << records_.Text();
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_TRUE(
        scratch::Eventually([] { return IDepotConnector::Instance()->ConnectionCount() == 0; }));
}

// A client that calls nothing is told at once when its service dies: a connection with a notice
// of loss is watched while idle.
TEST_F(WindowsProcessTest, IdleClientIsToldOfItsServicesDeathWithinASecond) {
    Child& service = Start({"service"});
    ASSERT_TRUE(service.Expect("ready"));
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    std::mutex mutex;
    std::condition_variable told;
    std::chrono::steady_clock::time_point noticed{};
    ASSERT_TRUE(NotifyOnConnectionLoss(depot, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        noticed = std::chrono::steady_clock::now();
        told.notify_all();
    }));
    // Idle for longer than any reader waits on the pipe before it gives the role up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));

    const auto killed = std::chrono::steady_clock::now();
    service.Kill();
    EXPECT_EQ(service.Wait(), 9);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(5), [&] {
        return noticed != std::chrono::steady_clock::time_point{};
    })) << "no notice of the loss";
    EXPECT_LT(noticed - killed, std::chrono::seconds(1));
}

struct RecoveriesCase {
    const char* name;
    int bound;  // requests in service, at the service and at the client
    int threads;
};

class RecoveriesTest : public WindowsProcessTest,
                       public testing::WithParamInterface<RecoveriesCase> {};

// Recoveries from more threads of one client than the bound of requests in service lets
// workers serve: each callback nested in a recovery is served by a thread that waits for its
// call, so that all of them complete.
TEST_P(RecoveriesTest, RecoveriesFromMoreThreadsThanTheBoundAllComplete) {
    const RecoveriesCase& bounds = GetParam();
    relay::Settings settings = relay::Settings::Get();
    settings.maxRequestsInService = bounds.bound;
    relay::Settings::Set(settings);
    Service::Register(std::make_shared<Service>());

    Child& client = Start({"recoveries", std::to_string(bounds.threads)},
                          {"RELAY_MAX_REQUESTS_IN_SERVICE=" + std::to_string(bounds.bound)});
    EXPECT_TRUE(client.Expect("done", std::chrono::seconds(60))) << records_.Text();
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_TRUE(records_.Fatal("DEPOTI").empty()) << records_.Text();
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

INSTANTIATE_TEST_SUITE_P(Bounds, RecoveriesTest,
                         testing::Values(RecoveriesCase{"DefaultBoundAndOneMore", 64, 65},
                                         RecoveriesCase{"BoundOne", 1, 1},
                                         RecoveriesCase{"BoundOneAndOneMore", 1, 2}),
                         [](const testing::TestParamInfo<RecoveriesCase>& info) {
                             return std::string(info.param.name);
                         });

// A client sends a burst of recoveries (from its own process) and never answers their listener
// callbacks: each waiting thread of the service could serve the next recovery inside its wait,
// deeper and deeper. The connection is dropped with one record instead, and the service serves
// another client meanwhile and after.
// The interfaces of the stubs the service keeps for this process, as its status tells.
std::vector<std::string> PeerStubsOfThisProcess(
    const std::shared_ptr<relay::ConnectionHandler>& connection) {
    relay::ProcessStatus status;
    std::string error;
    if (!relay::RequestPeerStatus(connection, status, error)) {
        ADD_FAILURE() << error;
        return {"(no status)"};
    }
    std::vector<std::string> names;
    for (const relay::ConnectionStatus& peer : status.connections) {
        if (peer.peerPid != static_cast<std::int64_t>(GetCurrentProcessId())) continue;
        for (const relay::ObjectStatus& stub : peer.stubs) names.push_back(stub.interfaceName);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Calls that give up before a slow service answers: the files their late replies name are given
// back once those replies come, so that the service keeps no stub for them.
TEST_F(WindowsProcessTest, ExpiredCallsLeaveNoStubOnceTheirLateRepliesCame) {
    Child& service = Start({"service", "slow"});
    ASSERT_TRUE(service.Expect("ready"));
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    const std::shared_ptr<relay::ConnectionHandler> connection = ConnectionOf(depot);
    {
        relay::ScopedCallTimeout deadline(std::chrono::milliseconds(50));
        for (int id : {1, 2, 3}) EXPECT_FALSE(depot->getFile(id));
        int out = -1;
        EXPECT_FALSE(depot->createFile(FILETYPE_SPOOL, out));
    }
    std::vector<std::string> stubs;
    EXPECT_TRUE(scratch::Eventually(
        [&] {
            if (depot->getFileName(FILETYPE_SPOOL, "answered", 0) != "4") return false;
            stubs = PeerStubsOfThisProcess(connection);
            return stubs == std::vector<std::string>{"Depot"};
        },
        std::chrono::seconds(10)))
        << stubs.size() << " stubs, the last " << (stubs.empty() ? "-" : stubs.back());
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
}

// Calls to a service that stopped return at their deadline, also behind another caller's long
// argument that the pipe cannot take; they tell the service that they gave up, and once it goes
// on, the connection serves on, the long argument's call among the first.
TEST_F(WindowsProcessTest, CallsToAStoppedServiceReturnAtTheirDeadlineAndTheConnectionStays) {
    Child& service = Start({"service"});
    ASSERT_TRUE(service.Expect("ready"));
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    ASSERT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
    if (!service.Suspend(true)) GTEST_SKIP() << "processes cannot be stopped here";
    // Without a deadline: its caller writes it, and waits in that write.
    auto longCall = std::async(std::launch::async, [&] {
        const std::string name(4u << 20, 'n');
        return depot->getFileName(FILETYPE_SPOOL, name, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    constexpr auto kDeadline = std::chrono::milliseconds(200);
    std::vector<std::future<std::chrono::steady_clock::duration>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            relay::ScopedCallTimeout deadline(kDeadline);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(depot->getJdfJmfDisk(), "");
            return std::chrono::steady_clock::now() - start;
        }));
    }
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto took = call.get();
        EXPECT_GE(took, kDeadline);
        EXPECT_LT(took, kDeadline + std::chrono::milliseconds(800))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    ASSERT_TRUE(service.Suspend(false));
    ASSERT_EQ(longCall.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(longCall.get(), "");
    // The same connection, not a new one: the proxy has no other.
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
    int out = -1;
    EXPECT_TRUE(depot->createFile(FILETYPE_SPOOL, out)) << records_.Text();
}

TEST_F(WindowsProcessTest, BurstOfRecoveriesWhoseCallbacksNeverReturnIsDropped) {
    Service::Register(std::make_shared<Service>());
    std::shared_ptr<IDepot> other = IDepot::Connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
    const long threadsBefore = Threads();

    Child& raw = Start({"-", "DEPOTI", "nested-burst"}, {}, RAW_PIPE_CLIENT_PATH);
    ASSERT_TRUE(raw.Expect("accepted"));
    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
    EXPECT_TRUE(raw.Expect("ended"));
    EXPECT_EQ(raw.Wait(), 0);
    ASSERT_TRUE(scratch::Eventually([&] { return !records_.Fatal("RELAY").empty(); }));
    // One record for the drop. A request already in service when the connection went may still
    // find its object gone and say so; nothing else may be recorded.
    int drops = 0;
    for (const auto& record : records_.Fatal("RELAY")) {
        if (record.message.find("never lets finish") != std::string::npos) {
            ++drops;
        } else {
            EXPECT_NE(record.message.find("no object"), std::string::npos) << record.message;
        }
    }
    EXPECT_EQ(drops, 1) << records_.Text();

    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
    std::shared_ptr<IDepot> later = IDepot::Connect();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->getJdfJmfDisk(), "/depot/jdfjmf");
    later.reset();
    // The threads that served the dropped client unwind from their waits on their own.
    EXPECT_TRUE(scratch::Eventually([&] { return Threads() <= threadsBefore + 3; },
                                    std::chrono::seconds(20)))
        << Threads() << " threads, " << threadsBefore << " before the burst";
}

}  // namespace
