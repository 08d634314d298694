// The Depot service and its client in two processes, through the library's entry points only:
// IDepot::RegisterServer on one side, IDepot::Connect on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <relay/relay.h>

#include <depoti/depoti.h>

#include "depoticonnector.h"
#include "process/child.h"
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

class Service : public fakes::Depot {
public:
    static void Register(std::shared_ptr<IDepot> implementation) {
        RegisterServer(std::move(implementation));
    }
    static void Unregister() { UnregisterServer(); }
};

class DepotProcessTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.Valid()); }
    void TearDown() override {
        children_.clear();  // killed and reaped
        Service::Unregister();
    }

    Child& Start(std::vector<std::string> args) {
        args.insert(args.begin(), DEPOT_PEER_PATH);
        children_.push_back(std::make_unique<Child>(
            args, std::vector<std::string>{"RELAY_RUNTIME_DIR=" + temp_.Path() + "/rt"}));
        EXPECT_TRUE(children_.back()->Started());
        return *children_.back();
    }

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
    const auto fatal = records_.Fatal("RELAY");
    ASSERT_EQ(fatal.size(), 1u) << records_.Text();
    EXPECT_NE(fatal[0].message.find("never lets finish"), std::string::npos) << fatal[0].message;

    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
    depot.reset();
    // The threads that served the dropped client unwind from their waits on their own; the test
    // ends once they are gone, so that none of them outlives the process's statics.
    EXPECT_TRUE(
        scratch::Eventually([&] { return Threads() <= threadsBefore; }, std::chrono::seconds(20)))
        << Threads() << " threads, " << threadsBefore << " before the burst";
}

}  // namespace
