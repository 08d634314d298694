// The call table: ids, and what becomes of a reply (its caller's, late, stray), expiry and its
// bound, and the end of a connection.
#include "core/call_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

namespace detail = vexo::basekit::relay::detail;
using detail::CallTable;
using detail::PendingCall;
using Fate = CallTable::Fate;

// Add is what gives a call its id, so tests read call->id only from a call that has been through
// here. The returned pointer keeps the call readable after the table has let go of it.
std::shared_ptr<PendingCall> Added(CallTable& table) {
    auto call = std::make_shared<PendingCall>();
    table.Add(call);
    return call;
}

TEST(CallTable, IdsStartAtOneAndDiffer) {
    CallTable table;
    const auto first = Added(table);
    const auto second = Added(table);
    EXPECT_EQ(first->id, 1u);  // 0 is the id of one-way requests
    EXPECT_EQ(second->id, 2u);
    EXPECT_EQ(table.Waiting(), 2u);
}

TEST(CallTable, AReplyToAWaitingCallIsItsCallersOnce) {
    CallTable table;
    const auto call = Added(table);
    CallTable::Match match = table.Take(call->id);
    EXPECT_EQ(match.fate, Fate::Mine);
    EXPECT_EQ(match.call, call);
    EXPECT_TRUE(table.Empty());
    EXPECT_EQ(table.Take(call->id).fate, Fate::Stray);  // a second reply to it
}

TEST(CallTable, AReplyToAnIdNeverGivenIsStray) {
    CallTable table;
    Added(table);
    // Id 1 is the only one given, so 77 matches neither a waiting call nor one that gave up. The
    // miss must leave the waiting call in place.
    EXPECT_EQ(table.Take(77).fate, Fate::Stray);
    EXPECT_EQ(table.Waiting(), 1u);
}

TEST(CallTable, AReplyToACallThatGaveUpIsLateOnceAndGoesToWhatItLeft) {
    CallTable table;
    const auto call = Added(table);
    int ran = 0;
    // Set before Expire, since that is when the table takes over the handler that Take later hands
    // out.
    call->onLate = [&ran](const std::shared_ptr<vexo::basekit::relay::ByteStream>&) { ++ran; };
    EXPECT_FALSE(table.Expire(*call));  // nothing forgotten
    EXPECT_TRUE(table.Empty());
    CallTable::Match match = table.Take(call->id);
    ASSERT_EQ(match.fate, Fate::Late);
    ASSERT_TRUE(match.onLate);
    match.onLate(nullptr);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(table.Take(call->id).fate, Fate::Stray);
}

TEST(CallTable, ALateReplyToACallThatLeftNothingIsDropped) {
    CallTable table;
    const auto call = Added(table);
    table.Expire(*call);
    const CallTable::Match match = table.Take(call->id);
    EXPECT_EQ(match.fate, Fate::Late);
    EXPECT_FALSE(match.onLate);
}

TEST(CallTable, BeyondTheBoundTheOldestCallThatGaveUpIsForgottenWithWhatItLeft) {
    CallTable table;
    std::vector<std::shared_ptr<PendingCall>> calls;
    auto kept = std::make_shared<int>(0);
    // One call more than the bound: were it 4, ids 1 to 5 would be added, expiring 1 to 4 would
    // forget nothing, and expiring 5 would push out id 1.
    for (std::size_t i = 0; i <= CallTable::kMaxExpired; ++i) calls.push_back(Added(table));
    calls.front()->onLate = [kept](const std::shared_ptr<vexo::basekit::relay::ByteStream>&) {};
    for (std::size_t i = 0; i < CallTable::kMaxExpired; ++i) {
        EXPECT_FALSE(table.Expire(*calls[i]));
    }
    // One more: the first is forgotten, its handler handed back uncalled.
    detail::LateReply forgotten = table.Expire(*calls.back());
    EXPECT_TRUE(forgotten);
    forgotten = nullptr;
    // The first call is still alive in calls, so a count of 1 shows that its handler was moved out
    // of it, not copied, and that the table holds none either.
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_EQ(table.Take(calls.front()->id).fate, Fate::Stray);
    // The second oldest is still remembered: going one over the bound costs exactly one call.
    EXPECT_EQ(table.Take(calls[1]->id).fate, Fate::Late);
    EXPECT_EQ(table.Take(calls.back()->id).fate, Fate::Late);
}

TEST(CallTable, WhatItRemembersStaysBoundedWhenLateRepliesKeepComing) {
    CallTable table;
    // Each call is answered as soon as it expires, so none is left outstanding. If answered calls
    // left their traces behind, 3 * kMaxExpired would be remembered here.
    for (std::size_t i = 0; i < 3 * CallTable::kMaxExpired; ++i) {
        const auto call = Added(table);
        table.Expire(*call);
        ASSERT_EQ(table.Take(call->id).fate, Fate::Late);
    }
    EXPECT_LT(table.Remembered(), 2 * CallTable::kMaxExpired);
    // Those still unanswered keep their place through the compaction.
    const auto unanswered = Added(table);
    table.Expire(*unanswered);
    // Answered calls must not count against the bound. If they did, these rounds would push out
    // the older unanswered call and its reply would be Stray.
    for (std::size_t i = 0; i < 2 * CallTable::kMaxExpired; ++i) {
        const auto call = Added(table);
        table.Expire(*call);
        table.Take(call->id);
    }
    EXPECT_EQ(table.Take(unanswered->id).fate, Fate::Late);
}

TEST(CallTable, TheEndOfTheConnectionWakesEveryCallerAndDropsWhatLateCallsLeftUncalled) {
    CallTable table;
    const auto waiting = Added(table);
    // A reply is put in beforehand so that the check below shows CloseAll clearing it, not merely
    // finding it empty.
    waiting->reply = vexo::basekit::relay::ByteStream::Make(1);
    const auto late = Added(table);
    int ran = 0;
    late->onLate = [&ran](const std::shared_ptr<vexo::basekit::relay::ByteStream>&) { ++ran; };
    table.Expire(*late);

    // CloseAll hands the handlers over instead of destroying them itself, so its caller chooses
    // when what they captured is released.
    std::vector<detail::LateReply> dropped;
    table.CloseAll(dropped);
    EXPECT_TRUE(waiting->done);
    EXPECT_TRUE(waiting->signaled.load());
    EXPECT_FALSE(waiting->reply);
    ASSERT_EQ(dropped.size(), 1u);
    dropped.clear();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(table.Empty());
    // Expired ids are forgotten along with the waiting calls; otherwise this would be Late.
    EXPECT_EQ(table.Take(late->id).fate, Fate::Stray);
}

TEST(CallTable, FindGivesAWaitingCallThatAccepts) {
    CallTable table;
    const auto busy = Added(table);
    const auto idle = Added(table);
    // Changed after Add: Find judges a call by its state at the time of the search.
    idle->idle = true;
    EXPECT_EQ(table.Find([](const PendingCall& call) { return call.idle; }), idle);
    EXPECT_EQ(table.Find([](const PendingCall& call) { return call.granted; }), nullptr);
    // The call still says idle, but once taken it is no longer waiting, so Find must pass it over.
    table.Take(idle->id);
    EXPECT_EQ(table.Find([](const PendingCall& call) { return call.idle; }), nullptr);
}

}  // namespace
