#include <depoti/marshallers.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <relay/marshallers.h>

namespace vexo::iface::depoti {

// --- Values ---

namespace {

using relay::DoubleMarshaller;
using relay::IntMarshaller;
using relay::StringMarshaller;

// Enumeration values and list counts are raw integers: least significant byte first on every
// host, so the bytes are spelled out rather than copied from memory.
void WriteRaw(const wire::Stream& stream, int value) {
    const auto bits = static_cast<std::uint32_t>(value);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
        static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    stream->Write(bytes, 4);
}

int ReadRaw(const wire::Stream& stream) {
    const unsigned char* bytes = stream->Read(4);
    return static_cast<int>(
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Saturates so that the size of a list too large for any message stays defined; allocating that
// size, or writing into a smaller stream, then fails in the runtime.
int AddSize(int total, int more) {
    return more > INT_MAX - total ? INT_MAX : total + more;
}

// The count comes from the peer, so nothing is reserved from it: the list grows only by elements
// actually read, and a count past the end of the stream stops at the first failing read, the
// partial list going with the exception.
template <class List, class DecodeElement>
List DecodeList(const wire::Stream& stream, DecodeElement decodeElement) {
    const int count = ReadRaw(stream);
    List list;
    for (int i = 0; i < count; ++i) list.push_back(decodeElement());
    return list;
}

}  // namespace

int FileTypeMarshaller::SizeOf(FileType) {
    return 4;
}

void FileTypeMarshaller::Encode(wire::Stream stream, FileType value, wire::Handler) {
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
    return static_cast<OpenMode>(ReadRaw(stream));
}

int RecoveredFileMarshaller::SizeOf(const RecoveredFile& value) {
    return AddSize(AddSize(IntMarshaller::SizeOf(value.getId()),
                           StringMarshaller::SizeOf(value.getFileName())),
                   DoubleMarshaller::SizeOf(value.getFileTime()));
}

void RecoveredFileMarshaller::Encode(wire::Stream stream, const RecoveredFile& value,
                                     wire::Handler handler, wire::Brokers) {
    IntMarshaller::Encode(stream, value.getId(), handler);
    StringMarshaller::Encode(stream, value.getFileName(), handler);
    DoubleMarshaller::Encode(stream, value.getFileTime(), handler);
}

RecoveredFile RecoveredFileMarshaller::Decode(wire::Stream stream, wire::Handler handler,
                                              wire::Brokers) {
    RecoveredFile value;
    value.setId(IntMarshaller::Decode(stream, handler));
    value.setFileName(StringMarshaller::Decode(stream, handler));
    value.setFileTime(DoubleMarshaller::Decode(stream, handler));
    return value;
}

int RecoveredFilesListMarshaller::SizeOf(const std::vector<RecoveredFile>& value) {
    int size = 4;
    for (const RecoveredFile& element : value) {
        size = AddSize(size, RecoveredFileMarshaller::SizeOf(element));
    }
    return size;
}

void RecoveredFilesListMarshaller::Encode(wire::Stream stream,
                                          const std::vector<RecoveredFile>& value,
                                          wire::Handler handler, wire::Brokers brokers) {
    WriteRaw(stream, static_cast<int>(value.size()));
    for (const RecoveredFile& element : value) {
        RecoveredFileMarshaller::Encode(stream, element, handler, brokers);
    }
}

std::vector<RecoveredFile> RecoveredFilesListMarshaller::Decode(wire::Stream stream,
                                                                wire::Handler handler,
                                                                wire::Brokers brokers) {
    return DecodeList<std::vector<RecoveredFile>>(
        stream, [&] { return RecoveredFileMarshaller::Decode(stream, handler, brokers); });
}

int FilesListMarshaller::SizeOf(const FilesList& value) {
    int size = 4;
    for (int element : value) size = AddSize(size, IntMarshaller::SizeOf(element));
    return size;
}

void FilesListMarshaller::Encode(wire::Stream stream, const FilesList& value, wire::Handler handler,
                                 wire::Brokers) {
    WriteRaw(stream, static_cast<int>(value.size()));
    for (int element : value) IntMarshaller::Encode(stream, element, handler);
}

FilesList FilesListMarshaller::Decode(wire::Stream stream, wire::Handler handler, wire::Brokers) {
    return DecodeList<FilesList>(stream, [&] { return IntMarshaller::Decode(stream, handler); });
}

}  // namespace vexo::iface::depoti
