// The connection core on its own, over an in-memory carrier that cannot be watched (as a carrier
// without a poller), with a raw peer at the other end: replies and their fate (the caller's,
// late, stray), what a call that gave up leaves for its late reply, the window of calls in
// flight, and a server that keeps a reader thread.
#include "core/connection_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/handshake_codec.h"
#include "core/serving_bounds.h"
#include "records.h"
#include "support/memory_carrier.h"
#include "support/records.h"
#include "support/scratch.h"

namespace {

namespace relay = vexo::basekit::relay;
namespace detail = relay::detail;
using detail::ConnectionCore;
using detail::FrameHeader;
using relay::ByteStream;

class Owner final : public relay::Ipc::TransportOwner {
public:
    std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request) override {
        return serve ? serve(std::move(request)) : nullptr;
    }
    void OnTransportClosed() override { ++closed; }
    bool NeedsWatching() const override { return false; }

    std::function<std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream>)> serve;
    std::atomic<int> closed{0};
};

std::shared_ptr<ByteStream> Text(const std::string& text) {
    auto stream = ByteStream::Make(static_cast<unsigned>(text.size()));
    stream->Write(text.data(), static_cast<unsigned>(text.size()));
    return stream;
}

std::string TextOf(const std::shared_ptr<ByteStream>& stream) {
    if (!stream) return "(none)";
    return std::string(reinterpret_cast<const char*>(stream->Data()), stream->Size());
}

struct RawFrame {
    unsigned char kind = 0;
    std::uint32_t id = 0;
    std::string payload;
};

// The far end, written and read frame by frame.
class RawPeer {
public:
    explicit RawPeer(std::shared_ptr<support::MemoryCarrier> end) : end_(std::move(end)) {}

    void Write(unsigned char kind, std::uint32_t id, const std::string& payload) {
        FrameHeader header;
        header.kind = kind;
        header.callId = id;
        header.length = static_cast<std::uint32_t>(payload.size());
        std::string bytes(FrameHeader::kSize, '\0');
        detail::EncodeFrameHeader(header, reinterpret_cast<unsigned char*>(&bytes[0]));
        bytes += payload;
        detail::IoPart part{&bytes[0], bytes.size()};
        std::size_t first = 0;
        end_->Send(&part, 1, detail::kNoDeadline, first);
    }
    // Whether nothing comes for `wait`; what does come is taken off.
    bool QuietFor(std::chrono::milliseconds wait) {
        unsigned char byte = 0;
        return end_->Receive(&byte, 1, detail::Clock::now() + wait).status ==
               detail::IoStatus::Timeout;
    }
    RawFrame Read() {
        unsigned char head[FrameHeader::kSize];
        Exactly(head, sizeof head);
        const FrameHeader header = detail::DecodeFrameHeader(head);
        RawFrame frame;
        frame.kind = header.kind;
        frame.id = header.callId;
        frame.payload.assign(header.length, '\0');
        Exactly(reinterpret_cast<unsigned char*>(&frame.payload[0]), header.length);
        return frame;
    }

private:
    void Exactly(unsigned char* to, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const detail::IoResult step =
                end_->Receive(to + got, n - got, detail::Clock::now() + std::chrono::seconds(10));
            if (step.status != detail::IoStatus::Ok) throw std::runtime_error("no frame came");
            got += step.done;
        }
    }

    std::shared_ptr<support::MemoryCarrier> end_;
};

class ConnectionCoreTest : public testing::Test {
protected:
    // `options`: those the handshake agreed on.
    void Start(ConnectionCore::Side side, int callTimeoutMs = 0, std::uint32_t options = 0) {
        auto ends = support::MemoryCarrier::Pair();
        relay::Settings settings;
        settings.callTimeoutMs = callTimeoutMs;
        core_ = std::make_shared<ConnectionCore>(ends.first, side, "the raw peer", settings);
        core_->UseOptions(options);
        peer_ = std::make_unique<RawPeer>(ends.second);
        core_->Start(owner_);
    }
    void TearDown() override {
        if (core_) core_->Shutdown();
    }
    std::future<std::shared_ptr<ByteStream>> CallAsync(const std::string& text) {
        return std::async(std::launch::async,
                          [this, text] { return core_->Call(Text(text), true); });
    }

    support::RecordSink records_;
    std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
    std::shared_ptr<ConnectionCore> core_;
    std::unique_ptr<RawPeer> peer_;
};

