// The write queue over an in-memory carrier: frames queued while a write is in progress go out
// together, held-back replies wait for the next send within the batch bounds, lent runs go from
// their caller's memory, and a blocked or failed carrier is told.
#include "core/write_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_carrier.h"
#include "support/records.h"

namespace {

namespace detail = vexo::basekit::relay::detail;
using detail::FrameHeader;
using detail::IoStatus;
using detail::WriteEntry;
using detail::WriteQueue;
using vexo::basekit::relay::ByteStream;
using Submission = WriteQueue::Submission;

class Events : public WriteQueue::Events {
public:
    void WriteBlocked(bool blocked) override {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back(blocked);
    }
    void WriteFailed(const std::string& fault) override {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.push_back(fault);
    }
    // A thread of its own goes on with the writing.
    bool WriterWanted() override {
        std::lock_guard<std::mutex> lock(mutex_);
        writers_.emplace_back([this] { queue_->Resume(); });
        return true;
    }
    void Serve(WriteQueue& queue) { queue_ = &queue; }
    void Join() {
        std::vector<std::thread> writers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writers.swap(writers_);
        }
        for (auto& writer : writers) writer.join();
    }
    std::size_t Writers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writers_.size();
    }
    std::vector<bool> Blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_;
    }
    std::vector<std::string> Faults() {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }

private:
    std::mutex mutex_;
    std::vector<bool> blocks_;
    std::vector<std::string> faults_;
    WriteQueue* queue_ = nullptr;
    std::vector<std::thread> writers_;
};

std::shared_ptr<ByteStream> Payload(std::size_t n, unsigned char fill) {
    auto stream = ByteStream::Make(static_cast<unsigned>(n));
    std::memset(stream->Extend(static_cast<unsigned>(n)), fill, n);
    return stream;
}

struct Frame {
    FrameHeader header;
    std::vector<unsigned char> payload;
};

// Reads one whole frame from `end`.
Frame ReadFrame(support::MemoryCarrier& end) {
    auto exactly = [&end](unsigned char* to, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const detail::IoResult step =
                end.Receive(to + got, n - got, detail::Clock::now() + std::chrono::seconds(5));
            if (step.status != IoStatus::Ok) throw std::runtime_error("the frame did not come");
            got += step.done;
        }
    };
    Frame frame;
    unsigned char head[FrameHeader::kSize];
    exactly(head, sizeof head);
    frame.header = detail::DecodeFrameHeader(head);
    frame.payload.resize(frame.header.length);
    exactly(frame.payload.data(), frame.payload.size());
    return frame;
}

class WriteQueueTest : public testing::Test {
protected:
    explicit WriteQueueTest(std::size_t capacity = 1u << 24)
        : ends_(support::MemoryCarrier::Pair(capacity)),
          queue_(*ends_.first, std::chrono::milliseconds(300), events_) {
        events_.Serve(queue_);
    }
    ~WriteQueueTest() override {
        // Whatever a handed-on writer still sends fails once the carrier is gone.
        ends_.first->Shutdown();
        events_.Join();
    }

    support::MemoryCarrier& Near() { return *ends_.first; }
    support::MemoryCarrier& Far() { return *ends_.second; }

    std::pair<std::shared_ptr<support::MemoryCarrier>, std::shared_ptr<support::MemoryCarrier>>
        ends_;
    Events events_;
    WriteQueue queue_;
};

TEST_F(WriteQueueTest, AWaitedFrameIsOutWhenSubmitReturns) {
    WriteEntry entry;
    entry.Fill(detail::kOneWay, 0, Payload(100, 7));
    EXPECT_EQ(queue_.Submit(entry, Submission::Wait), IoStatus::Ok);
    EXPECT_EQ(Near().Sends().size(), 1u);
    const Frame frame = ReadFrame(Far());
    EXPECT_EQ(frame.header.kind, detail::kOneWay);
    EXPECT_EQ(frame.payload, std::vector<unsigned char>(100, 7));
    EXPECT_EQ(queue_.FramesSent(), 1u);
    EXPECT_EQ(queue_.BytesSent(), FrameHeader::kSize + 100);
}

