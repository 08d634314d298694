// The method table: what both ends of a connection must agree on. One row per method (its wire
// id, the interface member it calls, the marshallers of its request and reply items) and one per
// interface (its name, release id, the lines of the stubs' records and its rows). The proxies'
// call procedure and the stubs' dispatch both read the rows, so adding a method or an argument is
// an edit here (and in the interface and its implementation), and a row that does not fit the
// member it names does not compile on either side.
#pragma once

#include <type_traits>

#include <relay/marshallers.h>

#include <depoti/interfaces.h>
#include <depoti/marshallers.h>

namespace vexo::iface::depoti::protocol {

constexpr const char* kModuleName = "depoti";
// The server's name towards the runtime, the same text as the records' tag.
constexpr const char* kServerName = "DEPOTI";
constexpr const char* kVersion = "0.1.0";
// Handed to the runtime at each registration; clients see it in the handshake.
constexpr const char* kProtocolChecksum = "DDCC2352C5D1634BDD27E2A40692A75C";

// Request header: object id (4), module id (1), method id (4).
constexpr int kHeaderSize = 9;
constexpr int kReleaseCallSize = kHeaderSize + 4;
// Sent to object id 0 with module id 0; answered by the registered Depot's stub only.
constexpr int kConnectCall = 0;

// The marshallers of a row: the request items (the in-parameters, in order), and the reply
// items (the return value, if any, then the out-parameters in order).
template <class... Marshallers>
struct Request {};
template <class... Marshallers>
struct Reply {};

// One method: its wire id, the interface member it calls and the marshallers of its items. Method
// ids are unique across all five interfaces, so an id alone names its interface. A row is a
// struct deriving from this, with the method's name as the records give it in `kName`.
template <int Id, auto Member, class RequestItems, class ReplyItems>
struct Method {
    static constexpr int kId = Id;
    static constexpr auto kMember = Member;
    using Items = RequestItems;
    using Results = ReplyItems;
};

template <class... Rows>
struct Methods {};

using relay::BoolMarshaller;
using relay::IntMarshaller;
using relay::StringMarshaller;

// --- The rows ---

struct Method2 : Method<2, &IDepot::method2, Request<StringMarshaller>, Reply<>> {
    static constexpr char kName[] = "method2";
};
struct GetFile : Method<3, &IDepot::getFile, Request<IntMarshaller>, Reply<FileMarshaller>> {
    static constexpr char kName[] = "getFile";
};
struct CreateFile : Method<4, &IDepot::createFile, Request<FileTypeMarshaller>,
                           Reply<FileMarshaller, IntMarshaller>> {
    static constexpr char kName[] = "createFile";
};
struct CreateFileWithName
    : Method<5, &IDepot::createFileWithName, Request<FileTypeMarshaller, StringMarshaller>,
             Reply<FileMarshaller, IntMarshaller>> {
    static constexpr char kName[] = "createFileWithName";
};
struct GetFileName
    : Method<6, &IDepot::getFileName, Request<FileTypeMarshaller, StringMarshaller, IntMarshaller>,
             Reply<StringMarshaller>> {
    static constexpr char kName[] = "getFileName";
};
struct Method7 : Method<7, &IDepot::method7, Request<IntMarshaller>, Reply<>> {
    static constexpr char kName[] = "method7";
};
struct Method8 : Method<8, &IDepot::method8, Request<IntMarshaller>, Reply<>> {
    static constexpr char kName[] = "method8";
};
struct Method9 : Method<9, &IDepot::method9, Request<FilesListMarshaller>, Reply<>> {
    static constexpr char kName[] = "method9";
};
struct GetJdfJmfDisk : Method<10, &IDepot::getJdfJmfDisk, Request<>, Reply<StringMarshaller>> {
    static constexpr char kName[] = "getJdfJmfDisk";
};
struct Method11 : Method<11, &IDepot::method11, Request<FileRecoveryListenerMarshaller>, Reply<>> {
    static constexpr char kName[] = "method11";
};

struct Method13 : Method<13, &IFileRecoveryListener::method13,
                         Request<FileRecoverySessionMarshaller>, Reply<>> {
    static constexpr char kName[] = "method13";
};

struct TryIncrementFilePersistency : Method<15, &IFileRecoverySession::tryIncrementFilePersistency,
                                            Request<IntMarshaller>, Reply<BoolMarshaller>> {
    static constexpr char kName[] = "tryIncrementFilePersistency";
};
struct Method16 : Method<16, &IFileRecoverySession::method16,
                         Request<FileTypeMarshaller, FilesRecoveredListenerMarshaller>, Reply<>> {
    static constexpr char kName[] = "method16";
};

struct Method18
    : Method<18, &IFilesRecoveredListener::method18,
             Request<RecoveredFilesListMarshaller, BoolMarshaller, BoolMarshaller>, Reply<>> {
    static constexpr char kName[] = "method18";
};

struct OpenFile : Method<20, &IFile::openFile, Request<OpenModeMarshaller>,
                         Reply<BoolMarshaller, StringMarshaller>> {
    static constexpr char kName[] = "openFile";
};
struct Method21 : Method<21, &IFile::method21, Request<OpenModeMarshaller>, Reply<>> {
    static constexpr char kName[] = "method21";
};

// --- The interfaces: the name under which their stubs are asked for and released, the id of
// their release call, the lines under which their stubs report "Unsupported method" and
// "Negative reference count", and the rows their stubs serve. ---

template <class Interface>
struct InterfaceInfo;

template <>
struct InterfaceInfo<IDepot> {
    static constexpr const char* kName = "Depot";
    static constexpr int kReleaseId = 1;
    static constexpr int kUnsupportedLine = 265;
    static constexpr int kNegativeCountLine = 283;
    using Rows = Methods<Method2, GetFile, CreateFile, CreateFileWithName, GetFileName, Method7,
                         Method8, Method9, GetJdfJmfDisk, Method11>;
};

template <>
struct InterfaceInfo<IFileRecoveryListener> {
    static constexpr const char* kName = "FileRecoveryListener";
    static constexpr int kReleaseId = 12;
    static constexpr int kUnsupportedLine = 358;
    static constexpr int kNegativeCountLine = 376;
    using Rows = Methods<Method13>;
};

template <>
struct InterfaceInfo<IFileRecoverySession> {
    static constexpr const char* kName = "FileRecoverySession";
    static constexpr int kReleaseId = 14;
    static constexpr int kUnsupportedLine = 471;
    static constexpr int kNegativeCountLine = 489;
    using Rows = Methods<TryIncrementFilePersistency, Method16>;
};

template <>
struct InterfaceInfo<IFilesRecoveredListener> {
    static constexpr const char* kName = "FilesRecoveredListener";
    static constexpr int kReleaseId = 17;
    static constexpr int kUnsupportedLine = 566;
    static constexpr int kNegativeCountLine = 584;
    using Rows = Methods<Method18>;
};

template <>
struct InterfaceInfo<IFile> {
    static constexpr const char* kName = "File";
    static constexpr int kReleaseId = 19;
    static constexpr int kUnsupportedLine = 682;
    static constexpr int kNegativeCountLine = 700;
    using Rows = Methods<OpenFile, Method21>;
};

// Whether `Row` is one of the rows that `Interface`'s stub serves: a proxy may call only those.
template <class Row, class Rows>
struct IsServed;
template <class Row, class... Rows>
struct IsServed<Row, Methods<Rows...>> : std::disjunction<std::is_same<Row, Rows>...> {};

template <class Interface, class Row>
constexpr bool kServes = IsServed<Row, typename InterfaceInfo<Interface>::Rows>::value;

// The marshallers of interface references: each item they decode holds a reference that the peer
// counted for this end, given back when the proxy made for it goes.
template <class Marshaller>
constexpr bool kNamesObject = std::is_same_v<Marshaller, DepotMarshaller> ||
                              std::is_same_v<Marshaller, FileRecoveryListenerMarshaller> ||
                              std::is_same_v<Marshaller, FileRecoverySessionMarshaller> ||
                              std::is_same_v<Marshaller, FilesRecoveredListenerMarshaller> ||
                              std::is_same_v<Marshaller, FileMarshaller>;

template <class Items>
struct NamesObjects;
template <class... Marshallers>
struct NamesObjects<Reply<Marshallers...>>
    : std::bool_constant<(kNamesObject<Marshallers> || ...)> {};

}  // namespace vexo::iface::depoti::protocol