TEST_F(ConnectionCoreTest, ACallGetsTheReplyToItsId) {
    Start(ConnectionCore::Side::Client);
    auto call = CallAsync("ping");
    const RawFrame request = peer_->Read();
    EXPECT_EQ(request.kind, detail::kRequest);
    EXPECT_EQ(request.payload, "ping");
    peer_->Write(detail::kReply, request.id, "pong");
    EXPECT_EQ(TextOf(call.get()), "pong");
    EXPECT_EQ(core_->Statistics().framesReceived, 1u);
    EXPECT_EQ(core_->Statistics().peerPid, 42);
}

TEST_F(ConnectionCoreTest, AReplyToAnIdNobodyWaitsForEndsTheConnectionWithOneRecord) {
    Start(ConnectionCore::Side::Client);
    auto call = CallAsync("ping");
    const RawFrame request = peer_->Read();
    peer_->Write(detail::kReply, request.id + 98, "stray");
    EXPECT_EQ(TextOf(call.get()), "(none)");
    EXPECT_FALSE(core_->IsOpen());
    EXPECT_EQ(owner_->closed.load(), 1);
    const auto faults = records_.Fatal("RELAY");
    ASSERT_EQ(faults.size(), 1u) << records_.Text();
    EXPECT_EQ(faults[0].code, detail::kBadFrame);
    EXPECT_NE(faults[0].message.find("a reply to call id " + std::to_string(request.id + 98) +
                                     ", which no caller waits for"),
              std::string::npos)
        << faults[0].message;
    EXPECT_EQ(core_->Statistics().faults, 1u);
}

TEST_F(ConnectionCoreTest, ALateReplyIsDroppedAndTheConnectionGoesOn) {
    Start(ConnectionCore::Side::Client, 50);
    auto late = CallAsync("first");
    const RawFrame first = peer_->Read();
    EXPECT_EQ(TextOf(late.get()), "(none)");  // gave up at its deadline
    EXPECT_EQ(records_.CountCode(detail::kCallTimedOut), 1);
    core_->SetCallTimeout(std::chrono::milliseconds(0));
    auto next = CallAsync("second");
    const RawFrame second = peer_->Read();
    peer_->Write(detail::kReply, first.id, "too late");
    peer_->Write(detail::kReply, second.id, "in time");
    EXPECT_EQ(TextOf(next.get()), "in time");
    EXPECT_TRUE(core_->IsOpen());
    EXPECT_EQ(owner_->closed.load(), 0);
    EXPECT_EQ(records_.CountCode(detail::kBadFrame), 0) << records_.Text();
}

// With a peer that said it understands them, a call that gives up says so after its request;
// a reply that crossed the cancel is dropped as any late one. (Without, the peer sees no such
// frame: the test above reads the next request right after the one given up on.)
TEST_F(ConnectionCoreTest, ACallThatGivesUpTellsAPeerThatUnderstandsCancels) {
    Start(ConnectionCore::Side::Client, 50, detail::kOptionCancel);
    auto late = CallAsync("first");
    const RawFrame first = peer_->Read();
    EXPECT_EQ(TextOf(late.get()), "(none)");
    const RawFrame cancel = peer_->Read();
    EXPECT_EQ(cancel.kind, detail::kCancel);
    EXPECT_EQ(cancel.id, first.id);
    EXPECT_EQ(cancel.payload, "");
    core_->SetCallTimeout(std::chrono::milliseconds(0));
    auto next = CallAsync("second");
    const RawFrame second = peer_->Read();
    EXPECT_EQ(second.kind, detail::kRequest);
    peer_->Write(detail::kReply, first.id, "crossed the cancel");
    peer_->Write(detail::kReply, second.id, "in time");
    EXPECT_EQ(TextOf(next.get()), "in time");
    EXPECT_TRUE(core_->IsOpen());
    EXPECT_EQ(records_.CountCode(detail::kBadFrame), 0) << records_.Text();
}

