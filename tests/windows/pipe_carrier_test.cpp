// The byte carrier of a Windows pipe on its own, at either end of a pipe whose other end the
// test drives with plain blocking calls: how long a read waits, what it takes, how gathered
// parts go out, what a full pipe does to a send that may not wait, how a shutdown ends the
// waits and the pipe, and what its watch tells while nobody reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "pipe/pipe_carrier.h"
#include "pipe/pipe_security.h"
#include "windows_process/child.h"

namespace {

namespace detail = vexo::basekit::relay::detail;
using detail::Clock;
using detail::IoPart;
using detail::IoResult;
using detail::IoStatus;
using detail::PipeCarrier;
using detail::PipeEnd;
using std::chrono::milliseconds;

using Bytes = std::vector<unsigned char>;

constexpr auto kIdleRead = milliseconds(200);
// Far beyond any wait of the cases: a call that takes longer hangs.
constexpr auto kLongest = std::chrono::seconds(10);

// One transfer with an operation of its own: the calls here may come from several threads.
detail::PipeResult Transfer(HANDLE pipe, detail::PipeDirection direction, void* buffer,
                            std::size_t n, Clock::time_point deadline, HANDLE cancel) {
    detail::PipeOperation operation;
    return detail::TransferExact(operation, pipe, direction, buffer, n, deadline, cancel);
}

std::wstring UniquePipeName() {
    static std::atomic<int> next{0};
    return L"\\\\.\\pipe\\relay-carrier-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(next++);
}

Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed) >> 3);
    return bytes;
}

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A connected pipe: the carrier at one end, the other driven by the test, each call of it
// bounded, so that a fault fails a case instead of hanging it.
class CarrierTest : public testing::TestWithParam<PipeEnd> {
protected:
    void SetUp() override { Open(64 * 1024); }
    void TearDown() override {
        carrier_.reset();
        other_.Reset();
    }

    void Open(DWORD buffer) {
        TearDown();
        const std::wstring name = UniquePipeName();
        detail::UniqueHandle server(CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer, buffer, 0, nullptr));
        ASSERT_TRUE(server.Valid()) << GetLastError();
        detail::UniqueHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                                nullptr));
        ASSERT_TRUE(client.Valid()) << GetLastError();
        const bool carrierServes = GetParam() == PipeEnd::Server;
        carrier_ = std::make_unique<PipeCarrier>(std::move(carrierServes ? server : client),
                                                 GetParam(), kIdleRead);
        ASSERT_TRUE(carrier_->Valid());
        other_ = std::move(carrierServes ? client : server);
    }

    // The other end's calls.
    bool Write(const Bytes& bytes) {
        return Transfer(other_.Get(), detail::PipeDirection::Out,
                        const_cast<unsigned char*>(bytes.data()), bytes.size(),
                        Clock::now() + kLongest, nullptr)
                   .status == detail::PipeStatus::Ok;
    }
    Bytes Read(std::size_t n) {
        Bytes bytes(n);
        const detail::PipeResult got = Transfer(other_.Get(), detail::PipeDirection::In,
                                                bytes.data(), n, Clock::now() + kLongest, nullptr);
        bytes.resize(got.done);
        return bytes;
    }
    // Reads until the other end meets the end of the pipe, or kLongest passes.
    detail::PipeStatus ReadToTheEnd() {
        const Clock::time_point deadline = Clock::now() + kLongest;
        for (;;) {
            unsigned char buffer[4096];
            const detail::PipeResult got = Transfer(other_.Get(), detail::PipeDirection::In, buffer,
                                                    sizeof buffer, deadline, nullptr);
            if (got.status != detail::PipeStatus::Ok) return got.status;
        }
    }

    // What the carrier receives until `n` bytes are in (or the pipe ends).
    Bytes ReceiveAll(std::size_t n) {
        Bytes bytes(n);
        std::size_t done = 0;
        while (done < n) {
            const IoResult got =
                carrier_->Receive(bytes.data() + done, n - done, detail::kNoDeadline);
            if (got.status != IoStatus::Ok) break;
            done += got.done;
        }
        bytes.resize(done);
        return bytes;
    }

    std::unique_ptr<PipeCarrier> carrier_;
    detail::UniqueHandle other_;
};

