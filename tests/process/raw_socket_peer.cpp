// A hostile client of the socket transport, in its own process:
//
//   raw_socket_peer SOCKET SERVER trickle INTERVAL_US COUNT
//
// connects to SOCKET, completes the handshake for SERVER and its module "depoti" (prints
// "accepted"), then sends COUNT requests of Depot method11 with a listener of ours (object 5),
// one every INTERVAL_US microseconds, while it reads the callbacks they bring and never answers
// them. Once the server ends the connection it prints "callbacks N" (the requests it was sent)
// and "ended", exit code 0; exit code 1 with a line on stderr when the server does not end it.
//
//   raw_socket_peer SOCKET SERVER pin N
//
// makes N such connections and sends on each 64 of those requests at once; once every request
// has sent its callback it prints "pinned", and when its input ends it leaves at once, with all
// of them (prints "leaving").
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "relay_socket/raw_client.h"

namespace {

int Fail(const std::string& what) {
    std::fprintf(stderr, "raw_socket_peer: %s\n", what.c_str());
    return 1;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int Trickle(const std::string& path, const std::string& server, int intervalUs, int count) {
    rawwire::Client raw(path);
    unsigned char module = 0;
    if (!raw.Connected() || !raw.Handshake(server, "depoti", module)) return Fail("not accepted");
    Say("accepted");
    constexpr int kMethod11 = 11;
    constexpr int kListenerId = 5;  // an object of ours, as far as the service knows
    const rawwire::Bytes call = rawwire::Call(0, module, kMethod11, {kListenerId});

    // The callbacks are read as they come, so that the server never waits for us to read.
    std::atomic<bool> ended{false};
    int callbacks = 0;
    std::thread reader([&] {
        for (;;) {
            const rawwire::Client::Received frame = raw.ReadFrame(30000);
            if (!frame.ok) break;
            if (frame.kind == rawwire::kRequest) ++callbacks;
        }
        ended = raw.ClosedByPeer(0);
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= count && !ended.load(); ++i) {
        // Paced from the start, so that a slow send does not slow the rate.
        std::this_thread::sleep_until(start + std::chrono::microseconds(intervalUs) * i);
        if (!raw.Send(rawwire::Frame(rawwire::kRequest, static_cast<std::uint32_t>(i), call))) {
            break;  // the server ended the connection
        }
    }
    reader.join();
    if (!ended.load()) return Fail("the server did not end the connection");
    Say("callbacks " + std::to_string(callbacks));
    Say("ended");
    return 0;
}

int Pin(const std::string& path, const std::string& server, int count) {
    constexpr int kRequests = 64;
    constexpr int kMethod11 = 11;
    constexpr int kListenerId = 5;
    std::vector<std::unique_ptr<rawwire::Client>> clients;
    std::atomic<int> callbacks{0};
    for (int i = 0; i < count; ++i) {
        auto raw = std::make_unique<rawwire::Client>(path);
        unsigned char module = 0;
        if (!raw->Connected() || !raw->Handshake(server, "depoti", module)) {
            return Fail("connection " + std::to_string(i + 1) + " not accepted");
        }
        rawwire::Client* client = raw.get();
        // Read from the start, so that the server never waits for us to read.
        std::thread([client, &callbacks] {
            for (;;) {
                const rawwire::Client::Received frame = client->ReadFrame(3600 * 1000);
                if (!frame.ok) return;
                if (frame.kind == rawwire::kRequest) ++callbacks;
            }
        }).detach();
        const rawwire::Bytes call = rawwire::Call(0, module, kMethod11, {kListenerId});
        rawwire::Bytes burst;
        for (std::uint32_t id = 1; id <= kRequests; ++id) {
            const rawwire::Bytes frame = rawwire::Frame(rawwire::kRequest, id, call);
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        if (!raw->Send(burst)) return Fail("cannot send");
        clients.push_back(std::move(raw));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
    // the sockets.
    Say("leaving");
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    ::alarm(120);  // never outlives a test that lost track of it
    if (argc == 6 && std::string(argv[3]) == "trickle") {
        return Trickle(argv[1], argv[2], std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (argc == 5 && std::string(argv[3]) == "pin")
        return Pin(argv[1], argv[2], std::atoi(argv[4]));
    return Fail("usage: raw_socket_peer SOCKET SERVER trickle INTERVAL_US COUNT");
}
