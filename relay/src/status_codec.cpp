/*
 * Turns a ProcessStatus into one binary message and back. On the way out a single set of Describe
 * templates runs twice, first with Sizer to add up bytes and then with Writer to produce them, so
 * the buffer is allocated once at its exact size. On the way in Reader consumes the fields in that
 * same order, and DecodeStatus turns an exception thrown while reading into an error text. The
 * field order therefore lives in two places, the Describe templates and the decoding code, which
 * have to change together along with the minimum entry sizes.
 */
#include "status_codec.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <relay/errors.h>
#include <relay/little_endian.h>

namespace vexo::basekit::relay::detail {
namespace {

// Written least significant byte first, 0x41545352 goes out as 52 53 54 41, which reads as the
// four letters in order.
constexpr std::uint32_t kMagic = 0x41545352;  // "RSTA"
constexpr std::uint32_t kVersion = 1;
// The largest length the u16 prefix can hold; Sizer and Writer both cut longer text to it, so a
// 70000 byte string takes 2 + 65535 bytes in both.
constexpr std::size_t kMaxString = 0xFFFF;
// The fewest bytes that one entry of each list takes, to check a count against what is left.
constexpr std::size_t kMinEndpoint = 2 + 2 + 8;
constexpr std::size_t kMinObject = 2 + 4 + 4;
// Two flag bytes, an empty peer, three 8-byte ids and times, four 8-byte counters, two 4-byte call
// counts, the faults and two empty list counts: 84 bytes. A new field in DescribeConnection has to
// be added here too.
constexpr std::size_t kMinConnection = 2 + 2 + 3 * 8 + 4 * 8 + 2 * 4 + 8 + 2 * 4;

// Sizes what Writer writes, from the same description (Describe below).
struct Sizer {
    std::size_t size = 0;
    void U8(std::uint8_t) { size += 1; }
    void U32(std::uint32_t) { size += 4; }
    void U64(std::uint64_t) { size += 8; }
    void Text(const std::string& text) { size += 2 + std::min(text.size(), kMaxString); }
};

// Has the same method names as Sizer, so the templates accept either; each method must append
// exactly as many bytes as its counterpart there counts.
struct Writer {
    ByteStream& out;
    void U8(std::uint8_t value) { out.Write(&value, 1); }
    void U32(std::uint32_t value) { le::PutU32(out.Extend(4), value); }
    void U64(std::uint64_t value) { le::PutU64(out.Extend(8), value); }
    void Text(const std::string& text) {
        const std::size_t n = std::min(text.size(), kMaxString);
        le::PutU16(out.Extend(2), static_cast<std::uint16_t>(n));
        out.Write(text.data(), static_cast<unsigned>(n));
    }
};

template <class Out>
void DescribeObjects(Out& out, const std::vector<ObjectStatus>& objects) {
    out.U32(static_cast<std::uint32_t>(objects.size()));
    for (const ObjectStatus& object : objects) {
        out.Text(object.interfaceName);
        out.U32(static_cast<std::uint32_t>(object.objectId));
        out.U32(static_cast<std::uint32_t>(object.count));
    }
}

// The order of these calls is the wire format, and DecodeStatus reads the fields back in the same
// order. Signed values travel as their unsigned bit pattern, so -1 comes back as -1 through I64.
template <class Out>
void DescribeConnection(Out& out, const ConnectionStatus& connection) {
    out.U8(connection.isServer ? 1 : 0);
    out.U8(connection.connected ? 1 : 0);
    out.Text(connection.peer);
    out.U64(static_cast<std::uint64_t>(connection.peerPid));
    out.U64(static_cast<std::uint64_t>(connection.peerUid));
    out.U64(static_cast<std::uint64_t>(connection.sinceMs));
    out.U64(connection.bytesSent);
    out.U64(connection.bytesReceived);
    out.U64(connection.framesSent);
    out.U64(connection.framesReceived);
    out.U32(connection.callsOut);
    out.U32(connection.callsIn);
    out.U64(connection.faults);
    DescribeObjects(out, connection.proxies);
    DescribeObjects(out, connection.stubs);
}

// Everything but the connections, whose count comes last.
template <class Out>
void DescribeHead(Out& out, const ProcessStatus& status, bool truncated) {
    // Magic and version lead so that the decoder can turn down a foreign or unknown layout before
    // it interprets anything else.
    out.U32(kMagic);
    out.U32(kVersion);
    out.U64(static_cast<std::uint64_t>(status.pid));
    out.U64(static_cast<std::uint64_t>(status.takenMs));
    out.U8(truncated ? 1 : 0);
    out.U32(static_cast<std::uint32_t>(status.endpoints.size()));
    for (const EndpointStatus& endpoint : status.endpoints) {
        out.Text(endpoint.serverName);
        out.Text(endpoint.address);
        out.U64(static_cast<std::uint64_t>(endpoint.sinceMs));
    }
}

// Reads an untrusted answer; every read is checked against what is left.
class Reader {
public:
    explicit Reader(ByteStream& in) : in_(in) {}
    std::uint8_t U8() { return *Take(1); }
    std::uint32_t U32() { return le::GetU32(Take(4)); }
    std::uint64_t U64() { return le::GetU64(Take(8)); }
    std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    std::string Text() {
        const std::uint16_t n = le::GetU16(Take(2));
        const unsigned char* bytes = Take(n);
        // The length is passed explicitly, so zero bytes inside the text are kept. The bytes are
        // copied, and the string does not depend on the stream afterwards.
        return std::string(reinterpret_cast<const char*>(bytes), n);
    }
    // A list count, refused when its entries cannot all be there.
    std::uint32_t Count(std::size_t minEntry, const char* what) {
        const std::uint32_t n = U32();
        // Multiplied in 64 bits, because a large 32-bit count times the entry size could wrap and
        // pass. Ten connections need at least 840 bytes, so with 839 left the count is refused
        // before the caller sizes a vector by it. Passing is no promise that longer entries fit;
        // Take still checks those.
        if (static_cast<std::uint64_t>(n) * minEntry > in_.Remaining()) {
            throw std::runtime_error(std::string("the answer claims ") + std::to_string(n) + " " +
                                     what + " in " + std::to_string(in_.Remaining()) + " bytes");
        }
        return n;
    }
    std::size_t Left() const { return in_.Remaining(); }

private:
    const unsigned char* Take(unsigned n) {
        if (in_.Remaining() < n) throw std::runtime_error("the answer ends early");
        return in_.Read(n);
    }
    ByteStream& in_;
};

std::vector<ObjectStatus> ReadObjects(Reader& in) {
    std::vector<ObjectStatus> objects(in.Count(kMinObject, "objects"));
    for (ObjectStatus& object : objects) {
        object.interfaceName = in.Text();
        object.objectId = in.I32();
        object.count = in.I32();
    }
    return objects;
}

}  // namespace

std::shared_ptr<ByteStream> EncodeStatus(const ProcessStatus& status, std::size_t maxBytes) {
    Sizer head;
    // The flag's value is not known yet, but it takes one byte either way, so false gives the
    // right size.
    DescribeHead(head, status, false);
    // Accounts for the connection count that is written after the head below.
    head.U32(0);
    std::size_t size = head.size;
    std::size_t fitting = 0;
    for (const ConnectionStatus& connection : status.connections) {
        Sizer one;
        DescribeConnection(one, connection);
        // The second limit is there because ByteStream::Make takes an unsigned size. Stopping at
        // the first connection that does not fit keeps a leading run, which the writing loop
        // relies on. With no endpoints the head and count take 33 bytes; under a limit of 200, one
        // 84-byte connection gives 117, a second would give 201, so one is kept.
        if (size + one.size > maxBytes || size + one.size > std::numeric_limits<unsigned>::max()) {
            break;
        }
        size += one.size;
        ++fitting;
    }
    // Connections are added only while they fit, so this throws just when the head and count alone
    // are over the limit.
    if (size > maxBytes) throw std::length_error("the status does not fit into one message");
    const bool truncated = status.truncated || fitting < status.connections.size();

    std::shared_ptr<ByteStream> out = ByteStream::Make(static_cast<unsigned>(size));
    Writer writer{*out};
    DescribeHead(writer, status, truncated);
    writer.U32(static_cast<std::uint32_t>(fitting));
    for (std::size_t i = 0; i < fitting; ++i) DescribeConnection(writer, status.connections[i]);
    return out;
}

std::string DecodeStatus(ByteStream& answer, ProcessStatus& out) {
    // Filled in a local first, so the caller's `out` stays untouched when decoding fails halfway.
    ProcessStatus status;
    try {
        Reader in(answer);
        if (in.U32() != kMagic) return "the answer is not a status";
        const std::uint32_t version = in.U32();
        if (version != kVersion) return "status version " + std::to_string(version) + " unknown";
        status.pid = in.I64();
        status.takenMs = in.I64();
        status.truncated = in.U8() != 0;
        status.endpoints.resize(in.Count(kMinEndpoint, "endpoints"));
        for (EndpointStatus& endpoint : status.endpoints) {
            endpoint.serverName = in.Text();
            endpoint.address = in.Text();
            endpoint.sinceMs = in.I64();
        }
        status.connections.resize(in.Count(kMinConnection, "connections"));
        for (ConnectionStatus& connection : status.connections) {
            connection.isServer = in.U8() != 0;
            connection.connected = in.U8() != 0;
            connection.peer = in.Text();
            connection.peerPid = in.I64();
            connection.peerUid = in.I64();
            connection.sinceMs = in.I64();
            connection.bytesSent = in.U64();
            connection.bytesReceived = in.U64();
            connection.framesSent = in.U64();
            connection.framesReceived = in.U64();
            connection.callsOut = in.U32();
            connection.callsIn = in.U32();
            connection.faults = in.U64();
            connection.proxies = ReadObjects(in);
            connection.stubs = ReadObjects(in);
        }
        // Leftover bytes mean that the two sides disagree about the layout, so the values read so
        // far are not handed out.
        if (in.Left() != 0) return std::to_string(in.Left()) + " bytes after the status";
    } catch (const std::exception& e) {
        return e.what();
    }
    out = std::move(status);
    return std::string();
}

}  // namespace vexo::basekit::relay::detail
