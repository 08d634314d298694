// The server's side of the Windows pipe transport. The pipe's first instance is made with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so that a name another process holds is never joined, and
// every instance carries a DACL granting the server's own user alone (OwnerOnlySecurity): no
// other user may connect, or make instances of the name to catch our clients. One thread waits
// for clients; each client is checked at once (the user of the process at the other end,
// GetNamedPipeClientProcessId and its token) and counted by Admission before its handshake gets
// a short thread of its own, which hands the connection over once the hello is good.
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <relay/settings.h>

#include "admission.h"
#include "core/handshake_codec.h"
#include "endpoints.h"
#include "pipe/pipe_connection.h"
#include "pipe/pipe_endpoint.h"
#include "pipe/pipe_io.h"
#include "pipe/pipe_security.h"
#include "record_throttle.h"
#include "records.h"
#include "status_registry.h"
#include "thread_annotations.h"

namespace vexo::basekit::relay::detail {
namespace {

constexpr char kLoop[] = "vexo::basekit::relay::detail::PipeAcceptLoop";
constexpr auto kRecordInterval = std::chrono::seconds(10);
// A refusal is small; a client that does not take it at once does not get it.
constexpr auto kRefusalTime = std::chrono::milliseconds(200);
constexpr DWORD kPipeBuffer = 64 * 1024;
// After a failed wait for a client, the next wait starts this much later.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

struct ListenerState {
    ServerInfo info;
    std::weak_ptr<Ipc::IServerListener> target;
    std::string path;
    std::wstring widePath;
    OwnerOnlySecurity security;
    UniqueHandle stop = MakeEvent();
    Clock::duration handshakeTimeout{};
    std::shared_ptr<Admission> admission;
    std::shared_ptr<void> nameHold;  // HoldPipeName, also held by each connection
    RecordThrottle throttle{kRecordInterval};

    // The per-user counts of Admission are keyed by a number: one for each user SID seen, with
    // the account it names (looked up once: the lookup may ask another process).
    struct User {
        PeerUid key = 0;
        std::string account;
    };
    Mutex usersMutex;
    std::map<std::string, User> users RELAY_GUARDED_BY(usersMutex);