// A peer's cancel frames: of a peer that did not say it understands them, a fault; of one that
// did, for requests in service, queued or already answered, nothing that ends the connection,
// and the request is still served and answered.
TEST_F(ConnectionCoreTest, CancelFramesAreUnderstoodOnlyWhenTheHandshakeSaidSo) {
    for (const bool agreed : {false, true}) {
        SCOPED_TRACE(agreed ? "agreed" : "not agreed");
        records_.Clear();
        owner_ = std::make_shared<Owner>();
        owner_->serve = [](std::shared_ptr<ByteStream> request) {
            return Text("re: " + TextOf(request));
        };
        Start(ConnectionCore::Side::Server, 0, agreed ? detail::kOptionCancel : 0);
        peer_->Write(detail::kRequest, 7, "one");
        peer_->Write(detail::kCancel, 7, "");
        peer_->Write(detail::kCancel, 1234, "");  // no such call (any more)
        if (!agreed) {
            EXPECT_TRUE(scratch::Eventually([&] { return !core_->IsOpen(); }));
            EXPECT_EQ(records_.CountCode(detail::kBadFrame), 1) << records_.Text();
            EXPECT_NE(records_.Text().find("unknown frame kind 5"), std::string::npos)
                << records_.Text();
            core_->Shutdown();
            continue;
        }
        RawFrame reply = peer_->Read();
        EXPECT_EQ(reply.id, 7u);
        EXPECT_EQ(reply.payload, "re: one");
        peer_->Write(detail::kRequest, 8, "two");
        reply = peer_->Read();
        EXPECT_EQ(reply.id, 8u);
        EXPECT_EQ(reply.payload, "re: two");
        EXPECT_TRUE(core_->IsOpen());
        EXPECT_EQ(records_.CountCode(detail::kBadFrame), 0) << records_.Text();
        core_->Shutdown();
    }
    core_.reset();
}

TEST_F(ConnectionCoreTest, ALateReplyGoesOnceToWhatItsCallLeftWhichMayCallAgain) {
    Start(ConnectionCore::Side::Client, 50);
    std::atomic<int> ran{0};
    std::string late;
    std::string nested;
    std::thread::id ranOn;
    auto gaveUp = std::async(std::launch::async, [&] {
        return core_->CallWithLateReply(Text("first"), [&](std::shared_ptr<ByteStream> reply) {
            ++ran;
            ranOn = std::this_thread::get_id();
            late = TextOf(reply);
            // No lock of the connection is held, and others read meanwhile.
            nested = TextOf(core_->Call(Text("from the handler"), true));
        });
    });
    const RawFrame first = peer_->Read();
    EXPECT_EQ(TextOf(gaveUp.get()), "(none)");
    EXPECT_EQ(ran.load(), 0);

    core_->SetCallTimeout(std::chrono::milliseconds(0));
    std::thread::id callerThread;
    auto next = std::async(std::launch::async, [&] {
        callerThread = std::this_thread::get_id();
        return core_->Call(Text("second"), true);
    });
    const RawFrame second = peer_->Read();
    peer_->Write(detail::kReply, first.id, "late answer");
    const RawFrame third = peer_->Read();
    EXPECT_EQ(third.payload, "from the handler");
    peer_->Write(detail::kReply, third.id, "nested answer");
    peer_->Write(detail::kReply, second.id, "second answer");
    EXPECT_EQ(TextOf(next.get()), "second answer");
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(late, "late answer");
    EXPECT_EQ(nested, "nested answer");
    EXPECT_EQ(ranOn, callerThread);  // the thread that read it
    EXPECT_EQ(records_.CountCode(detail::kBadFrame), 0) << records_.Text();
}

TEST_F(ConnectionCoreTest, WhatACallThatGaveUpLeftIsDroppedUncalledWhenTheConnectionEnds) {
    Start(ConnectionCore::Side::Client, 50);
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    auto gaveUp = std::async(std::launch::async, [&, kept = token] {
        return core_->CallWithLateReply(Text("first"),
                                        [&ran, kept](std::shared_ptr<ByteStream>) { ++ran; });
    });
    peer_->Read();
    EXPECT_EQ(TextOf(gaveUp.get()), "(none)");
    EXPECT_EQ(token.use_count(), 2);  // kept for the late reply
    EXPECT_TRUE(core_->Close());
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(ran.load(), 0);
}

