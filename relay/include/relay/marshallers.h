// Primitive encodings: int as 4 bytes least significant first, bool as one byte (any non-zero
// byte reads as true), double as the 8 bytes of its IEEE-754 form least significant first,
// string as a 4-byte length and then its bytes. SizeOf always equals what Encode writes.
#pragma once

#include <climits>
#include <cstddef>
#include <memory>
#include <string>

#include <relay/bytestream.h>
#include <relay/export.h>

namespace vexo::basekit::relay {

class ConnectionHandler;
using StreamPtr = std::shared_ptr<ByteStream>;
using HandlerPtr = std::shared_ptr<ConnectionHandler>;

struct RELAY_API IntMarshaller {
    static int SizeOf(int) { return 4; }
    static void Encode(const StreamPtr& stream, int value, const HandlerPtr& handler);
    static int Decode(const StreamPtr& stream, const HandlerPtr& handler);
};

struct RELAY_API BoolMarshaller {
    static int SizeOf(bool) { return 1; }
    static void Encode(const StreamPtr& stream, bool value, const HandlerPtr& handler);
    static bool Decode(const StreamPtr& stream, const HandlerPtr& handler);
};

struct RELAY_API DoubleMarshaller {
    static int SizeOf(double) { return 8; }
    static void Encode(const StreamPtr& stream, double value, const HandlerPtr& handler);
    static double Decode(const StreamPtr& stream, const HandlerPtr& handler);
};

struct RELAY_API StringMarshaller {
    static int SizeOf(const std::string& value) { return SizeOfLength(value.size()); }
    // The size of a string of `length` bytes: saturates at INT_MAX, more than any message holds
    // once a header or another item is added, so that a size check refuses it.
    static int SizeOfLength(std::size_t length) {
        return length > static_cast<std::size_t>(INT_MAX - 4) ? INT_MAX
                                                              : 4 + static_cast<int>(length);
    }
    static void Encode(const StreamPtr& stream, const std::string& value,
                       const HandlerPtr& handler);
    // A length beyond what the stream still holds, or a negative one, throws StreamError before
    // anything is allocated.
    static std::string Decode(const StreamPtr& stream, const HandlerPtr& handler);
    // Hands back a decoded string that is done with (a served call's argument once the call
    // returned, a sent reply's result): a long one's buffer may serve the next long string
    // decoded, whose pages are then in memory already, instead of going back to the system.
    static void Recycle(std::string&& value) noexcept;
    // An empty string with room for `length` bytes, as Decode makes one: for a long result a
    // service builds, a buffer handed back before where one fits, else a fresh one.
    static std::string Reserve(std::size_t length);
};

struct RELAY_API ByteMarshaller {
    static int SizeOf(unsigned char) { return 1; }
    static void Encode(const StreamPtr& stream, unsigned char value, const HandlerPtr& handler);
    static unsigned char Decode(const StreamPtr& stream, const HandlerPtr& handler);
};

}  // namespace vexo::basekit::relay
