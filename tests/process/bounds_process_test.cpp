// What hostile or stalled peers may make a server process spend, seen from outside it: its
// memory under giant frames, its threads under a client that never reads, and calls to it
// while it is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <relay/relay.h>

#include "process/child.h"
#include "relay_socket/raw_client.h"
#include "support/relay_nodes.h"
#include "support/scratch.h"

namespace {

namespace relay = vexo::basekit::relay;
using namespace relaytest;
using proc::Child;
using relaytest::Node;

constexpr char kName[] = "nodes";
constexpr std::size_t kMiB = 1024 * 1024;

// A number from /proc/PID/status ("VmHWM", "VmRSS" in kB; "Threads"), or -1.
long Status(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Whether the process is stopped by a signal (its state in /proc/PID/stat is 'T').
bool Stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = stat.rfind(')');  // after the command name, which may hold spaces
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] == 'T';
}

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer's shadow memory grows with every byte the server touches.
constexpr bool kResidentMemoryMeans = false;
#else
constexpr bool kResidentMemoryMeans = true;
#endif

class BoundsProcessTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.Valid()); }
    void TearDown() override {
        relay::SetThreadCallTimeout(std::chrono::milliseconds(-1));
        for (auto& handler : handlers_) handler->Close();
        handlers_.clear();
        server_.reset();  // killed and reaped
    }

    // A relay_peer serving test nodes under kName, with these settings.
    Child& StartServer(std::vector<std::string> environment) {
        environment.push_back("RELAY_RUNTIME_DIR=" + temp_.Path() + "/rt");
        server_ = std::make_unique<Child>(std::vector<std::string>{RELAY_PEER_PATH, "serve", kName},
                                          environment);
        EXPECT_TRUE(server_->Started());
        EXPECT_TRUE(server_->Expect("ready"));
        return *server_;
    }

    std::shared_ptr<relay::ConnectionHandler> Connect() {
        if (!client_) client_ = std::make_shared<relay::Connector>();
        auto handler = client_->ConnectImpl(kName, "", {kModule});
        handlers_.push_back(handler);
        return handler;
    }

    std::string SocketPath() const { return temp_.Path() + "/rt/" + kName + ".sock"; }

    // `count` raw clients through their handshakes; `module` is the id the server gave.
    void ConnectRaw(int count, std::vector<std::unique_ptr<rawwire::Client>>& clients,
                    unsigned char& module) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<rawwire::Client>(SocketPath()));
            ASSERT_TRUE(clients.back()->Handshake(kName, kModule, module)) << "connection " << i;
        }
    }

    scratch::TempDir temp_;
    scratch::RuntimeDirScope runtime_{temp_.Path() + "/rt"};
    scratch::Records records_;
    std::unique_ptr<Child> server_;
    std::shared_ptr<relay::Connector> client_;
    std::vector<std::shared_ptr<relay::ConnectionHandler>> handlers_;
};

// Sixteen clients each send one frame just under the maximum size at once: the server takes
// them a budget's worth at a time, and answers every one.
TEST_F(BoundsProcessTest, GiantFramesStayWithinTheProcessBudget) {
    constexpr std::size_t kBudget = 48 * kMiB;
    Child& server = StartServer({"RELAY_MAX_MESSAGE_SIZE=" + std::to_string(16 * kMiB),
                                 "RELAY_MAX_CONNECTION_BUFFER=" + std::to_string(16 * kMiB),
                                 "RELAY_MAX_PROCESS_BUFFER=" + std::to_string(kBudget),
                                 "RELAY_PARTIAL_FRAME_TIMEOUT_MS=60000"});
    auto probe = Connect();
    ASSERT_EQ(CallInt(probe, 0, kEcho, {1}), 1);
    const long before = Status(server.Pid(), "VmRSS");
    ASSERT_GT(before, 0);

    constexpr std::size_t kPayload = 15 * kMiB;
    rawwire::Bytes body = rawwire::Call(0, 0, kSum);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            rawwire::Client raw(SocketPath());
            unsigned char module = 0;
            if (!raw.Handshake(kName, kModule, module)) return;
            rawwire::Bytes request = body;
            request[4] = module;
            request.resize(request.size() + kPayload, 1);
            if (!raw.Send(rawwire::Frame(rawwire::kRequest, 1, request))) return;
            const auto reply = raw.ReadFrame(60000);
            if (reply.ok && reply.kind == rawwire::kReply && reply.payload.size() == 8 &&
                rawwire::Get32(reply.payload.data()) == kPayload &&
                rawwire::Get32(reply.payload.data() + 4) == kPayload) {
                ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 16);
    const long peak = kResidentMemoryMeans ? Status(server.Pid(), "VmHWM") : before;
    std::printf("peak %ld kB above the %ld kB before\n", peak - before, before);
    // 16 frames held at once would be 240 MiB; the budget allows 48 MiB (these clients are one
    // user, whose share is less). The rest is slack for the blocks of finished frames kept for
    // reuse (24 MiB at most) and the threads' stacks and buffers. Under ASan the shadow of the
    // blocks poisoned while kept is given back with them, so it does not pile up here.
    EXPECT_LT(peak - before, static_cast<long>((kBudget + 32 * kMiB) / 1024))
        << "peak " << peak << " kB, before " << before << " kB";
    EXPECT_EQ(CallInt(probe, 0, kEcho, {2}), 2);
}

