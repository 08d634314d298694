#include "depotiproxy.h"

#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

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

// An in-argument: sized and encoded into the request.
template <class M, class T>
struct InItem {
    static constexpr bool kIsOut = false;
    const T& value;
};

// An out-parameter: not sent; decoded from the reply after the return value.
template <class M, class T>
struct OutItem {
    static constexpr bool kIsOut = true;
    T& target;
};

template <class M, class T>
InItem<M, T> In(const T& value) {
    return {value};
}

template <class M, class T>
OutItem<M, T> Out(T& target) {
    return {target};
}

template <class M, class T>
int SizeOfItem(const InItem<M, T>& item) {
    return M::SizeOf(item.value);
}

template <class M, class T>
int SizeOfItem(const OutItem<M, T>&) {
    return 0;
}

template <class M, class T>
void EncodeItem(const items::Stream& request, const InItem<M, T>& item, const CallFrame& frame) {
    items::Encode<M>(request, item.value, frame.connection, frame.brokers);
}

template <class M, class T>
void EncodeItem(const items::Stream&, const OutItem<M, T>&, const CallFrame&) {}

template <class M, class T>
void DecodeItem(const items::Stream&, const InItem<M, T>&, const CallFrame&) {}

template <class M, class T>
void DecodeItem(const items::Stream& reply, const OutItem<M, T>& item, const CallFrame& frame) {
    item.target = items::Decode<M>(reply, frame.connection, frame.brokers);
}

template <class M, class T>
void ClearItem(const InItem<M, T>&) {}

// No caller may read a value left over from before a lost call.
template <class M, class T>
void ClearItem(const OutItem<M, T>& item) {
    item.target = T{};
}

// The result marshaller of a method without a return value.
struct NoResult {};

template <class M>
struct ResultOf {
    using type = items::DecodedType<M>;
};

template <>
struct ResultOf<NoResult> {
    using type = void;
};

struct Nothing {};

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

// What a method gives back when it has nothing to decode: default results, out-parameters too.
template <class Returned, class... Items>
Returned NoResults(const Items&... items) {
    (ClearItem(items), ...);
    if constexpr (!std::is_void_v<Returned>) return Returned{};
}

// The reply is still given back, empty as it is.
template <class Returned, class... Items>
Returned LostReply(const CallFrame& frame, const char* method, int line, const Items&... items) {
    ReportLostReply(frame, method, line);
    frame.connection->Free(nullptr);
    return NoResults<Returned>(items...);
}

// The one call procedure of every proxy method: size, allocate, header, encode the in-arguments,
// send, decode the return value and then the out-parameters, free the reply.
template <class ResultMarshaller, class... Items>
typename ResultOf<ResultMarshaller>::type Call(const CallFrame& frame, int methodId,
                                               const char* method, const Items&... items) {
    constexpr bool kHasReturn = !std::is_same_v<ResultMarshaller, NoResult>;
    constexpr bool kHasResults = kHasReturn || (Items::kIsOut || ...);
    using Returned = typename ResultOf<ResultMarshaller>::type;
    using Result = std::conditional_t<kHasReturn, Returned, Nothing>;

    // In 64 bits: each SizeOf saturates at INT_MAX, and their sum must not overflow.
    const std::int64_t size =
        std::int64_t{protocol::kHeaderSize} + (std::int64_t{0} + ... + SizeOfItem(items));
    if (size > INT_MAX ||
        static_cast<std::uint64_t>(size) > relay::Settings::Get().maxMessageSize) {
        ReportTooLarge(frame, method, __LINE__);
        return NoResults<Returned>(items...);
    }
    std::shared_ptr<relay::ByteStream> request =
        frame.connection->Allocate(static_cast<int>(size));
    WriteHeader(request, frame, methodId);
    (EncodeItem(request, items, frame), ...);

    std::shared_ptr<relay::ByteStream> reply = frame.connection->Send(std::move(request), true);

    [[maybe_unused]] Result result{};
    if constexpr (kHasResults) {
        if (!reply) return LostReply<Returned>(frame, method, __LINE__, items...);
        if constexpr (kHasReturn) {
            result = items::Decode<ResultMarshaller>(reply, frame.connection, frame.brokers);
        }
        (DecodeItem(reply, items, frame), ...);
    }
    frame.connection->Free(std::move(reply));
    if constexpr (kHasReturn) return result;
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
    Call<NoResult>(Frame(), protocol::kMethod2, "method2", In<StringMarshaller>(text));
}

