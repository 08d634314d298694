// The Depot service and its client in two Windows processes, over the pipe transport, through
// the library's entry points only: IDepot::RegisterServer on one side, IDepot::Connect on the
// other. The other process is depot_peer, started with this test's runtime directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <relay/call_timeout.h>
#include <relay/settings.h>
#include <relay/status.h>

#include <depoti/depoti.h>

#include "depoticonnector.h"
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

// Recoveries from about as many threads of one client as the bound of requests in service lets
// workers serve, and from many more: each callback nested in a recovery is served by a thread
// that waits for its call, so that all of them complete.
TEST_P(RecoveriesTest, RecoveriesFromMoreThreadsThanTheBoundAllComplete) {
    const RecoveriesCase& bounds = GetParam();
    relay::Settings settings = relay::Settings::Get();
    settings.maxRequestsInService = bounds.bound;
    relay::Settings::Set(settings);
    Service::Register(std::make_shared<Service>());

    const ThreadPeak threads;
    const auto start = std::chrono::steady_clock::now();
    Child& client = Start({"recoveries", std::to_string(bounds.threads)},
                          {"RELAY_MAX_REQUESTS_IN_SERVICE=" + std::to_string(bounds.bound)});
    EXPECT_TRUE(client.Expect("done", std::chrono::seconds(60))) << records_.Text();
    EXPECT_EQ(client.Wait(), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    RecordProperty("milliseconds", static_cast<int>(took.count()));
    RecordProperty("service_thread_peak", static_cast<int>(threads.Peak()));
    std::printf("%d recoveries: %lld ms, at most %ld threads in the service\n", bounds.threads,
                static_cast<long long>(took.count()), threads.Peak());
    EXPECT_TRUE(records_.Fatal("DEPOTI").empty()) << records_.Text();
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

INSTANTIATE_TEST_SUITE_P(Bounds, RecoveriesTest,
                         testing::Values(RecoveriesCase{"DefaultBoundLessOne", 64, 63},
                                         RecoveriesCase{"DefaultBound", 64, 64},
                                         RecoveriesCase{"DefaultBoundAndOneMore", 64, 65},
                                         RecoveriesCase{"BoundOne", 1, 1},
                                         RecoveriesCase{"BoundOneAndOneMore", 1, 2},
                                         RecoveriesCase{"ManyThreads", 64, 200},
                                         RecoveriesCase{"ManyThreadsBoundOne", 1, 200},
                                         RecoveriesCase{"ThousandThreads", 64, 1000},
                                         RecoveriesCase{"ThousandThreadsBoundOne", 1, 1000}),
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
        const std::string name(6u << 20, 'n');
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
    std::chrono::steady_clock::duration slowest{};
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto took = call.get();
        EXPECT_GE(took, kDeadline);
        EXPECT_LT(took, kDeadline + std::chrono::milliseconds(800))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        slowest = std::max(slowest, took);
    }
    std::printf("deadline %lld ms behind a 6 MiB write: the slowest call returned after %lld ms\n",
                static_cast<long long>(kDeadline.count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    ASSERT_TRUE(service.Suspend(false));
    ASSERT_EQ(longCall.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(longCall.get(), "");
    // The same connection, not a new one: the proxy has no other.
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
    int out = -1;
    EXPECT_TRUE(depot->createFile(FILETYPE_SPOOL, out)) << records_.Text();
}

// Connections of another process that announce requests of 64 MiB and send next to nothing of
// them hold up neither the small calls of this process's client nor its long one; they are
// still ended at the partial-frame timeout.
class AnnouncedRequestsTest : public WindowsProcessTest, public testing::WithParamInterface<int> {};

TEST_P(AnnouncedRequestsTest, HoldUpNeitherSmallCallsNorALongOne) {
    relay::Settings settings = relay::Settings::Get();
    settings.partialFrameTimeoutMs = 3000;
    relay::Settings::Set(settings);
    Service::Register(std::make_shared<Service>());
    // Over the pipe, as a client of another process would be, not in-process.
    std::shared_ptr<IDepot> depot =
        IDepotConnector::Instance()->Connect("pipe:DEPOTI", MakeInterfaceBrokers());
    ASSERT_TRUE(depot);
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");

    Child& raw =
        Start({"-", "DEPOTI", "announce-" + std::to_string(GetParam())}, {}, RAW_PIPE_CLIENT_PATH);
    ASSERT_TRUE(raw.Expect("announced"));
    // Long enough for the service to have read every header, well within its partial-frame
    // timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WithinSeconds(30, [&] { return depot->getJdfJmfDisk(); }), "/depot/jdfjmf");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    std::printf("%d connections each announcing 64 MiB: slowest of 20 small calls %lld ms\n",
                GetParam(), static_cast<long long>(slowestMs));
    // Served at once, not once the announcers are ended.
    EXPECT_LT(slowestMs, 1000);

    const std::string name(20u * 1024 * 1024, 'n');
    int out = 0;
    const auto sent = std::chrono::steady_clock::now();
    std::shared_ptr<IFile> file =
        WithinSeconds(60, [&] { return depot->createFileWithName(FILETYPE_SPOOL, name, out); });
    std::printf("a call with a 20 MiB name beside them: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - sent)
                                           .count()));
    EXPECT_TRUE(file);
    EXPECT_EQ(out, fakes::Wrapped(name.size() + 1000u * static_cast<unsigned>(FILETYPE_SPOOL)));
    EXPECT_TRUE(raw.Expect("ended"));
    EXPECT_EQ(raw.Wait(), 0);
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
}

INSTANTIATE_TEST_SUITE_P(Connections, AnnouncedRequestsTest, testing::Values(4, 16),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Of" + std::to_string(info.param);
                         });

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

struct TrickleCase {
    const char* name;
    int intervalUs;
    int count;  // well past the hard limit
};

class TrickleTest : public WindowsProcessTest, public testing::WithParamInterface<TrickleCase> {};

// A client (in its own process) sends recoveries one by one and never answers their listener
// callbacks, which it reads. However slowly they come, the service keeps its threads and the
// requests it has in service within the bounds, and drops the connection with one record once
// the queue behind them fills, as it does a burst.
TEST_P(TrickleTest, RecoveriesOneByOneWhoseCallbacksNeverReturnStayWithinTheBoundsAndAreDropped) {
    constexpr int kBound = 64;
    constexpr int kNesting = 16;
    relay::Settings settings = relay::Settings::Get();
    settings.maxRequestsInService = kBound;
    settings.maxNestedServing = kNesting;
    relay::Settings::Set(settings);
    // Requests in service at most: the hard limit (8 times the bound, or 512) less the
    // queue's room; and the workers beyond the bound enough for those at the full depth.
    constexpr int kCeiling = 7 * std::max(kBound, 64);
    constexpr int kExtraWorkers = (kCeiling + kNesting - 1) / kNesting;
    Service::Register(std::make_shared<Service>());
    // Another client's connection is open before and after: the attacker's adds what one
    // connection holds while idle.
    std::shared_ptr<IDepot> other = IDepot::Connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
    const long threadsBefore = Threads();
    long peak = 0;
    {
        ThreadPeak threads;
        Child& raw = Start({"-", "DEPOTI", "trickle", std::to_string(GetParam().intervalUs),
                            std::to_string(GetParam().count)},
                           {}, RAW_PIPE_CLIENT_PATH);
        ASSERT_TRUE(raw.Expect("accepted"));
        std::string callbacks;
        ASSERT_TRUE(raw.ExpectPrefix("callbacks ", callbacks, std::chrono::seconds(60)))
            << records_.Text();
        // Each request in service sent one callback.
        RecordProperty("callbacks", callbacks);
        EXPECT_LE(std::stoi(callbacks), kCeiling);
        EXPECT_TRUE(raw.Expect("ended"));
        EXPECT_EQ(raw.Wait(), 0);
        peak = threads.Peak();
    }
    // The workers within the bound and beyond it, the one that reads, a spare, the process-wide
    // thread that watches requests in service, and what the connection holds while idle.
    RecordProperty("threads", std::to_string(peak - threadsBefore) + " more at most");
    EXPECT_LE(peak, threadsBefore + kBound + kExtraWorkers + 4) << threadsBefore << " before";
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
    EXPECT_TRUE(scratch::Eventually([&] { return Threads() <= threadsBefore + 3; },
                                    std::chrono::seconds(20)))
        << Threads() << " threads, " << threadsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(Arrivals, TrickleTest,
                         testing::Values(TrickleCase{"EveryHalfMillisecond", 500, 3000},
                                         TrickleCase{"EveryThreeMilliseconds", 3000, 1200}),
                         [](const testing::TestParamInfo<TrickleCase>& info) {
                             return std::string(info.param.name);
                         });

// Holds each getJdfJmfDisk until `calls` of them are in service at once (or a while has
// passed), so that the calls must take that many threads together, and counts this process's
// threads at that moment.
class GatheringDiskService : public Service {
public:
    explicit GatheringDiskService(int calls) : calls_(calls) {}
    std::string getJdfJmfDisk() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++inside_ == calls_) {
            threadsWhenAllIn_ = Threads();
            allIn_.notify_all();
        } else {
            allIn_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ >= calls_; });
        }
        return Service::getJdfJmfDisk();
    }
    // The threads when the last of the calls came in; 0 when they never were in at once.
    long ThreadsWhenAllIn() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threadsWhenAllIn_;
    }

