// The reader role: its five states and the transitions between them.
#include "core/reader_role.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vexo::basekit::relay::detail::ReaderRole;
using State = ReaderRole::State;

// Brings a new role into the wanted state through its public transitions alone. Lent takes two
// steps, because Lend is accepted only from Held; the other states are at most one step from Free.
ReaderRole In(State state) {
    ReaderRole role;
    switch (state) {
        case State::Free:
            break;
        case State::Held:
            role.Take();
            break;
        case State::Promised:
            role.Promise();
            break;
        case State::Lent:
            role.Take();
            role.Lend();
            break;
        case State::Parked:
            role.Park();
            break;
    }
    return role;
}

// One row of a transition table: the role is put into the starting state, then the transition is
// applied to it. The name only labels a failure.
struct Move {
    const char* name;
    std::function<void(ReaderRole&)> apply;
    State from;
    // Compared only for the accepted transitions; in the refused rows it merely fills the field,
    // as the role never gets that far.
    State to;
};

// Holds a row for each pair of transition and accepted starting state, so Take has three rows and
// Release and Park two each. A new accepted start needs its own row here. The table is built on
// the first call and shared after that.
const std::vector<Move>& Moves() {
    static const std::vector<Move> moves = {
        {"Take from Free", [](ReaderRole& r) { r.Take(); }, State::Free, State::Held},
        {"Take from Lent", [](ReaderRole& r) { r.Take(); }, State::Lent, State::Held},
        {"Take from Parked", [](ReaderRole& r) { r.Take(); }, State::Parked, State::Held},
        {"Promise", [](ReaderRole& r) { r.Promise(); }, State::Free, State::Promised},
        {"Claim", [](ReaderRole& r) { r.Claim(); }, State::Promised, State::Held},
        {"Lend", [](ReaderRole& r) { r.Lend(); }, State::Held, State::Lent},
        {"Reclaim", [](ReaderRole& r) { r.Reclaim(); }, State::Lent, State::Held},
        {"Recall", [](ReaderRole& r) { r.Recall(); }, State::Lent, State::Free},
        {"Release from Held", [](ReaderRole& r) { r.Release(); }, State::Held, State::Free},
        {"Release from Promised", [](ReaderRole& r) { r.Release(); }, State::Promised, State::Free},
        {"Park from Held", [](ReaderRole& r) { r.Park(); }, State::Held, State::Parked},
        {"Park from Free", [](ReaderRole& r) { r.Park(); }, State::Free, State::Parked},
        {"Unpark", [](ReaderRole& r) { r.Unpark(); }, State::Parked, State::Free},
    };
    return moves;
}

TEST(ReaderRole, StartsFreeAndOnlyHeldOrPromisedIsTaken) {
    EXPECT_TRUE(ReaderRole().Is(State::Free));
    for (State state : {State::Free, State::Held, State::Promised, State::Lent, State::Parked}) {
        // Checks the helper as well: the other tests rely on it to reach the state they start
        // from.
        EXPECT_EQ(In(state).Now(), state);
        // A lent role does not count as taken, although it was held just before, and neither does
        // a parked one.
        EXPECT_EQ(In(state).Taken(), state == State::Held || state == State::Promised);
    }
}

TEST(ReaderRole, EachTransitionLeadsFromItsStatesToItsState) {
    for (const Move& move : Moves()) {
        // A new role for each row keeps one transition's result from becoming the next one's
        // start.
        ReaderRole role = In(move.from);
        move.apply(role);
        EXPECT_EQ(role.Now(), move.to) << move.name;
    }
}

#ifndef NDEBUG
// In debug builds a transition from any other state is caught: the scheduler went wrong.
TEST(ReaderRoleDeathTest, ATransitionFromAnotherStateIsAFault) {
    // Makes each death test run the test program anew for its child instead of going on from a
    // bare fork, which is unreliable once other threads exist. It must be set before the first
    // EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every transition has at least one refused start here, but not every refused pair is listed:
    // Recall, for example, is tried from Parked only.
    const std::vector<Move> refused = {
        {"Take from Held", [](ReaderRole& r) { r.Take(); }, State::Held, State::Held},
        {"Take from Promised", [](ReaderRole& r) { r.Take(); }, State::Promised, State::Held},
        {"Promise from Held", [](ReaderRole& r) { r.Promise(); }, State::Held, State::Held},
        {"Claim from Free", [](ReaderRole& r) { r.Claim(); }, State::Free, State::Free},
        {"Lend from Lent", [](ReaderRole& r) { r.Lend(); }, State::Lent, State::Lent},
        {"Reclaim from Held", [](ReaderRole& r) { r.Reclaim(); }, State::Held, State::Held},
        {"Recall from Parked", [](ReaderRole& r) { r.Recall(); }, State::Parked, State::Parked},
        {"Release from Lent", [](ReaderRole& r) { r.Release(); }, State::Lent, State::Lent},
        {"Release from Free", [](ReaderRole& r) { r.Release(); }, State::Free, State::Free},
        {"Park from Lent", [](ReaderRole& r) { r.Park(); }, State::Lent, State::Lent},
        {"Unpark from Free", [](ReaderRole& r) { r.Unpark(); }, State::Free, State::Free},
    };
    for (const Move& move : refused) {
        // The statement runs in a child process, so the loop goes on after each death. The empty
        // pattern accepts whatever message the child prints.
        EXPECT_DEATH(
            {
                ReaderRole role = In(move.from);
                move.apply(role);
            },
            "")
            << move.name;
    }
}
#endif

}  // namespace
