/*
 * Turns the values and object references of the depot interfaces into message bytes and back. Each
 * marshaller pairs a SizeOf, with which a message can be sized beforehand, with an Encode and a
 * Decode that must agree on field order, as the bytes carry no field names. Values are written
 * field by field and lists as a count followed by their elements. An interface reference crosses
 * as a four-byte object id: the end that serves the object finds or makes a stub for it, and the
 * other end finds or makes a proxy. The broker in the holder makes both, so it must be present
 * wherever a reference other than the empty one is converted.
 */
#include <depoti/marshallers.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <relay/bytestream.h>
#include <relay/connection_handler.h>
#include <relay/little_endian.h>
#include <relay/marshallers.h>
#include <relay/objects.h>

#include <depoti/brokers.h>

#include "depotiprotocol.h"
#include "depotirecords.h"

namespace vexo::iface::depoti {

// --- Values ---

namespace {

using relay::DoubleMarshaller;
using relay::IntMarshaller;
using relay::StringMarshaller;

// Enumeration values and list counts are raw integers, least significant byte first.
void WriteRaw(const wire::Stream& stream, int value) {
    // For example, 258 (0x00000102) is written as the bytes 02 01 00 00, whatever the byte order
    // of the machine.
    unsigned char bytes[4];
    relay::le::PutI32(bytes, value);
    stream->Write(bytes, 4);
}

int ReadRaw(const wire::Stream& stream) {
    return relay::le::GetI32(stream->Read(4));
}

// Saturates so that the size of a list too large for any message stays defined; allocating that
// size, or writing into a smaller stream, then fails in the runtime.
int AddSize(int total, int more) {
    // Compared before adding, since a signed overflow would be undefined. With `total` at INT_MAX
    // - 3, a `more` of 3 still fits and gives INT_MAX, while 4 is greater than the room left and
    // saturates. `total` must not be negative, or the subtraction itself could overflow.
    return more > INT_MAX - total ? INT_MAX : total + more;
}

// The count comes from the peer, so nothing is reserved from it: the list grows only by elements
// actually read, and a count past the end of the stream stops at the first failing read, the
// partial list going with the exception.
template <class List, class DecodeElement>
List DecodeList(const wire::Stream& stream, DecodeElement decodeElement) {
    // A zero or negative count never enters the loop and gives an empty list, with nothing read
    // beyond the count.
    const int count = ReadRaw(stream);
    List list;
    for (int i = 0; i < count; ++i) list.push_back(decodeElement());
    return list;
}

}  // namespace

// The four bytes that WriteRaw writes for any enumeration value; the two must change together.
int FileTypeMarshaller::SizeOf(FileType) {
    return 4;
}

void FileTypeMarshaller::Encode(wire::Stream stream, FileType value, wire::Handler) {
    // Relies on the implicit conversion to int; were FileType made an enum class, this would need
    // a cast.
    WriteRaw(stream, value);
}

// Values outside the enumerators are kept: the text form names them, nothing rejects them.
FileType FileTypeMarshaller::Decode(wire::Stream stream, wire::Handler) {
    return static_cast<FileType>(ReadRaw(stream));
}

int OpenModeMarshaller::SizeOf(OpenMode) {
    return 4;
}

void OpenModeMarshaller::Encode(wire::Stream stream, OpenMode value, wire::Handler) {
    WriteRaw(stream, value);
}

OpenMode OpenModeMarshaller::Decode(wire::Stream stream, wire::Handler) {
    // As with FileType, the number is not checked against the enumerators, so code that switches
    // on the mode must expect others.
    return static_cast<OpenMode>(ReadRaw(stream));
}

// Takes the name from the same field of `impl` that Encode writes, so the computed size matches
// the bytes written.
int RecoveredFileMarshaller::SizeOf(const RecoveredFile& value) {
    return AddSize(AddSize(IntMarshaller::SizeOf(value.getId()),
                           StringMarshaller::SizeOf(value.impl->fileName)),
                   DoubleMarshaller::SizeOf(value.getFileTime()));
}

// Id, name, time: this order is the wire layout. Decode reads in the same order, and a change on
// one end alone would make the other read one field's bytes as another's.
void RecoveredFileMarshaller::Encode(wire::Stream stream, const RecoveredFile& value,
                                     wire::Handler handler, wire::Brokers) {
    IntMarshaller::Encode(stream, value.getId(), handler);
    StringMarshaller::Encode(stream, value.impl->fileName, handler);
    DoubleMarshaller::Encode(stream, value.getFileTime(), handler);
}

RecoveredFile RecoveredFileMarshaller::Decode(wire::Stream stream, wire::Handler handler,
                                              wire::Brokers) {
    // Filled by separate statements because the reads must happen in wire order; as arguments of
    // one function call they could be evaluated in any order.
    RecoveredFile value;
    value.setId(IntMarshaller::Decode(stream, handler));
    value.setFileName(StringMarshaller::Decode(stream, handler));
    value.setFileTime(DoubleMarshaller::Decode(stream, handler));
    return value;
}

int RecoveredFilesListMarshaller::SizeOf(const std::vector<RecoveredFile>& value) {
    // Starts with the count's four bytes, so an empty list takes 4 and a list of two 20-byte
    // elements takes 4 + 20 + 20 = 44.
    int size = 4;
    for (const RecoveredFile& element : value) {
        size = AddSize(size, RecoveredFileMarshaller::SizeOf(element));
    }
    return size;
}

void RecoveredFilesListMarshaller::Encode(wire::Stream stream,
                                          const std::vector<RecoveredFile>& value,
                                          wire::Handler handler, wire::Brokers brokers) {
    // The count goes first, as DecodeList needs it to know how many elements to read.
    WriteRaw(stream, static_cast<int>(value.size()));
    for (const RecoveredFile& element : value) {
        RecoveredFileMarshaller::Encode(stream, element, handler, brokers);
    }
}

std::vector<RecoveredFile> RecoveredFilesListMarshaller::Decode(wire::Stream stream,
                                                                wire::Handler handler,
                                                                wire::Brokers brokers) {
    // Capturing by reference is enough here, as DecodeList calls the lambda only before it
    // returns.
    return DecodeList<std::vector<RecoveredFile>>(
        stream, [&] { return RecoveredFileMarshaller::Decode(stream, handler, brokers); });
}

int FilesListMarshaller::SizeOf(const FilesList& value) {
    int size = 4;
    // Added up one by one rather than multiplied by the count, so that AddSize can saturate at
    // each step.
    for (int element : value) size = AddSize(size, IntMarshaller::SizeOf(element));
    return size;
}

void FilesListMarshaller::Encode(wire::Stream stream, const FilesList& value, wire::Handler handler,
                                 wire::Brokers) {
    WriteRaw(stream, static_cast<int>(value.size()));
    for (int element : value) IntMarshaller::Encode(stream, element, handler);
}

FilesList FilesListMarshaller::Decode(wire::Stream stream, wire::Handler handler, wire::Brokers) {
    // Only the count is read raw; the elements go through IntMarshaller, as they do in Encode.
    return DecodeList<FilesList>(stream, [&] { return IntMarshaller::Decode(stream, handler); });
}

// --- Interface references ---

namespace {

// How each interface crosses: which end serves it, and the broker operations that make its stubs
// and proxies and find the implementation behind a stub.
template <class Interface>
struct ReferenceRow;

// The general template is only declared, so using References with an interface that has no row
// fails to compile.
template <>
struct ReferenceRow<IDepot> {
    static constexpr bool kServedByServer = true;
    static constexpr auto kMakeStub = &InterfaceBroker::makeDepotStub;
    static constexpr auto kMakeProxy = &InterfaceBroker::makeDepotProxy;
    static constexpr auto kGetInstance = &InterfaceBroker::getDepotInstance;
};

template <>
struct ReferenceRow<IFile> {
    static constexpr bool kServedByServer = true;
    static constexpr auto kMakeStub = &InterfaceBroker::makeFileStub;
    static constexpr auto kMakeProxy = &InterfaceBroker::makeFileProxy;
    static constexpr auto kGetInstance = &InterfaceBroker::getFileInstance;
};

template <>
struct ReferenceRow<IFileRecoverySession> {
    static constexpr bool kServedByServer = true;
    static constexpr auto kMakeStub = &InterfaceBroker::makeFileRecoverySessionStub;
    static constexpr auto kMakeProxy = &InterfaceBroker::makeFileRecoverySessionProxy;
    static constexpr auto kGetInstance = &InterfaceBroker::getFileRecoverySessionInstance;
};

template <>
struct ReferenceRow<IFileRecoveryListener> {
    // Listeners run the other way: the client implements them and keeps the stub, while the server
    // holds a proxy through which it calls back. Setting this to true would make each end look for
    // the object on the wrong side.
    static constexpr bool kServedByServer = false;
    static constexpr auto kMakeStub = &InterfaceBroker::makeFileRecoveryListenerStub;
    static constexpr auto kMakeProxy = &InterfaceBroker::makeFileRecoveryListenerProxy;
    static constexpr auto kGetInstance = &InterfaceBroker::getFileRecoveryListenerInstance;
};

template <>
struct ReferenceRow<IFilesRecoveredListener> {
    static constexpr bool kServedByServer = false;
    static constexpr auto kMakeStub = &InterfaceBroker::makeFilesRecoveredListenerStub;
    static constexpr auto kMakeProxy = &InterfaceBroker::makeFilesRecoveredListenerProxy;
    static constexpr auto kGetInstance = &InterfaceBroker::getFilesRecoveredListenerInstance;
};

// The runtime never gives a stub the id 0, so 0 is the empty reference in both directions.
constexpr int kEmptyReference = 0;

// `what` must end in a space, as the interface name is appended to it directly. The line is passed
// in so that the record points at the failing call and not at this helper.
template <class Interface>
void Report(const char* what, int line, const char* operation) {
    const std::string name = protocol::InterfaceInfo<Interface>::kName;
    records::Fatal("depotimarshaller.cpp", line,
                   "vexo::iface::depoti::" + name + "Marshaller::" + operation, what + name);
}

// The five reference marshallers are this one, over their row.
template <class Interface>
struct References {
    using Row = ReferenceRow<Interface>;
    using Pointer = std::shared_ptr<Interface>;

