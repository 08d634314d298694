#include "depotiproxy.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <relay/bytestream.h>
#include <relay/errors.h>
#include <relay/marshallers.h>
#include <relay/settings.h>

#include <depoti/marshallers.h>
#include <depoti/pipelined.h>

#include "depotiitems.h"
#include "depotipipelined.h"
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
relay::ConnectionHandler::LateReply LateReplyOf(const CallFrame& frame) {
    if constexpr (protocol::NamesObjects<Results>::value) {
        return [brokers = frame.brokers](const items::Stream& reply,
                                         const items::Handler& connection) {
            DropReply<Results>(reply, connection, brokers,
                               std::make_index_sequence<kCountOf<Results>>());
        };
    } else {
        return nullptr;
    }
}

template <class Results>
std::shared_ptr<relay::ByteStream> Send(const CallFrame& frame,
                                        std::shared_ptr<relay::ByteStream> request) {
    if constexpr (protocol::NamesObjects<Results>::value) {
        return frame.connection->SendWithLateReply(std::move(request), LateReplyOf<Results>(frame));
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

// What a row's call procedure knows of its member.
template <class Row>
struct Procedure {
    using Member = Signature<std::remove_cv_t<decltype(Row::kMember)>>;
    using Returned = typename Member::Returned;
    using Items = typename Row::Items;
    using Results = typename Row::Results;
    static constexpr bool kHasReturn = !std::is_void_v<Returned>;
    static constexpr std::size_t kIns = kCountOf<Items>;
    static constexpr std::size_t kOuts = Member::kParameters - kIns;
    static constexpr std::size_t kSkip = kHasReturn ? 1 : 0;
    static_assert(kCountOf<Results> == kSkip + kOuts,
                  "one reply marshaller for the return value and for each out-parameter");
    static_assert(protocol::kServes<typename Member::Interface, Row>,
                  "the row is one that the interface's stub serves");
};

// The first half of the call procedure, read from the method's row: size, allocate, header,
// encode the in-arguments (the first items of `parameters`). Empty when too large (reported).
// With `lend`, long arguments are sent from where they are: their caller waits for the call.
template <class Row, class Parameters>
std::shared_ptr<relay::ByteStream> Encoded(const CallFrame& frame, const Parameters& parameters,
                                           bool lend) {
    using P = Procedure<Row>;
    const auto ins = std::make_index_sequence<P::kIns>();
    const std::int64_t size = items::SizeOf<typename MarshallersOf<typename P::Items>::type>(
        protocol::kHeaderSize, parameters, ins);
    if (size > INT_MAX || static_cast<std::uint64_t>(size) > relay::Settings::MaxMessageSize()) {
        ReportTooLarge(frame, Row::kName, __LINE__);
        return nullptr;
    }
    std::shared_ptr<relay::ByteStream> request = frame.connection->Allocate(static_cast<int>(size));
    // Long arguments that outlive the call are sent from where they are. A reply decoded at once
    // (the synchronous call) is read as it is decoded when it is long.
    if (lend) {
        request->AllowLending();
        request->AllowArrivingReply();
    }
    WriteHeader(request, frame, Row::kId);
    EncodeRequest<typename P::Items>(request, parameters, frame, ins);
    return request;
}

// The second half: decode the return value and then the out-parameters (the items of `all`
// from `First` on), free the reply.
template <class Row, std::size_t First, class Parameters>
ReturnedBy<Row> Decoded(const CallFrame& frame, std::shared_ptr<relay::ByteStream> reply,
                        Parameters& all) {
    using P = Procedure<Row>;
    using Returned = typename P::Returned;
    using Results = typename P::Results;
    const auto outs = std::make_index_sequence<P::kOuts>();
    if constexpr (P::kHasReturn || P::kOuts > 0) {
        if (!reply) return LostReply<Returned, First>(frame, Row::kName, __LINE__, all, outs);
    }
    const FreedOnReturn freed{frame, reply};
    try {
        if constexpr (P::kHasReturn) {
            Returned result =
                items::Decode<MarshallerAt<0, Results>>(reply, frame.connection, frame.brokers);
            DecodeOuts<Results, First, P::kSkip>(reply, all, frame, outs);
            return result;
        } else {
            DecodeOuts<Results, First, P::kSkip>(reply, all, frame, outs);
        }
    } catch (const relay::StreamError&) {
        // The rest of a reply read as it was decoded did not come, and the connection ended:
        // the call is lost as it would be had the connection ended before its reply. A reply
        // that came whole and does not decode is the caller's to know of.
        if (frame.connection->IsConnected()) throw;
        return LostReply<Returned, First>(frame, Row::kName, __LINE__, all, outs);
    }
}

// The one call procedure of every proxy method: encode, send, decode. `parameters` are the
// proxy method's own, in order.
template <class Row, class... Parameters>
ReturnedBy<Row> Call(const CallFrame& frame, Parameters&... parameters) {
    using P = Procedure<Row>;
    static_assert(sizeof...(Parameters) == P::Member::kParameters, "every parameter is passed on");
    std::tuple<Parameters&...> all(parameters...);
    // The arguments outlive the call.
    std::shared_ptr<relay::ByteStream> request = Encoded<Row>(frame, all, true);
    if (!request) {
        ClearOuts<P::kIns>(all, std::make_index_sequence<P::kOuts>());
        return typename P::Returned();
    }
    std::shared_ptr<relay::ByteStream> reply = Send<typename P::Results>(frame, std::move(request));
    return Decoded<Row, P::kIns>(frame, std::move(reply), all);
}

}  // namespace

// --- Shared by the five proxies ---

template <class Interface>
ProxyBase<Interface>::ProxyBase(int id, std::shared_ptr<relay::ConnectionHandler> connection,
                                std::shared_ptr<InterfaceBrokers> holder)
    : objectId(id),
      connectionHandler(std::move(connection)),
      brokers(std::move(holder)),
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

DepotProxy::DepotProxy(int id, std::shared_ptr<relay::ConnectionHandler> connection,
                       std::shared_ptr<InterfaceBrokers> holder)
    : ProxyBase(id, std::move(connection), std::move(holder)) {}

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
    int id, std::shared_ptr<relay::ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> holder)
    : ProxyBase(id, std::move(connection), std::move(holder)) {}

