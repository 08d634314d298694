// Out-of-line destructors give the runtime's base classes one home for their vtables and type
// information, so that casts work across library boundaries.
#include <relay/connector.h>
#include <relay/errors.h>
#include <relay/objects.h>
#include <relay/transport.h>

#include <utility>

namespace vexo::basekit::relay {

StreamError::~StreamError() = default;
ConnectError::~ConnectError() = default;
RegisterError::~RegisterError() = default;
IProxy::~IProxy() = default;
const char* IProxy::InterfaceName() {
    return "";
}
IStub::~IStub() = default;
IReceiver::~IReceiver() = default;

namespace Ipc {
namespace {

// A call made at once by the default StartCalls: its reply kept until collected, or handed to
// what the call left for it if nobody collects it.
class AnsweredCall final : public StartedCall {
public:
    AnsweredCall(std::shared_ptr<ByteStream> reply, DataConnection::LateReply onLate)
        : reply_(std::move(reply)), onLate_(std::move(onLate)) {}
    ~AnsweredCall() override {
        if (reply_ && onLate_) onLate_(std::move(reply_));
    }
    AnsweredCall(const AnsweredCall&) = delete;
    AnsweredCall& operator=(const AnsweredCall&) = delete;

    std::shared_ptr<ByteStream> Collect() override {
        onLate_ = nullptr;
        return std::move(reply_);
    }

private:
    std::shared_ptr<ByteStream> reply_;
    DataConnection::LateReply onLate_;
};

}  // namespace

StartedCall::~StartedCall() = default;
TransportOwner::~TransportOwner() = default;
DataConnection::~DataConnection() = default;
std::shared_ptr<ByteStream> DataConnection::CallWithLateReply(std::shared_ptr<ByteStream> request,
                                                              LateReply /*onLate*/) {
    return Call(std::move(request), true);
}
void DataConnection::StartCalls(CallStart* calls, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        CallStart& call = calls[i];
        // The request's lent bytes are the caller's, who does not wait for this send.
        if (call.request) call.request->OwnLent();
        std::shared_ptr<ByteStream> reply = CallWithLateReply(std::move(call.request), call.onLate);
        call.started = std::make_shared<AnsweredCall>(std::move(reply), std::move(call.onLate));
    }
}

void DataConnection::OnFree(const std::shared_ptr<ByteStream>&) {}

void DataConnection::SetCallTimeout(std::chrono::milliseconds) {}

void DataConnection::WatchForLoss() {}
bool DataConnection::SendsLentBytes() const {
    return false;
}

TransportStatistics DataConnection::Statistics() const {
    return {};
}
IServerListener::~IServerListener() = default;
}  // namespace Ipc

}  // namespace vexo::basekit::relay