// A stub that gives its long request back while it serves lets the next long frame be read, and
// made where the first one was (freed blocks are reused). What the first one's thread does with
// its request once served must not touch the frame arriving now: that one comes whole.
TEST_F(ConnectionCoreTest, AFrameMadeWhereAServedRequestWasArrivesWholeForItsOwnStub) {
    constexpr std::size_t kLong = 2 * 1024 * 1024;
    std::promise<void> secondStarted;
    std::promise<void> firstReturned;
    std::shared_future<void> returned = firstReturned.get_future().share();
    std::atomic<const void*> first{nullptr};
    std::atomic<const void*> second{nullptr};
    owner_->serve = [&](std::shared_ptr<ByteStream> request) {
        // Read as it arrives, by its stub.
        if (*request->Read(1) == 'a') {
            request->Data();  // all of it
            // Given back as a stub does, before its implementation runs.
            first = request.get();
            core_->OnFree(request);
            request.reset();
            EXPECT_EQ(secondStarted.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
            firstReturned.set_value();
            return Text("one");
        }
        second = request.get();
        secondStarted.set_value();
        // It reads on once the first one's thread has gone on.
        returned.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        try {
            const unsigned n = request->Remaining();
            const unsigned char* bytes = request->Read(n);
            const bool whole = n == kLong - 1 && std::all_of(bytes, bytes + n, [](unsigned char c) {
                                   return c == 'b';
                               });
            return Text(whole ? "two, whole" : "two, not as sent");
        } catch (const relay::StreamError& error) {
            return Text(std::string("two: ") + error.what());
        }
    };
    Start(ConnectionCore::Side::Server);
    std::thread writer([&] {
        peer_->Write(detail::kRequest, 1, std::string(kLong, 'a'));
        peer_->Write(detail::kRequest, 2, std::string(kLong, 'b'));
    });
    std::vector<RawFrame> replies;
    replies.push_back(peer_->Read());
    replies.push_back(peer_->Read());
    writer.join();
    std::sort(replies.begin(), replies.end(),
              [](const RawFrame& a, const RawFrame& b) { return a.id < b.id; });
    EXPECT_EQ(first.load(), second.load()) << "the second frame is made where the first was";
    EXPECT_EQ(replies[0].payload, "one");
    EXPECT_EQ(replies[1].kind, detail::kReply);
    EXPECT_EQ(replies[1].payload, "two, whole");
    EXPECT_TRUE(records_.All().empty());
}

// However many threads call, the peer holds at most the window of top-level calls; a call made
// for the peer's own request goes at once, full window or not, or both would wait for ever.
TEST_F(ConnectionCoreTest, TopLevelCallsBeyondTheWindowWaitForAPlaceNestedOnesNever) {
    const std::size_t window = detail::ServingBounds(relay::Settings().maxRequestsInService,
                                                     relay::Settings().maxNestedServing)
                                   .CallWindow();
    owner_->serve = [this](std::shared_ptr<ByteStream> request) {
        return Text("re: " + TextOf(request) + ", " +
                    TextOf(core_->Call(Text("nested in " + TextOf(request)), true)));
    };
    Start(ConnectionCore::Side::Client);
    std::vector<std::future<std::shared_ptr<ByteStream>>> calls;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < window; ++i) {
        calls.push_back(CallAsync("call"));
        ids.push_back(peer_->Read().id);
    }
    auto beyond = CallAsync("beyond");
    EXPECT_TRUE(peer_->QuietFor(std::chrono::milliseconds(200))) << "sent beyond the window";

    peer_->Write(detail::kRequest, 9000, "callback");
    const RawFrame nested = peer_->Read();
    EXPECT_EQ(nested.kind, detail::kRequest);
    EXPECT_EQ(nested.payload, "nested in callback");
    peer_->Write(detail::kReply, nested.id, "answered");
    const RawFrame served = peer_->Read();
    EXPECT_EQ(served.kind, detail::kReply);
    EXPECT_EQ(served.id, 9000u);
    EXPECT_EQ(served.payload, "re: callback, answered");

    // One place given up: the waiting call takes it.
    peer_->Write(detail::kReply, ids.front(), "first");
    EXPECT_EQ(TextOf(calls.front().get()), "first");
    const RawFrame next = peer_->Read();
    EXPECT_EQ(next.payload, "beyond");
    peer_->Write(detail::kReply, next.id, "in turn");
    EXPECT_EQ(TextOf(beyond.get()), "in turn");
    for (std::size_t i = 1; i < window; ++i) {
        peer_->Write(detail::kReply, ids[i], "later");
        EXPECT_EQ(TextOf(calls[i].get()), "later");
    }
    EXPECT_TRUE(core_->IsOpen());
    EXPECT_EQ(records_.Text(), "");
}