TEST_F(WriteQueueTest, HeldBackRepliesGoOutTogetherInOneWriteInTheirOrder) {
    for (std::uint32_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(queue_.SubmitReply(detail::kReply, id,
                                     Payload(10, static_cast<unsigned char>(id)), true),
                  IoStatus::Ok);
    }
    EXPECT_TRUE(queue_.HasHeldBack());
    EXPECT_TRUE(Near().Sends().empty());
    queue_.SendHeldBack();
    EXPECT_FALSE(queue_.HasHeldBack());
    ASSERT_EQ(Near().Sends(), std::vector<std::size_t>{10});  // a header and a payload each
    for (std::uint32_t id = 1; id <= 5; ++id) {
        const Frame frame = ReadFrame(Far());
        EXPECT_EQ(frame.header.callId, id);
        EXPECT_EQ(frame.payload[0], id);
    }
}

TEST_F(WriteQueueTest, OneWriteTakesAtMostABatchOfFrames) {
    const std::size_t n = WriteQueue::kMaxBatch + 6;
    for (std::size_t i = 0; i < n; ++i) {
        queue_.SubmitReply(detail::kNoReply, static_cast<std::uint32_t>(i + 1), nullptr, true);
    }
    queue_.SendHeldBack();
    EXPECT_EQ(Near().Sends(), (std::vector<std::size_t>{WriteQueue::kMaxBatch, 6}));
    EXPECT_EQ(queue_.FramesSent(), n);
}

// Calls started together: their frames go in one gather-write, in order, and the queue keeps
// each entry's owner until it is out; a run longer than a batch takes one write per batch.
TEST_F(WriteQueueTest, ARunOfFramesGoesOutInOneWritePerBatchInItsOrder) {
    const std::size_t n = WriteQueue::kMaxBatch + 3;
    std::vector<WriteEntry*> entries;
    std::vector<std::shared_ptr<void>> owners;
    std::vector<std::weak_ptr<WriteEntry>> watched;
    for (std::size_t i = 0; i < n; ++i) {
        auto entry = std::make_shared<WriteEntry>();
        entry->Fill(detail::kRequest, static_cast<std::uint32_t>(i + 1),
                    Payload(8, static_cast<unsigned char>(i)));
        entries.push_back(entry.get());
        watched.push_back(entry);
        owners.push_back(std::move(entry));
    }
    EXPECT_EQ(queue_.SubmitRun(entries.data(), owners.data(), n), IoStatus::Ok);
    // A header and a payload each.
    EXPECT_EQ(Near().Sends(), (std::vector<std::size_t>{2 * WriteQueue::kMaxBatch, 2 * 3}));
    for (const auto& entry : watched) EXPECT_TRUE(entry.expired()) << "let go of once sent";
    for (std::size_t i = 0; i < n; ++i) {
        const Frame frame = ReadFrame(Far());
        EXPECT_EQ(frame.header.callId, i + 1);
        EXPECT_EQ(frame.payload, std::vector<unsigned char>(8, static_cast<unsigned char>(i)));
    }
    EXPECT_EQ(queue_.FramesSent(), n);
}

TEST_F(WriteQueueTest, ARunOnABrokenQueueIsNotSent) {
    Near().FailSends();
    WriteEntry first;
    first.Fill(detail::kOneWay, 0, Payload(4, 1));
    EXPECT_EQ(queue_.Submit(first, Submission::Wait), IoStatus::Error);
    auto entry = std::make_shared<WriteEntry>();
    entry->Fill(detail::kRequest, 1, Payload(4, 2));
    WriteEntry* entries[] = {entry.get()};
    std::shared_ptr<void> owners[] = {entry};
    EXPECT_EQ(queue_.SubmitRun(entries, owners, 1), IoStatus::Error);
    EXPECT_EQ(queue_.FramesSent(), 0u);
}

