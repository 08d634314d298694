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
TransportOwner::~TransportOwner() = default;
DataConnection::~DataConnection() = default;
std::shared_ptr<ByteStream> DataConnection::CallWithLateReply(std::shared_ptr<ByteStream> request,
                                                              LateReply /*onLate*/) {
    return Call(std::move(request), true);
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