// With the default settings a message of the maximum size still passes.
TEST_F(BoundsProcessTest, OneMessageOfTheMaximumSizePasses) {
    StartServer({});
    auto handler = Connect();
    const int size = static_cast<int>(relay::Settings::Get().maxMessageSize);
    auto request = handler->Allocate(size);
    relay::IntMarshaller::Encode(request, 0, handler);
    relay::ByteMarshaller::Encode(request, handler->GetModuleId(kModule), handler);
    relay::IntMarshaller::Encode(request, kSum, handler);
    const unsigned rest = static_cast<unsigned>(size) - request->Size();
    std::memset(request->Extend(rest), 2, rest);
    auto reply = handler->Send(std::move(request), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(relay::IntMarshaller::Decode(reply, handler), static_cast<int>(rest));
    EXPECT_EQ(relay::IntMarshaller::Decode(reply, handler), static_cast<int>(2 * rest));
    handler->Free(std::move(reply));
}

// Connections that announce frames of the largest size and send next to nothing of them hold
// next to nothing of the budget: meanwhile a good client's small calls are served at once, and
// its long request goes through.
class AnnouncedFramesTest : public BoundsProcessTest, public testing::WithParamInterface<int> {};

TEST_P(AnnouncedFramesTest, HoldUpNeitherSmallCallsNorALongRequest) {
    const int announcers = GetParam();
    // The defaults: frames of up to 64 MiB, 256 MiB for all of them, 10 s to complete one.
    StartServer({});
    auto good = Connect();
    ASSERT_EQ(CallInt(good, 0, kEcho, {1}), 1);

    std::vector<std::unique_ptr<rawwire::Client>> hostile;
    unsigned char module = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectRaw(announcers, hostile, module));
    const std::uint32_t announced = static_cast<std::uint32_t>(relay::Settings().maxMessageSize);
    for (auto& raw : hostile) {
        // The header of a frame of the largest size, then its first few bytes.
        rawwire::Bytes start;
        rawwire::Put32(start, announced);
        rawwire::Put32(start, 1);
        start.push_back(rawwire::kRequest);
        rawwire::Bytes call = rawwire::Call(0, module, kSum);
        start.insert(start.end(), call.begin(), call.end());
        ASSERT_TRUE(raw->Send(start));
    }
    // Long enough for the server to have read every header, well within its 10 s for a frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto began = std::chrono::steady_clock::now();

    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(CallInt(good, 0, kEcho, {i}), i) << "call " << i;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    std::printf(
        "%d connections each announcing a %u-byte frame: slowest of 20 small calls %lld "
        "ms\n",
        announcers, announced, static_cast<long long>(slowestMs));
    // Served at once, not once the announcers are dropped at the partial-frame timeout.
    EXPECT_LT(slowestMs, 1000);

    constexpr unsigned kLong = 20 * kMiB;
    auto request = good->Allocate(static_cast<int>(kLong));
    relay::IntMarshaller::Encode(request, 0, good);
    relay::ByteMarshaller::Encode(request, good->GetModuleId(kModule), good);
    relay::IntMarshaller::Encode(request, kSum, good);
    const unsigned rest = kLong - request->Size();
    std::memset(request->Extend(rest), 3, rest);
    const auto sent = std::chrono::steady_clock::now();
    auto reply = good->Send(std::move(request), true);
    const auto longMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - sent)
                            .count();
    std::printf("a %u-byte request beside them: answered in %lld ms\n", kLong,
                static_cast<long long>(longMs));
    ASSERT_TRUE(reply);
    EXPECT_EQ(relay::IntMarshaller::Decode(reply, good), static_cast<int>(rest));
    EXPECT_EQ(relay::IntMarshaller::Decode(reply, good), static_cast<int>(3 * rest));
    good->Free(std::move(reply));
    // All of it happened while the announcers still held their frames open.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(9));
    EXPECT_EQ(CallInt(good, 0, kEcho, {2}), 2);
}