TEST_F(WriteQueueTest, AReplyBeyondABatchOfHeldBackBytesIsWrittenAtOnce) {
    queue_.SubmitReply(detail::kReply, 1, Payload(1000, 1), true);
    // Held back with the first, they would pass the batch's bytes: the replier waits for it.
    queue_.SubmitReply(detail::kReply, 2, Payload(WriteQueue::kMaxBatchBytes, 2), true);
    EXPECT_FALSE(queue_.HasHeldBack());
    EXPECT_EQ(ReadFrame(Far()).header.callId, 1u);
    EXPECT_EQ(ReadFrame(Far()).header.callId, 2u);
}

TEST_F(WriteQueueTest, ALentRunGoesFromItsCallersMemoryBetweenTheStreamsOwnBytes) {
    std::vector<unsigned char> argument(ByteStream::kMinLent, 9);
    auto stream = ByteStream::Make(4 + ByteStream::kMinLent + 3);
    stream->AllowLending();
    stream->Write("head", 4);
    stream->WriteLent(argument.data(), static_cast<unsigned>(argument.size()));
    stream->Write("end", 3);
    ASSERT_NE(stream->Lent().data, nullptr);
    WriteEntry entry;
    entry.Fill(detail::kRequest, 3, stream);
    stream.reset();
    EXPECT_EQ(queue_.Submit(entry, Submission::Wait), IoStatus::Ok);
    ASSERT_EQ(Near().Sends(), std::vector<std::size_t>{4});  // header, head, lent run, end
    const Frame frame = ReadFrame(Far());
    ASSERT_EQ(frame.payload.size(), 4 + argument.size() + 3);
    EXPECT_EQ(std::memcmp(frame.payload.data(), "head", 4), 0);
    EXPECT_EQ(frame.payload[4 + argument.size() / 2], 9);
    EXPECT_EQ(std::memcmp(frame.payload.data() + 4 + argument.size(), "end", 3), 0);
}

class SmallCarrierTest : public WriteQueueTest {
protected:
    SmallCarrierTest() : WriteQueueTest(4096) {}
};

TEST_F(SmallCarrierTest, FramesQueuedWhileAWriteWaitsGoInTheNextWriteAndTheWaitIsTold) {
    WriteEntry big;
    big.Fill(detail::kOneWay, 0, Payload(64 * 1024, 1));
    auto writer =
        std::async(std::launch::async, [&] { return queue_.Submit(big, Submission::Wait); });
    // The carrier is full: the writer waits for the peer, and says so.
    ASSERT_TRUE(support::Eventually([&] { return !events_.Blocks().empty(); }));
    std::vector<std::shared_ptr<WriteEntry>> queued;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        auto entry = std::make_shared<WriteEntry>();
        entry->Fill(detail::kRequest, id, Payload(16, 2));
        // Nobody waits for these: the writer takes them along.
        EXPECT_EQ(queue_.Submit(*entry, Submission::Send, entry), IoStatus::Ok);
    }
    ReadFrame(Far());
    EXPECT_EQ(writer.get(), IoStatus::Ok);
    for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(ReadFrame(Far()).header.callId, id);
    // The three of them in one write (which may wait for room in turn).
    const std::vector<std::size_t> sends = Near().Sends();
    EXPECT_NE(std::find(sends.begin(), sends.end(), 6u), sends.end());
    const std::vector<bool> blocks = events_.Blocks();
    ASSERT_EQ(blocks.size() % 2, 0u);
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], i % 2 == 0);
}

