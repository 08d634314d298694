// A server and its clients in this process, talking over Unix sockets in a private runtime
// directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <relay/relay.h>

#include "support/relay_nodes.h"
#include "support/scratch.h"

namespace sockettest {

namespace relay = vexo::basekit::relay;
using relaytest::Node;

class SocketFixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.Valid());
        saved_ = relay::Settings::Get();
        relay::Settings settings = saved_;
        settings.runtimeDir = RuntimeDir();
        settings.maxMessageSize = 1u << 20;
        settings.allowedGroup = -1;
        Adjust(settings);
        relay::Settings::Set(settings);
        liveBefore_ = Node::live.load();
    }

    void TearDown() override {
        // Blocked calls end first, so that no worker of a closing connection waits for them.
        Node::Unhang();
        for (auto& handler : handlers_) handler->Close();
        handlers_.clear();
        clients_.clear();
        for (auto& server : servers_) server->UnregisterServerImpl();
        servers_.clear();
        EXPECT_TRUE(scratch::Eventually([&] { return Node::live.load() == liveBefore_; }))
            << "nodes still alive: " << Node::live.load() - liveBefore_;
        relay::Settings::Set(saved_);
    }

    // Settings of a test, before they are set.
    virtual void Adjust(relay::Settings&) {}

    std::string RuntimeDir() const { return temp_.Path() + "/rt"; }
    std::string SocketPath(const std::string& name) const {
        return RuntimeDir() + "/" + name + ".sock";
    }

    // Registers a server of test nodes under `name`.
    std::shared_ptr<relay::Connector> Serve(const std::string& name = "nodes") {
        auto connector = std::make_shared<relay::Connector>();
        connector->SetProtocolChecksum("test-checksum");
        connector->RegisterServerImpl(name, true, relaytest::kInterface, &root_,
                                      registry_.Factory(), {"other", relaytest::kModule});
        servers_.push_back(connector);
        return connector;
    }

    // A client connection over the socket (an empty connect string would find the server in
    // this process and take the loopback).
    std::shared_ptr<relay::ConnectionHandler> Connect(const std::string& name = "nodes") {
        auto connector = std::make_shared<relay::Connector>();
        auto handler =
            connector->ConnectImpl(name, "unix:" + SocketPath(name), {relaytest::kModule});
        clients_.push_back(connector);
        handlers_.push_back(handler);
        return handler;
    }

    scratch::TempDir temp_;
    scratch::Records records_;
    relaytest::Registry registry_;
    int root_ = 0;  // the registered servant's address; each connection makes its own node
    std::vector<std::shared_ptr<relay::Connector>> servers_;
    std::vector<std::shared_ptr<relay::Connector>> clients_;
    std::vector<std::shared_ptr<relay::ConnectionHandler>> handlers_;

private:
    relay::Settings saved_;
    int liveBefore_ = 0;
};

}  // namespace sockettest
