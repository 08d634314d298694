// Wire encodings of the interface's value types and of interface references.
#pragma once

#include <memory>
#include <vector>

#include <depoti/export.h>
#include <depoti/interfaces.h>
#include <depoti/types.h>

// Declared only: callers of the marshallers have the runtime's streams and connections already.
namespace vexo::basekit::relay {
// Declarations are enough because both types appear below only inside shared_ptr; code that calls
// their members needs the full definitions.
class ByteStream;
class ConnectionHandler;
}  // namespace vexo::basekit::relay

namespace vexo::iface::depoti {

struct InterfaceBrokers;

namespace wire {
using Stream = std::shared_ptr<relay::ByteStream>;
using Handler = std::shared_ptr<relay::ConnectionHandler>;
using Brokers = std::shared_ptr<InterfaceBrokers>;
}  // namespace wire

// --- Values ---

struct DEPOTI_API FileTypeMarshaller {
    // SizeOf takes the value alone, so a size can be had before there is a stream or a connection.
    static int SizeOf(FileType value);
    static void Encode(wire::Stream stream, FileType value, wire::Handler handler);
    // FileType has int as its fixed underlying type, so the type itself does not confine a value
    // to the enumerators 0 to 2. Code that switches on a result should not count on the type for
    // that.
    static FileType Decode(wire::Stream stream, wire::Handler handler);
};

// Like FileType, an enumeration refers to no object, so there is no brokers parameter here.
struct DEPOTI_API OpenModeMarshaller {
    static int SizeOf(OpenMode value);
    static void Encode(wire::Stream stream, OpenMode value, wire::Handler handler);
    static OpenMode Decode(wire::Stream stream, wire::Handler handler);
};

// A friend of RecoveredFile, so it can reach the private impl and handle the name without the copy
// that getFileName returns.
struct DEPOTI_API RecoveredFileMarshaller {
    static int SizeOf(const RecoveredFile& value);
    // The value holds only an id, a name and a time, with no interface reference; the brokers
    // parameter gives it the same signature as the reference marshallers.
    static void Encode(wire::Stream stream, const RecoveredFile& value, wire::Handler handler,
                       wire::Brokers brokers);
    static RecoveredFile Decode(wire::Stream stream, wire::Handler handler, wire::Brokers brokers);
};

struct DEPOTI_API RecoveredFilesListMarshaller {
    static int SizeOf(const std::vector<RecoveredFile>& value);
    static void Encode(wire::Stream stream, const std::vector<RecoveredFile>& value,
                       wire::Handler handler, wire::Brokers brokers);
    // Returned by value, so the caller owns the list; its items share no state with any other
    // copy.
    static std::vector<RecoveredFile> Decode(wire::Stream stream, wire::Handler handler,
                                             wire::Brokers brokers);
};

// Separate from the list above because the items are plain ints, held in a type of their own.
struct DEPOTI_API FilesListMarshaller {
    static int SizeOf(const FilesList& value);
    static void Encode(wire::Stream stream, const FilesList& value, wire::Handler handler,
                       wire::Brokers brokers);
    static FilesList Decode(wire::Stream stream, wire::Handler handler, wire::Brokers brokers);
};

// --- Interface references: four bytes, the object id of the object's stub on the side that
// implements the interface; 0 is the empty reference. ---

struct DEPOTI_API DepotMarshaller {
    // The size is four for any reference, the empty one included.
    static int SizeOf(std::shared_ptr<IDepot> value);
    static void Encode(wire::Stream stream, std::shared_ptr<IDepot> value, wire::Handler handler,
                       wire::Brokers brokers);
    // An id of 0 gives an empty pointer, so callers must check the result before they use it.
    static std::shared_ptr<IDepot> Decode(wire::Stream stream, wire::Handler handler,
                                          wire::Brokers brokers);
};

// The client implements this listener and passes it to IDepot::method11, so the id names a stub in
// the client and the later calls run from service to client.
struct DEPOTI_API FileRecoveryListenerMarshaller {
    static int SizeOf(std::shared_ptr<IFileRecoveryListener> value);
    static void Encode(wire::Stream stream, std::shared_ptr<IFileRecoveryListener> value,
                       wire::Handler handler, wire::Brokers brokers);
    static std::shared_ptr<IFileRecoveryListener> Decode(wire::Stream stream, wire::Handler handler,
                                                         wire::Brokers brokers);
};

// Goes the other way from the listener that receives it: the service implements the session and
// hands it to the client through method13.
struct DEPOTI_API FileRecoverySessionMarshaller {
    static int SizeOf(std::shared_ptr<IFileRecoverySession> value);
    static void Encode(wire::Stream stream, std::shared_ptr<IFileRecoverySession> value,
                       wire::Handler handler, wire::Brokers brokers);
    static std::shared_ptr<IFileRecoverySession> Decode(wire::Stream stream, wire::Handler handler,
                                                        wire::Brokers brokers);
};

// The client implements this one too and passes it to the session's method16, so the id again
// names a stub on the client's side.
struct DEPOTI_API FilesRecoveredListenerMarshaller {
    static int SizeOf(std::shared_ptr<IFilesRecoveredListener> value);
    static void Encode(wire::Stream stream, std::shared_ptr<IFilesRecoveredListener> value,
                       wire::Handler handler, wire::Brokers brokers);
    static std::shared_ptr<IFilesRecoveredListener> Decode(wire::Stream stream,
                                                           wire::Handler handler,
                                                           wire::Brokers brokers);
};

// The service implements IFile; references to it travel as the results of getFile, createFile and
// createFileWithName.
struct DEPOTI_API FileMarshaller {
    static int SizeOf(std::shared_ptr<IFile> value);
    static void Encode(wire::Stream stream, std::shared_ptr<IFile> value, wire::Handler handler,
                       wire::Brokers brokers);
    static std::shared_ptr<IFile> Decode(wire::Stream stream, wire::Handler handler,
                                         wire::Brokers brokers);
};

}  // namespace vexo::iface::depoti
