// The Depot service and its client in two processes, through the library's entry points only:
// IDepot::RegisterServer on one side, IDepot::Connect on the other.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <relay/relay.h>
#include <relay/settings.h>

#include <depoti/depoti.h>

#include "depoticonnector.h"
#include "depotiproxy.h"
#include "process/child.h"
#include "relay_socket/hostile_server.h"
#include "relay_socket/raw_client.h"
#include "support/depot_fakes.h"
#include "support/scratch.h"

namespace {

using namespace vexo::iface::depoti;
namespace relay = vexo::basekit::relay;

// The threads of this process.
long Threads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "Threads:") == 0) return std::stol(line.substr(8));
    }
    return -1;
}
using proc::Child;

// The most threads this process had while it lived, looked at every millisecond.
class ThreadPeak {
public:
    ThreadPeak() : sampler_([this] { Sample(); }) {}
    ~ThreadPeak() {
        stop_ = true;
        sampler_.join();
    }
    ThreadPeak(const ThreadPeak&) = delete;
    ThreadPeak& operator=(const ThreadPeak&) = delete;
    long Peak() const { return peak_.load(); }

private:
    void Sample() {
        while (!stop_.load()) {
            // Not counting the sampler itself.
            peak_ = std::max(peak_.load(), Threads() - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

class Service : public fakes::Depot {
public:
    static void Register(std::shared_ptr<IDepot> implementation) {
        RegisterServer(std::move(implementation));
    }
    static void Unregister() { UnregisterServer(); }
};

class DepotProcessTest : public testing::Test {
protected:
    // After a client was dropped for never letting its requests finish: one record said so (a
    // request in service when the connection went may find its object gone and say that), another
    // client is served, and the threads that served the dropped one unwind on their own, so that
    // none outlives the process's statics. Up to three may be new and stay: the process-wide
    // thread that watches requests in service and two spares that wait for idle sockets.
    void ExpectDroppedOnceAndOthersServed(long threadsBefore) {
        int drops = 0;
        for (const auto& record : records_.Fatal("RELAY")) {
            if (record.message.find("never lets finish") != std::string::npos) {
                ++drops;
            } else {
                EXPECT_NE(record.message.find("no object"), std::string::npos) << record.message;
            }
        }
        EXPECT_EQ(drops, 1) << records_.Text();
        std::shared_ptr<IDepot> depot = IDepot::Connect();
        ASSERT_TRUE(depot);
        EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
        depot.reset();
        EXPECT_TRUE(scratch::Eventually([&] { return Threads() <= threadsBefore + 3; },
                                        std::chrono::seconds(20)))
            << Threads() << " threads, " << threadsBefore << " before";
    }

    void SetUp() override {
        ASSERT_TRUE(temp_.Valid());
        saved_ = relay::Settings::Get();
    }
    void TearDown() override {
        children_.clear();  // killed and reaped
        Service::Unregister();
        relay::Settings::Set(saved_);
    }

    // depot_peer with `args`, or the program given (`program`).
    Child& Start(std::vector<std::string> args, std::vector<std::string> environment = {},
                 const char* program = DEPOT_PEER_PATH) {
        args.insert(args.begin(), program);
        environment.push_back("RELAY_RUNTIME_DIR=" + temp_.Path() + "/rt");
        children_.push_back(std::make_unique<Child>(args, environment));
        EXPECT_TRUE(children_.back()->Started());
        return *children_.back();
    }

    relay::Settings saved_;
    scratch::TempDir temp_;
    scratch::RuntimeDirScope runtime_{temp_.Path() + "/rt"};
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

TEST_F(DepotProcessTest, ServiceProcessServesTheRecoveryFlowAndItsDeathHangsNobody) {
    Child& service = Start({"service"});
    ASSERT_TRUE(service.Expect("ready"));

    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
    EXPECT_EQ(depot->getFileName(FILETYPE_BITMAP, "x", 5), "x.FILETYPE_BITMAP.5");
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

    // The service dies: calls with results give their record and a default, at once.
    service.Kill(SIGKILL);
    ASSERT_GT(service.Wait(), 0);
    EXPECT_EQ(WithinSeconds(10, [&] { return depot->getJdfJmfDisk(); }), "");
    EXPECT_FALSE(IsConnected(depot)) << "the call that found the peer gone tells the connection";
    EXPECT_FALSE(WithinSeconds(10, [&] { return file->openFile(OPENMODE_READ, text); }));
    const auto fatal = records_.Fatal("DEPOTI");
    ASSERT_EQ(fatal.size(), 2u) << records_.Text();
    EXPECT_NE(fatal[0].message.find("'Depot.getJdfJmfDisk' has a return value"), std::string::npos)
        << fatal[0].message;
    // Letting go of proxies of a lost connection neither blocks nor fails.
    WithinSeconds(10, [&] {
        file.reset();
        depot.reset();
        return 0;
    });
    EXPECT_EQ(fakes::RecoveryListener::live, 1);  // only `listener` itself
}

// Long strings both ways between the processes: the argument goes from the caller's memory,
// the reply from the service's results, and each is read as it is decoded. Every byte arrives
// where it belongs, also with several threads' long replies on one connection at once.
TEST_F(DepotProcessTest, LongStringsCrossBothWaysIntact) {
    Child& service = Start({"service"});
    ASSERT_TRUE(service.Expect("ready"));
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    auto text = [](std::size_t size, int seed) {
        std::string made(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            made[i] =
                static_cast<char>('a' + (i * 7 + i / 4096 + static_cast<std::size_t>(seed)) % 26);
        }
        return made;
    };
    for (std::size_t size :
         {std::size_t{64 * 1024}, std::size_t{300 * 1024}, std::size_t{9 * 1024 * 1024}}) {
        const std::string sent = text(size, 0);
        const std::string back = depot->getFileName(FILETYPE_SPOOL, sent, 3);
        EXPECT_TRUE(back == sent + ".FILETYPE_SPOOL.3")
            << size << " bytes came back as " << back.size();
    }
    // The connection read each long reply exactly to its end.
    EXPECT_EQ(depot->getFileName(FILETYPE_BITMAP, "x", 5), "x.FILETYPE_BITMAP.5");

    std::vector<std::future<int>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::async(std::launch::async, [&, t] {
            int wrong = 0;
            for (int i = 0; i < 3; ++i) {
                const std::string sent = text(std::size_t{2 * 1024 * 1024} + 1000 * t, t + i);
                wrong += depot->getFileName(FILETYPE_SPOOL, sent, t) !=
                         sent + ".FILETYPE_SPOOL." + std::to_string(t);
            }
            return wrong;
        }));
    }
    for (auto& thread : threads) {
        ASSERT_EQ(thread.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(thread.get(), 0);
    }
    EXPECT_TRUE(records_.Fatal("DEPOTI").empty()) << records_.Text();
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();
}

// A client in its own process asks for a long reply and never reads it: the service's write
// of it, sent from the results that the reply keeps, fails at the write timeout, the connection
// goes with one record and the results with it (under the address sanitizer, a write that
// still used them would fail), and the service goes on serving others.
TEST_F(DepotProcessTest, LentReplyToAClientThatStopsReadingIsUsedByNoWriteOnceItFails) {
    relay::Settings settings = relay::Settings::Get();
    settings.writeTimeoutMs = 1000;
    relay::Settings::Set(settings);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const std::string path = temp_.Path() + "/rt/DEPOTI.sock";
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) _exit(1);
        rawwire::Client raw(path);
        unsigned char module = 0;
        if (!raw.Handshake("DEPOTI", "depoti", module)) _exit(1);
        constexpr int kGetFileName = 6;
        rawwire::Bytes call = rawwire::Call(0, module, kGetFileName, {FILETYPE_SPOOL});
        const std::uint32_t length = 8 * 1024 * 1024;
        rawwire::Put32(call, length);
        call.resize(call.size() + length, 'n');
        rawwire::Put32(call, 1);
        if (!raw.Send(rawwire::Frame(rawwire::kRequest, 1, call))) _exit(1);
        for (;;) ::pause();  // reads nothing, until killed
    }
    ::close(go[0]);
    Service::Register(std::make_shared<Service>());
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);

    auto failedWrite = [&] {
        for (const auto& record : records_.Fatal("RELAY")) {
            if (record.message.find("took nothing") != std::string::npos) return true;
        }
        return false;
    };
    const bool failed = scratch::Eventually(failedWrite, std::chrono::seconds(30));
    ::kill(client, SIGKILL);
    int status = 0;
    ::waitpid(client, &status, 0);
    EXPECT_TRUE(failed) << records_.Text();
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    EXPECT_EQ(depot->getFileName(FILETYPE_BITMAP, "x", 5), "x.FILETYPE_BITMAP.5");
}

// A server process that breaks a long reply, which the proxy reads as it decodes it: one that
// never comes whole is a lost call, as if the connection had ended before it (a record, the
// default value, no exception); one whose string claims more than it holds is an error for the
// caller, as any reply that does not decode, and the connection reads on.
class DepotBadInputReplyTest : public DepotProcessTest,
                               public testing::WithParamInterface<hostile::Case> {};

TEST_P(DepotBadInputReplyTest, ALongReplyThatBreaksIsALostCallOrAnError) {
    const hostile::Case& c = GetParam();
    relay::Settings settings = relay::Settings::Get();
    settings.maxMessageSize = 16 * hostile::kMiB;
    settings.partialFrameTimeoutMs = 500;
    relay::Settings::Set(settings);
    hostile::Server server;
    const std::string path = temp_.Path() + "/rt/hostile.sock";
    ASSERT_EQ(server.Start(path, c), "");
    auto connector = std::make_shared<relay::Connector>();
    auto handler = connector->ConnectImpl("hostile", "unix:" + path, {"depoti"});
    ASSERT_TRUE(handler);
    auto depot = std::make_shared<DepotProxy>(1, handler, MakeInterfaceBrokers());

    if (c.ends == hostile::Ends::Lies) {
        try {
            depot->getFileName(FILETYPE_SPOOL, "x", 1);
            ADD_FAILURE() << "a reply that does not decode throws";
        } catch (const relay::StreamError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(WithinSeconds(10, [&] { return depot->getFileName(FILETYPE_SPOOL, "x", 1); }),
                  "ok");
        EXPECT_TRUE(records_.Fatal("DEPOTI").empty()) << records_.Text();
    } else {
        EXPECT_EQ(WithinSeconds(10, [&] { return depot->getFileName(FILETYPE_SPOOL, "x", 1); }),
                  "");
        EXPECT_FALSE(handler->IsConnected());
        const auto fatal = records_.Fatal("DEPOTI");
        ASSERT_EQ(fatal.size(), 1u) << records_.Text();
        EXPECT_NE(fatal[0].message.find("'Depot.getFileName' has a return value"),
                  std::string::npos)
            << fatal[0].message;
        EXPECT_NE(records_.Text().find(c.error), std::string::npos) << records_.Text();
    }
    // Closed first: the proxy's release then goes nowhere instead of waiting for an answer.
    handler->Close();
    depot.reset();
}

INSTANTIATE_TEST_SUITE_P(Ends, DepotBadInputReplyTest, testing::ValuesIn(hostile::kCases),
                         [](const testing::TestParamInfo<hostile::Case>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DepotProcessTest, ClientProcessRunsTheRecoveryFlowAndItsFilesGoWithIt) {
    const int depotsBefore = fakes::Depot::live;
    auto implementation = std::make_shared<Service>();
    Service* service = implementation.get();
    Service::Register(std::move(implementation));

    Child& client = Start({"client", "40"});
    ASSERT_TRUE(client.Expect("holding"));
    EXPECT_TRUE(service->listenerSeen);
    EXPECT_EQ(fakes::File::live, 40);
    EXPECT_TRUE(scratch::Eventually([] { return fakes::Session::live == 0; }));
    EXPECT_EQ(IDepotConnector::Instance()->ConnectionCount(), 1u);

    // Killed with its 40 file proxies alive: the service lets go of their implementations.
    client.Kill(SIGKILL);
    EXPECT_TRUE(scratch::Eventually([] { return fakes::File::live == 0; }))
        << fakes::File::live << " files left";
    EXPECT_TRUE(
        scratch::Eventually([] { return IDepotConnector::Instance()->ConnectionCount() == 0; }));
    EXPECT_TRUE(records_.Fatal("DEPOTI").empty()) << records_.Text();

    Service::Unregister();
    EXPECT_TRUE(scratch::Eventually([&] { return fakes::Depot::live == depotsBefore; }));
}

struct RecoveriesCase {
    const char* name;
    int bound;  // requests in service, at the service and at the client
    int threads;
};

class RecoveriesTest : public DepotProcessTest,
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
    EXPECT_TRUE(client.Succeeded());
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

// Keeps who called createFileWithName.
class PeerKeepingService : public Service {
public:
    std::shared_ptr<IFile> createFileWithName(FileType fileType, const std::string& fileName,
                                              int& outValue) override {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen = GetCallingPeer();
        }
        return Service::createFileWithName(fileType, fileName, outValue);
    }
    CallingPeer Seen() {
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen;
    }

private:
    std::mutex seenMutex;
    CallingPeer seen;
};

TEST_F(DepotProcessTest, AServiceMethodIsToldWhichClientProcessCalls) {
    auto implementation = std::make_shared<PeerKeepingService>();
    PeerKeepingService* service = implementation.get();
    Service::Register(std::move(implementation));
    Child& client = Start({"client", "1"});
    ASSERT_TRUE(client.Expect("holding"));
    const CallingPeer seen = service->Seen();
    EXPECT_EQ(seen.pid, client.Pid());
    EXPECT_EQ(seen.uid, static_cast<std::int64_t>(::geteuid()));
    EXPECT_EQ(seen.gid, static_cast<std::int64_t>(::getegid()));
    EXPECT_NE(seen.connectionId, 0u);
    EXPECT_NE(seen.name.find(std::to_string(client.Pid())), std::string::npos) << seen.name;
    EXPECT_EQ(GetCallingPeer().connectionId, 0u);
}

// A client team's test: a fake service registered in the test process and reached with
// IDepot::Connect(), while a real service of the same name runs in the same runtime directory.
TEST_F(DepotProcessTest, AFakeServiceInProcessAndTheRealOneOfTheSameNameBothKeepWorking) {
    class Fake : public Service {
    public:
        std::string getJdfJmfDisk() override { return "/fake/jdfjmf"; }
    };
    Child& real = Start({"service"});
    ASSERT_TRUE(real.Expect("ready"));
    {
        InProcessOnly scope;
        Service::Register(std::make_shared<Fake>());
        std::shared_ptr<IDepot> fake = IDepot::Connect();
        ASSERT_TRUE(fake);
        EXPECT_EQ(fake->getJdfJmfDisk(), "/fake/jdfjmf");
        // Meanwhile a client process reaches the real service, recovery flow and all.
        Child& client = Start({"client", "2"});
        EXPECT_TRUE(client.Expect("holding"));
        EXPECT_EQ(fake->getJdfJmfDisk(), "/fake/jdfjmf");
        Service::Unregister();
        EXPECT_THROW(IDepot::Connect(), relay::ConnectError) << "nothing left in this process";
    }
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf") << "the real service, as before";
    EXPECT_TRUE(records_.Fatal("DEPOTI").empty()) << records_.Text();
}

// A client sends a burst of recoveries and never answers their listener callbacks: each waiting
// thread of the service could serve the next recovery inside its wait, deeper and deeper. The
// connection is dropped with one record instead, and the service goes on serving others.
TEST_F(DepotProcessTest, BurstOfRecoveriesWhoseCallbacksNeverReturnIsDropped) {
    Service::Register(std::make_shared<Service>());
    rawwire::Client raw(temp_.Path() + "/rt/DEPOTI.sock");
    unsigned char module = 0;
    ASSERT_TRUE(raw.Handshake("DEPOTI", "depoti", module));
    const long threadsBefore = Threads();
    constexpr int kMethod11 = 11;
    constexpr int kListenerId = 5;  // an object of the client's, as far as the service knows
    rawwire::Bytes burst;
    for (std::uint32_t id = 1; id <= 5000; ++id) {
        const auto frame = rawwire::Frame(rawwire::kRequest, id,
                                          rawwire::Call(0, module, kMethod11, {kListenerId}));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    raw.Send(burst);  // may fail part way: the service drops the connection
    EXPECT_TRUE(raw.ClosedByPeer(20000));
    ASSERT_TRUE(scratch::Eventually([&] { return !records_.Fatal("RELAY").empty(); }));
    // One record for the drop. A request already in service when the connection went may still
    // find its object gone and say so; nothing else may be recorded.
    ExpectDroppedOnceAndOthersServed(threadsBefore);
}

struct TrickleCase {
    const char* name;
    int intervalUs;
    int count;  // well past the hard limit
};

class TrickleTest : public DepotProcessTest, public testing::WithParamInterface<TrickleCase> {};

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
    const long threadsBefore = Threads();
    long peak = 0;
    {
        ThreadPeak threads;
        Child& raw =
            Start({temp_.Path() + "/rt/DEPOTI.sock", "DEPOTI", "trickle",
                   std::to_string(GetParam().intervalUs), std::to_string(GetParam().count)},
                  {}, RAW_SOCKET_PEER_PATH);
        ASSERT_TRUE(raw.Expect("accepted"));
        std::string callbacks;
        ASSERT_TRUE(raw.ExpectPrefix("callbacks ", callbacks, std::chrono::seconds(60)))
            << records_.Text();
        // Each request in service sent one callback.
        RecordProperty("callbacks", callbacks);
        EXPECT_LE(std::stoi(callbacks), kCeiling);
        EXPECT_TRUE(raw.Expect("ended"));
        EXPECT_TRUE(raw.Succeeded());
        peak = threads.Peak();
    }
    // The workers within the bound and beyond it, the one that reads, a spare, and the
    // process-wide threads that watch requests in service and idle sockets.
    RecordProperty("threads", std::to_string(peak - threadsBefore) + " more at most");
    EXPECT_LE(peak, threadsBefore + kBound + kExtraWorkers + 4) << threadsBefore << " before";
    ExpectDroppedOnceAndOthersServed(threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, TrickleTest,
                         testing::Values(TrickleCase{"EveryHalfMillisecond", 500, 3000},
                                         TrickleCase{"EveryThreeMilliseconds", 3000, 1200}),
                         [](const testing::TestParamInfo<TrickleCase>& info) {
                             return std::string(info.param.name);
                         });

// This process's resident memory in bytes (VmRSS), or 0.
std::size_t Resident() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

// Sixteen connections of another process each have 64 requests in service whose callbacks are
// never answered. A waiting request serves the next one inside its wait, so each connection
// holds a few threads, not one per request; the memory stays small; another client is served
// meanwhile; and once the attacker's process is gone, the threads retire.
TEST_F(DepotProcessTest, PinnedRequestsOfManyConnectionsStayWithinAFewThreadsEach) {
    constexpr int kConnections = 16;
    constexpr int kRequests = 64;
    constexpr int kNesting = 16;
    relay::Settings settings = relay::Settings::Get();
    settings.maxRequestsInService = kRequests;  // whatever the runs' settings
    settings.maxNestedServing = kNesting;
    relay::Settings::Set(settings);
    Service::Register(std::make_shared<Service>());
    std::shared_ptr<IDepot> other = IDepot::Connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
    const long threadsBefore = Threads();
    const std::size_t memoryBefore = Resident();
    ASSERT_GT(memoryBefore, 0u);

    Child& raw =
        Start({temp_.Path() + "/rt/DEPOTI.sock", "DEPOTI", "pin", std::to_string(kConnections)}, {},
              RAW_SOCKET_PEER_PATH);
    ASSERT_TRUE(raw.Expect("pinned", std::chrono::seconds(60))) << records_.Text();
    const long threadsPinned = Threads();
    const std::size_t memoryPinned = Resident();
    EXPECT_EQ(other->getJdfJmfDisk(), "/depot/jdfjmf");
    std::shared_ptr<IDepot> later = IDepot::Connect();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->getJdfJmfDisk(), "/depot/jdfjmf");
    later.reset();
    const std::size_t memoryMore = memoryPinned - std::min(memoryPinned, memoryBefore);
    RecordProperty("threads", std::to_string(threadsPinned - threadsBefore) + " more");
    RecordProperty("memory", std::to_string(memoryMore / 1024) + " KiB more");
    // Each connection's requests take kRequests / kNesting threads at the full depth, and a
    // reader and a spare may come with them.
    EXPECT_LE(threadsPinned, threadsBefore + kConnections * (kRequests / kNesting + 2) + 4)
        << threadsBefore << " before";
    // The threads' stacks as deep as the nesting goes, and a few MiB for all the requests.
#if !defined(__SANITIZE_THREAD__)  // whose shadow memory grows with every byte touched
    EXPECT_LT(memoryMore, std::size_t{64} << 20)
        << memoryBefore << " bytes before, " << memoryPinned << " with the pinned requests";
#endif

    const auto left = std::chrono::steady_clock::now();
    raw.CloseStdin();
    EXPECT_TRUE(raw.Expect("leaving"));
    EXPECT_TRUE(raw.Succeeded());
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

// Answers getJdfJmfDisk after a while, so that many of its calls are in service at once.
class SlowDiskService : public Service {
public:
    std::string getJdfJmfDisk() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return Service::getJdfJmfDisk();
    }
};

// Many requests at once take many workers; once the client goes idle (still connected), they
// end, and the service is back to a few threads.
TEST_F(DepotProcessTest, WorkersOfManyRequestsAtOnceRetireOnceTheClientIsIdle) {
    relay::Settings settings = relay::Settings::Get();
    settings.maxRequestsInService = 64;  // whatever the runs' setting: all of them at once
    relay::Settings::Set(settings);
    Service::Register(std::make_shared<SlowDiskService>());
    const long threadsBefore = Threads();
    long peak = 0;
    {
        ThreadPeak threads;
        Child& client = Start({"calls", "64"});
        ASSERT_TRUE(client.Expect("done", std::chrono::seconds(60))) << records_.Text();
        peak = threads.Peak();
    }
    RecordProperty("threads", std::to_string(peak - threadsBefore) + " more at most");
    EXPECT_GT(peak, threadsBefore + 16) << "the calls did not take workers at once";
    EXPECT_TRUE(scratch::Eventually([&] { return Threads() <= threadsBefore + 3; },
                                    std::chrono::seconds(20)))
        << Threads() << " threads, " << threadsBefore << " before, " << peak << " at most";
}

// The interfaces of the stubs that the peer process keeps for this process's connections, as
// its status tells them, in order.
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
        if (peer.peerPid != ::getpid()) continue;
        for (const relay::ObjectStatus& stub : peer.stubs) names.push_back(stub.interfaceName);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A service whose broker serves each connection a Depot of its own: the client's Depot stub goes
// with its Depot proxy, while the connection stays for the file.
TEST_F(DepotProcessTest, PerConnectionDepotLeavesNoDepotStubOnceItsProxyIsDropped) {
    Child& service = Start({"service", "per-connection"});
    ASSERT_TRUE(service.Expect("ready"));
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    int out = 0;
    std::shared_ptr<IFile> file = depot->createFile(FILETYPE_SPOOL, out);
    ASSERT_TRUE(file);
    const std::shared_ptr<relay::ConnectionHandler> connection = ConnectionOf(file);
    EXPECT_EQ(PeerStubsOfThisProcess(connection), (std::vector<std::string>{"Depot", "File"}));

    depot.reset();
    EXPECT_EQ(PeerStubsOfThisProcess(connection), std::vector<std::string>{"File"});
    std::string text;
    EXPECT_TRUE(file->openFile(OPENMODE_READ, text));
    EXPECT_TRUE(records_.Fatal("DEPOTI").empty()) << records_.Text();
}

// Calls that gave up at their deadline while the service was still making the files they hand
// out: what the late replies name is given back, so that the service keeps no stub for files
// that nobody holds.
TEST_F(DepotProcessTest, ExpiredCallsLeaveNoStubOnceTheirLateRepliesCame) {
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
    EXPECT_EQ(records_.Fatal("DEPOTI").size(), 4u) << records_.Text();

    // Each of the four made its file before it returned, and its reply went out after.
    std::vector<std::string> stubs;
    EXPECT_TRUE(scratch::Eventually(
        [&] {
            if (depot->getFileName(FILETYPE_SPOOL, "answered", 0) != "4") return false;
            stubs = PeerStubsOfThisProcess(connection);
            return stubs == std::vector<std::string>{"Depot"};
        },
        std::chrono::seconds(5)))
        << stubs.size() << " stubs, the last " << (stubs.empty() ? "-" : stubs.back());
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
}

// Counts the notices of loss it is given and when the first came.
class LossWatch {
public:
    std::function<void()> Callback() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            if (count_++ == 0) first_ = std::chrono::steady_clock::now();
            thread_ = std::this_thread::get_id();
            told_.notify_all();
        };
    }
    // Waits for `count` notices; the time from `since` to the first, or a negative one if they
    // did not all come.
    std::chrono::milliseconds WaitFor(int count, std::chrono::steady_clock::time_point since) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!told_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= count; })) {
            return std::chrono::milliseconds(-1);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(first_ - since);
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::thread::id Thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable told_;
    int count_ = 0;
    std::chrono::steady_clock::time_point first_;
    std::thread::id thread_;
};