    Mutex mutex;
    std::condition_variable changed;
    bool stopping RELAY_GUARDED_BY(mutex) = false;
    int running RELAY_GUARDED_BY(mutex) = 0;     // threads that have not ended
    int inCallback RELAY_GUARDED_BY(mutex) = 0;  // of them, inside ClientConnected or Disconnected
};

void Throttled(ListenerState& state, const std::string& kind, int code, const std::string& text) {
    std::size_t held = 0;
    if (state.throttle.Allow(kind, held)) {
        Report(__FILE__, __LINE__, kLoop, code, RecordThrottle::WithHeld(text, held));
    }
}

bool Stopping(ListenerState& state) {
    Lock lock(state.mutex);
    return state.stopping;
}

// A client that passed the check of its user.
struct Client {
    Peer peer;         // as Admission counts it: its user's key and its process
    std::string user;  // the account, for records and the status view
};

ListenerState::User UserOf(ListenerState& state, const std::vector<unsigned char>& sid) {
    Lock lock(state.usersMutex);
    // Only users that may connect get here (this process's own), so the map stays tiny.
    const auto added = state.users.emplace(SidText(sid), ListenerState::User());
    if (added.second) {
        added.first->second.key = static_cast<PeerUid>(state.users.size() - 1);
        added.first->second.account = AccountName(sid);
    }
    return added.first->second;
}

std::string Who(const ListenerState& state, DWORD pid, const std::string& user = std::string()) {
    return "client pid " + std::to_string(pid) + (user.empty() ? "" : " (" + user + ")") +
           " of server '" + state.info.serverName + "'";
}

// Turns a client away with a record (of `kind`) and, with `answer`, a refusal of `status`.
// `transfer` writes the refusal.
void TurnAway(ListenerState& state, PipeOperation& transfer, HANDLE pipe, DWORD pid,
              const std::string& kind, const std::string& reason, std::uint32_t status,
              bool answer = true) {
    if (Stopping(state)) return;
    Throttled(state, kind, kHandshakeRefused, "refusing " + Who(state, pid) + ": " + reason);
    if (!answer) return;
    const std::shared_ptr<ByteStream> refusal = EncodeRefusal(status, reason);
    // Closing the pipe afterwards leaves what was written for the client to read.
    TransferExact(transfer, pipe, PipeDirection::Out, const_cast<unsigned char*>(refusal->Data()),
                  refusal->Size(), Clock::now() + kRefusalTime, state.stop.Get());
}

HANDLE MakeInstance(ListenerState& state, bool first) {
    const DWORD openMode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(
        state.widePath.c_str(), openMode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, state.security.Get());
}

// Reads the hello; empty text once it is whole, else what went wrong (`quiet`: say nothing).
std::string ReadHello(ListenerState& state, PipeOperation& transfer, HANDLE pipe,
                      Clock::time_point deadline, HandshakeHeader& header,
                      std::shared_ptr<ByteStream>& body, bool& answer, bool& quiet) {
    unsigned char bytes[kHandshakeHeader];
    PipeResult got = TransferExact(transfer, pipe, PipeDirection::In, bytes, sizeof bytes, deadline,
                                   state.stop.Get());
    answer = true;
    quiet = got.status == PipeStatus::Cancelled || (got.status == PipeStatus::Eof && got.done == 0);
    if (got.status == PipeStatus::Timeout) return "no handshake within the time allowed";
    if (got.status != PipeStatus::Ok) {
        answer = false;
        return "the handshake was cut short";
    }
    std::string problem = ParseHeader(bytes, kClientMagic, header);
    if (!problem.empty()) {
        // A peer that spoke no relay handshake is not answered in one.
        answer = header.magic == kClientMagic;
        return problem;
    }
    body = ByteStream::Make(header.length);
    got = TransferExact(transfer, pipe, PipeDirection::In, body->Extend(header.length),
                        header.length, deadline, state.stop.Get());
    quiet = got.status == PipeStatus::Cancelled;
    if (got.status == PipeStatus::Timeout) return "no handshake within the time allowed";
    if (got.status != PipeStatus::Ok) {
        answer = false;
        return "the handshake was cut short";
    }
    return {};
}

// The ids of the modules that the hello asks for, or what is wrong with it.
std::string CheckHello(const ListenerState& state, const HandshakeHeader& header, ByteStream& body,
                       Hello& hello, std::vector<unsigned char>& ids) {
    if (!SpeaksVersion(header.second)) {
        return "protocol version " + std::to_string(header.second) +
               " is not supported (this server speaks versions " +
               std::to_string(kFirstProtocolVersion) + " to " + std::to_string(kProtocolVersion) +
               ")";
    }
    if (!DecodeHello(body, header.second, hello)) return "a malformed handshake";
    if (hello.serverName != state.info.serverName) {
        return "it asked for server '" + hello.serverName + "'";
    }
    for (const std::string& module : hello.modules) {
        unsigned char id = 0;
        for (std::size_t i = 0; i < state.info.modules.size() && i < kMaxModules; ++i) {
            if (state.info.modules[i] == module) id = static_cast<unsigned char>(i + 1);
        }
        if (id == 0) return "the server has no module '" + module + "'";
        ids.push_back(id);
    }
    return {};
}

// Runs one client's handshake and hands its connection over to the target.
void Handshake(std::shared_ptr<ListenerState> state, HANDLE raw, const Client& client) {
    UniqueHandle pipe(raw);
    const DWORD pid = static_cast<DWORD>(client.peer.pid);
    const Clock::time_point deadline = Clock::now() + state->handshakeTimeout;
    HandshakeHeader header;
    std::shared_ptr<ByteStream> body;
    bool answer = true;
    bool quiet = false;
    std::vector<unsigned char> ids;
    Hello hello;
    // One event for all of the handshake's transfers, which then serves the connection's reads.
    PipeOperation transfer;
    std::string problem =
        ReadHello(*state, transfer, pipe.Get(), deadline, header, body, answer, quiet);
    if (problem.empty()) problem = CheckHello(*state, header, *body, hello, ids);
    std::shared_ptr<void> token;
    if (problem.empty()) {
        Lock lock(state->mutex);
        if (state->stopping) {
            problem = "the server is shutting down";
        } else {
            token = state->admission->Connected(client.peer);
            ++state->inCallback;
        }
    }
    if (!problem.empty()) {
        if (!quiet) {
            TurnAway(*state, transfer, pipe.Get(), pid, "handshake", problem, kRefused, answer);
        }
        state->admission->HandshakeEnded(client.peer);
    } else {
        // As on Unix: the server takes the connection before the client hears that it is
        // accepted, so that no client told "accepted" is turned away by an unregistration.
        const std::string who = Who(*state, pid, client.user);
        auto connection =
            std::make_shared<PipeConnection>(std::move(pipe), PipeConnection::Side::Server, who,
                                             state->nameHold, hello.options, transfer.TakeEvent());
        connection->KeepUntilClosed(std::move(token));
        if (std::shared_ptr<Ipc::IServerListener> target = state->target.lock()) {
            try {
                target->ClientConnected(connection);
            } catch (const std::exception& error) {
                Report(__FILE__, __LINE__, "vexo::basekit::relay::detail::Handshake",
                       kEndpointFault, "the server did not take " + who + ": " + error.what());
            }
        }
        if (connection->IsOpen()) {
            connection->SendRaw(
                *EncodeAccepted(ids, state->info.checksum, header.second, hello.options), deadline);
        }
        connection.reset();
        Lock lock(state->mutex);
        --state->inCallback;
    }
    Lock lock(state->mutex);
    --state->running;
    state->changed.notify_all();
}

// A client is connected to `pipe`: checked, counted and given its handshake's thread.
// `refusing` writes the refusals.
void Admit(const std::shared_ptr<ListenerState>& state, PipeOperation& refusing,
           UniqueHandle pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe.Get(), &pid)) {
        TurnAway(*state, refusing, pipe.Get(), 0, "credentials",
                 "the client's process is unknown: " + WindowsErrorText(GetLastError()), kRefused);
        return;
    }
    std::vector<unsigned char> sid;
    const std::string distrust = PeerUserDistrust(pid, "the client", &sid);
    if (!distrust.empty()) {
        TurnAway(*state, refusing, pipe.Get(), pid, "credentials", distrust, kRefused);
        return;
    }
    const ListenerState::User user = UserOf(*state, sid);
    Client client;
    client.peer = {user.key, static_cast<PeerPid>(pid)};
    client.user = user.account;
    std::string why;
    const Admission::Verdict verdict = state->admission->Consider(client.peer, why);
    if (verdict == Admission::Verdict::Full || verdict == Admission::Verdict::ShareFull) {
        TurnAway(*state, refusing, pipe.Get(), pid, "connections", why, kRefused);
        return;
    }
    if (verdict != Admission::Verdict::Admit) {
        TurnAway(*state, refusing, pipe.Get(), pid, "handshakes", why, kBusy);
        return;
    }
    Lock lock(state->mutex);
    ++state->running;
    try {
        std::thread(Handshake, state, pipe.Get(), client).detach();
        pipe.Release();
    } catch (const std::system_error& error) {
        --state->running;
        state->admission->HandshakeEnded(client.peer);
        Throttled(*state, "thread", kNoThread,
                  std::string("cannot start a handshake's thread: ") + error.what());
    }
}

