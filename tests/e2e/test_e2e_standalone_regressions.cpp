// Inputs that once broke a standalone console with a live device link, end to
// end, against a fake service processor and a fake power controller: requests
// that overlap one held by the server, a late handshake reply, and clients
// passing handshake commands through.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "E2eStandaloneKit.h"

namespace {

constexpr uint8_t kKel = 0x50;
constexpr uint8_t kTempDisconnect = 0x70;
constexpr uint32_t kInvalidState = 1013;

// Frames whose correlator starts with `mark`, until `count` came.
std::vector<HsFrame> answersMarked(HsTestClient& client, uint8_t mark, size_t count, int timeout_ms = 10000) {
    std::vector<HsFrame> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        HsFrame f;
        if (!client.readFrame(f, 500)) continue;
        if (f.corr[0] == mark) got.push_back(f);
    }
    return got;
}

HsFrame marked(HsFrame f, uint8_t mark) {
    f.corr[0] = mark;
    return f;
}

// The minors of one kind of link.
struct LinkKind {
    const char* name;
    bool power_controller;
    uint8_t pass_through, pass_through_answer, remove, remove_failure;
    int reconnect_seconds;  // after a reset
};
const LinkKind kServiceProcessor{"ServiceProcessor", false, 0x60, 0x61, 0x69, 0x6B, 20};
const LinkKind kPowerController{"PowerController", true, 0x73, 0x74, 0x7C, 0x7E, 40};

FakeSetup fakeOf(const LinkKind& kind) {
    FakeSetup setup;
    setup.power_controller = kind.power_controller;
    return setup;
}

// A server with one raw fake of this kind whose link is up; the vport of its record.
uint32_t startWithOneLink(E2eServer& server, FakeHandle& fake, const LinkKind& kind) {
    if (!kind.power_controller) return startWithOneLink(server, fake);
    std::string config = netConfig("", {}) + "RLQ 127.0.0.2 -msgtimeout=120 -pollfreq=240 -connecttimeout=5 -wirl=n\n";
    if (!startLoggedIn(server, fake, config)) return 0;
    return vportOf(server, "127.0.0.2", "RLQ");
}

class E2eStandaloneRegressions : public ::testing::TestWithParam<LinkKind> {};

void stopCleanly(E2eServer& server) {
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

// Two "temporarily disconnect all" in one write: the first is held by the
// server and its links, the second is refused at once and touches nothing.
TEST_P(E2eStandaloneRegressions, SecondTemporaryDisconnectIsRefused) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeHandle fake(server, fakeOf(GetParam()));
    ASSERT_NE(startWithOneLink(server, fake, GetParam()), 0u) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected());

    HsFrame request = HsFrame::request(kKel, kTempDisconnect, 0x4003);
    ASSERT_TRUE(client.sendBytes(concat({marked(request, 0xA1).encode(), marked(request, 0xA2).encode()})));
    std::vector<HsFrame> second = answersMarked(client, 0xA2, 1);
    ASSERT_EQ(second.size(), 1u) << server.diagnostics();
    EXPECT_EQ(second[0].minor, 0x72);
    EXPECT_EQ(second[0].payloadWord(0), kInvalidState);
    std::vector<HsFrame> first = answersMarked(client, 0xA1, 1);
    ASSERT_EQ(first.size(), 1u) << server.diagnostics();
    EXPECT_EQ(first[0].minor, 0x71);
    EXPECT_TRUE(server.waitForLog("entering stasis.")) << server.diagnostics();
    EXPECT_TRUE(versionAnswered(client, 5));
    stopCleanly(server);
}

