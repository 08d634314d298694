// depotd with many clients: the accesses each client was granted are its own and end with it,
// and clients racing for the same names get one file per name.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "samples/service_fixture.h"

namespace {

using namespace samples;
using namespace std::chrono_literals;
using namespace vexo::iface::depoti;
using Clock = std::chrono::steady_clock;

class ClientsTest : public ServiceTest {
protected:
    // Another client process that holds the file, opened in `mode` unless that is empty.
    std::unique_ptr<Background> Holder(int id, const std::string& mode = {}) {
        std::vector<std::string> argv = {DEPOT_HOLDER_PATH, std::to_string(id)};
        if (!mode.empty()) argv.push_back(mode);
        auto holder = std::make_unique<Background>(argv, env_);
        EXPECT_TRUE(holder->WaitForOutput("holding\n", 30s)) << holder->Out() << holder->Err();
        return holder;
    }

    // Whether the file is granted in that mode within the time; the access is closed again.
    static bool GrantedWithin(const std::shared_ptr<IFile>& file, OpenMode mode,
                              std::chrono::milliseconds time) {
        const Clock::time_point deadline = Clock::now() + time;
        for (;;) {
            std::string path;
            if (file->openFile(mode, path)) {
                file->method21(mode);
                return true;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    static bool Granted(const std::shared_ptr<IFile>& file, OpenMode mode) {
        return GrantedWithin(file, mode, 0ms);
    }
};

TEST_F(ClientsTest, KilledClientsExclusiveReadEndsWhileAnotherClientHoldsTheFile) {
    // The release of a client's files is logged with the calls.
    ASSERT_TRUE(Start({"--log-level", "info"}));
    std::shared_ptr<IDepot> depot = Connect();
    int id = -1;
    std::shared_ptr<IFile> file = depot->createFileWithName(FILETYPE_SPOOL, "job.prn", id);
    ASSERT_NE(file, nullptr);

    std::unique_ptr<Background> reader = Holder(id, "exclusiveread");
    std::unique_ptr<Background> third = Holder(id);
    EXPECT_FALSE(Granted(file, OPENMODE_WRITE));
    // Another client cannot close the reader's access for it.
    file->method21(OPENMODE_EXCLUSIVEREAD);
    EXPECT_FALSE(Granted(file, OPENMODE_WRITE));

    EXPECT_EQ(reader->Stop(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(GrantedWithin(file, OPENMODE_WRITE, 1s));
    EXPECT_TRUE(third->Running());
    ASSERT_TRUE(service_->WaitForOutput(
        "release(" + std::to_string(id) + "): the client let go, 1 access(es) closed\n", 10s))
        << service_->Out();
}

TEST_F(ClientsTest, EachClientsAccessesEndWithItAndNoOthers) {
    ASSERT_TRUE(Start({"--log-level", "info"}));
    std::shared_ptr<IDepot> depot = Connect();
    int id = -1;
    std::shared_ptr<IFile> file = depot->createFile(FILETYPE_BITMAP, id);
    ASSERT_NE(file, nullptr);

    std::unique_ptr<Background> first = Holder(id, "read");
    std::unique_ptr<Background> second = Holder(id, "read");
    EXPECT_FALSE(Granted(file, OPENMODE_EXCLUSIVEREAD));
    EXPECT_EQ(first->Stop(SIGKILL), 128 + SIGKILL);
    // The second reader still reads: its access is not closed with the first one's.
    ASSERT_TRUE(service_->WaitForOutput("1 access(es) closed\n", 10s)) << service_->Out();
    EXPECT_FALSE(Granted(file, OPENMODE_EXCLUSIVEREAD));
    EXPECT_EQ(second->Stop(SIGTERM), 128 + SIGTERM);
    EXPECT_TRUE(GrantedWithin(file, OPENMODE_EXCLUSIVEREAD, 1s));

    // In one process too: another connection that lets go of its proxy closes its access.
    {
        std::shared_ptr<IDepot> other = Connect();
        std::shared_ptr<IFile> same = other->getFile(id);
        ASSERT_NE(same, nullptr);
        std::string path;
        ASSERT_TRUE(same->openFile(OPENMODE_EXCLUSIVEREAD, path));
        EXPECT_FALSE(Granted(file, OPENMODE_READ));
    }
    EXPECT_TRUE(GrantedWithin(file, OPENMODE_READ, 1s));
}

TEST_F(ClientsTest, RacingNamedCreationsGiveOneWinnerPerName) {
    ASSERT_TRUE(Start({"--quiet"}));
    constexpr int kClients = 8;
    constexpr int kNames = 40;
    std::mutex mutex;
    std::map<std::string, std::vector<int>> winners;
    int refused = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::shared_ptr<IDepot> depot = IDepot::Connect();
            if (!depot) return;
            for (int i = 0; i < kNames; ++i) {
                // Each client in another order, so that they meet on every name.
                const std::string name = "race-" + std::to_string((i * 7 + c * 5) % kNames);
                int id = -1;
                const bool won = depot->createFileWithName(FILETYPE_SPOOL, name, id) != nullptr;
                std::lock_guard<std::mutex> lock(mutex);
                if (won) {
                    winners[name].push_back(id);
                } else {
                    ++refused;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();

    ASSERT_EQ(winners.size(), static_cast<std::size_t>(kNames));
    std::set<int> ids;
    for (const auto& winner : winners) {
        ASSERT_EQ(winner.second.size(), 1u) << winner.first;
        EXPECT_TRUE(ids.insert(winner.second.front()).second) << winner.first;
    }
    EXPECT_EQ(refused, kClients * kNames - kNames);
    EXPECT_EQ(NamesIn(root_ / "spool").size(), static_cast<std::size_t>(kNames));

    // The winners are what the service remembers.
    EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(Start({"--quiet"}));
    std::shared_ptr<IDepot> depot = Connect();
    for (const auto& winner : winners) {
        std::shared_ptr<IFile> file = depot->getFile(winner.second.front());
        std::string path;
        ASSERT_NE(file, nullptr) << winner.first;
        EXPECT_TRUE(file->openFile(OPENMODE_READ, path));
        EXPECT_EQ(path, (root_ / "spool" / winner.first).string());
    }
}

}  // namespace