private:
    const int calls_;
    std::mutex mutex_;
    std::condition_variable allIn_;
    int inside_ = 0;
    long threadsWhenAllIn_ = 0;
};

// Many requests at once take many workers; once the client goes idle (still connected), they
// end, and the service is back to a few threads: what the idle connection holds (its reader,
// while the pipe keeps one per connection), the process-wide thread that watches requests in
// service, and one more.
TEST_F(WindowsProcessTest, WorkersOfManyRequestsAtOnceRetireOnceTheClientIsIdle) {
    constexpr int kCalls = 64;
    relay::Settings settings = relay::Settings::Get();
    settings.maxRequestsInService = kCalls;  // whatever the runs' setting: all of them at once
    relay::Settings::Set(settings);
    auto implementation = std::make_shared<GatheringDiskService>(kCalls);
    GatheringDiskService* service = implementation.get();
    Service::Register(std::move(implementation));
    const long threadsBefore = Threads();
    Child& client = Start({"calls", std::to_string(kCalls)});
    ASSERT_TRUE(client.Expect("done", std::chrono::seconds(60))) << records_.Text();
    const long peak = service->ThreadsWhenAllIn();
    RecordProperty("threads", std::to_string(peak - threadsBefore) + " more with all in service");
    ASSERT_GT(peak, threadsBefore + kCalls - 4) << "the calls were not in service at once";
    EXPECT_TRUE(scratch::Eventually([&] { return Threads() <= threadsBefore + 3; },
                                    std::chrono::seconds(20)))
        << Threads() << " threads, " << threadsBefore << " before, " << peak << " at most";
}

}  // namespace
