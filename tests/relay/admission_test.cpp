// The counts behind a server's connection and handshake bounds, per peer uid, per peer process
// and in total.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "admission.h"

namespace {

using vexo::basekit::relay::detail::Admission;
using vexo::basekit::relay::detail::IsShareRefusal;
using vexo::basekit::relay::detail::Peer;
using Verdict = Admission::Verdict;

// A peer of `uid` in a process of its own.
Peer Of(std::uint32_t uid, std::int64_t pid = 100) {
    return {uid, pid + uid};
}

TEST(AdmissionTest, HandshakesAreBoundedPerUidAndInTotal) {
    auto admission = std::make_shared<Admission>(Admission::Limits{100, 100, 100, 3, 2});
    std::string why;
    EXPECT_EQ(admission->Consider(Of(1), why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(Of(1), why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(Of(1), why), Verdict::BusyUid);
    EXPECT_EQ(why, "uid 1 has 2 handshakes in progress; try again");
    EXPECT_EQ(admission->Consider(Of(2), why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(Of(3), why), Verdict::BusyTotal);
    EXPECT_EQ(why, "3 handshakes are in progress; try again");

    // An ended handshake, and one that became a connection, each free their slot.
    admission->HandshakeEnded(Of(2));
    EXPECT_EQ(admission->Consider(Of(3), why), Verdict::Admit);
    std::shared_ptr<void> connection = admission->Connected(Of(1));
    EXPECT_EQ(admission->Consider(Of(1), why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(Of(4), why), Verdict::BusyTotal);
}

TEST(AdmissionTest, ConnectionsAreBoundedPerUidAndInTotalUntilTheirTokensGo) {
    auto admission = std::make_shared<Admission>(Admission::Limits{3, 2, 2, 10, 10});
    std::string why;
    std::vector<std::shared_ptr<void>> tokens;
    for (std::int64_t pid : {1, 2}) {
        ASSERT_EQ(admission->Consider({7, pid}, why), Verdict::Admit);
        tokens.push_back(admission->Connected({7, pid}));
    }
    EXPECT_EQ(admission->Consider({7, 3}, why), Verdict::ShareFull);
    EXPECT_EQ(why, "uid 7 has reached its limit of 2 connections");
    EXPECT_TRUE(IsShareRefusal(why));
    // A handshake in progress holds its place among the connections.
    ASSERT_EQ(admission->Consider(Of(8), why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(Of(9), why), Verdict::Full);
    EXPECT_EQ(why, "the server has reached its limit of 3 connections");
    EXPECT_FALSE(IsShareRefusal(why)) << "the server's bound is not a share";

    admission->HandshakeEnded(Of(8));
    EXPECT_EQ(admission->Consider(Of(9), why), Verdict::Admit);
    admission->HandshakeEnded(Of(9));
    tokens.pop_back();  // one of uid 7 closes
    EXPECT_EQ(admission->Consider({7, 3}, why), Verdict::Admit);
}

// One process of a user holding its whole share leaves room for the user's other processes.
TEST(AdmissionTest, OneProcessTakesNoMoreThanItsShareOfItsUser) {
    auto admission = std::make_shared<Admission>(Admission::Limits{100, 6, 4, 100, 100});
    std::string why;
    std::vector<std::shared_ptr<void>> tokens;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(admission->Consider({7, 42}, why), Verdict::Admit) << i;
        tokens.push_back(admission->Connected({7, 42}));
    }
    // Its handshakes count too: a burst of them cannot pass the share either.
    EXPECT_EQ(admission->Consider({7, 42}, why), Verdict::ShareFull);
    EXPECT_EQ(why, "process 42 has reached its limit of 4 connections");
    EXPECT_TRUE(IsShareRefusal(why));
    // The same pid of another uid is another process.
    EXPECT_EQ(admission->Consider({8, 42}, why), Verdict::Admit);
    admission->HandshakeEnded({8, 42});

    // Another process of the user gets the rest of the uid's share, then the uid's bound holds.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(admission->Consider({7, 43}, why), Verdict::Admit) << i;
        tokens.push_back(admission->Connected({7, 43}));
    }
    EXPECT_EQ(admission->Consider({7, 44}, why), Verdict::ShareFull);
    EXPECT_EQ(why, "uid 7 has reached its limit of 6 connections");

    // A connection of the full process that closes gives its place back to that process.
    tokens.erase(tokens.begin());
    EXPECT_EQ(admission->Consider({7, 42}, why), Verdict::Admit);
}

TEST(AdmissionTest, OnlyTheSharesTextsAreShareRefusals) {
    for (const char* text : {"uid 0 has reached its limit of 768 connections",
                             "process 1234 has reached its limit of 512 connections"}) {
        EXPECT_TRUE(IsShareRefusal(text)) << text;
    }
    for (const char* text : {"the server has reached its limit of 1024 connections",
                             "uid 1000 may not connect", "3 handshakes are in progress; try again",
                             "uid 1 has 2 handshakes in progress; try again", ""}) {
        EXPECT_FALSE(IsShareRefusal(text)) << text;
    }
}

}  // namespace
