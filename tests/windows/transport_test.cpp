// On Windows the runtime has no between-process transport yet: servers are reached from their own
// process, and reaching for another process fails at once with a clear error.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <kio/diagnostics.h>
#include <relay/relay.h>

#include "support/records.h"

namespace {

namespace relay = vexo::basekit::relay;

const std::string kNotBuilt = "between-process transport not built for Windows yet";

std::string TestName() {
    return std::string("relay-windows-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(WindowsTransport, ConnectingOutsideTheProcessFailsAndSaysWhy) {
    auto client = std::make_shared<relay::Connector>();
    const std::string name = TestName();
    for (const std::string where : {"", "unix:C:\\relay\\x.sock"}) {
        try {
            client->ConnectImpl(name, where, {"depoti"});
            FAIL() << "connected to '" << name << "' at '" << where << "'";
        } catch (const relay::ConnectError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(name), std::string::npos) << text;
            EXPECT_NE(text.find(kNotBuilt), std::string::npos) << text;
            if (!where.empty()) {
                EXPECT_NE(text.find(where), std::string::npos) << text;
            }
        }
    }
}

// Registration still works, in-process only, and says so in a trace.
TEST(WindowsTransport, RegistrationServesThisProcessAndTracesThatItIsLocal) {
    const int level = kio::TraceLevel();
    kio::SetTraceLevel(1);
    support::RecordSink records;
    const std::string name = TestName();
    auto server = std::make_shared<relay::Connector>();
    int servant = 0;
    server->RegisterServerImpl(name, false, "Depot", &servant, nullptr, {"depoti"});
    kio::SetTraceLevel(level);

    int traces = 0;
    for (const kio::Record& record : records.WithTag("RELAY")) {
        if (record.kind == kio::Kind::Trace && record.message.find(name) != std::string::npos &&
            record.message.find(kNotBuilt) != std::string::npos)
            ++traces;
    }
    EXPECT_EQ(traces, 1) << records.Text();

    auto client = std::make_shared<relay::Connector>();
    auto connection = client->ConnectImpl(name, "", {"depoti"});
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(server->ConnectionCount(), 1u);
    connection->Close();
    server->UnregisterServerImpl();
    EXPECT_THROW(client->ConnectImpl(name, "", {"depoti"}), relay::ConnectError);
}

}  // namespace
