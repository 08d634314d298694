// A hostile client of the Windows pipe transport, in its own process:
//
//   raw_pipe_client PIPE SERVER CASE
//
// opens PIPE ("-": the pipe of server SERVER under RELAY_RUNTIME_DIR), completes the handshake
// for SERVER and its module "depoti" (prints "accepted"), sends what CASE says and reads and
// drops what comes until the server ends the connection (prints "ended", exit code 0):
//
//   oversized, truncated, unknown-kind, stray-reply   one bad frame
//   nested-burst   5,000 requests of Depot method11 with a listener of ours (object 5), whose
//                  callbacks it never answers
//   empty-flood    64 such requests, which stay in service, then 100,000 requests of no
//                  payload at all
//
//   raw_pipe_client PIPE SERVER trickle INTERVAL_US COUNT
//
// sends COUNT such requests one every INTERVAL_US microseconds instead, reads the callbacks
// they bring and never answers them; once the server ends the connection it prints
// "callbacks N" (the requests it was sent) and "ended".
//
// CASE announce-N opens N connections, sends on each the header of a request of 64 MiB and
// its first few bytes, prints "announced" and waits until the server has ended every one
// (prints "ended").
//
// CASE pin-N opens N connections and sends on each 64 requests of Depot method11 with a
// listener of ours, whose callbacks it reads and never answers; once every request has sent its
// callback it prints "pinned", and when its input ends it leaves at once, with all of them
// (prints "leaving").
//
// CASE silent sends nothing and prints the server's refusal ("refused: REASON"). CASE hold opens
// PIPE (which need not be a relay server's), prints "opened" and waits until the other end ends
// the pipe (prints "ended"). CASE idle:N opens N connections to SERVER and completes each one's
// handshake (prints "held N"), then sends nothing and keeps them until its input ends; each
// input line "speak" has its first, middle and last connection call Depot getJdfJmfDisk (prints
// "answered" once all three have their replies) before they fall silent again. Exit
// code 1 with a line on stderr when anything else happens.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "core/frame_codec.h"
#include "core/handshake_codec.h"
#include "pipe/pipe_endpoint.h"
#include "pipe/pipe_io.h"

namespace {

namespace detail = vexo::basekit::relay::detail;
using detail::Clock;
using Bytes = std::vector<unsigned char>;

constexpr auto kLongest = std::chrono::seconds(30);

// One transfer with an operation of its own: the calls here may come from several threads.
detail::PipeResult Transfer(HANDLE pipe, detail::PipeDirection direction, void* buffer,
                            std::size_t n, Clock::time_point deadline, HANDLE cancel) {
    detail::PipeOperation operation;
    return detail::TransferExact(operation, pipe, direction, buffer, n, deadline, cancel);
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "raw_pipe_client: %s (error %lu)\n", what.c_str(), GetLastError());
    return 1;
}

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The pipe is opened for overlapped I/O, so that one thread may read while another writes.
bool Send(HANDLE pipe, const void* bytes, std::size_t n) {
    return Transfer(pipe, detail::PipeDirection::Out, const_cast<void*>(bytes), n,
                    Clock::now() + kLongest, nullptr)
               .status == detail::PipeStatus::Ok;
}

bool Receive(HANDLE pipe, void* bytes, std::size_t n) {
    return Transfer(pipe, detail::PipeDirection::In, bytes, n, Clock::now() + kLongest, nullptr)
               .status == detail::PipeStatus::Ok;
}

// Reads and drops what comes until the other end ends the pipe (`bytes`: how many came);
// false if it does not end within kLongest.
bool DrainToTheEnd(HANDLE pipe, std::size_t& bytes) {
    const Clock::time_point deadline = Clock::now() + kLongest;
    bytes = 0;
    for (;;) {
        unsigned char buffer[4096];
        const detail::PipeResult got =
            Transfer(pipe, detail::PipeDirection::In, buffer, sizeof buffer, deadline, nullptr);
        bytes += got.done;
        if (got.status == detail::PipeStatus::Eof) return true;
        if (got.status != detail::PipeStatus::Ok) return false;
    }
}

