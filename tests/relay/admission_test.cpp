// The counts behind a server's connection and handshake bounds, per peer uid and in total.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "admission.h"

namespace {

using vexo::basekit::relay::detail::Admission;
using vexo::basekit::relay::detail::PeerUid;
using Verdict = Admission::Verdict;

TEST(AdmissionTest, HandshakesAreBoundedPerUidAndInTotal) {
    auto admission = std::make_shared<Admission>(Admission::Limits{100, 100, 3, 2});
    std::string why;
    EXPECT_EQ(admission->Consider(1, why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(1, why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(1, why), Verdict::BusyUid);
    EXPECT_EQ(why, "uid 1 has 2 handshakes in progress; try again");
    EXPECT_EQ(admission->Consider(2, why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(3, why), Verdict::BusyTotal);
    EXPECT_EQ(why, "3 handshakes are in progress; try again");

    // An ended handshake, and one that became a connection, each free their slot.
    admission->HandshakeEnded(2);
    EXPECT_EQ(admission->Consider(3, why), Verdict::Admit);
    std::shared_ptr<void> connection = admission->Connected(1);
    EXPECT_EQ(admission->Consider(1, why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(4, why), Verdict::BusyTotal);
}

TEST(AdmissionTest, ConnectionsAreBoundedPerUidAndInTotalUntilTheirTokensGo) {
    auto admission = std::make_shared<Admission>(Admission::Limits{3, 2, 10, 10});
    std::string why;
    std::vector<std::shared_ptr<void>> tokens;
    for (PeerUid uid : {7u, 7u}) {
        ASSERT_EQ(admission->Consider(uid, why), Verdict::Admit);
        tokens.push_back(admission->Connected(uid));
    }
    EXPECT_EQ(admission->Consider(7, why), Verdict::Full);
    EXPECT_EQ(why, "uid 7 has reached its limit of 2 connections");
    // A handshake in progress holds its place among the connections.
    ASSERT_EQ(admission->Consider(8, why), Verdict::Admit);
    EXPECT_EQ(admission->Consider(9, why), Verdict::Full);
    EXPECT_EQ(why, "the server has reached its limit of 3 connections");

    admission->HandshakeEnded(8);
    EXPECT_EQ(admission->Consider(9, why), Verdict::Admit);
    admission->HandshakeEnded(9);
    tokens.pop_back();  // one of uid 7 closes
    EXPECT_EQ(admission->Consider(7, why), Verdict::Admit);
}

}  // namespace
