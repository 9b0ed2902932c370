// Consoles linked as peers over the lab's bridge: link-up, a peer with two
// addresses, a refused stranger, a peer that stops reading, and the
// keepalive (the hostile peer is with the several-console runs). Every clock is moved through the preload shim.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>

#include "E2eHarness.h"
#include "FakePeer.h"
#include "LabRunner.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

using LabTest = LabTestBase;

TEST_F(LabTest, LinkUpTheHigherConnectsAndBothShowTheOther) {
    MAKE_LAB();
    const char* peers = "10.77.0.1\n10.77.0.2\n";
    lab_->addConsole(1, peers);
    lab_->addConsole(2, peers);
    lab_->start(1);
    ASSERT_TRUE(lab_->waitReady(1));
    lab_->start(2);
    ASSERT_TRUE(lab_->waitReady(2));
    ASSERT_TRUE(Lab::waitUntil([&] { return labPeerUp(*lab_, 1, 0x0A4D0002) && labPeerUp(*lab_, 2, 0x0A4D0001); }));
    EXPECT_EQ(lab_->countInLog(2, "KZTVHSMD: HsMain Global Peer CONNECTION_PENDING"), 1);
    EXPECT_EQ(lab_->countInLog(1, "KZTVHSMD: HsMain Global Peer CONNECTION_PENDING"), 0);
    EXPECT_EQ(lab_->countInLog(1, "KZTVGLPD: GlobalPeer::acceptConnection from 0xa4d0002."), 1);
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        int other = 3 - n;
        std::vector<LabPeerState> ips = labGlobalIps(*lab_, n);
        ASSERT_EQ(ips.size(), 2u);
        EXPECT_EQ(ips[0].state, 0);
        EXPECT_EQ(ips[0].address, 0x0A4D0000u + static_cast<uint32_t>(n));
        EXPECT_EQ(ips[0].mtms, "LAB-000" + std::to_string(n));
        EXPECT_EQ(ips[1].state, 0);
        EXPECT_EQ(ips[1].mtms, "LAB-000" + std::to_string(other));
        EXPECT_EQ(ips[1].kvo, "KVO v3 r2 000" + std::to_string(other));
        EXPECT_EQ(ips[1].udr, "1.4." + std::to_string(other));
        EXPECT_EQ(ips[1].traz, "2.0." + std::to_string(other));
    }
    // Console 2 stops: console 1 sees the peer down.
    EXPECT_EQ(lab_->stop(2), SIGTERM);
    EXPECT_TRUE(Lab::waitUntil([&] { return !labPeerUp(*lab_, 1, 0x0A4D0002); }));
}

TEST_F(LabTest, TwoAddressPeerIsMatchedAndConnectsAlternate) {
    MAKE_LAB();
    // Console 1's second configured address belongs to the bridge, where
    // nothing listens: the first connect (to the second address) is refused,
    // the one 100 s later reaches the first address.
    const char* peers = "10.77.0.1 10.77.1.1\n10.77.0.2 10.77.1.2\n";
    lab_->addBridgeAddress("10.77.1.1/24");
    lab_->addConsole(1, peers);
    lab_->addConsole(2, peers, {"10.77.1.2/24"});
    lab_->start(1);
    ASSERT_TRUE(lab_->waitReady(1));
    lab_->start(2);
    ASSERT_TRUE(lab_->waitReady(2));
    ASSERT_TRUE(lab_->waitForLog(2, "KZTVHSMD: HsMain connection to peer 10.77.1.1 (a4d0101) failed."));
    EXPECT_EQ(lab_->countInLog(2, "KZTVGLPD: GlobalPeer::connectToPeer 0xa4d0101."), 1);
    EXPECT_EQ(lab_->countInLog(2, "KZTVGLPD: GlobalPeer::connectToPeer 0xa4d0001."), 0);
    lab_->setUptimeOffset(2, 100);
    ASSERT_TRUE(lab_->waitForLog(2, "KZTVGLPD: GlobalPeer::connectToPeer 0xa4d0001."));
    // The far end is console 2's first address, not its main one: matched all the same.
    ASSERT_TRUE(lab_->waitForLog(1, "KZTVGLPD: GlobalPeer::acceptConnection from 0xa4d0002."));
    ASSERT_TRUE(Lab::waitUntil([&] { return labPeerUp(*lab_, 1, 0x0A4D0102) && labPeerUp(*lab_, 2, 0x0A4D0101); }));
}