struct WaitCase {
    const char* name;
    Clock::time_point (*deadline)();
    milliseconds least;  // the wait lasts at least this long
};

const WaitCase kWaits[] = {
    {"NoWait", [] { return detail::kNoWait; }, milliseconds(0)},
    {"Deadline", [] { return Clock::now() + milliseconds(300); }, milliseconds(290)},
    {"UntilIdle", [] { return detail::kUntilIdle; }, kIdleRead - milliseconds(10)},
};

// Nothing there: each kind of deadline times out when it says, and bytes that come after the
// cancelled read all reach the next one.
TEST_P(CarrierTest, ReceiveWithNothingThereTimesOutAtItsDeadlineAndLosesNoLaterByte) {
    for (const WaitCase& wait : kWaits) {
        unsigned char buffer[64];
        const Clock::time_point start = Clock::now();
        const IoResult got = carrier_->Receive(buffer, sizeof buffer, wait.deadline());
        const milliseconds waited = Since(start);
        EXPECT_EQ(got.status, IoStatus::Timeout) << wait.name;
        EXPECT_EQ(got.done, 0u) << wait.name;
        EXPECT_GE(waited, wait.least) << wait.name;
        EXPECT_LT(waited, kLongest) << wait.name;

        const Bytes sent = Pattern(40, 7);
        ASSERT_TRUE(Write(sent)) << wait.name;
        EXPECT_EQ(ReceiveAll(sent.size()), sent) << wait.name;
    }
}

// Without a deadline a read waits as long as it takes.
TEST_P(CarrierTest, ReceiveWithoutDeadlineWaitsForTheBytes) {
    const Bytes sent = Pattern(25, 3);
    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(kIdleRead * 2));
        Write(sent);
    });
    const Clock::time_point start = Clock::now();
    unsigned char buffer[64];
    const IoResult got = carrier_->Receive(buffer, sizeof buffer, detail::kNoDeadline);
    writer.join();
    EXPECT_GE(Since(start), kIdleRead * 2 - milliseconds(10));
    ASSERT_EQ(got.status, IoStatus::Ok);
    EXPECT_EQ(Bytes(buffer, buffer + got.done),
              Bytes(sent.begin(), sent.begin() + static_cast<long>(got.done)));
    EXPECT_GT(got.done, 0u);
}

// A read takes what is there up to what it asks for, waiting or not; the rest waits for the
// next one.
TEST_P(CarrierTest, ReceiveTakesWhatIsThereUpToWhatItAsksFor) {
    const Bytes sent = Pattern(10, 1);
    ASSERT_TRUE(Write(sent));
    unsigned char buffer[100];
    IoResult got = carrier_->Receive(buffer, sizeof buffer, detail::kNoDeadline);
    ASSERT_EQ(got.status, IoStatus::Ok);
    EXPECT_EQ(Bytes(buffer, buffer + got.done), sent);

    ASSERT_TRUE(Write(sent));
    got = carrier_->Receive(buffer, 4, detail::kNoWait);
    ASSERT_EQ(got.status, IoStatus::Ok);
    EXPECT_EQ(Bytes(buffer, buffer + got.done), Bytes(sent.begin(), sent.begin() + 4));
    got = carrier_->Receive(buffer, sizeof buffer, detail::kNoWait);
    ASSERT_EQ(got.status, IoStatus::Ok);
    EXPECT_EQ(Bytes(buffer, buffer + got.done), Bytes(sent.begin() + 4, sent.end()));
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kNoWait).status, IoStatus::Timeout);
}

struct SendCase {
    const char* name;
    Clock::time_point (*deadline)();
};

const SendCase kSends[] = {
    {"NoDeadline", [] { return detail::kNoDeadline; }},
    {"Deadline", [] { return Clock::now() + kLongest; }},
    // As the core sends: once without waiting, then what is left with a deadline.
    {"NoWaitThenDeadline", [] { return detail::kNoWait; }},
};