TEST_F(SmallCarrierTest, ALentRunStillQueuedIsCopiedInBeforeItsCallerReturns) {
    WriteEntry big;
    big.Fill(detail::kOneWay, 0, Payload(64 * 1024, 1));
    auto writer =
        std::async(std::launch::async, [&] { return queue_.Submit(big, Submission::Wait); });
    ASSERT_TRUE(support::Eventually([&] { return !events_.Blocks().empty(); }));

    std::vector<unsigned char> argument(ByteStream::kMinLent, 5);
    auto stream = ByteStream::Make(ByteStream::kMinLent);
    stream->AllowLending();
    stream->WriteLent(argument.data(), static_cast<unsigned>(argument.size()));
    auto entry = std::make_shared<WriteEntry>();
    entry->Fill(detail::kRequest, 8, std::move(stream));
    queue_.Submit(*entry, Submission::Send, entry);
    queue_.ReleaseLent(*entry);
    // The caller's memory may go now: what is sent later is the stream's own copy.
    std::fill(argument.begin(), argument.end(), 0);

    ReadFrame(Far());
    // The writer sends it next, as soon as there is room.
    const Frame frame = ReadFrame(Far());
    EXPECT_EQ(writer.get(), IoStatus::Ok);
    EXPECT_EQ(frame.header.callId, 8u);
    EXPECT_EQ(frame.payload, std::vector<unsigned char>(ByteStream::kMinLent, 5));
}

// A caller that writes (its own frame, and what others queued) stops at its deadline with the
// carrier full: another thread goes on, from where it was, and the rest of the caller's lent
// run is copied in before the caller returns, so that the frame still goes whole.
TEST_F(SmallCarrierTest, AWriterHandsOnAtItsDeadlineAndItsLentRunIsCopiedInFirst) {
#if defined(_WIN32)
    GTEST_SKIP() << "on Windows a send once begun is not cut short (the pipe cannot go on)";
#endif
    std::vector<unsigned char> argument(ByteStream::kMinLent * 4, 5);
    auto stream = ByteStream::Make(static_cast<unsigned>(argument.size()));
    stream->AllowLending();
    stream->WriteLent(argument.data(), static_cast<unsigned>(argument.size()));
    auto entry = std::make_shared<WriteEntry>();
    entry->Fill(detail::kRequest, 8, std::move(stream));
    const auto start = std::chrono::steady_clock::now();
    constexpr auto kDeadline = std::chrono::milliseconds(50);
    EXPECT_EQ(queue_.Submit(*entry, Submission::Send, entry, start + kDeadline), IoStatus::Ok);
    const auto submitted = std::chrono::steady_clock::now() - start;
    EXPECT_GE(submitted, kDeadline);
    EXPECT_LT(submitted, std::chrono::milliseconds(250)) << "well before the write timeout";
    EXPECT_EQ(events_.Writers(), 1u);
    queue_.ReleaseLent(*entry);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    std::fill(argument.begin(), argument.end(), 0);

    const Frame frame = ReadFrame(Far());
    EXPECT_EQ(frame.header.callId, 8u);
    EXPECT_EQ(frame.payload, std::vector<unsigned char>(ByteStream::kMinLent * 4, 5));
    EXPECT_TRUE(events_.Faults().empty());
}

