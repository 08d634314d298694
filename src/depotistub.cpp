#include "depotistub.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <relay/bytestream.h>
#include <relay/little_endian.h>
#include <relay/marshallers.h>
#include <relay/settings.h>

#include <depoti/marshallers.h>

#include "depotiitems.h"
#include "depotiprotocol.h"
#include "depotirecords.h"

namespace vexo::iface::depoti {
namespace {

using relay::BoolMarshaller;
using relay::IntMarshaller;
using relay::StringMarshaller;

constexpr const char* kSource = "depotistub.cpp";

// The types of `Count` elements of `Tuple`, from `Offset` on.
template <std::size_t Offset, class Tuple, class Indices>
struct SliceOf;

template <std::size_t Offset, class Tuple, std::size_t... I>
struct SliceOf<Offset, Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::tuple_element_t<Offset + I, Tuple>...>;
};

template <std::size_t Offset, std::size_t Count, class Tuple>
using Slice = typename SliceOf<Offset, Tuple, std::make_index_sequence<Count>>::type;

template <class Object, class Method, class InValues, class OutValues, std::size_t... I,
          std::size_t... J>
decltype(auto) Invoke(Object& object, Method method, InValues& in, OutValues& out,
                      std::index_sequence<I...>, std::index_sequence<J...>) {
    return (object.*method)(std::get<I>(in)..., std::get<J>(out)...);
}

template <class Interface>
std::string FunctionOf(const char* operation) {
    return std::string("vexo::iface::depoti::") + protocol::InterfaceInfo<Interface>::kName +
           "Stub::" + operation;
}

template <class Interface>
std::string Failed(const char* method) {
    return std::string("'") + protocol::InterfaceInfo<Interface>::kName + "." + method + "' failed";
}

template <class Marshallers, class Values, std::size_t... I>
void EncodeReply(const items::Stream& reply, const Values& values, const items::Handler& handler,
                 const items::Brokers& brokers, std::index_sequence<I...>) {
    (items::Encode<std::tuple_element_t<I, Marshallers>>(reply, std::get<I>(values), handler,
                                                         brokers),
     ...);
}

// Strings done with are handed back: a long one's buffer serves the next long string decoded.
void RecycleValue(std::string& value) {
    relay::StringMarshaller::Recycle(std::move(value));
}
template <class T>
void RecycleValue(T&) {}

template <class Values>
void RecycleValues(Values& values) {
    std::apply([](auto&... value) { (RecycleValue(value), ...); }, values);
}

// A reply's results, kept until it is sent; then their strings are handed back.
template <class Values>
struct SentResults {
    explicit SentResults(Values&& sent) : values(std::move(sent)) {}
    SentResults(const SentResults&) = delete;
    SentResults& operator=(const SentResults&) = delete;
    SentResults(SentResults&&) = delete;
    SentResults& operator=(SentResults&&) = delete;
    ~SentResults() { RecycleValues(values); }
    Values values;
};

}  // namespace

// --- Shared by the five stubs ---

template <class D, class I>
StubBase<D, I>::StubBase(void* servant, int id, HandlerPtr handler,
                         std::shared_ptr<InterfaceBrokers> holder, std::shared_ptr<I> served)
    : servantPointer(servant),
      objectId(id),
      implementation(served),
      connection(handler),
      brokers(std::move(holder)),
      referenceCount(1),
      moduleId(handler->GetModuleId(protocol::kModuleName)) {}

template <class D, class I>
int StubBase<D, I>::GetObjectId() {
    return objectId;
}

template <class D, class I>
void* StubBase<D, I>::GetImplementation() {
    return servantPointer;
}

template <class D, class I>
void StubBase<D, I>::IncreaseReferenceCount() {
    referenceCount.fetch_add(1);
}

template <class D, class I>
int StubBase<D, I>::DecreaseReferenceCount(int count) {
    // The count comes from the peer: whatever it is, the arithmetic wraps instead of overflowing.
    const int now = static_cast<int>(static_cast<std::uint32_t>(referenceCount.fetch_sub(count)) -
                                     static_cast<std::uint32_t>(count));
    if (now < 0) {
        records::Fatal(kSource, protocol::InterfaceInfo<I>::kNegativeCountLine,
                       FunctionOf<I>("DecreaseReferenceCount"), "Negative reference count");
    }
    return now;
}

template <class D, class I>
bool StubBase<D, I>::IsValid() {
    return true;
}

template <class D, class I>
std::shared_ptr<I> StubBase<D, I>::GetInstance() {
    return implementation;
}

template <class D, class I>
int StubBase<D, I>::ReadMethodId(relay::ByteStream& request) {
    request.Read(1);
    return relay::le::GetI32(request.Read(4));
}