// Parts short and long, empty ones among them, arrive whole and in their order, with the
// other end reading as they go.
TEST_P(CarrierTest, GatheredPartsArriveWholeAndInOrder) {
    const std::size_t sizes[] = {9, 0, 3000, 1, 200 * 1024, 0, 5, 20 * 1024, 4096, 9, 17};
    for (const SendCase& send : kSends) {
        std::vector<Bytes> payloads;
        Bytes expected;
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            payloads.push_back(Pattern(sizes[i], static_cast<unsigned>(i)));
            expected.insert(expected.end(), payloads.back().begin(), payloads.back().end());
        }
        std::vector<IoPart> parts;
        for (Bytes& payload : payloads) parts.push_back(IoPart{payload.data(), payload.size()});
        auto reader = std::async(std::launch::async, [&] { return Read(expected.size()); });

        std::size_t first = 0;
        IoResult sent = carrier_->Send(parts.data(), parts.size(), send.deadline(), first);
        if (sent.status == IoStatus::Timeout) {
            sent = carrier_->Send(parts.data(), parts.size(), Clock::now() + kLongest, first);
        }
        EXPECT_EQ(sent.status, IoStatus::Ok) << send.name;
        EXPECT_EQ(first, parts.size()) << send.name;
        EXPECT_TRUE(reader.get() == expected) << send.name;
    }
}

// With nobody reading, a send that may not wait moves what the pipe takes and says Timeout;
// one with a deadline times out at it. Once the other end reads, every byte comes, once and in
// order.
TEST_P(CarrierTest, FullPipeStopsASendAtItsDeadlineAndLosesNoByte) {
    Open(4096);
    const Bytes payload = Pattern(1024 * 1024, 5);
    std::vector<IoPart> parts;
    for (std::size_t at = 0; at < payload.size(); at += 1000) {
        parts.push_back(IoPart{const_cast<unsigned char*>(payload.data()) + at,
                               std::min<std::size_t>(1000, payload.size() - at)});
    }
    std::size_t first = 0;
    Clock::time_point start = Clock::now();
    IoResult sent = carrier_->Send(parts.data(), parts.size(), detail::kNoWait, first);
    EXPECT_LT(Since(start), kLongest);
    ASSERT_EQ(sent.status, IoStatus::Timeout);
    EXPECT_GT(sent.done, 0u);
    EXPECT_LT(first, parts.size());
    // Full: the next one takes nothing.
    const std::size_t stoppedAt = first;
    sent = carrier_->Send(parts.data(), parts.size(), detail::kNoWait, first);
    EXPECT_EQ(sent.status, IoStatus::Timeout);
    EXPECT_EQ(first, stoppedAt);

    start = Clock::now();
    sent = carrier_->Send(parts.data(), parts.size(), Clock::now() + milliseconds(300), first);
    EXPECT_EQ(sent.status, IoStatus::Timeout);
    EXPECT_GE(Since(start), milliseconds(290));
    EXPECT_LT(first, parts.size());

    auto reader = std::async(std::launch::async, [&] { return Read(payload.size()); });
    sent = carrier_->Send(parts.data(), parts.size(), Clock::now() + kLongest, first);
    EXPECT_EQ(sent.status, IoStatus::Ok);
    EXPECT_EQ(first, parts.size());
    EXPECT_TRUE(reader.get() == payload);
}

