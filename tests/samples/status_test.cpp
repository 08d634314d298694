// depotctl status and depotd's SIGUSR1: which client keeps which files alive, seen from outside
// the service while clients come and go.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "samples/json_reader.h"
#include "samples/service_fixture.h"

namespace {

using namespace samples;
using namespace std::chrono_literals;
using namespace vexo::iface::depoti;

// The helpers here hand out pointers into a parsed Json instead of copies, so a test has to keep
// the Json in a named local for as long as it uses a connection found in it.
class StatusTest : public ServiceTest {
protected:
    // depotctl status --json, parsed; a failed run or bad JSON fails the test.
    Json Status() {
        // The tool runs with env_ as it stands at the time of the call, so a test can change a
        // variable between two calls.
        const Result run = samples::Run({DEPOTCTL_PATH, "status", "--json"}, env_);
        EXPECT_EQ(run.status, 0) << run.err;
        try {
            return ParseJson(run.out);
        } catch (const std::runtime_error& error) {
            // A non-fatal failure, because gtest's fatal assertions need a void function. The
            // empty Json returned afterwards lets the caller go on.
            ADD_FAILURE() << error.what() << ": " << run.out;
            return Json();
        }
    }

    // The service's connection to the process `pid`, or null.
    static const Json* ConnectionOf(const Json& status, pid_t pid) {
        // The result points into `status`, so passing a temporary would leave it dangling. The
        // first connection with a matching pid wins.
        for (const Json& connection : status["connections"].items) {
            if (connection["peerPid"].Int() == pid) return &connection;
        }
        return nullptr;
    }

    static int CountOf(const Json& objects, const std::string& interfaceName) {
        int n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const Json& object : objects.items) n += object["interface"].Str() == interfaceName;
        return n;
    }
};