void FileRecoveryListenerProxy::method13(std::shared_ptr<IFileRecoverySession> recoverySession) {
    return Call<protocol::Method13>(Frame(), recoverySession);
}

// --- FileRecoverySessionProxy ---

FileRecoverySessionProxy::FileRecoverySessionProxy(
    int id, std::shared_ptr<relay::ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> holder)
    : ProxyBase(id, std::move(connection), std::move(holder)) {}

bool FileRecoverySessionProxy::tryIncrementFilePersistency(int value) {
    return Call<protocol::TryIncrementFilePersistency>(Frame(), value);
}

void FileRecoverySessionProxy::method16(FileType fileType,
                                        std::shared_ptr<IFilesRecoveredListener> listener) {
    return Call<protocol::Method16>(Frame(), fileType, listener);
}

// --- FilesRecoveredListenerProxy ---

FilesRecoveredListenerProxy::FilesRecoveredListenerProxy(
    int id, std::shared_ptr<relay::ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> holder)
    : ProxyBase(id, std::move(connection), std::move(holder)) {}

void FilesRecoveredListenerProxy::method18(const std::vector<RecoveredFile>& files, bool flag1,
                                           bool flag2) {
    return Call<protocol::Method18>(Frame(), files, flag1, flag2);
}

// --- FileProxy ---

FileProxy::FileProxy(int id, std::shared_ptr<relay::ConnectionHandler> connection,
                     std::shared_ptr<InterfaceBrokers> holder)
    : ProxyBase(id, std::move(connection), std::move(holder)) {}

bool FileProxy::openFile(OpenMode openMode, std::string& outText) {
    return Call<protocol::OpenFile>(Frame(), openMode, outText);
}

void FileProxy::method21(OpenMode openMode) {
    return Call<protocol::Method21>(Frame(), openMode);
}