    static void Encode(const wire::Stream& stream, Pointer value, const wire::Handler& handler,
                       wire::Brokers brokers) {
        // A null `value` keeps this id and is sent as the empty reference, which is valid and not
        // reported.
        int objectId = kEmptyReference;
        if (value) {
            // Equal flags mean that this end serves the object. For IDepot on the server, true ==
            // true leads to the stub; on the client, false == true is false and leads to the proxy
            // id. For a listener on the client, false == false leads to the stub again.
            objectId = handler->IsServer() == Row::kServedByServer
                           ? StubIdFor(value, handler, std::move(brokers))
                           : ProxyIdOf(value);
            if (objectId == kEmptyReference)
                Report<Interface>("Failed to encode ", __LINE__, "Encode");
        }
        // Written after a failure too, so that the items that follow stay in their places; the
        // peer then decodes null and cannot tell the failure from a null sent on purpose.
        WriteRaw(stream, objectId);
    }

    static Pointer Decode(const wire::Stream& stream, const wire::Handler& handler,
                          wire::Brokers brokers) {
        // Read before any decision, so the stream stands at the next item whatever becomes of the
        // reference.
        const int objectId = ReadRaw(stream);
        if (objectId == kEmptyReference) return nullptr;
        // The same test as in Encode, seen from the receiving end. A listener id that reaches the
        // server gives true == false and so a proxy, while an IFile id that reaches the server
        // names one of its own stubs.
        Pointer object = handler->IsServer() == Row::kServedByServer
                             ? Served(objectId, handler, brokers)
                             : ProxyFor(objectId, handler, std::move(brokers));
        // Reported but not thrown: the caller gets null, as for an empty reference, and must be
        // ready for it.
        if (!object) Report<Interface>("Failed to decode ", __LINE__, "Decode");
        return object;
    }

private:
    // This end serves the object: the stub the runtime keeps for it, made on first use.
    static int StubIdFor(const Pointer& value, const wire::Handler& handler,
                         wire::Brokers brokers) {
        // The factory shares ownership of the implementation and the holder, and passes copies of
        // both on to the broker, so it stays usable after a call.
        relay::StubFactory factory = [value, brokers = std::move(brokers)](
                                         void* servant, int objectId,
                                         std::shared_ptr<relay::ConnectionHandler> connection) {
            return (brokers->broker.get()->*Row::kMakeStub)(servant, objectId,
                                                            std::move(connection), brokers, value);
        };
        // The address is taken from the Interface pointer, the same form in which
        // IDepotConnector::RegisterServer passes its servant. A pointer to the derived class could
        // differ under multiple inheritance, and one object would then appear as two.
        std::shared_ptr<relay::IStub> stub = handler->GetOrCreateStub(
            static_cast<void*>(value.get()), protocol::InterfaceInfo<Interface>::kName, factory);
        return stub ? stub->GetObjectId() : kEmptyReference;
    }