TEST_F(DepotProcessTest, NoticesOfLossComeWithinASecondOfTheServiceBeingKilled) {
    Child& service = Start({"service"});
    ASSERT_TRUE(service.Expect("ready"));
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    int out = 0;
    std::shared_ptr<IFile> file = depot->createFile(FILETYPE_SPOOL, out);
    ASSERT_TRUE(file);
    EXPECT_TRUE(IsConnected(depot));
    EXPECT_TRUE(IsConnected(file));

    LossWatch watch;
    ConnectionLossNotice onDepot, onFile, cancelled;
    ASSERT_TRUE(NotifyOnConnectionLoss(depot, watch.Callback(), &onDepot));
    ASSERT_TRUE(NotifyOnConnectionLoss(file, watch.Callback(), &onFile));
    ASSERT_TRUE(NotifyOnConnectionLoss(
        file, [] { ADD_FAILURE() << "a cancelled notice ran"; }, &cancelled));
    EXPECT_FALSE(onDepot.Empty());
    EXPECT_TRUE(cancelled.Cancel());
    EXPECT_FALSE(cancelled.Cancel());

    // Inside the notice the proxy and these functions are usable: no lock is held.
    std::weak_ptr<IDepot> weakDepot = depot;
    std::atomic<bool> connectedInside{true};
    std::atomic<int> nestedNotices{0};
    std::string diskInside = "unset";
    ASSERT_TRUE(NotifyOnConnectionLoss(depot, [&, weakDepot] {
        std::shared_ptr<IDepot> lost = weakDepot.lock();
        if (!lost) return;
        connectedInside = IsConnected(lost);
        lost->method7(3);  // no result: returns at once, quietly
        diskInside = lost->getJdfJmfDisk();
        NotifyOnConnectionLoss(lost, [&] { ++nestedNotices; });
        watch.Callback()();
    }));

    const auto killed = std::chrono::steady_clock::now();
    service.Kill(SIGKILL);
    const std::chrono::milliseconds after = watch.WaitFor(3, killed);
    ASSERT_GE(after.count(), 0) << "only " << watch.Count() << " of 3 notices came";
    EXPECT_LT(after.count(), 1000);
    EXPECT_NE(watch.Thread(), std::this_thread::get_id());  // one of the runtime's threads
    EXPECT_FALSE(connectedInside);
    EXPECT_EQ(diskInside, "");
    EXPECT_EQ(nestedNotices, 1);
    EXPECT_FALSE(onDepot.Cancel());  // it has run
    EXPECT_FALSE(IsConnected(depot));
    EXPECT_FALSE(IsConnected(file));

    // On a lost connection a notice runs at once, on the caller's thread; each once only.
    std::thread::id ranOn;
    ConnectionLossNotice late;
    EXPECT_TRUE(NotifyOnConnectionLoss(
        file, [&] { ranOn = std::this_thread::get_id(); }, &late));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(late.Empty());
    EXPECT_EQ(watch.Count(), 3);
}