// --- The pipelined form: the same two halves of each row's call procedure, run apart ---

namespace {

template <class Member>
struct ParametersOf;
template <class R, class I, class... P>
struct ParametersOf<R (I::*)(P...)> {
    using type = std::tuple<P...>;
};

// The type of a row's member's parameter `I`, as the pipelined form passes its address.
template <class Row, std::size_t I>
using ParameterAt = std::decay_t<
    std::tuple_element_t<I, typename ParametersOf<std::remove_cv_t<decltype(Row::kMember)>>::type>>;

template <class Row>
struct Pipelined {
    using P = Procedure<Row>;
    using Interface = typename P::Member::Interface;
    using Proxy = ProxyBase<Interface>;

    template <std::size_t... I>
    static auto Ins(const void* const* ins, std::index_sequence<I...>) {
        return std::tuple<const ParameterAt<Row, I>&...>(
            *static_cast<const ParameterAt<Row, I>*>(ins[I])...);
    }
    template <std::size_t... J>
    static auto Outs(void* const* outs, std::index_sequence<J...>) {
        return std::tuple<ParameterAt<Row, P::kIns + J>&...>(
            *static_cast<ParameterAt<Row, P::kIns + J>*>(outs[J])...);
    }
    static CallFrame FrameOf(void* proxy) { return static_cast<Proxy*>(proxy)->Frame(); }

    static void* ProxyOf(void* object) {
        return dynamic_cast<Proxy*>(static_cast<Interface*>(object));
    }
    static const std::shared_ptr<relay::ConnectionHandler>& Connection(void* proxy) {
        return FrameOf(proxy).connection;
    }
    static std::shared_ptr<relay::ByteStream> Encode(void* proxy, const void* const* ins) {
        // Its caller does not wait for the send: nothing is lent.
        return Encoded<Row>(FrameOf(proxy), Ins(ins, std::make_index_sequence<P::kIns>()), false);
    }
    static relay::ConnectionHandler::LateReply Late(void* proxy) {
        return LateReplyOf<typename P::Results>(FrameOf(proxy));
    }
    static void Decode(void* proxy, std::shared_ptr<relay::ByteStream> reply, void* returned,
                       void* const* outs) {
        auto values = Outs(outs, std::make_index_sequence<P::kOuts>());
        if constexpr (P::kHasReturn) {
            *static_cast<typename P::Returned*>(returned) =
                Decoded<Row, 0>(FrameOf(proxy), std::move(reply), values);
        } else {
            Decoded<Row, 0>(FrameOf(proxy), std::move(reply), values);
        }
    }
    static void Unsent(void* const* outs) {
        auto values = Outs(outs, std::make_index_sequence<P::kOuts>());
        ClearOuts<0>(values, std::make_index_sequence<P::kOuts>());
    }
};

template <class... Rows>
void AddRows(std::vector<pipelined::RowProcedure>& table, protocol::Methods<Rows...>) {
    (table.push_back({&typeid(pipelined::MethodTag<Rows::kMember>), &Pipelined<Rows>::ProxyOf,
                      &Pipelined<Rows>::Connection, &Pipelined<Rows>::Encode,
                      &Pipelined<Rows>::Late, &Pipelined<Rows>::Decode, &Pipelined<Rows>::Unsent}),
     ...);
}

}  // namespace

const pipelined::RowProcedure* pipelined::FindRow(const std::type_info& method) {
    static const std::vector<RowProcedure> rows = [] {
        std::vector<RowProcedure> table;
        AddRows(table, protocol::InterfaceInfo<IDepot>::Rows());
        AddRows(table, protocol::InterfaceInfo<IFileRecoveryListener>::Rows());
        AddRows(table, protocol::InterfaceInfo<IFileRecoverySession>::Rows());
        AddRows(table, protocol::InterfaceInfo<IFilesRecoveredListener>::Rows());
        AddRows(table, protocol::InterfaceInfo<IFile>::Rows());
        return table;
    }();
    for (const RowProcedure& row : rows) {
        if (*row.method == method) return &row;
    }
    return nullptr;
}

}  // namespace vexo::iface::depoti