// Callers whose deadlines have passed write over a carrier that takes a few bytes a send: each
// one hands the writing on at its first short send, and returns at once, its lent run copied
// in and its memory wiped and freed. Every frame still arrives whole, in its bytes, however
// the hand-overs and the copies fall.
TEST_F(WriteQueueTest, HandOversAtEveryShortSendLoseNoBytes) {
#if defined(_WIN32)
    GTEST_SKIP() << "on Windows a send once begun is not cut short (the pipe cannot go on)";
#endif
    constexpr int kCallers = 4;
    constexpr int kFrames = 12;
    // Hundreds of short sends a batch: the write timeout is not what this is about.
    Events events;
    WriteQueue queue(Near(), std::chrono::seconds(60), events);
    events.Serve(queue);
    Near().ShortSends(3000);
    auto fill = [](std::uint32_t id, std::size_t i) {
        return static_cast<unsigned char>(id * 31 + i * 7 + (i >> 9));
    };
    auto size = [](std::uint32_t id) {
        // Lent runs of a few lengths, and frames too short to lend between them.
        return id % 3 == 0 ? std::size_t(100) : ByteStream::kMinLent * (1 + id % 4) + id;
    };
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        for (int n = 0; n < kCallers * kFrames && !failed.load(); ++n) {
            Frame frame;
            try {
                frame = ReadFrame(Far());
            } catch (const std::runtime_error&) {
                ADD_FAILURE() << "a frame stayed incomplete after " << n << " whole ones";
                failed = true;
                return;
            }
            const std::uint32_t id = frame.header.callId;
            ASSERT_EQ(frame.payload.size(), size(id)) << "call " << id;
            for (std::size_t i = 0; i < frame.payload.size(); ++i) {
                if (frame.payload[i] != fill(id, i)) {
                    ADD_FAILURE() << "call " << id << ": byte " << i << " of "
                                  << frame.payload.size() << " is not the caller's";
                    failed = true;
                    return;
                }
            }
        }
    });
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int f = 0; f < kFrames; ++f) {
                const auto id = static_cast<std::uint32_t>(c * kFrames + f + 1);
                auto argument = std::make_unique<std::vector<unsigned char>>(size(id));
                for (std::size_t i = 0; i < argument->size(); ++i) (*argument)[i] = fill(id, i);
                auto stream = ByteStream::Make(static_cast<unsigned>(argument->size()));
                stream->AllowLending();
                stream->WriteLent(argument->data(), static_cast<unsigned>(argument->size()));
                auto entry = std::make_shared<WriteEntry>();
                entry->Fill(detail::kRequest, id, std::move(stream));
                const bool lent = entry->keep->Lent().data != nullptr;
                queue.Submit(*entry, Submission::Send, entry, detail::Clock::now());
                if (lent) queue.ReleaseLent(*entry);
                std::fill(argument->begin(), argument->end(), 0);
                argument.reset();
            }
        });
    }
    for (auto& caller : callers) caller.join();
    reader.join();
    EXPECT_FALSE(failed.load());
    EXPECT_TRUE(events.Faults().empty());
    EXPECT_GT(events.Writers(), 0u) << "the writing was handed on";
    // Whatever a handed-on writer still sends fails once the carrier is gone.
    Near().Shutdown();
    events.Join();
}