// Waits for a client on `instance`: true once one is connected, false when the listener stops.
bool AwaitClient(ListenerState& state, HANDLE instance, HANDLE event) {
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        ResetEvent(event);
        DWORD error =
            ConnectNamedPipe(instance, &overlapped) ? ERROR_PIPE_CONNECTED : GetLastError();
        if (error == ERROR_IO_PENDING) {
            HANDLE waits[2] = {event, state.stop.Get()};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx(instance, &overlapped);
                DWORD ignored = 0;
                GetOverlappedResult(instance, &overlapped, &ignored, TRUE);
                return false;
            }
            DWORD ignored = 0;
            error = GetOverlappedResult(instance, &overlapped, &ignored, FALSE)
                        ? ERROR_PIPE_CONNECTED
                        : GetLastError();
        }
        if (error == ERROR_PIPE_CONNECTED) return true;
        if (Stopping(state)) return false;
        // A client that came and went already (ERROR_NO_DATA), or a failure: the instance is
        // made ready again.
        if (error != ERROR_NO_DATA) {
            Throttled(state, "accept", kEndpointFault,
                      "waiting for a client of server '" + state.info.serverName +
                          "' failed: " + WindowsErrorText(error));
            if (WaitForSingleObject(state.stop.Get(), static_cast<DWORD>(kAcceptPause.count())) ==
                WAIT_OBJECT_0) {
                return false;
            }
        }
        DisconnectNamedPipe(instance);
    }
}

