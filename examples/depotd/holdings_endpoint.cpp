/*
 * Registers a server whose connections each get a HoldingsStub, which answers one method with a
 * snapshot of the held files. A request is decoded, freed and checked, then Snapshot filters by
 * the asker's uid and pid, and the result is cut to the message limit and encoded. The endpoint
 * and its stubs share one Served, which lives at least as long as the last of them.
 */
#include "holdings_endpoint.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <utility>

#include <kio/diagnostics.h>
#include <relay/connection_handler.h>
#include <relay/errors.h>
#include <relay/marshallers.h>
#include <relay/objects.h>
#include <relay/settings.h>

#include "depot_service.h"

namespace depotd {

namespace relay = vexo::basekit::relay;

struct HoldingsEndpoint::Served {
    std::shared_ptr<Holdings> holdings;
    std::string version;
    std::string process;
};

namespace {

// One per connection: answers the holdings request, and nothing else.
class HoldingsStub final : public relay::IStub {
public:
    HoldingsStub(std::shared_ptr<HoldingsEndpoint::Served> served, int objectId)
        : served_(std::move(served)), objectId_(objectId) {}

    int GetObjectId() override { return objectId_; }
    void* GetImplementation() override { return served_.get(); }
    void IncreaseReferenceCount() override { ++count_; }
    // Returns the count that is left: from the initial 1, a decrease by 1 gives 0.
    int DecreaseReferenceCount(int count) override { return count_ -= count; }
    bool IsValid() override { return true; }

    std::shared_ptr<relay::ByteStream> Receive(
        std::shared_ptr<relay::ByteStream> request,
        std::shared_ptr<relay::ConnectionHandler> connection) override {
        int method = 0;
        try {
            // Read only to move past it: the method number follows.
            request->Read(1);  // the module id
            method = relay::IntMarshaller::Decode(request, connection);
        } catch (const relay::StreamError&) {
            method = -1;  // too short to name one
        }
        connection->Free(std::move(request));
        if (method != admin::kHoldingsMethod) {
            kio_sds_log(
                "holdings_endpoint.cpp", __LINE__, "depotd::HoldingsStub::Receive", kTag,
                kio_sds_fatal(2, kBadRequest, "the holdings server has no method %d", method));
            return nullptr;
        }
        // The uid and pid come from the connection's status, not from the request, so a caller
        // can't name another user to see more.
        const relay::ConnectionStatus asker = connection->Status();
        admin::Holdings holdings;
        holdings.version = served_->version;
        holdings.process = served_->process;
        holdings.connections = served_->holdings->Snapshot(asker.peerUid, asker.peerPid);
        // What does not fit into one message is left out, and the answer says so.
        const auto limit = static_cast<std::int64_t>(relay::Settings::Get().maxMessageSize);
        // Drops connections from the end and measures again each time: with a limit of 1000, sizes
        // of 1300, 1100 and 900 mean that two are dropped. It also stops at an empty list, so such
        // an answer goes out whatever its size.
        while (!holdings.connections.empty() && admin::SizeOf(holdings) > limit) {
            holdings.connections.pop_back();
            holdings.truncated = true;
        }
        std::shared_ptr<relay::ByteStream> reply =
            connection->Allocate(static_cast<int>(admin::SizeOf(holdings)));
        admin::Encode(reply, holdings, connection);
        return reply;
    }

private:
    const std::shared_ptr<HoldingsEndpoint::Served> served_;
    const int objectId_;
    std::atomic<int> count_{1};
};

std::string OwnProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

HoldingsEndpoint::HoldingsEndpoint(std::shared_ptr<Holdings> holdings, std::string version)
    : served_(std::make_shared<Served>(
          Served{std::move(holdings), std::move(version), OwnProcessName()})),
      connector_(std::make_shared<relay::Connector>()) {
    // The lambda captures this copy rather than the endpoint, so the raw pointer given to the
    // runtime stays valid as long as the lambda does.
    const std::shared_ptr<Served> served = served_;
    connector_->RegisterServerImpl(
        admin::kServerName, false, admin::kInterface, served.get(),
        [served](void*, int objectId, std::shared_ptr<relay::ConnectionHandler>) {
            return std::make_shared<HoldingsStub>(served, objectId);
        },
        {admin::kModule});
}

HoldingsEndpoint::~HoldingsEndpoint() {
    connector_->UnregisterServerImpl();
}

}  // namespace depotd
