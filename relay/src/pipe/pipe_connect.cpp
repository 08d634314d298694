// The client's side of the Windows pipe transport. Before it sends a byte, a client makes sure
// that the process serving the pipe it opened runs as its own user
// (GetNamedPipeServerProcessId, then that process's token). A server whose instances are all
// taken, or that asks for patience, is tried again with a growing pause until the connect
// timeout.
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include <relay/errors.h>
#include <relay/settings.h>

#include "admission.h"
#include "core/handshake_codec.h"
#include "endpoints.h"
#include "pipe/pipe_connection.h"
#include "pipe/pipe_endpoint.h"
#include "pipe/pipe_io.h"
#include "pipe/pipe_security.h"

namespace vexo::basekit::relay::detail {
namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(2);
constexpr auto kLongestPause = std::chrono::milliseconds(200);

struct Attempt {
    UniqueHandle pipe;
    bool busy = false;   // the server asked us to try again
    bool older = false;  // a server of before, which speaks version 1 only
    std::string why;
    Answer answer;
};

// Opens the pipe, waiting while every instance of it is taken.
UniqueHandle Open(const std::string& path, Clock::time_point deadline, std::string& why) {
    const std::wstring wide = Widen(path);
    for (;;) {
        // Identification only: the server may learn who we are, not act as us.
        UniqueHandle pipe(CreateFileW(
            wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.Valid()) return pipe;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            why = "no server listens at " + path;
            return UniqueHandle();
        }
        if (error != ERROR_PIPE_BUSY) {
            why = "cannot open " + path + ": " + WindowsErrorText(error);
            return UniqueHandle();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            why = "the server at " + path + " accepts no connection (timed out)";
            return UniqueHandle();
        }
        WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(std::min<long long>(left.count(), 100)));
    }
}

// Reads one whole handshake answer before the deadline: empty text on success.
std::string ReadAnswer(PipeOperation& transfer, HANDLE pipe, Clock::time_point deadline,
                       HandshakeHeader& header, std::shared_ptr<ByteStream>& body) {
    unsigned char bytes[kHandshakeHeader];
    PipeResult got =
        TransferExact(transfer, pipe, PipeDirection::In, bytes, sizeof bytes, deadline, nullptr);
    if (got.status == PipeStatus::Timeout) return "no handshake within the time allowed";
    if (got.status == PipeStatus::Eof) {
        return got.done == 0 ? "the server closed the connection before the handshake"
                             : "the handshake was cut short";
    }
    if (got.status != PipeStatus::Ok) {
        return "reading the handshake failed: " + WindowsErrorText(got.error);
    }
    std::string problem = ParseHeader(bytes, kServerMagic, header);
    if (!problem.empty()) return problem;
    body = ByteStream::Make(header.length);
    got = TransferExact(transfer, pipe, PipeDirection::In, body->Extend(header.length),
                        header.length, deadline, nullptr);
    if (got.status == PipeStatus::Timeout) {
        return "the handshake did not arrive within the time allowed";
    }
    if (got.status != PipeStatus::Ok) return "the handshake was cut short";
    return {};
}