void ListenerFailed(const std::shared_ptr<ListenerState>& state, const std::string& why) {
    Report(__FILE__, __LINE__, kLoop, kEndpointFault,
           "server '" + state->info.serverName + "' stops accepting clients: " + why);
    {
        Lock lock(state->mutex);
        if (state->stopping) return;
        ++state->inCallback;
    }
    if (std::shared_ptr<Ipc::IServerListener> target = state->target.lock()) target->Disconnected();
    Lock lock(state->mutex);
    --state->inCallback;
}

void AcceptLoop(std::shared_ptr<ListenerState> state, HANDLE first) {
    UniqueHandle instance(first);
    UniqueHandle event = MakeEvent();
    PipeOperation refusing;
    if (!event.Valid()) ListenerFailed(state, "no event: " + WindowsErrorText(GetLastError()));
    while (event.Valid() && AwaitClient(*state, instance.Get(), event.Get())) {
        UniqueHandle connected(instance.Release());
        // The next instance exists before this one is handed on, so the name is never free.
        instance.Reset(MakeInstance(*state, false));
        if (!instance.Valid()) {
            ListenerFailed(state,
                           "cannot make a pipe instance: " + WindowsErrorText(GetLastError()));
            Admit(state, refusing, std::move(connected));
            break;
        }
        Admit(state, refusing, std::move(connected));
    }
    Lock lock(state->mutex);
    --state->running;
    state->changed.notify_all();
}

class Listener final : public EndpointListener {
public:
    explicit Listener(std::shared_ptr<ListenerState> state)
        : state_(std::move(state)),
          listed_(RegisterEndpoint({state_->info.serverName, state_->path, NowMs()})) {}
    ~Listener() override {
        Lock guard(state_->mutex);
        state_->stopping = true;
        SetEvent(state_->stop.Get());
        while (state_->running != state_->inCallback) guard.Wait(state_->changed);
    }

private:
    std::shared_ptr<ListenerState> state_;
    std::shared_ptr<void> listed_;  // in the status view while listening
};

}  // namespace

EndpointListener::~EndpointListener() = default;

std::unique_ptr<EndpointListener> EndpointListener::Start(
    ServerInfo info, std::weak_ptr<Ipc::IServerListener> target) {
    const std::string path = PipePath(info.serverName);
    const std::string where = "server '" + info.serverName + "' at " + path;
    const Settings settings = Settings::Get();
    auto state = std::make_shared<ListenerState>();
    if (!state->stop.Valid()) {
        throw std::runtime_error("cannot listen as " + where + ": " +
                                 WindowsErrorText(GetLastError()));
    }
    state->path = path;
    state->widePath = Widen(path);
    // Instances of our own earlier registration of the name may still serve their clients:
    // they are joined. Any other pipe of the name is someone else's. FILE_FLAG_FIRST_PIPE_INSTANCE
    // refuses it without a race; the look before it catches it where that flag is ignored (Wine).
    const bool ours = HoldsPipeName(path);
    if (!ours && PipeExists(path)) {
        throw std::runtime_error("cannot register " + where +
                                 ": a live server already listens there");
    }
    state->nameHold = HoldPipeName(path);
    UniqueHandle first(MakeInstance(*state, !ours));
    if (!first.Valid()) {
        const DWORD error = GetLastError();
        // The first instance exists already: another server holds the name.
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
            throw std::runtime_error("cannot register " + where +
                                     ": a live server already listens there");
        }
        throw std::runtime_error("cannot listen as " + where + ": " + WindowsErrorText(error));
    }
    state->info = std::move(info);
    state->target = std::move(target);
    state->handshakeTimeout = std::chrono::milliseconds(settings.handshakeTimeoutMs);
    state->admission = std::make_shared<Admission>(Admission::Limits{
        settings.maxConnections, settings.maxConnectionsPerUid, settings.maxConnectionsPerProcess,
        settings.maxHandshakes, settings.maxHandshakesPerUid});
    {
        Lock lock(state->mutex);
        state->running = 1;
    }
    try {
        std::thread(AcceptLoop, state, first.Get()).detach();
        first.Release();
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot listen as " + where + ": " + error.what());
    }
    return std::make_unique<Listener>(std::move(state));
}

}  // namespace vexo::basekit::relay::detail