TEST_F(LabTest, StrangerIsToldMismatchAndClosed) {
    MAKE_LAB();
    lab_->addBridgeAddress("10.77.0.50/24");
    lab_->addConsole(1, "10.77.0.1\n10.77.0.2\n");
    lab_->start(1);
    ASSERT_TRUE(lab_->waitReady(1));
    FakePeer fake = FakePeer::connectFrom("10.77.0.50", "10.77.0.1", 8899);
    ASSERT_TRUE(fake.connected());
    PeerFrame f;
    ASSERT_TRUE(fake.readFrame(f, 5000));
    EXPECT_EQ(f.hs.minor, 0x81);
    EXPECT_EQ(f.trailerType(), 19);
    EXPECT_TRUE(fake.waitClosed(5000));
}

TEST_F(LabTest, BlockedWriteDropsTheLinkAfter61SleepsAndOthersAreServed) {
    MAKE_LAB();
    lab_->addBridgeAddress("10.77.0.70/24");
    lab_->addConsole(1, "10.77.0.1\n10.77.0.70\n");
    lab_->runInside(1, "echo '4096 4096 4096' > /proc/sys/net/ipv4/tcp_wmem");
    lab_->start(1);
    ASSERT_TRUE(lab_->waitReady(1));
    FakePeer fake = lab_->linkFake(1, "10.77.0.70", 4096);
    ASSERT_TRUE(fake.send(PeerFrame::async(0x95, 0, text("KVO"))));
    ASSERT_TRUE(lab_->waitForLog(1, "KZTVGLCD: setPeerType() current_address = a4d0046"));
    long sleeps = lab_->sleepCount(1);
    HsTestClient sender = lab_->client(1);
    // A 60 KB request for the fake's console, which reads nothing more.
    ASSERT_TRUE(sender.send(HsFrame::request(0x20, 0x4C, 0, concat({le32(0x4), le32(0x0A4D0046), Bytes(60000, 0x5A)}))));
    ASSERT_TRUE(lab_->waitForLog(1, "KZTVGLPD: GlobalPeer::sendMessage failed"));
    EXPECT_EQ(lab_->sleepCount(1) - sleeps, 61);
    EXPECT_TRUE(Lab::waitUntil([&] { return !labPeerUp(*lab_, 1, 0x0A4D0046); }));
    HsTestClient second = lab_->client(1);
    ASSERT_TRUE(second.send(HsFrame::request(0x10, 0x1D)));
    HsFrame answer;
    ASSERT_TRUE(second.readFrame(answer, 5000));
    EXPECT_EQ(answer.minor, 0x1E);
}

TEST_F(LabTest, KeepaliveAnsweredKeepsTheLinkSilentEndsItAt300s) {
    MAKE_LAB();
    lab_->addBridgeAddress("10.77.0.80/24");
    lab_->addConsole(1, "10.77.0.1\n10.77.0.80\n");
    lab_->start(1);
    ASSERT_TRUE(lab_->waitReady(1));
    FakePeer fake = lab_->linkFake(1, "10.77.0.80");
    uint32_t expect_seq = 16;
    uint32_t link_number = 0;
    // Answered at 90, 180 and 270 s: alive at 360 s, past 300 s since the link came up.
    for (long at : {90L, 180L, 270L, 360L}) {
        SCOPED_TRACE(at);
        lab_->setUptimeOffset(1, at);
        PeerFrame ka;
        ASSERT_TRUE(fake.readFrame(ka, 8000));
        EXPECT_EQ(ka.hs.major, 0x00);
        EXPECT_EQ(ka.hs.minor, 0xFF);
        EXPECT_EQ(ka.trailerType(), 17);
        EXPECT_EQ(ka.seq(), expect_seq++);
        if (link_number == 0) link_number = ka.source();
        EXPECT_EQ(ka.source(), link_number);
        EXPECT_NE(link_number, 0u);
        if (at < 360) {
            ASSERT_TRUE(fake.send(PeerFrame::synch(18, 0xB0, 0x00, ka.seq(), ka.source(), le32(1001))));
            // Taken before the clock moves on, so the dead-link timer restarts from this step.
            ASSERT_TRUE(lab_->waitForLog(1, "keepalive response received", static_cast<int>(at / 90)));
        }
    }
    EXPECT_TRUE(labPeerUp(*lab_, 1, 0x0A4D0050));
    // Silent since the answer at 270 s: the link ends 300 s later.
    lab_->setUptimeOffset(1, 575);
    EXPECT_TRUE(fake.waitClosed(8000));
    EXPECT_TRUE(lab_->waitForLog(1, "KZTVGLPD: GlobalPeer Down, too many failed polls"));
}

}  // namespace