template <class D, class I>
template <class... In, class R, class... P, class... Out>
typename StubBase<D, I>::StreamPtr StubBase<D, I>::Serve(const StreamPtr& request,
                                                         const HandlerPtr& handler,
                                                         protocol::Request<In...>,
                                                         R (I::*method)(P...), const char* name,
                                                         protocol::Reply<Out...>) {
    constexpr std::size_t kIns = sizeof...(In);
    constexpr std::size_t kOuts = sizeof...(P) - kIns;
    using Params = std::tuple<std::remove_cv_t<std::remove_reference_t<P>>...>;
    using InValues = Slice<0, kIns, Params>;
    using OutValues = Slice<kIns, kOuts, Params>;
    static_assert(sizeof...(Out) == (std::is_void_v<R> ? 0 : 1) + kOuts,
                  "one reply marshaller for the return value and for each out-parameter");

    // Braced initialisation decodes the arguments in order.
    InValues in{items::Decode<In>(request, handler, brokers)...};
    handler->Free(request);

    // Value-initialised, so an implementation that leaves an out-parameter alone sends 0 or "".
    OutValues out{};
    const auto call = [&] {
        if constexpr (std::is_void_v<R>) {
            Invoke(*implementation, method, in, out, std::make_index_sequence<kIns>(),
                   std::make_index_sequence<kOuts>());
            return out;
        } else {
            R value = Invoke(*implementation, method, in, out, std::make_index_sequence<kIns>(),
                             std::make_index_sequence<kOuts>());
            return std::tuple_cat(std::make_tuple(std::move(value)), std::move(out));
        }
    };
    // What the implementation throws reaches the runtime, which logs it with the peer and sends
    // no reply; named here by the method that failed, which only the binding knows.
    std::optional<decltype(call())> results;
    try {
        results.emplace(call());
    } catch (const std::exception& e) {
        throw std::runtime_error(Failed<I>(name) + ": " + e.what());
    } catch (...) {
        throw std::runtime_error(Failed<I>(name) + " with an unknown exception");
    }
    RecycleValues(in);

    using Marshallers = std::tuple<Out...>;
    const auto indices = std::make_index_sequence<sizeof...(Out)>();
    const std::int64_t size = items::SizeOf<Marshallers>(0, *results, indices);
    if (size > INT_MAX || static_cast<std::uint64_t>(size) > relay::Settings::MaxMessageSize()) {
        // No reply: the caller sees a lost call, not a message the runtime cannot carry.
        records::Fatal(kSource, __LINE__, FunctionOf<I>("Receive"),
                       "The reply is larger than the largest message: not sent");
        return nullptr;
    }
    StreamPtr reply = handler->Allocate(static_cast<int>(size));
    if (size < relay::ByteStream::kMinLent) {
        EncodeReply<Marshallers>(reply, *results, handler, brokers, indices);
        return reply;
    }
    // Long enough to hold a lent string: the results move into what the reply keeps until it
    // is sent, and a long string goes out from there instead of being copied in first.
    using Results = typename decltype(results)::value_type;
    const auto kept = std::make_shared<SentResults<Results>>(std::move(*results));
    reply->AllowLending(kept);
    EncodeReply<Marshallers>(reply, kept->values, handler, brokers, indices);
    return reply;
}

template <class D, class I>
typename StubBase<D, I>::StreamPtr StubBase<D, I>::Receive(StreamPtr request, HandlerPtr handler) {
    return Dispatch(ReadMethodId(*request), request, handler);
}

template <class D, class I>
typename StubBase<D, I>::StreamPtr StubBase<D, I>::Dispatch(int methodId, const StreamPtr& request,
                                                            const HandlerPtr& handler) {
    if (methodId == protocol::InterfaceInfo<I>::kReleaseId) return ServeRelease(request, handler);
    return DispatchRows(methodId, request, handler, typename protocol::InterfaceInfo<I>::Rows());
}

template <class D, class I>
template <class... Rows>
typename StubBase<D, I>::StreamPtr StubBase<D, I>::DispatchRows(int methodId,
                                                                const StreamPtr& request,
                                                                const HandlerPtr& handler,
                                                                protocol::Methods<Rows...>) {
    StreamPtr reply;
    const bool served = ((methodId == Rows::kId &&
                          (reply = Serve(request, handler, typename Rows::Items(), Rows::kMember,
                                         Rows::kName, typename Rows::Results()),
                           true)) ||
                         ...);
    return served ? reply : Unsupported();
}

template <class D, class I>
typename StubBase<D, I>::StreamPtr StubBase<D, I>::ServeRelease(const StreamPtr& request,
                                                                const HandlerPtr& handler) {
    const int count = IntMarshaller::Decode(request, handler);
    ReleaseStep(count);
    StreamPtr reply = handler->Allocate(0);
    handler->Free(request);
    return reply;
}

