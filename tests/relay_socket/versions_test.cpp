// Peers of before, which speak the first handshake version only: a client of before is answered
// exactly as it always was, and a client that meets a server of before asks again in the first
// version and sends it nothing that version lacks (no cancel frames when its calls give up).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "relay_socket/fixture.h"
#include "relay_socket/raw_client.h"

namespace sockettest {
namespace {

using namespace rawwire;
using relaytest::CallInt;
using relaytest::kEcho;

class VersionsTest : public SocketFixture {};

TEST_F(VersionsTest, AClientOfBeforeIsAnsweredAsItAlwaysWas) {
    Serve();
    struct Case {
        std::uint32_t version;
        std::uint32_t offered;
        std::uint32_t taken;  // what the answer says the server uses
    };
    // Version 1 has no options in its answer (Handshake checks its length); of what a client
    // offers, the server takes only what it knows.
    for (const Case& c : {Case{1, 0, 0}, Case{2, 0, 0}, Case{2, kOptionCancel, kOptionCancel},
                          Case{2, 0xFFFFFFFFu, kOptionCancel}}) {
        SCOPED_TRACE("version " + std::to_string(c.version) + ", offered " +
                     std::to_string(c.offered));
        Client raw(SocketPath("nodes"));
        unsigned char module = 0;
        std::uint32_t taken = 99;
        ASSERT_TRUE(
            raw.Handshake("nodes", relaytest::kModule, module, c.version, c.offered, &taken));
        EXPECT_EQ(taken, c.taken);
        ASSERT_TRUE(raw.Send(Frame(kRequest, 3, Call(0, module, kEcho, {5}))));
        const Client::Received reply = raw.ReadFrame();
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.callId, 3u);
        ASSERT_EQ(reply.payload.size(), 4u);
        EXPECT_EQ(Get32(reply.payload.data()), 5u);
    }
}

// A server of before: refuses any version but the first with its words of then, accepts the
// first, and answers echo requests, all but those of the value 1, which it answers only once
// the next request came. It keeps what it saw.
class OldServer {
public:
    explicit OldServer(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 4) == 0;
        if (bound_) thread_ = std::thread([this] { Run(); });
    }
    ~OldServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    OldServer(const OldServer&) = delete;
    OldServer& operator=(const OldServer&) = delete;

    bool Bound() const { return bound_; }
    std::vector<std::uint32_t> Versions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return versions_;
    }
    std::vector<unsigned char> Kinds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kinds_;
    }

private:
    // Exactly n bytes, or false once stopped or at the end.
    bool Read(int fd, unsigned char* to, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            pollfd entry{fd, POLLIN, 0};
            if (stop_) return false;
            if (::poll(&entry, 1, 50) != 1) continue;
            const ssize_t step = ::recv(fd, to + got, n - got, 0);
            if (step <= 0) return false;
            got += static_cast<std::size_t>(step);
        }
        return true;
    }
    static void Write(int fd, const Bytes& bytes) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    static Bytes Answer(std::uint32_t status, const Bytes& body) {
        Bytes out;
        Put32(out, kServerMagic);
        Put32(out, status);
        Put32(out, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    void Run() {
        while (!stop_) {
            pollfd entry{listener_, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Serve(fd);
            ::close(fd);
        }
    }

    void Serve(int fd) {
        unsigned char header[12];
        if (!Read(fd, header, sizeof header)) return;
        const std::uint32_t version = Get32(header + 4);
        Bytes body(Get32(header + 8));
        if (body.size() > 1024 || !Read(fd, body.data(), body.size())) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            versions_.push_back(version);
        }
        if (version != 1) {
            const std::string reason = "protocol version " + std::to_string(version) +
                                       " is not supported (this server speaks version 1)";
            Bytes refusal;
            refusal.push_back(static_cast<unsigned char>(reason.size()));
            refusal.push_back(0);
            refusal.insert(refusal.end(), reason.begin(), reason.end());
            Write(fd, Answer(1, refusal));
            return;
        }
        // One module, id 1, and an empty checksum.
        Write(fd, Answer(0, Bytes{1, 1, 0, 0}));
        std::uint32_t held = 0;  // the call id of a request of the value 1
        for (;;) {
            unsigned char head[9];
            if (!Read(fd, head, sizeof head)) return;
            Bytes payload(Get32(head));
            if (payload.size() > 1024 || !Read(fd, payload.data(), payload.size())) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                kinds_.push_back(head[8]);
            }
            if (head[8] != kRequest || payload.size() != 13) continue;
            const std::uint32_t id = Get32(head + 4);
            const std::uint32_t value = Get32(payload.data() + 9);
            if (value == 1) {
                held = id;
                continue;
            }
            const Bytes answer = {1, 0, 0, 0};
            if (held != 0) Write(fd, Frame(kReply, held, answer));
            held = 0;
            Bytes echo;
            Put32(echo, value);
            Write(fd, Frame(kReply, id, echo));
        }
    }

    int listener_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::uint32_t> versions_;
    std::vector<unsigned char> kinds_;
};

TEST_F(VersionsTest, AServerOfBeforeIsAskedAgainInTheFirstVersionAndSentNothingItLacks) {
    ASSERT_EQ(::mkdir(RuntimeDir().c_str(), 0700), 0);
    OldServer server(SocketPath("nodes"));
    ASSERT_TRUE(server.Bound());
    auto handler = Connect();
    EXPECT_EQ(server.Versions(), (std::vector<std::uint32_t>{2, 1}));
    {
        relay::ScopedCallTimeout deadline(std::chrono::milliseconds(100));
        EXPECT_EQ(CallInt(handler, 0, kEcho, {1}), -1);  // gives up
    }
    // Its late reply comes with this one's, and is dropped.
    EXPECT_EQ(CallInt(handler, 0, kEcho, {2}), 2);
    EXPECT_EQ(CallInt(handler, 0, kEcho, {3}), 3);
    EXPECT_TRUE(handler->IsConnected());
    EXPECT_EQ(server.Kinds(), (std::vector<unsigned char>{kRequest, kRequest, kRequest}));
}

}  // namespace
}  // namespace sockettest