// A shutdown ends a read and a send that wait, and every later one at once; the other end
// reads what was written before and then meets the end.
TEST_P(CarrierTest, ShutdownEndsBlockedWaitsAndThePeerSeesTheEnd) {
    Open(4096);
    const Bytes payload = Pattern(512 * 1024, 9);
    auto receiving = std::async(std::launch::async, [&] {
        unsigned char buffer[64];
        return carrier_->Receive(buffer, sizeof buffer, detail::kNoDeadline).status;
    });
    auto sending = std::async(std::launch::async, [&] {
        IoPart part{const_cast<unsigned char*>(payload.data()), payload.size()};
        std::size_t first = 0;
        return carrier_->Send(&part, 1, detail::kNoDeadline, first).status;
    });
    // Both wait: nothing comes, and nobody reads.
    EXPECT_EQ(receiving.wait_for(kIdleRead), std::future_status::timeout);
    EXPECT_EQ(sending.wait_for(milliseconds(0)), std::future_status::timeout);

    carrier_->Shutdown();
    const bool woke = receiving.wait_for(kLongest) == std::future_status::ready &&
                      sending.wait_for(kLongest) == std::future_status::ready;
    if (!woke) other_.Reset();  // ends the waits another way, so that the case ends
    ASSERT_TRUE(woke) << "the shutdown did not end the waits";
    EXPECT_EQ(receiving.get(), IoStatus::Eof);
    EXPECT_EQ(sending.get(), IoStatus::Error);

    unsigned char buffer[8] = {};
    Clock::time_point start = Clock::now();
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kNoDeadline).status, IoStatus::Eof);
    IoPart part{buffer, sizeof buffer};
    std::size_t first = 0;
    EXPECT_EQ(carrier_->Send(&part, 1, detail::kNoDeadline, first).status, IoStatus::Error);
    EXPECT_LT(Since(start), kLongest);

    // The carrier's end is closed without waiting for the carrier to go.
    EXPECT_EQ(ReadToTheEnd(), detail::PipeStatus::Eof);
}

// The other end closes after its last bytes: they are read, then the end, waiting or not; a
// send then fails.
TEST_P(CarrierTest, PeersEndComesAfterItsLastBytes) {
    const Bytes sent = Pattern(30, 2);
    ASSERT_TRUE(Write(sent));
    other_.Reset();
    EXPECT_EQ(ReceiveAll(sent.size()), sent);
    unsigned char buffer[8];
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kNoDeadline).status, IoStatus::Eof);
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kNoWait).status, IoStatus::Eof);
    IoPart part{buffer, sizeof buffer};
    std::size_t first = 0;
    EXPECT_EQ(carrier_->Send(&part, 1, Clock::now() + kLongest, first).status, IoStatus::Error);
}

// In one process the peer is this process and its user.
TEST_P(CarrierTest, PeerIsThisProcessAndItsUser) {
    const detail::PeerIdentity peer = carrier_->Peer();
    EXPECT_TRUE(peer.known);
    EXPECT_EQ(peer.pid, static_cast<std::int64_t>(GetCurrentProcessId()));
    EXPECT_EQ(peer.uid, -1);
    EXPECT_EQ(peer.user, detail::SidText(detail::OwnUserSid()));
    EXPECT_EQ(peer.user.rfind("S-1-", 0), 0u) << peer.user;
    EXPECT_EQ(carrier_->IdleRead(), kIdleRead);
}

// What the carrier's watch tells, as it tells it (on the port's threads).
class Reports {
public:
    detail::ByteCarrier::Ready Recorder() {
        return [this](bool ended) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
            ended_ = ended_ || ended;
            told_.notify_all();
        };
    }
    // Whether at least `n` reports came within kLongest.
    bool AwaitCount(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return told_.wait_for(lock, kLongest, [&] { return count_ >= n; });
    }
    // The reports a while from now: long enough for one that was coming.
    int CountAfterAWhile() {
        std::this_thread::sleep_for(milliseconds(150));
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    bool Ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable told_;
    int count_ = 0;
    bool ended_ = false;
};

// A watched carrier tells of bytes once per arrival: not again while they wait for a reader,
// and again for the first bytes after a read took all there was. What it tells of stays in the
// pipe for the reader.
TEST_P(CarrierTest, WatchTellsTheFirstArrivalAfterThePipeWasReadDry) {
    auto reports = std::make_shared<Reports>();
    ASSERT_TRUE(carrier_->Watch(reports->Recorder()));
    EXPECT_EQ(reports->CountAfterAWhile(), 0);

    const Bytes first = Pattern(10, 3);
    ASSERT_TRUE(Write(first));
    ASSERT_TRUE(reports->AwaitCount(1));
    ASSERT_TRUE(Write(Pattern(6, 4)));
    EXPECT_EQ(reports->CountAfterAWhile(), 1);  // the bytes wait for their reader
    unsigned char buffer[64];
    IoResult got = carrier_->Receive(buffer, sizeof buffer, detail::kNoWait);
    ASSERT_EQ(got.status, IoStatus::Ok);
    EXPECT_EQ(Bytes(buffer, buffer + got.done), [&] {
        Bytes both = first;
        const Bytes second = Pattern(6, 4);
        both.insert(both.end(), second.begin(), second.end());
        return both;
    }());

    // Read dry: the next bytes are told.
    ASSERT_TRUE(Write(Pattern(5, 5)));
    ASSERT_TRUE(reports->AwaitCount(2));
    EXPECT_FALSE(reports->Ended());
    got = carrier_->Receive(buffer, sizeof buffer, detail::kNoWait);
    EXPECT_EQ(Bytes(buffer, buffer + got.done), Pattern(5, 5));
    // A read that finds nothing counts as read dry too.
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kNoWait).status, IoStatus::Timeout);
    ASSERT_TRUE(Write(Pattern(7, 6)));
    ASSERT_TRUE(reports->AwaitCount(3));
    EXPECT_EQ(ReceiveAll(7), Pattern(7, 6));
}