// Submitters with a deadline find room in a queue of a bounded length by then, or their frame
// is not queued at all: callers that give up cannot pile up frames without end.
TEST_F(SmallCarrierTest, ASubmitterWithADeadlineWaitsForRoomOnlyUntilThen) {
    WriteEntry big;
    big.Fill(detail::kOneWay, 0, Payload(64 * 1024, 1));
    auto writer =
        std::async(std::launch::async, [&] { return queue_.Submit(big, Submission::Wait); });
    ASSERT_TRUE(support::Eventually([&] { return !events_.Blocks().empty(); }));
    std::vector<std::shared_ptr<WriteEntry>> queued;
    for (std::size_t i = 0; i < WriteQueue::kMaxQueued; ++i) {
        queued.push_back(std::make_shared<WriteEntry>());
        queued.back()->Fill(detail::kRequest, static_cast<std::uint32_t>(i + 1), Payload(8, 2));
        ASSERT_EQ(queue_.Submit(*queued.back(), Submission::Send, queued.back()), IoStatus::Ok);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(30);
    auto late = std::make_shared<WriteEntry>();
    late->Fill(detail::kRequest, 5000, Payload(8, 3));
    EXPECT_EQ(queue_.Submit(*late, Submission::Send, late, deadline), IoStatus::Timeout);
    EXPECT_EQ(queue_.SubmitSignal(detail::kCancel, 5001, deadline), IoStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    EXPECT_FALSE(late->queued);
    // The rest goes as the peer reads; the two that found no room never do.
    ReadFrame(Far());
    for (std::size_t i = 0; i < WriteQueue::kMaxQueued; ++i) {
        ASSERT_EQ(ReadFrame(Far()).header.callId, i + 1);
    }
    EXPECT_EQ(writer.get(), IoStatus::Ok);
    WriteEntry last;
    last.Fill(detail::kOneWay, 0, Payload(8, 4));
    EXPECT_EQ(queue_.Submit(last, Submission::Wait), IoStatus::Ok);
    EXPECT_EQ(ReadFrame(Far()).header.kind, detail::kOneWay);
}

// The cancel of a call that gave up follows its request, however full the queue is: dropped,
// it would leave the peer holding the request against us for good.
TEST_F(SmallCarrierTest, ACancelFindsRoomInAFullQueue) {
    WriteEntry big;
    big.Fill(detail::kOneWay, 0, Payload(64 * 1024, 1));
    auto writer =
        std::async(std::launch::async, [&] { return queue_.Submit(big, Submission::Wait); });
    ASSERT_TRUE(support::Eventually([&] { return !events_.Blocks().empty(); }));
    std::vector<std::shared_ptr<WriteEntry>> queued;
    for (std::size_t i = 0; i < WriteQueue::kMaxQueued; ++i) {
        queued.push_back(std::make_shared<WriteEntry>());
        queued.back()->Fill(detail::kRequest, static_cast<std::uint32_t>(i + 1), Payload(8, 2));
        ASSERT_EQ(queue_.Submit(*queued.back(), Submission::Send, queued.back()), IoStatus::Ok);
    }
    const auto past = std::chrono::steady_clock::now();
    EXPECT_EQ(queue_.SubmitSignal(detail::kCancel, 7000, past), IoStatus::Timeout);
    EXPECT_EQ(queue_.SubmitSignal(detail::kCancel, 7001, past, true), IoStatus::Ok);
    EXPECT_LT(std::chrono::steady_clock::now() - past, std::chrono::milliseconds(250))
        << "its submitter does not wait for the write";

    ReadFrame(Far());
    for (std::size_t i = 0; i < WriteQueue::kMaxQueued; ++i) {
        ASSERT_EQ(ReadFrame(Far()).header.callId, i + 1);
    }
    const Frame cancel = ReadFrame(Far());
    EXPECT_EQ(cancel.header.kind, detail::kCancel);
    EXPECT_EQ(cancel.header.callId, 7001u);
    EXPECT_EQ(writer.get(), IoStatus::Ok);
}

TEST_F(SmallCarrierTest, APeerThatTakesNothingForTheWriteTimeoutFailsTheWriteAndAllQueued) {
    WriteEntry big;
    big.Fill(detail::kOneWay, 0, Payload(64 * 1024, 1));
    auto writer =
        std::async(std::launch::async, [&] { return queue_.Submit(big, Submission::Wait); });
    ASSERT_TRUE(support::Eventually([&] { return !events_.Blocks().empty(); }));
    WriteEntry waiting;
    waiting.Fill(detail::kOneWay, 0, Payload(8, 1));
    auto second =
        std::async(std::launch::async, [&] { return queue_.Submit(waiting, Submission::Wait); });
    EXPECT_EQ(writer.get(), IoStatus::Timeout);
    EXPECT_EQ(second.get(), IoStatus::Error);
    ASSERT_EQ(events_.Faults().size(), 1u);
    EXPECT_EQ(events_.Faults()[0], "the peer took nothing of a frame for 300 ms");
    WriteEntry later;
    later.Fill(detail::kOneWay, 0, Payload(8, 1));
    EXPECT_EQ(queue_.Submit(later, Submission::Wait), IoStatus::Error);
    EXPECT_EQ(queue_.SubmitReply(detail::kReply, 1, Payload(8, 1), true), IoStatus::Error);
}

TEST_F(WriteQueueTest, AFailedSendIsToldOnceAsALossAndNothingMoreGoesOut) {
    queue_.SubmitReply(detail::kReply, 1, Payload(8, 1), true);
    Near().FailSends();
    WriteEntry entry;
    entry.Fill(detail::kOneWay, 0, Payload(8, 1));
    EXPECT_EQ(queue_.Submit(entry, Submission::Wait), IoStatus::Error);
    EXPECT_EQ(events_.Faults(), std::vector<std::string>{""});
    EXPECT_FALSE(queue_.HasHeldBack());
    EXPECT_EQ(queue_.FramesSent(), 0u);
}

}  // namespace