TEST_F(StatusTest, AClientHoldingThreeFilesShowsThreeFileStubsUntilItIsKilled) {
    ASSERT_TRUE(Start());
    std::vector<int> ids;
    {
        // The scope drops this process's own Depot proxy before the holder starts. The File
        // proxies are temporaries that end with their ASSERT_NE, so just the ids outlive the
        // block, for the holder to fetch the files by.
        std::shared_ptr<IDepot> depot = Connect();
        ASSERT_NE(depot, nullptr);
        for (const char* name : {"a.prn", "b.prn", "c.prn"}) {
            int id = -1;
            ASSERT_NE(depot->createFileWithName(FILETYPE_SPOOL, name, id), nullptr);
            ids.push_back(id);
        }
    }
    // Ids 1, 2 and 3 would be passed to the holder as the single argument "1,2,3".
    const std::string list =
        std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "," + std::to_string(ids[2]);
    Background holder({DEPOT_HOLDER_PATH, list}, env_);
    // Taking the status before the holder reports would race with its getFile calls and could show
    // fewer than three stubs.
    ASSERT_TRUE(holder.WaitForOutput("holding\n", 30s)) << holder.Out() << holder.Err();

    const Json status = Status();
    EXPECT_EQ(status["call"].Str(), "status");
    EXPECT_EQ(status["endpoints"][0]["server"].Str(), "DEPOTI");
    const Json* connection = ConnectionOf(status, holder.Pid());
    ASSERT_NE(connection, nullptr) << "no connection of the holder";
    EXPECT_EQ((*connection)["side"].Str(), "server");
    // The holder is a child of this test, so it runs under the same effective user.
    EXPECT_EQ((*connection)["peerUid"].Int(), static_cast<int>(geteuid()));
    EXPECT_EQ(CountOf((*connection)["stubs"], "File"), 3);
    // Besides them only the Depot it holds, once.
    EXPECT_EQ(CountOf((*connection)["stubs"], "Depot"), 1);
    EXPECT_EQ((*connection)["stubs"].items.size(), 4u);
    EXPECT_GT((*connection)["framesReceived"].Int(), 3);  // connect and three getFile calls
    EXPECT_GT((*connection)["bytesSent"].Int(), 0);
    // The asking depotctl is a connection too, holding no file.
    const Json* asking = nullptr;
    for (const Json& other : status["connections"].items) {
        // Comparing addresses excludes the holder, since both pointers refer to the same `status`
        // tree. The asking tool is recognised by having made exactly one call, the status request
        // itself.
        if (&other != connection && other["callsIn"].Int() == 1) asking = &other;
    }
    ASSERT_NE(asking, nullptr);
    EXPECT_EQ(CountOf((*asking)["stubs"], "File"), 0);

    // The service's file ids behind the stubs, the processes by name, the service's version.
    std::vector<int> shown;
    for (const Json& stub : (*connection)["stubs"].items) {
        if (stub["interface"].Str() == "File") shown.push_back(stub["file"].Int());
    }
    // Vector equality checks the order too: the File stubs must be listed in the order in which
    // the ids were created.
    EXPECT_EQ(shown, ids);
    EXPECT_EQ((*connection)["peerProcess"].Str(), "depot_holder");
    EXPECT_EQ(status["process"].Str(), "depotd");
    // Adjacent literals are joined at compile time, so DEPOTI_PROJECT_VERSION has to be a string
    // literal.
    EXPECT_EQ(status["service"].Str(),
              "depotd " DEPOTI_PROJECT_VERSION " (library depoti " DEPOTI_PROJECT_VERSION
              ", interface Depot 0.1.0)");

    // The same as a table for people.
    const Result table = samples::Run({DEPOTCTL_PATH, "status"}, env_);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("File x3 (ids"), std::string::npos) << table.out;
    // For ids 1, 2 and 3 this looks for ": files 1 2 3)".
    EXPECT_NE(table.out.find(": files " + std::to_string(ids[0]) + " " + std::to_string(ids[1]) +
                             " " + std::to_string(ids[2]) + ")"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find(std::to_string(holder.Pid())), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("depot_holder"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("\nservice depotd " DEPOTI_PROJECT_VERSION), std::string::npos)
        << table.out;

    // SIGKILL cannot be caught, so the holder gets no chance to release its files or say goodbye,
    // and the service has to notice the loss by itself.
    holder.Stop(SIGKILL);
    bool gone = false;
    // The service may need a moment to notice, so the status is polled: up to 200 tries with 20 ms
    // between them, about 4 s plus the run time of the tool.
    for (int i = 0; i < 200 && !gone; ++i) {
        const Json after = Status();
        gone = ConnectionOf(after, holder.Pid()) == nullptr;
        int files = 0;
        for (const Json& other : after["connections"].items)
            files += CountOf(other["stubs"], "File");
        // Stubs are judged only in a snapshot that no longer lists the holder; before that its
        // three files may rightly still be there.
        if (gone) {
            EXPECT_EQ(files, 0) << "File stubs left after the holder was killed";
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(gone) << "the killed holder's connection is still listed";
}

TEST_F(StatusTest, ADroppedDepotProxyLeavesOnlyTheFileStubsOfItsConnection) {
    ASSERT_TRUE(Start());
    std::shared_ptr<IDepot> depot = Connect();
    ASSERT_NE(depot, nullptr);
    int id = -1;
    std::shared_ptr<IFile> file = depot->createFile(FILETYPE_SPOOL, id);
    ASSERT_NE(file, nullptr);
    {
        // The scope ends this first snapshot, so that the one taken after the reset cannot be
        // mixed up with it.
        const Json status = Status();
        const Json* mine = ConnectionOf(status, getpid());
        ASSERT_NE(mine, nullptr) << "no connection of this process";
        EXPECT_EQ(CountOf((*mine)["stubs"], "Depot"), 1);
        EXPECT_EQ(CountOf((*mine)["stubs"], "File"), 1);
        EXPECT_EQ((*mine)["stubs"].items.size(), 2u);
    }

    // Nothing polls here: the very next status must already lack the Depot stub, while `file`
    // still holds its own.
    depot.reset();
    const Json status = Status();
    const Json* mine = ConnectionOf(status, getpid());
    ASSERT_NE(mine, nullptr) << "the file keeps the connection";
    EXPECT_EQ(CountOf((*mine)["stubs"], "File"), 1);
    EXPECT_EQ((*mine)["stubs"].items.size(), 1u) << "a stub besides the file's is left";
    std::string path;
    // The remaining proxy must still work, not merely be listed.
    EXPECT_TRUE(file->openFile(OPENMODE_READ, path));
}

TEST_F(StatusTest, DepotdPrintsItsOwnStatusOnSigusr1AndGoesOnServing) {
    ASSERT_TRUE(Start());
    std::shared_ptr<IDepot> depot = Connect();
    int id = -1;
    std::shared_ptr<IFile> file = depot->createFile(FILETYPE_BITMAP, id);
    ASSERT_NE(file, nullptr);
    // SIGUSR1 ends a process that does not handle it, which is why the test also checks at the end
    // that the service is running.
    ASSERT_EQ(kill(service_->Pid(), SIGUSR1), 0);
    ASSERT_TRUE(service_->WaitForOutput("stubs:   ", 10s)) << service_->Out();
    EXPECT_TRUE(service_->WaitForOutput("File x1", 10s)) << service_->Out();
    // Searched without waiting, so this relies on the count being printed before the stubs awaited
    // above. It is 1 because no depotctl runs in this test.
    EXPECT_NE(service_->Out().find("depotd: 1 connection\n"), std::string::npos) << service_->Out();
    EXPECT_EQ(depot->getJdfJmfDisk().empty(), false);  // still serving
    EXPECT_TRUE(service_->Running());
}

// JSON dates are UTC, whatever the zone the tool runs in; the text's are local.
TEST_F(StatusTest, JsonTimesAreUtcWhateverTheTimeZone) {
    ASSERT_TRUE(Start());
    static const std::regex utc("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    for (const char* zone : {"UTC", "Asia/Tokyo", "America/St_Johns"}) {
        // The service is already running, so the zone reaches just the tool. Tokyo is nine hours
        // ahead of UTC and St. John's has a half-hour offset, so local time would show up as a
        // wrong hour or minute.
        env_["TZ"] = zone;
        const Json status = Status();
        EXPECT_TRUE(std::regex_match(status["taken"].Str(), utc)) << status["taken"].Str();
        // The same instant as the milliseconds say.
        const auto taken = static_cast<time_t>(status["takenMs"].number / 1000);
        // The cast above cuts off the milliseconds, so 1700000000999 becomes 1700000000, matching
        // a text without fractions.
        tm parts{};
        ASSERT_NE(gmtime_r(&taken, &parts), nullptr);
        // The text takes 20 characters and a terminating null, so 32 bytes are enough.
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &parts);
        EXPECT_EQ(status["taken"].Str(), expected) << zone;
        for (const Json& endpoint : status["endpoints"].items) {
            EXPECT_TRUE(std::regex_match(endpoint["since"].Str(), utc)) << zone;
        }
        for (const Json& connection : status["connections"].items) {
            EXPECT_TRUE(std::regex_match(connection["since"].Str(), utc)) << zone;
        }
    }
}

TEST_F(StatusTest, StatusWithoutAServiceIsExitStatus2) {
    // Start is not called, so there is no service to reach.
    const Result run = samples::Run({DEPOTCTL_PATH, "status"}, env_);
    EXPECT_EQ(run.status, 2) << run.err;
    // Still without a service, yet the result is 64 and not 2: the surplus argument is reported
    // ahead of the failed connection.
    const Result extra = samples::Run({DEPOTCTL_PATH, "status", "more"}, env_);
    EXPECT_EQ(extra.status, 64) << extra.err;
}

}  // namespace
