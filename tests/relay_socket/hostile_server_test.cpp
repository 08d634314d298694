// A server in its own process that answers a call with a long reply it never finishes, or
// whose string claims more bytes than the reply holds. The caller, reading the reply as it
// decodes it, gets a clear error and no crash; the connection ends only where the frame broke.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <relay/relay.h>

#include "fixture.h"
#include "relay_socket/raw_client.h"

namespace sockettest {
namespace {

using rawwire::Bytes;

constexpr std::uint32_t kMiB = 1024 * 1024;
constexpr char kName[] = "hostile";

enum class Ends {
    Stops,   // sends part of the reply and then nothing, the connection left open
    Closes,  // sends part of the reply and closes
    Lies     // a whole reply whose string claims more than the reply holds; then answers on
};

struct Case {
    const char* name;
    Ends ends;
    std::uint32_t frameLength;   // what the reply's frame header declares
    std::uint32_t stringLength;  // what its string claims
    std::uint32_t sent;          // payload bytes actually sent
    const char* error;           // in the caller's error
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one request frame (its payload dropped) into `header`.
bool ReadRequest(int fd, unsigned char (&header)[9]) {
    if (!ReadAll(fd, header, sizeof header)) return false;
    std::uint32_t left = rawwire::Get32(header);
    unsigned char dropped[256];
    while (left > 0) {
        const std::uint32_t n = left < sizeof dropped ? left : sizeof dropped;
        if (!ReadAll(fd, dropped, n)) return false;
        left -= n;
    }
    return true;
}

// In the child, which only makes system calls: everything it sends was made before the fork.
[[noreturn]] void ServeHostile(int listener, const Bytes& accepted, const Bytes& reply,
                               const Bytes& second, Ends ends) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(1);
    unsigned char hello[12 + 1024];
    if (!ReadAll(fd, hello, 12)) _exit(1);
    const std::uint32_t body = rawwire::Get32(hello + 8);
    if (body > 1024 || !ReadAll(fd, hello + 12, body)) _exit(1);
    if (!WriteAll(fd, accepted.data(), accepted.size())) _exit(1);
    unsigned char header[9];
    if (!ReadRequest(fd, header)) _exit(1);
    // The reply goes to the call's id, its header and as much payload as the case sends.
    Bytes out = reply;
    std::memcpy(out.data() + 4, header + 4, 4);
    if (!WriteAll(fd, out.data(), out.size())) _exit(1);
    if (ends == Ends::Closes) _exit(0);
    if (ends == Ends::Lies && ReadRequest(fd, header)) {
        out = second;
        std::memcpy(out.data() + 4, header + 4, 4);
        if (!WriteAll(fd, out.data(), out.size())) _exit(1);
    }
    for (;;) pause();  // killed by the test
}

class BadInputReplyTest : public SocketFixture, public testing::WithParamInterface<Case> {
protected:
    void Adjust(relay::Settings& settings) override {
        settings.maxMessageSize = 16 * kMiB;
        settings.partialFrameTimeoutMs = 500;
    }

    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        SocketFixture::TearDown();
    }

    // Listens on the endpoint of kName and serves one connection from a child process.
    void StartServer(const Case& c) {
        ::mkdir(RuntimeDir().c_str(), 0700);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = SocketPath(kName);
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        ASSERT_EQ(::listen(listener, 4), 0);

        // Accepted: one module, id 1, and a checksum of its own.
        const std::string checksum = "hostile";
        Bytes accepted;
        rawwire::Put32(accepted, rawwire::kServerMagic);
        rawwire::Put32(accepted, 0);
        rawwire::Put32(accepted, static_cast<std::uint32_t>(4 + checksum.size()));
        accepted.push_back(1);
        accepted.push_back(1);
        accepted.push_back(static_cast<unsigned char>(checksum.size()));
        accepted.push_back(0);
        accepted.insert(accepted.end(), checksum.begin(), checksum.end());
        Bytes payload;
        rawwire::Put32(payload, c.stringLength);
        payload.resize(c.sent, 'r');
        Bytes reply = rawwire::Frame(rawwire::kReply, 0, payload);
        // The header declares the frame's length, which may be more than follows.
        reply[0] = static_cast<unsigned char>(c.frameLength);
        reply[1] = static_cast<unsigned char>(c.frameLength >> 8);
        reply[2] = static_cast<unsigned char>(c.frameLength >> 16);
        reply[3] = static_cast<unsigned char>(c.frameLength >> 24);
        Bytes text;
        rawwire::Put32(text, 2);
        text.push_back('o');
        text.push_back('k');
        const Bytes second = rawwire::Frame(rawwire::kReply, 0, text);

        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) ServeHostile(listener, accepted, reply, second, c.ends);
        ::close(listener);
    }

    // A call whose reply may arrive as it is decoded, as a binding's proxy makes it: its string,
    // or the error of its decoding.
    static std::string CallForString(const std::shared_ptr<relay::ConnectionHandler>& handler,
                                     std::string& error) {
        auto request = handler->Allocate(9);
        relay::IntMarshaller::Encode(request, 0, handler);
        relay::ByteMarshaller::Encode(request, 1, handler);
        relay::IntMarshaller::Encode(request, 0, handler);
        request->AllowArrivingReply();
        auto reply = handler->Send(std::move(request), true);
        if (!reply) {
            error = "no reply";
            return {};
        }
        std::string value;
        try {
            value = relay::StringMarshaller::Decode(reply, handler);
        } catch (const relay::StreamError& e) {
            error = e.what();
        }
        handler->Free(std::move(reply));
        return value;
    }

    pid_t child_ = -1;
};

TEST_P(BadInputReplyTest, ALongReplyThatBreaksGivesItsCallerAClearError) {
    const Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer(c));
    auto connector = std::make_shared<relay::Connector>();
    clients_.push_back(connector);
    auto handler = connector->ConnectImpl(kName, "unix:" + SocketPath(kName), {"hostile"});
    ASSERT_TRUE(handler);
    handlers_.push_back(handler);

    std::string error;
    const std::string value = CallForString(handler, error);
    EXPECT_TRUE(value.empty());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.ends == Ends::Lies) {
        // The frame was whole: the rest of it was dropped, and the next reply is read right.
        EXPECT_TRUE(handler->IsConnected());
        std::string next;
        EXPECT_EQ(CallForString(handler, next), "ok") << next;
    } else {
        EXPECT_TRUE(scratch::Eventually([&] { return !handler->IsConnected(); }));
        EXPECT_NE(records_.Text().find(c.error), std::string::npos) << records_.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, BadInputReplyTest,
    testing::Values(
        Case{"Stops", Ends::Stops, 4 + 8 * kMiB, 8 * kMiB, 4 + kMiB, "partial-frame timeout"},
        Case{"Closes", Ends::Closes, 4 + 8 * kMiB, 8 * kMiB, 4 + kMiB, "truncated frame"},
        Case{"Lies", Ends::Lies, 4 + kMiB, 8 * kMiB, 4 + kMiB, "exceeds"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sockettest