// Reads frames until the other end ends the pipe, counting the requests among them; false if
// nothing comes for kLongest.
bool CountRequestsToTheEnd(HANDLE pipe, int& requests) {
    for (;;) {
        unsigned char header[detail::FrameHeader::kSize];
        const Clock::time_point deadline = Clock::now() + kLongest;
        detail::PipeResult got =
            Transfer(pipe, detail::PipeDirection::In, header, sizeof header, deadline, nullptr);
        if (got.status == detail::PipeStatus::Eof) return true;
        if (got.status != detail::PipeStatus::Ok) return false;
        const detail::FrameHeader frame = detail::DecodeFrameHeader(header);
        if (frame.kind == detail::kRequest) ++requests;
        std::vector<unsigned char> payload(std::min<std::uint32_t>(frame.length, 1u << 20));
        for (std::uint32_t left = frame.length; left != 0;) {
            const std::size_t piece = std::min<std::size_t>(left, payload.size());
            got =
                Transfer(pipe, detail::PipeDirection::In, payload.data(), piece, deadline, nullptr);
            if (got.status == detail::PipeStatus::Eof) return true;
            if (got.status != detail::PipeStatus::Ok) return false;
            left -= static_cast<std::uint32_t>(piece);
        }
    }
}

// The server's answer to our hello, whole.
std::shared_ptr<vexo::basekit::relay::ByteStream> ReadAnswer(HANDLE pipe,
                                                             detail::HandshakeHeader& parsed) {
    unsigned char answer[detail::kHandshakeHeader];
    if (!Receive(pipe, answer, sizeof answer) ||
        !detail::ParseHeader(answer, detail::kServerMagic, parsed).empty()) {
        return nullptr;
    }
    auto body = vexo::basekit::relay::ByteStream::Make(parsed.length);
    if (!Receive(pipe, body->Extend(parsed.length), parsed.length)) return nullptr;
    return body;
}

// Sends nothing: the server's handshake timeout answers with a refusal, then ends the pipe.
int Silent(HANDLE pipe) {
    detail::HandshakeHeader parsed;
    const auto body = ReadAnswer(pipe, parsed);
    if (!body) return Fail("no answer");
    detail::Answer decoded;
    if (!detail::DecodeAnswer(parsed.second, *body, 0, decoded).empty() ||
        decoded.status != detail::kRefused) {
        return Fail("no refusal");
    }
    unsigned char byte = 0;
    if (Receive(pipe, &byte, 1)) return Fail("more after the refusal");
    std::printf("refused: %s\n", decoded.reason.c_str());
    std::fflush(stdout);
    return 0;
}

int Hold(HANDLE pipe) {
    Say("opened");
    std::size_t bytes = 0;
    if (!DrainToTheEnd(pipe, bytes)) return Fail("the pipe did not end");
    Say("ended");
    return 0;
}

// The handshake for SERVER and module "depoti": the module's id, or 0 when not accepted.
unsigned char Handshake(HANDLE pipe, const std::string& server) {
    const auto hello = detail::EncodeHello(server, {"depoti"});
    if (!Send(pipe, hello->Data(), hello->Size())) return 0;
    detail::HandshakeHeader parsed;
    const auto body = ReadAnswer(pipe, parsed);
    if (!body || parsed.second != detail::kAccepted) return 0;
    detail::Answer decoded;
    if (!detail::DecodeAnswer(parsed.second, *body, 1, decoded).empty()) return 0;
    return decoded.ids.empty() ? 0 : decoded.ids[0];
}

void Put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