std::shared_ptr<IFile> DepotProxy::getFile(int value) {
    return Call<FileMarshaller>(Frame(), protocol::kGetFile, "getFile", In<IntMarshaller>(value));
}

std::shared_ptr<IFile> DepotProxy::createFile(FileType fileType, int& outValue) {
    return Call<FileMarshaller>(Frame(), protocol::kCreateFile, "createFile",
                                In<FileTypeMarshaller>(fileType), Out<IntMarshaller>(outValue));
}

std::shared_ptr<IFile> DepotProxy::createFileWithName(FileType fileType,
                                                      const std::string& fileName, int& outValue) {
    return Call<FileMarshaller>(Frame(), protocol::kCreateFileWithName, "createFileWithName",
                                In<FileTypeMarshaller>(fileType), In<StringMarshaller>(fileName),
                                Out<IntMarshaller>(outValue));
}

std::string DepotProxy::getFileName(FileType fileType, const std::string& text, int value) {
    return Call<StringMarshaller>(Frame(), protocol::kGetFileName, "getFileName",
                                  In<FileTypeMarshaller>(fileType), In<StringMarshaller>(text),
                                  In<IntMarshaller>(value));
}

void DepotProxy::method7(int value) {
    Call<NoResult>(Frame(), protocol::kMethod7, "method7", In<IntMarshaller>(value));
}

void DepotProxy::method8(int value) {
    Call<NoResult>(Frame(), protocol::kMethod8, "method8", In<IntMarshaller>(value));
}

void DepotProxy::method9(const FilesList& files) {
    Call<NoResult>(Frame(), protocol::kMethod9, "method9", In<FilesListMarshaller>(files));
}

std::string DepotProxy::getJdfJmfDisk() {
    return Call<StringMarshaller>(Frame(), protocol::kGetJdfJmfDisk, "getJdfJmfDisk");
}

void DepotProxy::method11(std::shared_ptr<IFileRecoveryListener> listener) {
    Call<NoResult>(Frame(), protocol::kMethod11, "method11",
                   In<FileRecoveryListenerMarshaller>(listener));
}

// --- FileRecoveryListenerProxy ---

FileRecoveryListenerProxy::FileRecoveryListenerProxy(
    int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyBase(objectId, std::move(connectionHandler), std::move(brokers)) {}

void FileRecoveryListenerProxy::method13(std::shared_ptr<IFileRecoverySession> recoverySession) {
    Call<NoResult>(Frame(), protocol::kMethod13, "method13",
                   In<FileRecoverySessionMarshaller>(recoverySession));
}

// --- FileRecoverySessionProxy ---

FileRecoverySessionProxy::FileRecoverySessionProxy(
    int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyBase(objectId, std::move(connectionHandler), std::move(brokers)) {}

bool FileRecoverySessionProxy::tryIncrementFilePersistency(int value) {
    return Call<BoolMarshaller>(Frame(), protocol::kTryIncrementFilePersistency,
                                "tryIncrementFilePersistency", In<IntMarshaller>(value));
}

void FileRecoverySessionProxy::method16(FileType fileType,
                                        std::shared_ptr<IFilesRecoveredListener> listener) {
    Call<NoResult>(Frame(), protocol::kMethod16, "method16", In<FileTypeMarshaller>(fileType),
                   In<FilesRecoveredListenerMarshaller>(listener));
}

// --- FilesRecoveredListenerProxy ---

FilesRecoveredListenerProxy::FilesRecoveredListenerProxy(
    int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyBase(objectId, std::move(connectionHandler), std::move(brokers)) {}

void FilesRecoveredListenerProxy::method18(const std::vector<RecoveredFile>& files, bool flag1,
                                           bool flag2) {
    Call<NoResult>(Frame(), protocol::kMethod18, "method18",
                   In<RecoveredFilesListMarshaller>(files), In<BoolMarshaller>(flag1),
                   In<BoolMarshaller>(flag2));
}

// --- FileProxy ---

FileProxy::FileProxy(int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
                     std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyBase(objectId, std::move(connectionHandler), std::move(brokers)) {}

bool FileProxy::openFile(OpenMode openMode, std::string& outText) {
    return Call<BoolMarshaller>(Frame(), protocol::kOpenFile, "openFile",
                                In<OpenModeMarshaller>(openMode), Out<StringMarshaller>(outText));
}

void FileProxy::method21(OpenMode openMode) {
    Call<NoResult>(Frame(), protocol::kMethod21, "method21", In<OpenModeMarshaller>(openMode));
}

}  // namespace vexo::iface::depoti