// A remove accepted while the link waits for its implementation limits: the
// limits reply that follows leaves the link disconnecting, a second remove is
// refused, and both removes are answered.
TEST_P(E2eStandaloneRegressions, RemoveDuringLimitsStepIsKept) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    const LinkKind& kind = GetParam();
    E2eServer server(builtE2eBinaries());
    FakeHandle fake(server, fakeOf(kind));
    uint32_t vport = startWithOneLink(server, fake, kind);
    ASSERT_NE(vport, 0u) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected());

    // A reset brings the link back to its handshake; the device keeps the limits reply.
    ASSERT_TRUE(fake.command("holdlimits"));
    ASSERT_TRUE(client.send(marked(HsFrame::request(kKel, kind.remove, vport, {1, 0, 0, 0}), 0xB0)));
    ASSERT_EQ(answersMarked(client, 0xB0, 1).size(), 1u) << server.diagnostics();
    server.setUptimeOffset(kind.reconnect_seconds + 1);
    ASSERT_TRUE(fake.waitFor(kPairLimits, 2)) << server.diagnostics();
    ASSERT_TRUE(fake.command("silence"));  // the disconnect poll stays unanswered
    int polls = fake.count(kPairPoll);

    ASSERT_TRUE(client.send(marked(HsFrame::request(kKel, kind.remove, vport, {2, 0, 0, 0}), 0xB1)));
    ASSERT_TRUE(fake.waitFor(kPairPoll, polls + 1)) << server.diagnostics();
    ASSERT_TRUE(fake.command("release"));
    ASSERT_TRUE(server.waitForLog("outside its handshake step")) << server.diagnostics();
    ASSERT_TRUE(client.send(marked(HsFrame::request(kKel, kind.remove, vport, {2, 0, 0, 0}), 0xB2)));
    std::vector<HsFrame> second = answersMarked(client, 0xB2, 1);
    ASSERT_EQ(second.size(), 1u) << server.diagnostics();
    EXPECT_EQ(second[0].payloadWord(0), kInvalidState);
    EXPECT_EQ(server.countInLog("(0xfffd) => LINE_UP"), 0) << server.diagnostics();

    // The held remove ends with the kill alarm: no reply came from the device.
    server.setUptimeOffset(kind.reconnect_seconds + 1 + 241);
    std::vector<HsFrame> first = answersMarked(client, 0xB1, 1);
    ASSERT_EQ(first.size(), 1u) << server.diagnostics();
    EXPECT_EQ(first[0].minor, kind.remove_failure);
    EXPECT_EQ(first[0].payloadWord(0), 1004u);
    stopCleanly(server);
}

// A client's pass-through of the version request or of the platform password
// gets the device's reply; the link stays up and logged in.
TEST_P(E2eStandaloneRegressions, HandshakeCommandsPassThrough) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    const LinkKind& kind = GetParam();
    E2eServer server(builtE2eBinaries());
    FakeHandle fake(server, fakeOf(kind));
    uint32_t vport = startWithOneLink(server, fake, kind);
    ASSERT_NE(vport, 0u) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected());
    // Any password but this one is refused with status 38 from now on.
    ASSERT_TRUE(fake.command("password other"));

    struct Case {
        uint16_t opcode;
        uint8_t mark;
    };
    for (const Case& c : {Case{0x0002, 0xC1}, Case{0x7412, 0xC2}, Case{0x0002, 0xC3}}) {
        HsFrame request = HsFrame::request(kKel, kind.pass_through, vport, kelRequest(0x0007, c.opcode, 0x7100 + c.mark, 8));
        request.u = 60;
        ASSERT_TRUE(client.send(marked(request, c.mark)));
        std::vector<HsFrame> answer = answersMarked(client, c.mark, 1);
        ASSERT_EQ(answer.size(), 1u) << "opcode " << c.opcode << "\n" << server.diagnostics();
        EXPECT_EQ(answer[0].minor, kind.pass_through_answer) << "opcode " << c.opcode << " failure " << answer[0].payloadWord(0);
        ASSERT_GE(answer[0].payload.size(), 24u);
        EXPECT_EQ(answer[0].payload[20], c.opcode >> 8);
        EXPECT_EQ(answer[0].payload[21], c.opcode & 0xFF);
    }
    EXPECT_EQ(server.countInLog("LINE_UP(0x0) =>"), 0) << server.diagnostics();
    EXPECT_EQ(server.countInLog("JNX_AUTHENTICATION_FAILED"), 0) << server.diagnostics();
    HsFrame plain = HsFrame::request(kKel, kind.pass_through, vport, kelRequest(0x0007, 0x0300, 0x7200, 4));
    ASSERT_TRUE(client.send(marked(plain, 0xC4)));
    std::vector<HsFrame> answer = answersMarked(client, 0xC4, 1);
    ASSERT_EQ(answer.size(), 1u) << server.diagnostics();
    EXPECT_EQ(answer[0].minor, kind.pass_through_answer);
    stopCleanly(server);
}

INSTANTIATE_TEST_SUITE_P(Links, E2eStandaloneRegressions, ::testing::Values(kServiceProcessor, kPowerController),
                         [](const ::testing::TestParamInfo<LinkKind>& info) { return info.param.name; });

}  // namespace
