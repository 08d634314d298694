// Value decoders on untrusted bytes: each either fails with StreamError or decodes a value
// whose re-encoding gives back exactly the bytes it consumed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <kio/diagnostics.h>
#include <relay/little_endian.h>
#include <relay/relay.h>

#include <depoti/depoti.h>

namespace relay = vexo::basekit::relay;
using namespace vexo::iface::depoti;

namespace {

// Position must still stand where the decoder left it, because the consumed length is Position
// minus start. A mismatch aborts, which a fuzzer reports as a crash.
template <class Marshaller, class Value>
void CheckRoundTrip(const relay::ByteStream& input, unsigned start, const Value& value) {
    const int size = Marshaller::SizeOf(value);
    auto again = relay::ByteStream::Make(static_cast<unsigned>(size));
    Marshaller::Encode(again, value, nullptr, nullptr);
    const unsigned consumed = input.Position() - start;
    // Sizes are compared first, so memcmp runs only when both buffers hold the consumed length.
    if (static_cast<unsigned>(size) != consumed ||
        std::memcmp(again->Data(), input.Data() + start, consumed) != 0) {
        std::abort();
    }
}

// Peeks at a list's leading count without moving the read position. Fewer than four bytes left
// gives -1, as do the bytes FF FF FF FF.
int RawCount(const relay::ByteStream& input, unsigned start) {
    if (input.Size() - start < 4) return -1;
    const std::uint8_t* p = input.Data() + start;
    return relay::le::GetI32(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Records of bad enumeration names are expected here by the thousand.
    static const bool quiet = (kio::SetSink([](const kio::Record&) {}), true);
    (void)quiet;
    // One byte is needed to choose the decoder; the cap of 1048576 bytes also keeps the casts to
    // unsigned lossless.
    if (size < 1 || size > (1u << 20)) return 0;
    auto stream = relay::ByteStream::Make(static_cast<unsigned>(size - 1));
    stream->Write(data + 1, static_cast<unsigned>(size - 1));
    const unsigned start = stream->Position();
    // StreamError is the one refusal accepted here; an exception of another type leaves this
    // function uncaught.
    try {
        // The first byte picks the decoder and is not part of the stream: 7 % 5 = 2 selects the
        // recovered files list.
        switch (data[0] % 5) {
            case 0: {
                const FileType type = FileTypeMarshaller::Decode(stream, nullptr);
                (void)ToString(type);
                break;
            }
            case 1: {
                const RecoveredFile file =
                    RecoveredFileMarshaller::Decode(stream, nullptr, nullptr);
                CheckRoundTrip<RecoveredFileMarshaller>(*stream, start, file);
                (void)file.toString();
                break;
            }
            case 2: {
                // Read before decoding, which moves the position. A negative count skips the round
                // trip, as the decoded list need not encode back to the same count.
                const int count = RawCount(*stream, start);
                const auto files = RecoveredFilesListMarshaller::Decode(stream, nullptr, nullptr);
                if (count >= 0) CheckRoundTrip<RecoveredFilesListMarshaller>(*stream, start, files);
                break;
            }
            case 3: {
                const int count = RawCount(*stream, start);
                const FilesList files = FilesListMarshaller::Decode(stream, nullptr, nullptr);
                if (count >= 0) CheckRoundTrip<FilesListMarshaller>(*stream, start, files);
                (void)ToString(files);
                break;
            }
            default: {
                // Arbitrary text goes on to the enumeration parser; its result is dropped, since
                // only its handling of unknown names is exercised.
                const std::string text = relay::StringMarshaller::Decode(stream, nullptr);
                (void)FromString<OpenMode>(text);
                break;
            }
        }
    } catch (const relay::StreamError&) {
        // The expected answer to a short or hostile stream.
    }
    return 0;
}
