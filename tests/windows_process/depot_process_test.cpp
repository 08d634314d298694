// The Depot service and its client in two Windows processes, over the pipe transport, through
// the library's entry points only: IDepot::RegisterServer on one side, IDepot::Connect on the
// other. The other process is depot_peer, started with this test's runtime directory.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <depoti/depoti.h>

#include "depoticonnector.h"
#include "support/depot_fakes.h"
#include "support/scratch.h"
#include "windows_process/child.h"

namespace {

using namespace vexo::iface::depoti;
using winproc::Child;

class Service : public fakes::Depot {
public:
    static void Register(std::shared_ptr<IDepot> implementation) {
        RegisterServer(std::move(implementation));
    }
    static void Unregister() { UnregisterServer(); }
};

class WindowsProcessTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.Valid()); }
    void TearDown() override {
        children_.clear();  // ended and waited for
        Service::Unregister();
    }

    Child& Start(std::vector<std::string> args) {
        args.insert(args.begin(), DEPOT_PEER_PATH);
        children_.push_back(std::make_unique<Child>(
            args, std::vector<std::string>{"RELAY_RUNTIME_DIR=" + RuntimeDir()}));
        EXPECT_TRUE(children_.back()->Started());
        return *children_.back();
    }
    std::string RuntimeDir() const { return temp_.Path() + "\\rt"; }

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

}  // namespace