// `transfer` moves the handshake's bytes (its event is made once for all attempts, and then
// is the connection's).
Attempt TryOnce(PipeOperation& transfer, const std::string& path, const ByteStream& hello,
                std::uint32_t version, std::size_t moduleCount, Clock::time_point deadline) {
    Attempt attempt;
    attempt.pipe = Open(path, deadline, attempt.why);
    if (!attempt.pipe.Valid()) return attempt;
    // Asked now, not before the open: this is the process that serves what we reached.
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(attempt.pipe.Get(), &pid)) {
        attempt.why = "the server's process is unknown: " + WindowsErrorText(GetLastError());
        attempt.pipe.Reset();
        return attempt;
    }
    const std::string distrust = PeerUserDistrust(pid, "the server");
    if (!distrust.empty()) {
        attempt.why = distrust + "; this client trusts servers of its own user only";
        attempt.pipe.Reset();
        return attempt;
    }
    const PipeResult sent =
        TransferExact(transfer, attempt.pipe.Get(), PipeDirection::Out,
                      const_cast<unsigned char*>(hello.Data()), hello.Size(), deadline, nullptr);
    HandshakeHeader header;
    std::shared_ptr<ByteStream> body;
    // A server that refuses at once may close before reading us; its answer still waits.
    const std::string problem = ReadAnswer(transfer, attempt.pipe.Get(), deadline, header, body);
    if (!problem.empty()) {
        if (problem == "wrong magic") {
            attempt.why = "the peer is not a relay server (wrong magic)";
        } else if (sent.status != PipeStatus::Ok) {
            attempt.why = "sending the handshake failed";
        } else {
            attempt.why = problem;
        }
        attempt.pipe.Reset();
        return attempt;
    }
    attempt.why = DecodeAnswer(header.second, *body, moduleCount, attempt.answer, version);
    if (attempt.why.empty() && header.second != kAccepted) {
        attempt.older = version != kFirstProtocolVersion && header.second == kRefused &&
                        RefusesVersion(attempt.answer.reason);
        // A full share may have room again once a connection of that uid or process closes.
        attempt.busy = header.second == kBusy ||
                       (header.second == kRefused && IsShareRefusal(attempt.answer.reason));
        attempt.why = "the server refused the connection: " + attempt.answer.reason;
    }
    if (!attempt.why.empty()) attempt.pipe.Reset();
    return attempt;
}

}  // namespace

std::shared_ptr<Ipc::DataConnection> ConnectEndpoint(
    const std::string& serverName, const std::string& connectString,
    const std::vector<std::string>& modules,
    std::vector<std::pair<std::string, unsigned char>>& moduleIds) {
    const std::string failed = "cannot connect to server '" + serverName + "'";
    std::string path;
    std::shared_ptr<ByteStream> hello;
    std::uint32_t version = kProtocolVersion;
    try {
        path = PipeOfConnectString(serverName, connectString);
        hello = EncodeHello(serverName, modules, version);
    } catch (const std::runtime_error& error) {
        throw ConnectError(failed + ": " + error.what());
    }
    const std::string where = failed + " at " + path;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(Settings::Get().connectTimeoutMs);
    std::chrono::milliseconds pause = kFirstPause;
    std::string refusal;  // the last answer that said to try again
    PipeOperation transfer;
    for (;;) {
        Attempt attempt = TryOnce(transfer, path, *hello, version, modules.size(), deadline);
        if (attempt.pipe.Valid()) {
            std::vector<std::pair<std::string, unsigned char>> ids;
            for (std::size_t i = 0; i < modules.size(); ++i) {
                if (attempt.answer.ids[i] == 0) {
                    throw ConnectError(where + ": the server gave module '" + modules[i] +
                                       "' id 0");
                }
                ids.emplace_back(modules[i], attempt.answer.ids[i]);
            }
            moduleIds = std::move(ids);
            return std::make_shared<PipeConnection>(
                std::move(attempt.pipe), PipeConnection::Side::Client,
                "server '" + serverName + "' at " + path, nullptr, attempt.answer.options,
                transfer.TakeEvent());
        }
        if (attempt.older) {
            // It speaks the first version only: asked again at once in that one.
            version = kFirstProtocolVersion;
            hello = EncodeHello(serverName, modules, version);
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (attempt.busy) refusal = attempt.why;
        // An attempt cut short by the deadline says less than the server's last answer.
        if (!attempt.busy && !refusal.empty() && now >= deadline) {
            throw ConnectError(where + ": " + refusal);
        }
        if (!attempt.busy || now >= deadline) throw ConnectError(where + ": " + attempt.why);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(pause, left));
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace vexo::basekit::relay::detail
