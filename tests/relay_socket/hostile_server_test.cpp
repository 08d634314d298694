// A server in its own process that answers a call with a long reply it never finishes, or
// whose string claims more bytes than the reply holds. The caller, reading the reply as it
// decodes it, gets a clear error and no crash; the connection ends only where the frame broke.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <relay/relay.h>

#include "fixture.h"
#include "relay_socket/hostile_server.h"

namespace sockettest {
namespace {

using hostile::Case;
using hostile::Ends;
using hostile::kMiB;

constexpr char kName[] = "hostile";

class BadInputReplyTest : public SocketFixture, public testing::WithParamInterface<Case> {
protected:
    void Adjust(relay::Settings& settings) override {
        settings.maxMessageSize = 16 * kMiB;
        settings.partialFrameTimeoutMs = 500;
    }

    // A call whose reply may arrive as it is decoded, as a binding's proxy makes it: its string,
    // or the error of its decoding.
    static std::string CallForString(const std::shared_ptr<relay::ConnectionHandler>& handler,
                                     std::string& error) {
        auto request = handler->Allocate(9);
        relay::IntMarshaller::Encode(request, 0, handler);
        relay::ByteMarshaller::Encode(request, 1, handler);
        relay::IntMarshaller::Encode(request, 0, handler);
        request->AllowArrivingReply();
        auto reply = handler->Send(std::move(request), true);
        if (!reply) {
            error = "no reply";
            return {};
        }
        std::string value;
        try {
            value = relay::StringMarshaller::Decode(reply, handler);
        } catch (const relay::StreamError& e) {
            error = e.what();
        }
        handler->Free(std::move(reply));
        return value;
    }

    hostile::Server server_;
};

TEST_P(BadInputReplyTest, ALongReplyThatBreaksGivesItsCallerAClearError) {
    const Case& c = GetParam();
    ASSERT_EQ(server_.Start(SocketPath(kName), c), "");
    auto connector = std::make_shared<relay::Connector>();
    clients_.push_back(connector);
    auto handler = connector->ConnectImpl(kName, "unix:" + SocketPath(kName), {"hostile"});
    ASSERT_TRUE(handler);
    handlers_.push_back(handler);

    std::string error;
    const std::string value = CallForString(handler, error);
    EXPECT_TRUE(value.empty());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.ends == Ends::Lies) {
        // The frame was whole: the rest of it was dropped, and the next reply is read right.
        EXPECT_TRUE(handler->IsConnected());
        std::string next;
        EXPECT_EQ(CallForString(handler, next), "ok") << next;
    } else {
        EXPECT_TRUE(scratch::Eventually([&] { return !handler->IsConnected(); }));
        EXPECT_NE(records_.Text().find(c.error), std::string::npos) << records_.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, BadInputReplyTest, testing::ValuesIn(hostile::kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sockettest