Bytes Frame(const detail::FrameHeader& header, const Bytes& payload) {
    Bytes frame(detail::FrameHeader::kSize);
    detail::EncodeFrameHeader(header, frame.data());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// A request to object 0 (the Depot), our module, method 11, with the object id of a listener
// of ours.
Bytes Method11(unsigned char module) {
    Bytes call;
    Put32(call, 0);
    call.push_back(module);
    Put32(call, 11);
    Put32(call, 5);
    return call;
}

const char* const kCases[] = {"oversized",   "truncated",    "unknown-kind",
                              "stray-reply", "nested-burst", "empty-flood"};

// What CASE sends after the handshake.
Bytes Attack(const std::string& which, unsigned char module) {
    detail::FrameHeader header;
    header.callId = 1;
    header.kind = detail::kRequest;
    if (which == "oversized") {
        header.length = 0x7FFFFFFF;
        return Frame(header, {});
    }
    if (which == "truncated") {
        header.length = 100;
        return Frame(header, Bytes(10, 0x5A));
    }
    if (which == "unknown-kind") {
        header.kind = 9;
        return Frame(header, {});
    }
    if (which == "stray-reply") {
        header.kind = detail::kReply;
        header.callId = 777;
        return Frame(header, {});
    }
    const Bytes call = Method11(module);
    header.length = static_cast<std::uint32_t>(call.size());
    const bool flood = which == "empty-flood";
    Bytes burst;
    for (std::uint32_t id = 1; id <= (flood ? 64u : 5000u); ++id) {
        header.callId = id;
        const Bytes frame = Frame(header, call);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    if (!flood) return burst;
    // Requests of no bytes at all: each takes nothing from a buffer budget.
    header.length = 0;
    for (std::uint32_t id = 65; id <= 100064; ++id) {
        header.callId = id;
        const Bytes frame = Frame(header, {});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    return burst;
}

int Trickle(HANDLE pipe, const std::string& server, int intervalUs, int count) {
    const unsigned char module = Handshake(pipe, server);
    if (module == 0) return Fail("not accepted");
    Say("accepted");
    detail::FrameHeader header;
    header.kind = detail::kRequest;
    const Bytes call = Method11(module);
    header.length = static_cast<std::uint32_t>(call.size());
    // The callbacks are read as they come, so that the server never waits for us to read.
    std::atomic<bool> ended{false};
    int callbacks = 0;
    std::thread reader([&] { ended = CountRequestsToTheEnd(pipe, callbacks); });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= count && !ended.load(); ++i) {
        // Paced from the start, so that a slow send does not slow the rate.
        std::this_thread::sleep_until(start + std::chrono::microseconds(intervalUs) * i);
        header.callId = static_cast<std::uint32_t>(i);
        const Bytes frame = Frame(header, call);
        if (!Send(pipe, frame.data(), frame.size())) break;  // the server ended the connection
    }
    reader.join();
    if (!ended.load()) return Fail("the server did not end the connection");
    std::printf("callbacks %d\n", callbacks);
    Say("ended");
    return 0;
}

HANDLE Open(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// Connections that each announce a request of 64 MiB and send next to nothing of it.
int Announce(const std::string& path, const std::string& server, int count) {
    std::vector<detail::UniqueHandle> pipes;
    for (int i = 0; i < count; ++i) {
        HANDLE pipe = Open(path);
        if (pipe == INVALID_HANDLE_VALUE) return Fail("cannot open the pipe");
        pipes.emplace_back(pipe);
        const unsigned char module = Handshake(pipe, server);
        if (module == 0) return Fail("not accepted");
        Bytes start;
        Put32(start, 0);  // the Depot
        start.push_back(module);
        Put32(start, 9);  // any method: the frame never comes whole
        detail::FrameHeader header;
        header.callId = 1;
        header.kind = detail::kRequest;
        header.length = 64u * 1024 * 1024;
        const Bytes frame = Frame(header, start);
        if (!Send(pipe, frame.data(), frame.size())) return Fail("cannot send");
    }
    Say("announced");
    for (auto& pipe : pipes) {
        std::size_t bytes = 0;
        if (!DrainToTheEnd(pipe.Get(), bytes)) return Fail("the server did not end a connection");
        if (bytes != 0) return Fail("the server answered an incomplete frame");
    }
    Say("ended");
    return 0;
}

// Reads frames until the pipe ends or fails, counting the requests among them into `requests`.
void CountRequests(HANDLE pipe, std::atomic<int>& requests) {
    detail::PipeOperation operation;
    for (;;) {
        unsigned char header[detail::FrameHeader::kSize];
        const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
        detail::PipeResult got = detail::TransferExact(operation, pipe, detail::PipeDirection::In,
                                                       header, sizeof header, deadline, nullptr);
        if (got.status != detail::PipeStatus::Ok) return;
        const detail::FrameHeader frame = detail::DecodeFrameHeader(header);
        if (frame.kind == detail::kRequest) ++requests;
        std::vector<unsigned char> payload(std::min<std::uint32_t>(frame.length, 1u << 20));
        for (std::uint32_t left = frame.length; left != 0;) {
            const std::size_t piece = std::min<std::size_t>(left, payload.size());
            got = detail::TransferExact(operation, pipe, detail::PipeDirection::In, payload.data(),
                                        piece, deadline, nullptr);
            if (got.status != detail::PipeStatus::Ok) return;
            left -= static_cast<std::uint32_t>(piece);
        }
    }
}

// Connections whose requests all wait for callbacks that are never answered, until our input
// ends.
int Pin(const std::string& path, const std::string& server, int count) {
    constexpr int kRequests = 64;
    std::vector<detail::UniqueHandle> pipes;
    std::atomic<int> callbacks{0};
    for (int i = 0; i < count; ++i) {
        detail::UniqueHandle pipe(Open(path));
        if (!pipe.Valid()) return Fail("cannot open connection " + std::to_string(i + 1));
        const unsigned char module = Handshake(pipe.Get(), server);
        if (module == 0) return Fail("connection " + std::to_string(i + 1) + " not accepted");
        // Read from the start, so that the server never waits for us to read.
        std::thread(CountRequests, pipe.Get(), std::ref(callbacks)).detach();
        detail::FrameHeader header;
        header.kind = detail::kRequest;
        const Bytes call = Method11(module);
        header.length = static_cast<std::uint32_t>(call.size());
        Bytes burst;
        for (std::uint32_t id = 1; id <= kRequests; ++id) {
            header.callId = id;
            const Bytes frame = Frame(header, call);
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        if (!Send(pipe.Get(), burst.data(), burst.size())) return Fail("cannot send");
        pipes.push_back(std::move(pipe));
    }
    const auto deadline = std::chrono::steady_clock::now() + kLongest;
    while (callbacks.load() < count * kRequests) {
        if (std::chrono::steady_clock::now() > deadline) {
            return Fail(std::to_string(callbacks.load()) + " callbacks came");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Say("pinned");
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    // All of them end at once, as when an attacker's process is gone; the readers still use
    // the pipes.
    Say("leaving");
    std::_Exit(0);
}

// One call of Depot getJdfJmfDisk (method 10, no arguments) on `pipe`: true once its reply came.
bool Speak(HANDLE pipe, unsigned char module, std::uint32_t callId) {
    Bytes call;
    Put32(call, 0);
    call.push_back(module);
    Put32(call, 10);
    detail::FrameHeader header;
    header.callId = callId;
    header.kind = detail::kRequest;
    header.length = static_cast<std::uint32_t>(call.size());
    const Bytes frame = Frame(header, call);
    if (!Send(pipe, frame.data(), frame.size())) return false;
    unsigned char bytes[detail::FrameHeader::kSize];
    if (!Receive(pipe, bytes, sizeof bytes)) return false;
    const detail::FrameHeader reply = detail::DecodeFrameHeader(bytes);
    // The disk's name is short.
    if (reply.kind != detail::kReply || reply.callId != callId || reply.length > 4096) return false;
    Bytes payload(reply.length);
    return reply.length == 0 || Receive(pipe, payload.data(), payload.size());
}

// Holds `count` accepted connections that send nothing until our input ends.
int Idle(const std::string& path, const std::string& server, int count) {
    std::vector<detail::UniqueHandle> held;
    unsigned char module = 0;
    for (int i = 0; i < count; ++i) {
        detail::UniqueHandle pipe;
        // All instances may be taken for a moment while the server makes the next.
        for (int tries = 0; tries < 200 && !pipe.Valid(); ++tries) {
            pipe = detail::UniqueHandle(Open(path));
            if (!pipe.Valid()) {
                WaitNamedPipeA(path.c_str(), 100);
            }
        }
        if (!pipe.Valid()) return Fail("cannot open connection " + std::to_string(i + 1));
        module = Handshake(pipe.Get(), server);
        if (module == 0) return Fail("connection " + std::to_string(i + 1) + " not accepted");
        held.push_back(std::move(pipe));
    }
    std::printf("held %d\n", count);
    std::fflush(stdout);
    char line[64];
    std::uint32_t callId = 0;
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::string(line).compare(0, 5, "speak") != 0 || count == 0) continue;
        ++callId;
        for (int i : {0, count / 2, count - 1}) {
            if (!Speak(held[static_cast<std::size_t>(i)].Get(), module, callId)) {
                return Fail("connection " + std::to_string(i + 1) + " got no reply");
            }
        }
        Say("answered");
    }
    return 0;
}

// `intervalUs` and `count` for CASE trickle only.
int Run(const std::string& path, const std::string& server, const std::string& which,
        int intervalUs = 0, int count = 0) {
    if (which.compare(0, 5, "idle:") == 0) return Idle(path, server, std::atoi(which.c_str() + 5));
    if (which.compare(0, 4, "pin-") == 0) return Pin(path, server, std::atoi(which.c_str() + 4));
    if (which.compare(0, 9, "announce-") == 0) {
        return Announce(path, server, std::atoi(which.c_str() + 9));
    }
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return Fail("cannot open the pipe");
    const detail::UniqueHandle owned(pipe);
    if (which == "silent") return Silent(pipe);
    if (which == "trickle") return Trickle(pipe, server, intervalUs, count);
    if (which == "hold") return Hold(pipe);
    if (std::find(std::begin(kCases), std::end(kCases), which) == std::end(kCases)) {
        return Fail("unknown case " + which);
    }
    const unsigned char module = Handshake(pipe, server);
    if (module == 0) return Fail("not accepted");
    Say("accepted");
    const Bytes attack = Attack(which, module);
    // What comes back is read meanwhile, so that the server never waits for us to read.
    bool ended = false;
    std::size_t answered = 0;
    std::thread drain([&] { ended = DrainToTheEnd(pipe, answered); });
    // May fail part way: the server ends the connection.
    Send(pipe, attack.data(), attack.size());
    drain.join();
    if (!ended) return Fail("the server did not end the connection");
    // Callbacks come for the burst; a bad frame is not answered.
    if (which != "nested-burst" && which != "empty-flood" && answered != 0)
        return Fail("the server answered a bad frame");
    Say("ended");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Never outlives a test that lost track of it.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        std::_Exit(3);
    }).detach();
    if (argc != 4 && !(argc == 6 && std::string(argv[3]) == "trickle")) {
        return Fail("usage: raw_pipe_client PIPE SERVER CASE");
    }
    try {
        const std::string path = std::string(argv[1]) == "-" ? detail::PipePath(argv[2]) : argv[1];
        if (argc == 6) return Run(path, argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
        return Run(path, argv[2], argv[3]);
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
}
