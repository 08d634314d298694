#include "depotiproxy.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <relay/bytestream.h>
#include <relay/errors.h>
#include <relay/marshallers.h>
#include <relay/settings.h>

#include <depoti/marshallers.h>

#include "depotiitems.h"
#include "depotiprotocol.h"
#include "depotirecords.h"

namespace vexo::iface::depoti {
namespace {

using relay::IntMarshaller;

// The marshallers of a row's Request<...> or Reply<...>, as a tuple type.
template <class List>
struct MarshallersOf;
template <class... M>
struct MarshallersOf<protocol::Request<M...>> {
    using type = std::tuple<M...>;
};
template <class... M>
struct MarshallersOf<protocol::Reply<M...>> {
    using type = std::tuple<M...>;
};

template <std::size_t I, class List>
using MarshallerAt = std::tuple_element_t<I, typename MarshallersOf<List>::type>;

template <class List>
constexpr std::size_t kCountOf = std::tuple_size_v<typename MarshallersOf<List>::type>;

// The interface member a row names: what it returns and how many parameters it has.
template <class Member>
struct Signature;
template <class R, class I, class... P>
struct Signature<R (I::*)(P...)> {
    using Returned = R;
    using Interface = I;
    static constexpr std::size_t kParameters = sizeof...(P);
};

template <class Row>
using ReturnedBy = typename Signature<std::remove_cv_t<decltype(Row::kMember)>>::Returned;

void WriteHeader(const items::Stream& request, const CallFrame& frame, int methodId) {
    IntMarshaller::Encode(request, frame.objectId, frame.connection);
    relay::ByteMarshaller::Encode(request, frame.moduleId, frame.connection);
    IntMarshaller::Encode(request, methodId, frame.connection);
}

// The qualified name of a proxy method, and the interface and method as the messages name them.
std::string FunctionOf(const CallFrame& frame, const char* method) {
    return std::string("vexo::iface::depoti::") + frame.interfaceName + "Proxy::" + method;
}

std::string CallName(const CallFrame& frame, const char* method) {
    return std::string(frame.interfaceName) + "." + method;
}

// `line` is that of the caller's check, so that the record points at what was found.
void ReportLostReply(const CallFrame& frame, const char* method, int line) {
    records::Fatal("depotiproxy.cpp", line, FunctionOf(frame, method),
                   "The connection was lost unexpectedly during method call but '" +
                       CallName(frame, method) + "' has a return value or out params!");
}

void ReportTooLarge(const CallFrame& frame, const char* method, int line) {
    records::Fatal("depotiproxy.cpp", line, FunctionOf(frame, method),
                   "The request of '" + CallName(frame, method) +
                       "' is larger than the largest message: not sent");
}

template <class Items, class Parameters, std::size_t... I>
void EncodeRequest(const items::Stream& request, const Parameters& parameters,
                   const CallFrame& frame, std::index_sequence<I...>) {
    (items::Encode<MarshallerAt<I, Items>>(request, std::get<I>(parameters), frame.connection,
                                           frame.brokers),
     ...);
}

// The out-parameters follow the request items; their reply items follow the return value.
template <class Results, std::size_t First, std::size_t Skip, class Parameters, std::size_t... J>
void DecodeOuts(const items::Stream& reply, Parameters& parameters, const CallFrame& frame,
                std::index_sequence<J...>) {
    ((std::get<First + J>(parameters) =
          items::Decode<MarshallerAt<Skip + J, Results>>(reply, frame.connection, frame.brokers)),
     ...);
}

// No caller may read a value left over from before a call that gave no reply.
template <std::size_t First, class Parameters, std::size_t... J>
void ClearOuts(Parameters& parameters, std::index_sequence<J...>) {
    ((std::get<First + J>(parameters) =
          std::remove_reference_t<std::tuple_element_t<First + J, Parameters>>{}),
     ...);
}

// Every item of a reply, decoded and let go at once: what it names is given back to the peer.
template <class Results, std::size_t... I>
void DropReply(const items::Stream& reply, const items::Handler& connection,
               const items::Brokers& brokers, std::index_sequence<I...>) {
    (static_cast<void>(items::Decode<MarshallerAt<I, Results>>(reply, connection, brokers)), ...);
}

// A reply that names objects still counts them for this end when it comes after its call gave
// up, so the call leaves the runtime a way to give them back; other late replies are dropped.
template <class Results>
std::shared_ptr<relay::ByteStream> Send(const CallFrame& frame,
                                        std::shared_ptr<relay::ByteStream> request) {
    if constexpr (protocol::NamesObjects<Results>::value) {
        return frame.connection->SendWithLateReply(
            std::move(request), [brokers = frame.brokers](const items::Stream& reply,
                                                          const items::Handler& connection) {
                DropReply<Results>(reply, connection, brokers,
                                   std::make_index_sequence<kCountOf<Results>>());
            });
    } else {
        return frame.connection->Send(std::move(request), true);
    }
}

// Gives the reply back however its decoding ends: until then, a reply still arriving keeps
// its connection's reader.
class FreedOnReturn {
public:
    FreedOnReturn(const CallFrame& frame, std::shared_ptr<relay::ByteStream>& reply)
        : frame_(frame), reply_(reply) {}
    FreedOnReturn(const FreedOnReturn&) = delete;
    FreedOnReturn& operator=(const FreedOnReturn&) = delete;
    ~FreedOnReturn() { frame_.connection->Free(std::move(reply_)); }

private:
    const CallFrame& frame_;
    std::shared_ptr<relay::ByteStream>& reply_;
};

// No results to decode: reported, the out-parameters cleared, the empty reply still given back.
template <class Returned, std::size_t First, class Parameters, class Outs>
Returned LostReply(const CallFrame& frame, const char* method, int line, Parameters& parameters,
                   Outs outs) {
    ReportLostReply(frame, method, line);
    ClearOuts<First>(parameters, outs);
    frame.connection->Free(nullptr);
    return Returned();
}

// The one call procedure of every proxy method, read from the method's row: size, allocate,
// header, encode the in-arguments, send, decode the return value and then the out-parameters,
// free the reply. `parameters` are the proxy method's own, in order.
template <class Row, class... Parameters>
ReturnedBy<Row> Call(const CallFrame& frame, Parameters&... parameters) {
    using Member = Signature<std::remove_cv_t<decltype(Row::kMember)>>;
    using Returned = typename Member::Returned;
    using Items = typename Row::Items;
    using Results = typename Row::Results;
    constexpr bool kHasReturn = !std::is_void_v<Returned>;
    constexpr std::size_t kIns = kCountOf<Items>;
    constexpr std::size_t kOuts = sizeof...(Parameters) - kIns;
    constexpr std::size_t kSkip = kHasReturn ? 1 : 0;
    static_assert(sizeof...(Parameters) == Member::kParameters, "every parameter is passed on");
    static_assert(kCountOf<Results> == kSkip + kOuts,
                  "one reply marshaller for the return value and for each out-parameter");
    static_assert(protocol::kServes<typename Member::Interface, Row>,
                  "the row is one that the interface's stub serves");
    const auto ins = std::make_index_sequence<kIns>();
    const auto outs = std::make_index_sequence<kOuts>();

    std::tuple<Parameters&...> all(parameters...);
    // The request items are the first parameters.
    const std::int64_t size =
        items::SizeOf<typename MarshallersOf<Items>::type>(protocol::kHeaderSize, all, ins);
    if (size > INT_MAX ||
        static_cast<std::uint64_t>(size) > relay::Settings::Get().maxMessageSize) {
        ReportTooLarge(frame, Row::kName, __LINE__);
        ClearOuts<kIns>(all, outs);
        return Returned();
    }
    std::shared_ptr<relay::ByteStream> request = frame.connection->Allocate(static_cast<int>(size));
    // The arguments outlive the call: long ones are sent from where they are. The reply is
    // decoded here and freed however that ends: a long one is read as it is decoded.
    request->AllowLending();
    request->AllowArrivingReply();
    WriteHeader(request, frame, Row::kId);
    EncodeRequest<Items>(request, all, frame, ins);

    std::shared_ptr<relay::ByteStream> reply = Send<Results>(frame, std::move(request));

    if constexpr (kHasReturn || kOuts > 0) {
        if (!reply) return LostReply<Returned, kIns>(frame, Row::kName, __LINE__, all, outs);
    }
    const FreedOnReturn freed{frame, reply};
    try {
        if constexpr (kHasReturn) {
            Returned result =
                items::Decode<MarshallerAt<0, Results>>(reply, frame.connection, frame.brokers);
            DecodeOuts<Results, kIns, kSkip>(reply, all, frame, outs);
            return result;
        } else {
            DecodeOuts<Results, kIns, kSkip>(reply, all, frame, outs);
        }
    } catch (const relay::StreamError&) {
        // The rest of a reply read as it was decoded did not come, and the connection ended:
        // the call is lost as it would be had the connection ended before its reply. A reply
        // that came whole and does not decode is the caller's to know of.
        if (frame.connection->IsConnected()) throw;
        return LostReply<Returned, kIns>(frame, Row::kName, __LINE__, all, outs);
    }
}

}  // namespace

// --- Shared by the five proxies ---

template <class Interface>
ProxyBase<Interface>::ProxyBase(int objectId,
                                std::shared_ptr<relay::ConnectionHandler> connectionHandler,
                                std::shared_ptr<InterfaceBrokers> brokers)
    : objectId(objectId),
      connectionHandler(std::move(connectionHandler)),
      brokers(std::move(brokers)),
      moduleId(this->connectionHandler->GetModuleId(protocol::kModuleName)),
      referenceCount(1) {}

template <class Interface>
ProxyBase<Interface>::~ProxyBase() {
    try {
        Release();
    } catch (...) {
        // A destructor must not throw; the peer loses these references with the connection.
    }
}

template <class Interface>
std::shared_ptr<relay::ConnectionHandler> ProxyBase<Interface>::GetConnectionHandler() {
    return connectionHandler;
}

template <class Interface>
void ProxyBase<Interface>::Release() {
    std::shared_ptr<relay::ByteStream> request =
        connectionHandler->Allocate(protocol::kReleaseCallSize);
    WriteHeader(request, Frame(), protocol::InterfaceInfo<Interface>::kReleaseId);
    // Only the destructor calls this, when no owner is left to count further references.
    IntMarshaller::Encode(request, referenceCount, connectionHandler);
    connectionHandler->Free(connectionHandler->Send(std::move(request), true));
    connectionHandler->RemoveProxy(objectId);
}

template <class Interface>
int ProxyBase<Interface>::GetObjectId() {
    return objectId;
}

template <class Interface>
void ProxyBase<Interface>::IncreaseReferenceCount() {
    std::lock_guard<std::mutex> lock(referenceCountMutex);
    ++referenceCount;
}

template <class Interface>
const char* ProxyBase<Interface>::InterfaceName() {
    return protocol::InterfaceInfo<Interface>::kName;
}

template <class Interface>
CallFrame ProxyBase<Interface>::Frame() const {
    return {connectionHandler, brokers, objectId, moduleId,
            protocol::InterfaceInfo<Interface>::kName};
}

template class ProxyBase<IDepot>;
template class ProxyBase<IFileRecoveryListener>;
template class ProxyBase<IFileRecoverySession>;
template class ProxyBase<IFilesRecoveredListener>;
template class ProxyBase<IFile>;

// --- DepotProxy ---

DepotProxy::DepotProxy(int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
                       std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyBase(objectId, std::move(connectionHandler), std::move(brokers)) {}

void DepotProxy::method2(const std::string& text) {
    return Call<protocol::Method2>(Frame(), text);
}

std::shared_ptr<IFile> DepotProxy::getFile(int value) {
    return Call<protocol::GetFile>(Frame(), value);
}

std::shared_ptr<IFile> DepotProxy::createFile(FileType fileType, int& outValue) {
    return Call<protocol::CreateFile>(Frame(), fileType, outValue);
}

std::shared_ptr<IFile> DepotProxy::createFileWithName(FileType fileType,
                                                      const std::string& fileName, int& outValue) {
    return Call<protocol::CreateFileWithName>(Frame(), fileType, fileName, outValue);
}

std::string DepotProxy::getFileName(FileType fileType, const std::string& text, int value) {
    return Call<protocol::GetFileName>(Frame(), fileType, text, value);
}

void DepotProxy::method7(int value) {
    return Call<protocol::Method7>(Frame(), value);
}

void DepotProxy::method8(int value) {
    return Call<protocol::Method8>(Frame(), value);
}

void DepotProxy::method9(const FilesList& files) {
    return Call<protocol::Method9>(Frame(), files);
}

std::string DepotProxy::getJdfJmfDisk() {
    return Call<protocol::GetJdfJmfDisk>(Frame());
}

void DepotProxy::method11(std::shared_ptr<IFileRecoveryListener> listener) {
    return Call<protocol::Method11>(Frame(), listener);
}

// --- FileRecoveryListenerProxy ---

FileRecoveryListenerProxy::FileRecoveryListenerProxy(
    int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyBase(objectId, std::move(connectionHandler), std::move(brokers)) {}

void FileRecoveryListenerProxy::method13(std::shared_ptr<IFileRecoverySession> recoverySession) {
    return Call<protocol::Method13>(Frame(), recoverySession);
}

// --- FileRecoverySessionProxy ---

FileRecoverySessionProxy::FileRecoverySessionProxy(
    int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyBase(objectId, std::move(connectionHandler), std::move(brokers)) {}

bool FileRecoverySessionProxy::tryIncrementFilePersistency(int value) {
    return Call<protocol::TryIncrementFilePersistency>(Frame(), value);
}

void FileRecoverySessionProxy::method16(FileType fileType,
                                        std::shared_ptr<IFilesRecoveredListener> listener) {
    return Call<protocol::Method16>(Frame(), fileType, listener);
}

// --- FilesRecoveredListenerProxy ---

FilesRecoveredListenerProxy::FilesRecoveredListenerProxy(
    int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyBase(objectId, std::move(connectionHandler), std::move(brokers)) {}

void FilesRecoveredListenerProxy::method18(const std::vector<RecoveredFile>& files, bool flag1,
                                           bool flag2) {
    return Call<protocol::Method18>(Frame(), files, flag1, flag2);
}

// --- FileProxy ---

FileProxy::FileProxy(int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
                     std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyBase(objectId, std::move(connectionHandler), std::move(brokers)) {}

bool FileProxy::openFile(OpenMode openMode, std::string& outText) {
    return Call<protocol::OpenFile>(Frame(), openMode, outText);
}

void FileProxy::method21(OpenMode openMode) {
    return Call<protocol::Method21>(Frame(), openMode);
}

}  // namespace vexo::iface::depoti
