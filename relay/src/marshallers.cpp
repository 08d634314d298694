#include <relay/marshallers.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "large_blocks.h"
#include "platform/pages.h"

namespace vexo::basekit::relay {
namespace {

// Byte order is fixed on the wire whatever the host's.
void PutLittleEndian(unsigned char* out, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t GetLittleEndian(const unsigned char* in, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

}  // namespace

void IntMarshaller::Encode(const StreamPtr& stream, int value, const HandlerPtr&) {
    PutLittleEndian(stream->Extend(4), static_cast<std::uint32_t>(value), 4);
}

int IntMarshaller::Decode(const StreamPtr& stream, const HandlerPtr&) {
    return static_cast<int>(static_cast<std::uint32_t>(GetLittleEndian(stream->Read(4), 4)));
}

void BoolMarshaller::Encode(const StreamPtr& stream, bool value, const HandlerPtr&) {
    const unsigned char byte = value ? 1 : 0;
    stream->Write(&byte, 1);
}

bool BoolMarshaller::Decode(const StreamPtr& stream, const HandlerPtr&) {
    return *stream->Read(1) != 0;
}

void DoubleMarshaller::Encode(const StreamPtr& stream, double value, const HandlerPtr&) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    PutLittleEndian(stream->Extend(8), bits, 8);
}

double DoubleMarshaller::Decode(const StreamPtr& stream, const HandlerPtr&) {
    const std::uint64_t bits = GetLittleEndian(stream->Read(8), 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void StringMarshaller::Encode(const StreamPtr& stream, const std::string& value,
                              const HandlerPtr& handler) {
    if (value.size() > 0x7FFFFFFFu) throw StreamError("string too long to encode");
    // Check the whole item first so that a failed write leaves nothing behind.
    if (4 + value.size() > stream->Capacity() - stream->Size()) {
        throw StreamError("write of a " + std::to_string(value.size()) +
                          "-byte string passes the end of a " + std::to_string(stream->Capacity()) +
                          "-byte message");
    }
    IntMarshaller::Encode(stream, static_cast<int>(value.size()), handler);
    // Lent where the stream allows it: a proxy's request, sent while its caller waits.
    stream->WriteLent(value.data(), static_cast<unsigned>(value.size()));
}

std::string StringMarshaller::Decode(const StreamPtr& stream, const HandlerPtr& handler) {
    const unsigned start = stream->Position();
    const int length = IntMarshaller::Decode(stream, handler);
    // Don't accept a length the message cannot hold: it may come from a hostile peer.
    if (length < 0 || static_cast<unsigned>(length) > stream->Remaining()) {
        stream->Seek(start);
        throw StreamError("string length " + std::to_string(length) + " at offset " +
                          std::to_string(start) + " exceeds the " +
                          std::to_string(stream->Size() - start - 4) + " bytes left");
    }
    std::string value = Reserve(static_cast<std::size_t>(length));
    if (stream->Arriving()) {
        // Part of it is still on its way: it comes straight here, not through the stream.
        stream->ReadInto(value, static_cast<unsigned>(length));
        return value;
    }
    const unsigned char* bytes = stream->Read(static_cast<unsigned>(length));
    value.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    return value;
}

std::string StringMarshaller::Reserve(std::size_t length) {
    // So long a string's buffer is, with the usual allocator, mapped afresh for each string: one
    // done with serves instead where there is one, else the fresh one is backed by large pages
    // where the system can, since filled page by page it would fault once a page.
    std::string value;
    if (length >= detail::kLongString) value = detail::TakeLongString(length);
    if (value.capacity() < length) {
        value.reserve(length);
        if (length >= detail::kLongString) detail::platform::AdviseFreshFill(value.data(), length);
    }
    return value;
}

void StringMarshaller::Recycle(std::string&& value) noexcept {
    detail::GiveLongString(std::move(value));
}

void ByteMarshaller::Encode(const StreamPtr& stream, unsigned char value, const HandlerPtr&) {
    stream->Write(&value, 1);
}

unsigned char ByteMarshaller::Decode(const StreamPtr& stream, const HandlerPtr&) {
    return *stream->Read(1);
}

}  // namespace vexo::basekit::relay