// Disarmed, it tells nothing; armed again, it tells of bytes that came meanwhile.
TEST_P(CarrierTest, ArmTellsOfBytesThatCameWhileDisarmed) {
    auto reports = std::make_shared<Reports>();
    ASSERT_TRUE(carrier_->Watch(reports->Recorder()));
    carrier_->Disarm();
    ASSERT_TRUE(Write(Pattern(4, 7)));
    EXPECT_EQ(reports->CountAfterAWhile(), 0);
    carrier_->Arm();
    ASSERT_TRUE(reports->AwaitCount(1));
    EXPECT_EQ(ReceiveAll(4), Pattern(4, 7));
}

// The other end's going is told as the end, at once.
TEST_P(CarrierTest, WatchTellsThePeersEnd) {
    auto reports = std::make_shared<Reports>();
    ASSERT_TRUE(carrier_->Watch(reports->Recorder()));
    const Clock::time_point start = Clock::now();
    other_.Reset();
    ASSERT_TRUE(reports->AwaitCount(1));
    EXPECT_TRUE(reports->Ended());
    EXPECT_LT(Since(start), milliseconds(500));
    unsigned char buffer[8];
    EXPECT_EQ(carrier_->Receive(buffer, sizeof buffer, detail::kNoWait).status, IoStatus::Eof);
}

// Unwatched, it tells nothing more, and the bytes still reach a reader.
TEST_P(CarrierTest, UnwatchedCarrierTellsNothingAndLosesNoByte) {
    auto reports = std::make_shared<Reports>();
    ASSERT_TRUE(carrier_->Watch(reports->Recorder()));
    carrier_->Unwatch();
    ASSERT_TRUE(Write(Pattern(9, 8)));
    EXPECT_EQ(reports->CountAfterAWhile(), 0);
    EXPECT_EQ(ReceiveAll(9), Pattern(9, 8));
}

INSTANTIATE_TEST_SUITE_P(Ends, CarrierTest, testing::Values(PipeEnd::Server, PipeEnd::Client),
                         [](const testing::TestParamInfo<PipeEnd>& info) {
                             return info.param == PipeEnd::Server ? "AtTheServer" : "AtTheClient";
                         });

// A client in another process: the server's carrier names that process, and the client sees
// the end once the carrier is shut down.
TEST(PipeCarrierPeer, ClientInAnotherProcessIsNamedAndSeesTheShutdown) {
    const std::wstring name = UniquePipeName();
    detail::UniqueHandle server(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(server.Valid()) << GetLastError();
    winproc::Child client({RAW_PIPE_CLIENT_PATH, detail::Narrow(name), "-", "hold"}, {});
    ASSERT_TRUE(client.Started());
    ASSERT_TRUE(client.Expect("opened"));

    PipeCarrier carrier(std::move(server), PipeEnd::Server);
    const detail::PeerIdentity peer = carrier.Peer();
    EXPECT_TRUE(peer.known);
    EXPECT_EQ(peer.pid, static_cast<std::int64_t>(client.Pid()));
    EXPECT_EQ(peer.user, detail::SidText(detail::OwnUserSid()));

    carrier.Shutdown();
    EXPECT_TRUE(client.Expect("ended"));
    EXPECT_EQ(client.Wait(), 0);
}

}  // namespace
