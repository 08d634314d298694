// A hostile client of the Windows pipe transport, in its own process:
//
//   raw_pipe_client PIPE SERVER CASE
//
// opens PIPE, completes the handshake for SERVER (prints "accepted"), sends the bad frame of
// CASE (oversized, truncated, unknown-kind) and waits until the server ends the connection
// (prints "ended", exit code 0). CASE silent sends nothing and prints the server's refusal
// ("refused: REASON"). CASE hold opens PIPE (which need not be a relay server's), prints
// "opened" and waits until the other end ends the pipe (prints "ended"). Exit code 1 with a
// line on stderr when anything else happens.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "core/frame_codec.h"
#include "core/handshake_codec.h"

namespace {

namespace detail = vexo::basekit::relay::detail;

int Fail(const std::string& what) {
    std::fprintf(stderr, "raw_pipe_client: %s (error %lu)\n", what.c_str(), GetLastError());
    return 1;
}

bool Send(HANDLE pipe, const void* bytes, std::size_t n) {
    DWORD put = 0;
    return WriteFile(pipe, bytes, static_cast<DWORD>(n), &put, nullptr) && put == n;
}

bool Receive(HANDLE pipe, void* bytes, std::size_t n) {
    auto* at = static_cast<unsigned char*>(bytes);
    for (std::size_t done = 0; done < n;) {
        DWORD got = 0;
        if (!ReadFile(pipe, at + done, static_cast<DWORD>(n - done), &got, nullptr) || got == 0)
            return false;
        done += got;
    }
    return true;
}

// Sends nothing: the server's handshake timeout answers with a refusal, then ends the pipe.
int Silent(HANDLE pipe) {
    unsigned char answer[detail::kHandshakeHeader];
    detail::HandshakeHeader parsed;
    if (!Receive(pipe, answer, sizeof answer) ||
        !detail::ParseHeader(answer, detail::kServerMagic, parsed).empty()) {
        return Fail("no answer");
    }
    auto body = vexo::basekit::relay::ByteStream::Make(parsed.length);
    if (!Receive(pipe, body->Extend(parsed.length), parsed.length)) return Fail("a short answer");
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

// Reads and drops what comes until the other end ends the pipe.
int Hold(HANDLE pipe) {
    std::printf("opened\n");
    std::fflush(stdout);
    unsigned char bytes[4096];
    DWORD got = 0;
    while (ReadFile(pipe, bytes, sizeof bytes, &got, nullptr) && got > 0) {
    }
    std::printf("ended\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Never outlives a test that lost track of it.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(3);
    }).detach();
    if (argc != 4) return Fail("usage: raw_pipe_client PIPE SERVER CASE");
    const std::string which = argv[3];
    detail::FrameHeader header;
    header.callId = 1;
    header.kind = detail::kRequest;
    std::size_t sent = 0;
    if (which == "oversized") {
        header.length = 0x7FFFFFFF;
    } else if (which == "truncated") {
        header.length = 100;
        sent = 10;
    } else if (which == "unknown-kind") {
        header.kind = 9;
    } else if (which != "silent" && which != "hold") {
        return Fail("unknown case " + which);
    }

    HANDLE pipe =
        CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return Fail("cannot open the pipe");
    if (which == "silent") return Silent(pipe);
    if (which == "hold") return Hold(pipe);
    const auto hello = detail::EncodeHello(argv[2], {"depoti"});
    if (!Send(pipe, hello->Data(), hello->Size())) return Fail("cannot send the hello");
    unsigned char answer[detail::kHandshakeHeader];
    detail::HandshakeHeader parsed;
    if (!Receive(pipe, answer, sizeof answer) ||
        !detail::ParseHeader(answer, detail::kServerMagic, parsed).empty()) {
        return Fail("no answer");
    }
    std::vector<unsigned char> body(parsed.length);
    if (!Receive(pipe, body.data(), body.size()) || parsed.second != detail::kAccepted) {
        return Fail("not accepted");
    }
    std::printf("accepted\n");
    std::fflush(stdout);

    unsigned char head[detail::FrameHeader::kSize];
    detail::EncodeFrameHeader(header, head);
    const std::vector<unsigned char> payload(sent, 0x5A);
    if (!Send(pipe, head, sizeof head) || (sent > 0 && !Send(pipe, payload.data(), sent))) {
        return Fail("cannot send the frame");
    }
    // Nothing comes back: the next read ends when the server ends the connection.
    unsigned char byte = 0;
    if (Receive(pipe, &byte, 1)) return Fail("the server answered a bad frame");
    std::printf("ended\n");
    std::fflush(stdout);
    CloseHandle(pipe);
    return 0;
}