INSTANTIATE_TEST_SUITE_P(Connections, AnnouncedFramesTest, testing::Values(4, 16),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Of" + std::to_string(info.param);
                         });

// A client asks for large replies and reads none: the server's writers give up at the write
// timeout, and meanwhile no more threads serve it than the bound allows.
TEST_F(BoundsProcessTest, ClientThatNeverReadsIsDroppedAtTheWriteTimeout) {
    constexpr int kBound = 4;
    Child& server = StartServer(
        {"RELAY_MAX_REQUESTS_IN_SERVICE=" + std::to_string(kBound), "RELAY_WRITE_TIMEOUT_MS=500"});
    auto probe = Connect();
    ASSERT_EQ(CallInt(probe, 0, kEcho, {1}), 1);
    const long before = Status(server.Pid(), "Threads");

    rawwire::Client raw(SocketPath());
    unsigned char module = 0;
    ASSERT_TRUE(raw.Handshake(kName, kModule, module));
    rawwire::Bytes burst;
    for (std::uint32_t id = 1; id <= 64; ++id) {
        const auto frame =
            rawwire::Frame(rawwire::kRequest, id, rawwire::Call(0, module, kBlob, {1 << 20}));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(raw.Send(burst));
    long most = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        most = std::max(most, Status(server.Pid(), "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The bound, the connection's reader and its watcher.
    EXPECT_LE(most - before, kBound + 2) << "threads before " << before << ", at most " << most;
    EXPECT_TRUE(raw.ClosedByPeer(10000));
    EXPECT_EQ(CallInt(probe, 0, kEcho, {2}), 2);
    EXPECT_TRUE(scratch::Eventually([&] { return Status(server.Pid(), "Threads") <= before; }))
        << Status(server.Pid(), "Threads") << " threads, " << before << " before";
}

// Calls to a stopped server return at their deadline with their record; once it goes on, the
// late replies are dropped and the connection serves again.
TEST_F(BoundsProcessTest, CallsToAStoppedServerReturnAtTheirDeadline) {
    Child& server = StartServer({});
    auto handler = Connect();
    ASSERT_EQ(CallInt(handler, 0, kEcho, {1}), 1);
    server.Kill(SIGSTOP);
    ASSERT_TRUE(scratch::Eventually([&] { return Stopped(server.Pid()); }));
    constexpr auto kDeadline = std::chrono::milliseconds(300);
    std::vector<std::future<std::pair<int, std::chrono::steady_clock::duration>>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            relay::SetThreadCallTimeout(kDeadline);
            const auto start = std::chrono::steady_clock::now();
            const int got = CallInt(handler, 0, kEcho, {100 + i});
            return std::make_pair(got, std::chrono::steady_clock::now() - start);
        }));
    }
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto [got, took] = call.get();
        EXPECT_EQ(got, -1);
        EXPECT_GE(took, kDeadline);
        EXPECT_LT(took, kDeadline + std::chrono::seconds(2));
    }
    server.Kill(SIGCONT);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(CallInt(handler, 0, kEcho, {i}), i);
    const auto fatal = records_.Fatal("RELAY");
    ASSERT_EQ(fatal.size(), 4u) << records_.Text();
    for (const auto& record : fatal) {
        EXPECT_NE(record.message.find("got no reply in time"), std::string::npos) << record.message;
    }
}