template <class D, class I>
void StubBase<D, I>::ReleaseStep(int count) {
    // Throws std::bad_weak_ptr when no shared pointer owns the stub.
    std::shared_ptr<relay::IStub> self = this->shared_from_this();
    // The runtime lowers the count and lets the stub go; the stub's own connection is the one
    // whose table holds it.
    connection->DecreaseStubReferenceCount(std::move(self), count,
                                           protocol::InterfaceInfo<I>::kName);
}

template <class D, class I>
typename StubBase<D, I>::StreamPtr StubBase<D, I>::Unsupported() {
    records::Fatal(kSource, protocol::InterfaceInfo<I>::kUnsupportedLine, FunctionOf<I>("Receive"),
                   "Unsupported method");
    return nullptr;
}

template class StubBase<DepotStub, IDepot>;
template class StubBase<FileRecoveryListenerStub, IFileRecoveryListener>;
template class StubBase<FileRecoverySessionStub, IFileRecoverySession>;
template class StubBase<FilesRecoveredListenerStub, IFilesRecoveredListener>;
template class StubBase<FileStub, IFile>;

// --- DepotStub ---

DepotStub::DepotStub(void* servant, int id, HandlerPtr handler,
                     std::shared_ptr<InterfaceBrokers> holder, std::shared_ptr<IDepot> served)
    : StubBase(servant, id, std::move(handler), std::move(holder), std::move(served)) {}

// Besides its rows, the Depot's stub answers the connect call.
DepotStub::StreamPtr DepotStub::Receive(StreamPtr request, HandlerPtr handler) {
    const int methodId = ReadMethodId(*request);
    if (methodId == protocol::kConnectCall) return ServeConnect(request, handler);
    return Dispatch(methodId, request, handler);
}

// The reference handed out is to this stub, under the servant it was made for, and counted by
// the runtime: the first hand-out takes the count the stub was made with. Encoding the
// implementation would key the reference by the implementation's address, which is another
// object when the broker serves each connection an object of its own: a second stub, while this
// one kept its count until the connection ended.
DepotStub::StreamPtr DepotStub::ServeConnect(const StreamPtr& request, const HandlerPtr& handler) {
    const std::string version = protocol::kVersion;
    StreamPtr reply = handler->Allocate(DepotMarshaller::SizeOf(implementation) +
                                        StringMarshaller::SizeOf(version));
    handler->Free(request);
    // Made anew only if this stub was let go meanwhile (its last reference given back).
    relay::StubFactory factory =
        [served = implementation, holder = brokers](
            void* servant, int id,
            std::shared_ptr<relay::ConnectionHandler> conn) -> std::shared_ptr<relay::IStub> {
        if (!holder->broker) return nullptr;  // emptied since: no stub, an empty reference
        return holder->broker->makeDepotStub(servant, id, std::move(conn), holder, served);
    };
    std::shared_ptr<relay::IStub> stub =
        handler->GetOrCreateStub(servantPointer, protocol::InterfaceInfo<IDepot>::kName, factory);
    unsigned char id[4];
    relay::le::PutI32(id, stub ? stub->GetObjectId() : 0);
    reply->Write(id, 4);
    StringMarshaller::Encode(reply, version, handler);
    return reply;
}

// --- FileRecoveryListenerStub ---

FileRecoveryListenerStub::FileRecoveryListenerStub(void* servant, int id, HandlerPtr handler,
                                                   std::shared_ptr<InterfaceBrokers> holder,
                                                   std::shared_ptr<IFileRecoveryListener> served)
    : StubBase(servant, id, std::move(handler), std::move(holder), std::move(served)) {}

// --- FileRecoverySessionStub ---

FileRecoverySessionStub::FileRecoverySessionStub(void* servant, int id, HandlerPtr handler,
                                                 std::shared_ptr<InterfaceBrokers> holder,
                                                 std::shared_ptr<IFileRecoverySession> served)
    : StubBase(servant, id, std::move(handler), std::move(holder), std::move(served)) {}

// --- FilesRecoveredListenerStub ---

FilesRecoveredListenerStub::FilesRecoveredListenerStub(
    void* servant, int id, HandlerPtr handler, std::shared_ptr<InterfaceBrokers> holder,
    std::shared_ptr<IFilesRecoveredListener> served)
    : StubBase(servant, id, std::move(handler), std::move(holder), std::move(served)) {}

// --- FileStub ---

FileStub::FileStub(void* servant, int id, HandlerPtr handler,
                   std::shared_ptr<InterfaceBrokers> holder, std::shared_ptr<IFile> served)
    : StubBase(servant, id, std::move(handler), std::move(holder), std::move(served)) {}

}  // namespace vexo::iface::depoti