TEST_F(DepotProcessTest, NoticesAreRefusedForWhatIsNotTheService) {
    auto local = std::make_shared<fakes::File>(1);
    bool ran = false;
    ConnectionLossNotice notice;
    EXPECT_FALSE(NotifyOnConnectionLoss(
        std::shared_ptr<IFile>(local), [&] { ran = true; }, &notice));
    EXPECT_FALSE(NotifyOnConnectionLoss(std::shared_ptr<IDepot>(), [&] { ran = true; }));
    EXPECT_FALSE(IsConnected(std::shared_ptr<IFile>(local)));
    EXPECT_FALSE(IsConnected(std::shared_ptr<IFileRecoverySession>()));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(notice.Empty());

    Child& service = Start({"service"});
    ASSERT_TRUE(service.Expect("ready"));
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    EXPECT_FALSE(NotifyOnConnectionLoss(depot, nullptr));
}

// The service keeps the client's listener and asks to be told when the client goes.
class WatchingService : public Service {
public:
    void method11(std::shared_ptr<IFileRecoveryListener> listener) override {
        {
            std::lock_guard<std::mutex> lock(keptMutex);
            kept = listener;
        }
        registered = NotifyOnConnectionLoss(listener, watch.Callback());
        Service::method11(std::move(listener));
    }
    std::shared_ptr<IFileRecoveryListener> Kept() {
        std::lock_guard<std::mutex> lock(keptMutex);
        return kept;
    }
    std::mutex keptMutex;
    std::shared_ptr<IFileRecoveryListener> kept;
    std::atomic<bool> registered{false};
    LossWatch watch;
};

TEST_F(DepotProcessTest, TheServiceIsToldWhenAClientsCallbackIsLost) {
    auto implementation = std::make_shared<WatchingService>();
    WatchingService* service = implementation.get();
    Service::Register(implementation);

    Child& client = Start({"client", "1"});
    ASSERT_TRUE(client.Expect("holding"));
    EXPECT_TRUE(service->registered);
    EXPECT_TRUE(IsConnected(service->Kept()));

    const auto killed = std::chrono::steady_clock::now();
    client.Kill(SIGKILL);
    const std::chrono::milliseconds after = service->watch.WaitFor(1, killed);
    ASSERT_GE(after.count(), 0) << "no notice came";
    EXPECT_LT(after.count(), 1000);
    EXPECT_FALSE(IsConnected(service->Kept()));
    std::lock_guard<std::mutex> lock(service->keptMutex);
    service->kept.reset();
}

}  // namespace