// Client threads that call the server in a loop, each with a deadline, through nested callbacks
// (kNest): the longest call, and whether the connection stayed up all the while.
class CallLoad {
public:
    CallLoad(std::shared_ptr<relay::ConnectionHandler> handler, int threads,
             std::chrono::milliseconds deadline, int depth)
        : handler_(std::move(handler)) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, deadline, depth] {
                relay::SetThreadCallTimeout(deadline);
                auto node = std::make_shared<Node>();
                while (!stop_.load()) {
                    const auto start = std::chrono::steady_clock::now();
                    const int got = CallInt(handler_, 0, kNest, {depth, node->Export(handler_)});
                    const auto took = std::chrono::steady_clock::now() - start;
                    std::lock_guard<std::mutex> lock(mutex_);
                    slowest_ = std::max(slowest_, took);
                    ++calls_;
                    if (got == depth) ++answered_;
                    if (!handler_->IsConnected()) dropped_ = true;
                }
            });
        }
    }
    ~CallLoad() { Stop(); }
    CallLoad(const CallLoad&) = delete;
    CallLoad& operator=(const CallLoad&) = delete;

    void Stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    std::chrono::milliseconds Slowest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(slowest_);
    }
    bool Dropped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }
    std::string Figures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::to_string(calls_) + " calls, " + std::to_string(answered_) +
               " answered, the slowest " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count()) +
               " ms";
    }

private:
    std::shared_ptr<relay::ConnectionHandler> handler_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::chrono::steady_clock::duration slowest_{};
    long calls_ = 0;
    long answered_ = 0;
    bool dropped_ = false;
};