// Started calls hold places too, uncollected or not: a caller waiting for one has their
// replies read meanwhile, or it would wait for ever for a place their thread frees only once it
// collects them.
TEST_F(ConnectionCoreTest, ACallerWaitingForAPlaceHeldByStartedCallsHasTheirRepliesRead) {
    const std::size_t window = detail::ServingBounds(relay::Settings().maxRequestsInService,
                                                     relay::Settings().maxNestedServing)
                                   .CallWindow();
    // A deadline, so that a caller left waiting fails the test rather than hangs it.
    Start(ConnectionCore::Side::Client, 5000);
    std::vector<relay::Ipc::DataConnection::CallStart> starts(window);
    for (auto& start : starts) start.request = Text("started");
    core_->StartCalls(starts.data(), starts.size());
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < window; ++i) ids.push_back(peer_->Read().id);
    auto waiting = CallAsync("waiting");
    EXPECT_TRUE(peer_->QuietFor(std::chrono::milliseconds(200))) << "sent beyond the window";
    peer_->Write(detail::kReply, ids.front(), "started, answered");
    const RawFrame next = peer_->Read();
    EXPECT_EQ(next.payload, "waiting");
    peer_->Write(detail::kReply, next.id, "in turn");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(TextOf(waiting.get()), "in turn");
    for (std::size_t i = 1; i < window; ++i) peer_->Write(detail::kReply, ids[i], "later");
    EXPECT_EQ(TextOf(starts.front().started->Collect()), "started, answered");
    for (std::size_t i = 1; i < window; ++i) {
        EXPECT_EQ(TextOf(starts[i].started->Collect()), "later");
    }
    EXPECT_EQ(records_.Text(), "");
}

// A call that finds no place before its deadline returns at it, unsent, with a record; the
// calls in the window go on.
TEST_F(ConnectionCoreTest, ACallThatFindsNoPlaceInTheWindowReturnsAtItsDeadlineUnsent) {
    const std::size_t window = detail::ServingBounds(relay::Settings().maxRequestsInService,
                                                     relay::Settings().maxNestedServing)
                                   .CallWindow();
    Start(ConnectionCore::Side::Client);
    std::vector<std::future<std::shared_ptr<ByteStream>>> calls;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < window; ++i) {
        calls.push_back(CallAsync("call"));
        ids.push_back(peer_->Read().id);
    }
    // Those in the window have no deadline; this one has.
    core_->SetCallTimeout(std::chrono::milliseconds(100));
    auto late = CallAsync("no place");
    EXPECT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(TextOf(late.get()), "(none)");
    EXPECT_EQ(records_.CountCode(detail::kCallTimedOut), 1) << records_.Text();
    EXPECT_NE(records_.Text().find("found no room among the calls in flight"), std::string::npos)
        << records_.Text();
    for (std::size_t i = 0; i < window; ++i) {
        peer_->Write(detail::kReply, ids[i], "answered");
        EXPECT_EQ(TextOf(calls[i].get()), "answered");
    }
    // It never went: the next frame is the next call's.
    core_->SetCallTimeout(std::chrono::milliseconds(0));
    auto next = CallAsync("next");
    const RawFrame frame = peer_->Read();
    EXPECT_EQ(frame.payload, "next");
    peer_->Write(detail::kReply, frame.id, "done");
    EXPECT_EQ(TextOf(next.get()), "done");
}

TEST_F(ConnectionCoreTest, AServerOverACarrierThatCannotBeWatchedKeepsReadingWhenIdle) {
    owner_->serve = [](std::shared_ptr<ByteStream> request) {
        return Text("re: " + TextOf(request));
    };
    Start(ConnectionCore::Side::Server);
    peer_->Write(detail::kRequest, 5, "one");
    RawFrame reply = peer_->Read();
    EXPECT_EQ(reply.kind, detail::kReply);
    EXPECT_EQ(reply.id, 5u);
    EXPECT_EQ(reply.payload, "re: one");
    // Longer than the carrier's idle read: a reader is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    peer_->Write(detail::kOneWay, 0, "ignored");
    peer_->Write(detail::kRequest, 6, "two");
    reply = peer_->Read();
    EXPECT_EQ(reply.id, 6u);
    EXPECT_EQ(reply.payload, "re: two");
}

}  // namespace
