// A standalone console with a configured power controller, end to end: the
// real server logs in to the fake power controller (a process of its own in
// the server's namespace), passes a client's 0x50/0x73 through, stores the
// password as a token and reconnects 40 s after the link is lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "CaseName.h"
#include "E2eStandaloneKit.h"
#include "TraceCapture.h"

class E2eStandalonePower : public ::testing::TestWithParam<const char*> {};

TEST_P(E2eStandalonePower, LogsInPassesThroughAndReconnectsAfterFortySeconds) {
    E2E_REQUIRE_NAMESPACES();
    const std::string mode = GetParam();
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.mode = mode;
    setup.password = kPassword;
    setup.power_controller = true;
    setup.name = "pc2";
    FakeHandle fake(server, setup);
    fake.startBeforeServer();
    server.placeDataFile("KvoNetConfig", std::string("VEV -mtms=TEST-CON*0001 -nocrypt\n") +
                                             "RLQ 127.0.0.2" + kLinkTimes + " -wirl=" +
                                             (mode == "wirl" ? "y" : "n") + " -authtok=" + kPassword + "\n");
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();

    ASSERT_TRUE(fake.waitFor(kPairLimits)) << server.diagnostics();
    std::vector<FakeFrame> frames = fake.frames();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].pair, kPairSlp);
    EXPECT_EQ(frames[1].pair, kPairVersion);
    EXPECT_EQ(frames[2].pair, kPairAuth);
    EXPECT_EQ(frames[3].pair, kPairLimits);
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)")) << server.diagnostics();
    ASSERT_TRUE(server.waitUntil([&] { return dataFile(server, "KvoNetConfig").find("-authtok=00") != std::string::npos; }))
        << dataFile(server, "KvoNetConfig");
    EXPECT_EQ(dataFile(server, "KvoNetConfig").find(kPassword), std::string::npos);

    uint32_t vport = vportOf(server, "127.0.0.2", "RLQ");
    ASSERT_NE(vport, 0u) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected()) << server.diagnostics();
    HsFrame request = HsFrame::request(0x50, 0x73, vport, kelRequest(0x0007, 0x0100, 0x11223344, 4));
    for (int i = 0; i < 16; ++i) request.corr[i] = static_cast<uint8_t>(0xD0 + i);
    ASSERT_TRUE(client.send(request));
    HsFrame reply;
    ASSERT_TRUE(readAnswer(client, 0x50, 0x74, reply, 10000)) << server.diagnostics();
    EXPECT_EQ(reply.vport, vport);
    EXPECT_EQ(memcmp(reply.corr, request.corr, 16), 0);
    ASSERT_GE(reply.payload.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin() + 24, reply.payload.begin() + 32),
              (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    // The fake goes away: the link goes down and waits 40 s before the retry.
    int retries_before = server.countInLog("Setting alarm to reconnect in 40 seconds");
    fake.stop(SIGKILL);
    ASSERT_TRUE(server.waitForLog("Setting alarm to reconnect in 40 seconds", retries_before + 1))
        << server.diagnostics();
    const auto down = std::chrono::steady_clock::now();
    FakeHandle again(server, setup);
    ASSERT_TRUE(again.startNow()) << server.diagnostics();
    server.setUptimeOffset(offsetShortOf(0, 40, down));
    usleep(300 * 1000);  // several turns of the loop: nothing may connect before the 40 s
    EXPECT_TRUE(again.frames().empty()) << server.diagnostics();
    server.setUptimeOffset(41);
    ASSERT_TRUE(again.waitFor(kPairLimits)) << server.diagnostics();
    // The slot is known now: the new link starts with the version.
    std::vector<FakeFrame> second = again.frames();
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[0].pair, kPairVersion);

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    again.stop(SIGTERM);
    expectNoPassword(server);
    expectNoSanitizerReport(server);
}

INSTANTIATE_TEST_SUITE_P(Framing, E2eStandalonePower, ::testing::Values("raw", "wirl"), CaseName());