// A thread that waits for its reply serves the server's callbacks meanwhile; the calls those
// make end by its deadline too, whatever the server does. Here the server stops often for a
// moment, so that callbacks come slowly and a chain of them is still going on when it stops
// for longer than the deadline.
TEST_F(BoundsProcessTest, CallsReturnByTheirDeadlineWhateverTheirThreadsServeMeanwhile) {
    constexpr auto kDeadline = std::chrono::milliseconds(1000);
    Child& server = StartServer({});
    auto handler = Connect();
    ASSERT_EQ(CallInt(handler, 0, kEcho, {1}), 1);
    CallLoad load(handler, 6, kDeadline, 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int round = 0; round < 2; ++round) {
        for (int moment = 0; moment < 30; ++moment) {
            server.Kill(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(45));
            server.Kill(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        server.Kill(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        server.Kill(SIGCONT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    load.Stop();
    std::printf("deadline %lld ms: %s\n", static_cast<long long>(kDeadline.count()),
                load.Figures().c_str());
    // A little beyond the deadline for the scheduler of a loaded machine.
    EXPECT_LT(load.Slowest(), kDeadline + std::chrono::milliseconds(200)) << load.Figures();
    EXPECT_FALSE(load.Dropped());
    EXPECT_EQ(CallInt(handler, 0, kEcho, {2}), 2);
}

// Calls that give up at their deadline while the server is stopped, and say so: once it goes
// on, it is not taken for a peer that never lets its requests finish. Likewise when the calls
// give up all the time on a server that is merely busy.
struct GivingUp {
    const char* name;
    std::chrono::milliseconds deadline;
    // The server is stopped this long, this many times, going on for `run` in between: a long
    // stop, or a server that gets a small share of the machine.
    std::chrono::milliseconds stop;
    int stops;
    std::chrono::milliseconds run;
    int threads;  // of the client
};

class GivingUpTest : public BoundsProcessTest, public testing::WithParamInterface<GivingUp> {};

TEST_P(GivingUpTest, AClientWhoseCallsGiveUpIsNotDropped) {
    const GivingUp& param = GetParam();
    if (param.stops > 1 && relay::Settings::Get().maxNestedServing < 2) {
        // Callers that serve only one deep leave the server's callbacks to workers, whose calls
        // have no deadline: on a busy server they pile up until the client's own bound drops
        // the server. Not solved yet.
        GTEST_SKIP() << "with a nesting bound of 1 the client drops a busy server";
    }
    Child& server = StartServer({});
    auto handler = Connect();
    ASSERT_EQ(CallInt(handler, 0, kEcho, {1}), 1);
    {
        CallLoad load(handler, param.threads, param.deadline, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < param.stops; ++i) {
            server.Kill(SIGSTOP);
            std::this_thread::sleep_for(param.stop);
            server.Kill(SIGCONT);
            std::this_thread::sleep_for(param.run);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        load.Stop();
        std::printf("deadline %lld ms: %s\n", static_cast<long long>(param.deadline.count()),
                    load.Figures().c_str());
        EXPECT_FALSE(load.Dropped()) << load.Figures();
        // Generous for a loaded machine and the sanitizers: a write held them up for seconds.
        EXPECT_LT(load.Slowest(), param.deadline + std::chrono::milliseconds(900))
            << load.Figures();
    }
    EXPECT_TRUE(handler->IsConnected());
    EXPECT_TRUE(scratch::Eventually([&] { return CallInt(handler, 0, kEcho, {2}) == 2; }));
    for (const auto& record : records_.Fatal("RELAY")) {
        EXPECT_EQ(record.message.find("closing the connection"), std::string::npos)
            << record.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GivingUpTest,
    testing::Values(GivingUp{"LongStop", std::chrono::milliseconds(100), std::chrono::seconds(5), 1,
                             std::chrono::milliseconds(0), 16},
                    GivingUp{"BusyServer", std::chrono::milliseconds(10),
                             std::chrono::milliseconds(8), 300, std::chrono::milliseconds(2), 32}),
    [](const testing::TestParamInfo<GivingUp>& info) { return std::string(info.param.name); });

// Long arguments are sent from their callers' memory. Behind another caller's write that a
// stopped server holds up, a call gives up at its deadline and its memory is overwritten and
// freed at once; once the server goes on, the frame it gets still holds the caller's bytes.
TEST_F(BoundsProcessTest, LentArgumentOfACallThatGaveUpIsSentAsItWas) {
    StartServer({"RELAY_MAX_MESSAGE_SIZE=" + std::to_string(16 * kMiB)});
    const relay::Settings usual = relay::Settings::Get();
    relay::Settings settings = usual;
    settings.maxMessageSize = 16 * kMiB;
    relay::Settings::Set(settings);
    auto handler = Connect();
    relay::Settings::Set(usual);
    ASSERT_EQ(CallInt(handler, 0, kEcho, {1}), 1);
    server_->Kill(SIGSTOP);
    ASSERT_TRUE(scratch::Eventually([&] { return Stopped(server_->Pid()); }));

    // A request too long for the socket's buffers, not lent, with no deadline: its caller
    // writes, and waits in that write until the server reads.
    constexpr unsigned kFirst = 6 * kMiB;
    auto first = std::async(std::launch::async, [&] {
        auto request = handler->Allocate(static_cast<int>(9 + kFirst));
        relay::IntMarshaller::Encode(request, 0, handler);
        relay::ByteMarshaller::Encode(request, handler->GetModuleId(kModule), handler);
        relay::IntMarshaller::Encode(request, kSum, handler);
        std::memset(request->Extend(kFirst), 1, kFirst);
        auto reply = handler->Send(std::move(request), true);
        const int count = reply ? relay::IntMarshaller::Decode(reply, handler) : -1;
        handler->Free(std::move(reply));
        return count;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::string expectedText(4 * kMiB, 'b');
    const ByteSum expected = ExpectedSum(expectedText);
    std::chrono::steady_clock::duration took{};
    auto second = std::async(std::launch::async, [&] {
        relay::SetThreadCallTimeout(std::chrono::milliseconds(200));
        auto text = std::make_unique<std::string>(expectedText);
        const auto start = std::chrono::steady_clock::now();
        const ByteSum got = SumLent(handler, 0, *text);
        took = std::chrono::steady_clock::now() - start;
        text->assign(text->size(), '\0');
        text.reset();
        return got.count;
    });
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(second.get(), -1) << "it gave up before the server could answer";
    // At its deadline, not at the end of the other caller's write.
    EXPECT_LT(took, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    server_->Kill(SIGCONT);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(first.get(), static_cast<int>(kFirst));
    ASSERT_TRUE(
        scratch::Eventually([&] { return CallInt(handler, 0, kSumOf, {expected.count}) != -1; }));
    EXPECT_EQ(CallInt(handler, 0, kSumOf, {expected.count}), expected.sum);
}

// A server that stops reading leaves long arguments' writes unfinished past their calls'
// deadlines: each call returns at its deadline, whether its argument was being written or was
// still queued, and its memory may go at once (the rest of it is copied in: a write still
// sending from it would send other bytes, or under the address sanitizer fail). A server that
// goes on gets every frame whole; one that stays stopped past the write timeout has the
// connection ended with one record.
class LentWriteTest : public BoundsProcessTest, public testing::WithParamInterface<bool> {};

TEST_P(LentWriteTest, LentArgumentsAreUsedByNoWriteOnceTheirCallsReturn) {
    const bool resumes = GetParam();
    constexpr auto kDeadline = std::chrono::milliseconds(200);
    // Counted from the first send of the long argument: the server must be resumed, and then
    // take its 16 MiB, within it, under the sanitizers on a loaded machine too.
    constexpr int kWriteTimeoutMs = 3000;
    Child& server = StartServer({"RELAY_MAX_MESSAGE_SIZE=" + std::to_string(20 * kMiB)});
    const relay::Settings usual = relay::Settings::Get();
    relay::Settings settings = usual;
    settings.maxMessageSize = 20 * kMiB;
    settings.writeTimeoutMs = kWriteTimeoutMs;
    relay::Settings::Set(settings);
    auto handler = Connect();
    relay::Settings::Set(usual);
    ASSERT_EQ(CallInt(handler, 0, kEcho, {1}), 1);

    // Lengths that differ, so that the server keeps a sum for each. The arguments are made
    // before any call starts, and the calls start together: made one by one between the calls,
    // they spread the calls over as much as a second under the address sanitizer, and the
    // write timeout then ended the connection before the last call was made.
    const std::vector<std::size_t> sizes = {16 * kMiB, 4 * kMiB, 4 * kMiB + 1};
    std::vector<ByteSum> expected;
    std::vector<std::unique_ptr<std::string>> arguments;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        arguments.push_back(std::make_unique<std::string>(sizes[i], static_cast<char>('a' + i)));
        expected.push_back(ExpectedSum(*arguments.back()));
    }
    server.Kill(SIGSTOP);
    ASSERT_TRUE(scratch::Eventually([&] { return Stopped(server.Pid()); }));

    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    std::atomic<std::size_t> ready{0};
    std::vector<std::future<std::chrono::steady_clock::duration>> calls;
    for (auto& argument : arguments) {
        calls.push_back(
            std::async(std::launch::async, [&, started, copy = std::move(argument)]() mutable {
                relay::SetThreadCallTimeout(kDeadline);
                ++ready;
                started.wait();
                const auto start = std::chrono::steady_clock::now();
                const ByteSum got = SumLent(handler, 0, *copy);
                const auto took = std::chrono::steady_clock::now() - start;
                EXPECT_EQ(got.count, -1);
                copy->assign(copy->size(), '\0');
                copy.reset();
                return took;
            }));
    }
    while (ready.load() != calls.size()) std::this_thread::yield();
    go.set_value();
    std::chrono::steady_clock::duration slowest{};
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        const auto took = call.get();
        EXPECT_GE(took, kDeadline);
        slowest = std::max(slowest, took);
    }
    std::printf("deadline %lld ms: the slowest call returned after %lld ms\n",
                static_cast<long long>(kDeadline.count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    // Well before the write timeout, which a call waited for once (generous for a loaded
    // machine and the sanitizers: under the thread sanitizer the slowest took up to 840 ms).
    EXPECT_LT(slowest, kDeadline + std::chrono::milliseconds(1000));

    if (resumes) {
        server.Kill(SIGCONT);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_TRUE(scratch::Eventually([&] {
                return CallInt(handler, 0, kSumOf, {expected[i].count}) == expected[i].sum;
            })) << "the argument of "
                << sizes[i] << " bytes";
        }
        EXPECT_TRUE(handler->IsConnected()) << records_.Text();
        return;
    }
    EXPECT_TRUE(scratch::Eventually([&] { return !handler->IsConnected(); }));
    server.Kill(SIGCONT);
    EXPECT_EQ(CallInt(Connect(), 0, kEcho, {2}), 2);
    bool writeRecord = false;
    for (const auto& record : records_.Fatal("RELAY")) {
        writeRecord = writeRecord || record.message.find("took nothing") != std::string::npos;
    }
    EXPECT_TRUE(writeRecord) << records_.Text();
}

INSTANTIATE_TEST_SUITE_P(Cases, LentWriteTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ServerGoesOn" : "ServerStaysStopped");
                         });

// Idle connections cost the server no thread: the idle poller watches their sockets, and a thread
// is taken only when bytes arrive.
TEST_F(BoundsProcessTest, IdleConnectionsHoldNoThreads) {
    constexpr int kIdle = 3000;
    constexpr long kFew = 8 + 4;
    Child& server =
        StartServer({"RELAY_MAX_CONNECTIONS=100000", "RELAY_MAX_CONNECTIONS_PER_UID=100000",
                     "RELAY_MAX_CONNECTIONS_PER_PROCESS=100000"});
    auto probe = Connect();
    ASSERT_EQ(CallInt(probe, 0, kEcho, {1}), 1);
    const long before = Status(server.Pid(), "Threads");

    unsigned char module = 0;
    std::vector<std::unique_ptr<rawwire::Client>> idle;
    ASSERT_NO_FATAL_FAILURE(ConnectRaw(kIdle, idle, module));
    // The handshakes' threads are gone, and no connection kept one: what is left waits for all
    // of them, a thread per shard of the idle poller (at most 8), with a few to spare.
    EXPECT_TRUE(scratch::Eventually(
        [&] { return Status(server.Pid(), "Threads") <= before + kFew; }, std::chrono::seconds(20)))
        << Status(server.Pid(), "Threads") << " threads, " << before << " before";

    // Each is still served when it speaks; then it goes idle again.
    for (int i : {0, kIdle / 2, kIdle - 1}) {
        ASSERT_TRUE(idle[i]->Send(
            rawwire::Frame(rawwire::kRequest, 9, rawwire::Call(0, module, kEcho, {i}))));
        const auto reply = idle[i]->ReadFrame();
        ASSERT_TRUE(reply.ok);
        ASSERT_EQ(reply.payload.size(), 4u);
        EXPECT_EQ(rawwire::Get32(reply.payload.data()), static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(CallInt(probe, 0, kEcho, {2}), 2);
    EXPECT_TRUE(scratch::Eventually(
        [&] { return Status(server.Pid(), "Threads") <= before + kFew; }, std::chrono::seconds(20)))
        << Status(server.Pid(), "Threads") << " threads, " << before << " before";
}

// A busy connection costs the server one thread, the one that reads and serves its requests:
// none watches over it on its own.
TEST_F(BoundsProcessTest, BusyConnectionsHoldOneThreadEach) {
    constexpr int kBusy = 64;
    Child& server = StartServer({});
    auto probe = Connect();
    ASSERT_EQ(CallInt(probe, 0, kEcho, {1}), 1);
    const long before = Status(server.Pid(), "Threads");

    unsigned char module = 0;
    std::vector<std::unique_ptr<rawwire::Client>> busy;
    ASSERT_NO_FATAL_FAILURE(ConnectRaw(kBusy, busy, module));
    // Every connection gets a request every few milliseconds, well within the time a
    // connection counts as active.
    long most = 0;
    for (std::uint32_t round = 1; round <= 200; ++round) {
        for (int i = 0; i < kBusy; ++i) {
            ASSERT_TRUE(busy[i]->Send(
                rawwire::Frame(rawwire::kRequest, round, rawwire::Call(0, module, kEcho, {i}))));
        }
        for (int i = 0; i < kBusy; ++i) {
            const auto reply = busy[i]->ReadFrame();
            ASSERT_TRUE(reply.ok) << "connection " << i << ", round " << round;
            ASSERT_EQ(reply.payload.size(), 4u);
            ASSERT_EQ(rawwire::Get32(reply.payload.data()), static_cast<std::uint32_t>(i));
        }
        if (round % 20 == 0) most = std::max(most, Status(server.Pid(), "Threads"));
    }
    // A few may take a second thread for a while, when a request was slow enough to have its
    // reader role taken over (as under the sanitizers).
    EXPECT_LE(most, before + kBusy + kBusy / 4) << before << " threads before";
}

}  // namespace
