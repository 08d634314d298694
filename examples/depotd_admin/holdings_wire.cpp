/*
 * Converts holdings to and from a flat byte sequence without tags or separators, so the order of
 * the calls is the format. SizeOf, Encode and Decode walk the same fields in the same order, and a
 * field added to one must be added to the other two. Decode passes both of its counts through one
 * check against the bytes left in the stream before it loops on them.
 */
#include "holdings_wire.h"

#include <relay/bytestream.h>
#include <relay/errors.h>
#include <relay/little_endian.h>

namespace depotd::admin {
namespace {

namespace relay = vexo::basekit::relay;

constexpr std::int64_t kInt64Size = 8;

// The cast to unsigned keeps the bit pattern, so the default pid of -1 travels as eight 0xff bytes
// and DecodeInt64 turns them back into -1.
void EncodeInt64(const relay::StreamPtr& stream, std::int64_t value) {
    unsigned char bytes[kInt64Size];
    relay::le::PutU64(bytes, static_cast<std::uint64_t>(value));
    stream->Write(bytes, sizeof bytes);
}

std::int64_t DecodeInt64(const relay::StreamPtr& stream) {
    return static_cast<std::int64_t>(relay::le::GetU64(stream->Read(kInt64Size)));
}

// A count of entries that each take at least `least` bytes: one beyond what the stream still
// holds is refused before anything is made for it.
int DecodeCount(const relay::StreamPtr& stream, const relay::HandlerPtr& handler,
                std::int64_t least) {
    const int count = relay::IntMarshaller::Decode(stream, handler);
    const std::int64_t remaining =
        static_cast<std::int64_t>(stream->Size()) - static_cast<std::int64_t>(stream->Position());
    // The division rounds down: with 50 bytes left and entries of at least 24, a count of 2 passes
    // and 3 is refused. Passing is no proof that the entries fit, since they may be longer than
    // the least size.
    if (count < 0 || count > remaining / least) {
        throw relay::StreamError("a holdings reply with the count " + std::to_string(count) +
                                 " and " + std::to_string(remaining) + " bytes left");
    }
    return count;
}

constexpr std::int64_t kFileSize = 8;                         // two ints
// A connection with an empty name and no files takes these 24 bytes. The value must not exceed
// what Encode writes for such a connection, or DecodeCount would refuse valid replies.
constexpr std::int64_t kLeastConnectionSize = 8 + 8 + 4 + 4;  // pid, since, name, count

}  // namespace

std::int64_t SizeOf(const Holdings& holdings) {
    std::int64_t size = relay::StringMarshaller::SizeOf(holdings.version) +
                        relay::StringMarshaller::SizeOf(holdings.process) +
                        relay::BoolMarshaller::SizeOf(holdings.truncated) +
                        relay::IntMarshaller::SizeOf(0);
    // The 0 given to the int's SizeOf stands in for the count, whose width is taken not to depend
    // on its value. A connection with three files adds 16 bytes for pid and time, its name, the
    // count and 24 bytes for the files.
    for (const HeldConnection& connection : holdings.connections) {
        size += 2 * kInt64Size + relay::StringMarshaller::SizeOf(connection.peerProcess) +
                relay::IntMarshaller::SizeOf(0) +
                kFileSize * static_cast<std::int64_t>(connection.files.size());
    }
    return size;
}

void Encode(const relay::StreamPtr& stream, const Holdings& holdings,
            const relay::HandlerPtr& handler) {
    relay::StringMarshaller::Encode(stream, holdings.version, handler);
    relay::StringMarshaller::Encode(stream, holdings.process, handler);
    relay::BoolMarshaller::Encode(stream, holdings.truncated, handler);
    relay::IntMarshaller::Encode(stream, static_cast<int>(holdings.connections.size()), handler);
    for (const HeldConnection& connection : holdings.connections) {
        EncodeInt64(stream, connection.peerPid);
        EncodeInt64(stream, connection.sinceMs);
        relay::StringMarshaller::Encode(stream, connection.peerProcess, handler);
        relay::IntMarshaller::Encode(stream, static_cast<int>(connection.files.size()), handler);
        for (const auto& file : connection.files) {
            relay::IntMarshaller::Encode(stream, file.first, handler);
            relay::IntMarshaller::Encode(stream, file.second, handler);
        }
    }
}

Holdings Decode(const relay::StreamPtr& stream, const relay::HandlerPtr& handler) {
    Holdings holdings;
    holdings.version = relay::StringMarshaller::Decode(stream, handler);
    holdings.process = relay::StringMarshaller::Decode(stream, handler);
    holdings.truncated = relay::BoolMarshaller::Decode(stream, handler);
    const int connections = DecodeCount(stream, handler, kLeastConnectionSize);
    for (int i = 0; i < connections; ++i) {
        HeldConnection connection;
        connection.peerPid = DecodeInt64(stream);
        connection.sinceMs = DecodeInt64(stream);
        connection.peerProcess = relay::StringMarshaller::Decode(stream, handler);
        // The bytes left here include those of later connections, so this bounds the count by the
        // rest of the stream, not by this connection's own share.
        const int files = DecodeCount(stream, handler, kFileSize);
        for (int f = 0; f < files; ++f) {
            // Both ids are read into locals first, because the evaluation order of call arguments
            // is unspecified and the object id comes first in the stream.
            const int objectId = relay::IntMarshaller::Decode(stream, handler);
            const int fileId = relay::IntMarshaller::Decode(stream, handler);
            connection.files.emplace_back(objectId, fileId);
        }
        holdings.connections.push_back(std::move(connection));
    }
    return holdings;
}

}  // namespace depotd::admin
