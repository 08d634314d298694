// depotd's holdings as they travel (holdings_wire.h) and as depotctl status adds them to the
// runtime's snapshot.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <relay/bytestream.h>
#include <relay/errors.h>

#include "holdings_wire.h"
#include "samples/json_reader.h"
#include "status_view.h"

namespace {

namespace relay = vexo::basekit::relay;
namespace admin = depotd::admin;

// Two things are checked here: that holdings survive encoding and decoding, with damaged replies
// refused, and that their file ids reach the right connections of a status snapshot. The wire
// tests share this sample, whose values sit at the edges: a pid beyond 32 bits, negative numbers,
// the largest int, an empty name, a name outside ASCII and a connection without files. The view
// test builds a snapshot and holdings by hand, merges them with AddHoldings and reads the result
// as JSON and as text.
admin::Holdings Sample() {
    admin::Holdings holdings;
    holdings.version = "depotd 0.1.0 (library depoti 0.1.0, interface Depot 0.1.0)";
    holdings.process = "depotd";
    holdings.truncated = true;
    holdings.connections = {{4242, 1798260000123LL, "depot_holder", {{3, 7}, {4, 2147483647}}},
                            {-1, -5, "", {}},
                            {std::int64_t{1} << 40, 0, "n\xc3\xa4me", {{5, -1}}}};
    return holdings;
}

// The stream is made with exactly SizeOf bytes, so SizeOf and Encode have to agree; a field added
// to one needs adding to the other.
std::shared_ptr<relay::ByteStream> Encoded(const admin::Holdings& holdings) {
    auto stream = relay::ByteStream::Make(static_cast<unsigned>(admin::SizeOf(holdings)));
    admin::Encode(stream, holdings, nullptr);
    return stream;
}

TEST(HoldingsWire, ReadsBackWhatWasWrittenAndAllOfIt) {
    const admin::Holdings written = Sample();
    auto stream = Encoded(written);
    EXPECT_EQ(stream->Size(), admin::SizeOf(written));
    const admin::Holdings read = admin::Decode(stream, nullptr);
    // Decoding must use up the whole stream; bytes left over would mean that reader and writer
    // differ on the layout.
    EXPECT_EQ(stream->Position(), stream->Size());
    EXPECT_EQ(read.version, written.version);
    EXPECT_EQ(read.process, written.process);
    EXPECT_EQ(read.truncated, written.truncated);
    ASSERT_EQ(read.connections.size(), written.connections.size());
    for (std::size_t i = 0; i < read.connections.size(); ++i) {
        EXPECT_EQ(read.connections[i].peerPid, written.connections[i].peerPid);
        EXPECT_EQ(read.connections[i].sinceMs, written.connections[i].sinceMs);
        EXPECT_EQ(read.connections[i].peerProcess, written.connections[i].peerProcess);
        EXPECT_EQ(read.connections[i].files, written.connections[i].files);
    }
}

// Tries each cut from 0 bytes to one short of the whole, so a reply may break off inside any
// field. It must end in StreamError, not in half-filled holdings.
TEST(HoldingsWire, EveryShorterReplyFailsCleanly) {
    auto whole = Encoded(Sample());
    const unsigned char* bytes = whole->Read(whole->Size());
    for (unsigned length = 0; length < whole->Size(); ++length) {
        auto prefix = relay::ByteStream::Make(length);
        prefix->Write(bytes, length);
        EXPECT_THROW(admin::Decode(prefix, nullptr), relay::StreamError) << length;
    }
}

TEST(HoldingsWire, ACountBeyondTheBytesIsRefused) {
    // No connections, so nothing follows the count and it is the end of the stream.
    admin::Holdings holdings;
    auto stream = Encoded(holdings);
    // The connection count, the last four bytes, claims two billion connections.
    const unsigned char* data = stream->Read(stream->Size());
    std::vector<unsigned char> bytes(data, data + stream->Size());
    auto lying = relay::ByteStream::Make(static_cast<unsigned>(bytes.size()));
    // Lowest byte first: ff ff ff 7f is 0x7fffffff, or 2147483647.
    bytes[bytes.size() - 4] = 0xff;
    bytes[bytes.size() - 3] = 0xff;
    bytes[bytes.size() - 2] = 0xff;
    bytes[bytes.size() - 1] = 0x7f;
    lying->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
    EXPECT_THROW(admin::Decode(lying, nullptr), relay::StreamError);
}

// peerProcess stays unset, so a name shown later must have come from the holdings.
relay::ConnectionStatus Connection(std::int64_t pid, std::int64_t since,
                                   std::vector<relay::ObjectStatus> stubs) {
    relay::ConnectionStatus connection;
    connection.isServer = true;
    connection.connected = true;
    connection.peerPid = pid;
    connection.sinceMs = since;
    connection.stubs = std::move(stubs);
    return connection;
}

// Connections are matched by peer pid and start time together, then stubs by object id. Pid 300
// since 20 matches, and its {3, 70} puts file 70 on stub 3. Pid 200 has no holdings, and the entry
// for pid 999 has no connection, so neither adds anything.
TEST(StatusView, FileIdsGoToTheConnectionTheyBelongTo) {
    relay::ProcessStatus status;
    status.pid = 100;
    status.takenMs = 1798260000000LL;
    const std::vector<relay::ObjectStatus> files = {
        {"Depot", 1, 1}, {"File", 3, 1}, {"File", 4, 2}};
    status.connections = {Connection(200, 10, files), Connection(300, 20, files),
                          // Two connections of one process made in the same millisecond: which
                          // holds which cannot be told, so neither gets file ids.
                          Connection(400, 30, files), Connection(400, 30, files)};
    admin::Holdings holdings;
    holdings.version = "depotd 9.9.9";
    holdings.process = "depotd";
    holdings.connections = {{300, 20, "holder", {{3, 70}, {4, 71}}},
                            {400, 30, "twin", {{3, 80}}},
                            {400, 30, "twin", {{4, 81}}},
                            {999, 99, "gone", {{3, 90}}}};
    depotctl::StatusView view = depotctl::ViewOf(status);
    depotctl::AddHoldings(view, holdings);

    const samples::Json json = samples::ParseJson(depotctl::StatusJson(view));
    EXPECT_EQ(json["service"].Str(), "depotd 9.9.9");
    EXPECT_EQ(json["process"].Str(), "depotd");
    const std::vector<std::vector<int>> expected = {{}, {70, 71}, {}, {}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::vector<int> shown;
        for (const samples::Json& stub : json["connections"][i]["stubs"].items) {
            // Only stubs with a known file carry this field; the Depot stub has none.
            if (stub.Has("file")) shown.push_back(stub["file"].Int());
        }
        EXPECT_EQ(shown, expected[i]) << i;
    }
    EXPECT_EQ(json["connections"][1]["peerProcess"].Str(), "holder");

    const std::string text = depotctl::StatusText(view);
    // Object 4 has a count of 2 in the snapshot, hence 4*2; object 3 has 1 and is shown plain.
    EXPECT_NE(text.find("File x2 (ids 3 4*2: files 70 71)"), std::string::npos) << text;
    EXPECT_NE(text.find("process 100 (depotd)"), std::string::npos) << text;
    EXPECT_NE(text.find("\nservice depotd 9.9.9\n"), std::string::npos) << text;
    // The twins' ids must stay out of the text too, not just out of the JSON.
    EXPECT_EQ(text.find("files 80"), std::string::npos) << text;
}

}  // namespace