    // The peer serves the object: only a proxy has an id to send back.
    static int ProxyIdOf(const Pointer& value) {
        // A cast across to IProxy, which the interface itself need not know. An implementation
        // local to this end is no IProxy and gives the empty id, which Encode reports.
        std::shared_ptr<relay::IProxy> proxy = std::dynamic_pointer_cast<relay::IProxy>(value);
        return proxy ? proxy->GetObjectId() : kEmptyReference;
    }

    static Pointer Served(int objectId, const wire::Handler& handler,
                          const wire::Brokers& brokers) {
        // The object comes home: the id names a stub on this connection, and the caller receives
        // the implementation behind it with no proxy in between.
        return (brokers->broker.get()->*Row::kGetInstance)(handler->GetStub(objectId));
    }

    static Pointer ProxyFor(int objectId, const wire::Handler& handler, wire::Brokers brokers) {
        relay::ProxyFactory factory = [brokers = std::move(brokers)](
                                          int id,
                                          std::shared_ptr<relay::ConnectionHandler> connection) {
            return (brokers->broker.get()->*Row::kMakeProxy)(id, std::move(connection), brokers);
        };
        // A proxy of another interface under the id is refused before it is counted.
        auto isInterface = [](const std::shared_ptr<relay::IProxy>& proxy) {
            return std::dynamic_pointer_cast<Interface>(proxy) != nullptr;
        };
        // The runtime returns a plain IProxy, so the interface must be recovered by a cast; a null
        // result stays null and is reported by Decode.
        return std::dynamic_pointer_cast<Interface>(
            handler->GetOrCreateProxy(objectId, factory, isInterface));
    }
};

}  // namespace

// The argument is ignored, as a reference takes four bytes whether it is null or not.
int DepotMarshaller::SizeOf(std::shared_ptr<IDepot>) {
    return 4;
}

void DepotMarshaller::Encode(wire::Stream stream, std::shared_ptr<IDepot> value,
                             wire::Handler handler, wire::Brokers brokers) {
    References<IDepot>::Encode(stream, std::move(value), handler, std::move(brokers));
}

// IDepotConnector::Connect also runs this on a reply that comes too late and drops the result at
// once: decoding makes the proxy through which the reference can be given back.
std::shared_ptr<IDepot> DepotMarshaller::Decode(wire::Stream stream, wire::Handler handler,
                                                wire::Brokers brokers) {
    return References<IDepot>::Decode(stream, handler, std::move(brokers));
}

int FileRecoveryListenerMarshaller::SizeOf(std::shared_ptr<IFileRecoveryListener>) {
    return 4;
}

// Called on the client, this may create the stub through which the server will reach the listener;
// on the server it can only send back the id of a proxy.
void FileRecoveryListenerMarshaller::Encode(wire::Stream stream,
                                            std::shared_ptr<IFileRecoveryListener> value,
                                            wire::Handler handler, wire::Brokers brokers) {
    References<IFileRecoveryListener>::Encode(stream, std::move(value), handler,
                                              std::move(brokers));
}

std::shared_ptr<IFileRecoveryListener> FileRecoveryListenerMarshaller::Decode(
    wire::Stream stream, wire::Handler handler, wire::Brokers brokers) {
    return References<IFileRecoveryListener>::Decode(stream, handler, std::move(brokers));
}

int FileRecoverySessionMarshaller::SizeOf(std::shared_ptr<IFileRecoverySession>) {
    return 4;
}

// On the server the first encoding of a session makes its stub, and later ones on the same
// connection send the id of the stub kept for it.
void FileRecoverySessionMarshaller::Encode(wire::Stream stream,
                                           std::shared_ptr<IFileRecoverySession> value,
                                           wire::Handler handler, wire::Brokers brokers) {
    References<IFileRecoverySession>::Encode(stream, std::move(value), handler, std::move(brokers));
}

std::shared_ptr<IFileRecoverySession> FileRecoverySessionMarshaller::Decode(wire::Stream stream,
                                                                            wire::Handler handler,
                                                                            wire::Brokers brokers) {
    return References<IFileRecoverySession>::Decode(stream, handler, std::move(brokers));
}

int FilesRecoveredListenerMarshaller::SizeOf(std::shared_ptr<IFilesRecoveredListener>) {
    return 4;
}

void FilesRecoveredListenerMarshaller::Encode(wire::Stream stream,
                                              std::shared_ptr<IFilesRecoveredListener> value,
                                              wire::Handler handler, wire::Brokers brokers) {
    References<IFilesRecoveredListener>::Encode(stream, std::move(value), handler,
                                                std::move(brokers));
}

// On the server the result is a proxy, so calls on it go over the connection to the client's
// listener.
std::shared_ptr<IFilesRecoveredListener> FilesRecoveredListenerMarshaller::Decode(
    wire::Stream stream, wire::Handler handler, wire::Brokers brokers) {
    return References<IFilesRecoveredListener>::Decode(stream, handler, std::move(brokers));
}

int FileMarshaller::SizeOf(std::shared_ptr<IFile>) {
    return 4;
}

void FileMarshaller::Encode(wire::Stream stream, std::shared_ptr<IFile> value,
                            wire::Handler handler, wire::Brokers brokers) {
    References<IFile>::Encode(stream, std::move(value), handler, std::move(brokers));
}

// On the client this gives a proxy, and on the server the very object that was served under the
// id.
std::shared_ptr<IFile> FileMarshaller::Decode(wire::Stream stream, wire::Handler handler,
                                              wire::Brokers brokers) {
    return References<IFile>::Decode(stream, handler, std::move(brokers));
}

}  // namespace vexo::iface::depoti
