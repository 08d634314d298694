// Inside a method of a served object the runtime tells who called: the peer process and the
// connection. A method that throws is logged with its interface, its name and that peer.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "depoti_calls/call_support.h"

namespace {

using namespace calltest;

// Keeps the calling peer of its calls, also around a callback to the client.
class Watching : public Depot {
public:
    explicit Watching(std::shared_ptr<Journal> journal) : Depot(std::move(journal)) {}
    std::string getJdfJmfDisk() override {
        seen = GetCallingPeer();
        if (fail) throw std::runtime_error("disk exploded");
        return Depot::getJdfJmfDisk();
    }
    void method11(std::shared_ptr<IFileRecoveryListener> listener) override {
        beforeCallback = GetCallingPeer();
        if (listener) listener->method13(nullptr);
        afterCallback = GetCallingPeer();
    }
    CallingPeer seen;
    CallingPeer beforeCallback;
    CallingPeer afterCallback;
    bool fail = false;
};

class Listener : public IFileRecoveryListener {
public:
    void method13(std::shared_ptr<IFileRecoverySession>) override { seen = GetCallingPeer(); }
    CallingPeer seen;
};

class CallingPeerTest : public testing::Test {
protected:
    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    std::shared_ptr<Watching> depot_ = std::make_shared<Watching>(journal_);
    Connected pair_{depot_};
};

TEST_F(CallingPeerTest, AMethodIsToldItsPeerAndConnection) {
    EXPECT_EQ(GetCallingPeer().connectionId, 0u) << "outside any method";
    EXPECT_EQ(pair_.proxy->getJdfJmfDisk(), "/disk/jdf");
    EXPECT_EQ(depot_->seen.connectionId, pair_.server->ConnectionId());
    EXPECT_NE(pair_.server->ConnectionId(), pair_.client->ConnectionId());
#if !defined(_WIN32)
    // The in-process pair's peer is this process.
    EXPECT_EQ(depot_->seen.pid, static_cast<std::int64_t>(getpid()));
    EXPECT_EQ(depot_->seen.uid, static_cast<std::int64_t>(geteuid()));
    EXPECT_EQ(depot_->seen.gid, static_cast<std::int64_t>(getegid()));
#endif
    EXPECT_NE(depot_->seen.name.find("this process"), std::string::npos) << depot_->seen.name;
    EXPECT_EQ(GetCallingPeer().connectionId, 0u) << "nothing is left set after the call";
}

TEST_F(CallingPeerTest, ACallbackIsToldItsOwnPeerAndTheMethodGetsItsBackAfter) {
    auto listener = std::make_shared<Listener>();
    pair_.proxy->method11(listener);
    EXPECT_EQ(depot_->beforeCallback.connectionId, pair_.server->ConnectionId());
    EXPECT_EQ(listener->seen.connectionId, pair_.client->ConnectionId());
    EXPECT_EQ(depot_->afterCallback.connectionId, pair_.server->ConnectionId());
}

TEST_F(CallingPeerTest, AThrowingMethodIsLoggedWithItsNameAndPeer) {
    depot_->fail = true;
    Records records;
    EXPECT_EQ(pair_.proxy->getJdfJmfDisk(), "");
    const auto fatal = records.Fatal("RELAY");
    ASSERT_EQ(fatal.size(), 1u) << records.Text();
    EXPECT_NE(fatal[0].message.find("'Depot.getJdfJmfDisk' failed: disk exploded"),
              std::string::npos)
        << fatal[0].message;
    EXPECT_NE(fatal[0].message.find("this process"), std::string::npos) << fatal[0].message;
    EXPECT_NE(fatal[0].message.find("connection " + std::to_string(pair_.server->ConnectionId())),
              std::string::npos)
        << fatal[0].message;
    // The caller sees a call without a reply, as the lost-connection record says.
    const auto own = records.Fatal("DEPOTI");
    ASSERT_EQ(own.size(), 1u) << records.Text();
    EXPECT_NE(own[0].message.find("'Depot.getJdfJmfDisk' has a return value"), std::string::npos);
    depot_->fail = false;
    EXPECT_EQ(pair_.proxy->getJdfJmfDisk(), "/disk/jdf");
}

}  // namespace
