// A standalone console with configured service processors, end to end: the
// real server in its namespace, each fake service processor a process of its
// own inside that namespace, and local clients connected from inside.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CaseName.h"
#include "E2eStandaloneKit.h"
#include "TraceCapture.h"

class E2eStandaloneLink : public ::testing::TestWithParam<const char*> {};

// One service processor, raw or through the stand-in: login with the planted
// password, the file rewritten with a token, a pass-through and back, a lost
// link recovered after the 20 s retry; a restart logs in from the token.
TEST_P(E2eStandaloneLink, LogsInPassesThroughReconnectsAndRestartsFromToken) {
    E2E_REQUIRE_NAMESPACES();
    const std::string mode = GetParam();
    const std::string wirl = mode == "wirl" ? "y" : "n";
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.mode = mode;
    setup.password = kPassword;
    FakeHandle fake(server, setup);
    fake.startBeforeServer();
    server.placeDataFile("KvoNetConfig",
                         netConfig(" -nocrypt", {std::string("127.0.0.2") + kKelOptions + " -wirl=" + wirl +
                                                 " -authtok=" + kPassword}));
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();

    // The handshake in order, the login with the planted password.
    ASSERT_TRUE(fake.waitFor(kPairLimits)) << server.diagnostics();
    std::vector<FakeFrame> frames = fake.frames();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].pair, kPairSlp);
    EXPECT_EQ(frames[1].pair, kPairVersion);
    EXPECT_EQ(frames[2].pair, kPairAuth);
    EXPECT_EQ(frames[3].pair, kPairLimits);

    // The clear password became a token.
    ASSERT_TRUE(server.waitUntil([&] { return dataFile(server, "KvoNetConfig").find("-authtok=00") != std::string::npos; }))
        << dataFile(server, "KvoNetConfig");
    std::string config = dataFile(server, "KvoNetConfig");
    EXPECT_EQ(config.find(kPassword), std::string::npos) << config;
    EXPECT_EQ(config.find("-nocrypt"), std::string::npos) << config;
    // The writer puts a blank after the keyword and one before each option.
    EXPECT_EQ(config.rfind("VEV  -mtms=TEST-CON*0001 ", 0), 0u) << config;

    uint32_t vport = vportOf(server, "127.0.0.2");
    ASSERT_NE(vport, 0u) << server.diagnostics();

    // A pass-through reaches the fake and its reply comes back to the client.
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected()) << server.diagnostics();
    size_t before = fake.frames().size();
    HsFrame request = HsFrame::request(0x50, 0x60, vport, kelRequest(0x0007, 0x0100, 0x11223344, 4));
    for (int i = 0; i < 16; ++i) request.corr[i] = static_cast<uint8_t>(0xC0 + i);
    ASSERT_TRUE(server.waitUntil([&] {
        // The link may still be finishing its start-up: a 1013 means "not yet".
        if (!client.send(request)) return false;
        HsFrame reply;
        if (!client.readFrame(reply, 5000)) return false;
        if (reply.minor == 0x62) return false;
        EXPECT_EQ(reply.major, 0x50);
        EXPECT_EQ(reply.minor, 0x61);
        EXPECT_EQ(reply.vport, vport);
        EXPECT_EQ(memcmp(reply.corr, request.corr, 16), 0);
        EXPECT_EQ(reply.length, reply.payload.size());
        EXPECT_GE(reply.payload.size(), 24u + 8u);
        if (reply.payload.size() >= 32) {
            EXPECT_EQ(reply.payload[12], 0x00);
            EXPECT_EQ(reply.payload[13], 0x07);
            EXPECT_EQ(reply.payload[14] & 0x40, 0x40);
            EXPECT_EQ(reply.payload[20], 0x01);
            EXPECT_EQ(reply.payload[21], 0x00);
            EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin() + 24, reply.payload.begin() + 32),
                      (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        }
        return true;
    })) << server.diagnostics();
    EXPECT_TRUE(server.waitUntil([&] {
        std::vector<FakeFrame> after = fake.frames();
        for (size_t i = before; i < after.size(); ++i)
            if (after[i].pair == 0x00070100u && after[i].token != 0x11223344u) return true;
        return false;
    })) << "the pass-through reached the fake with a token of the link's own";

    // The fake goes away: the link goes down and waits 20 s before the retry.
    int retries_before = server.countInLog("KZTVFCLT: Setting alarm to retry in 20.00 seconds");
    fake.stop(SIGKILL);
    ASSERT_TRUE(server.waitForLog("KZTVFCLT: Setting alarm to retry in 20.00 seconds", retries_before + 1))
        << server.diagnostics();
    FakeHandle again(server, setup);
    ASSERT_TRUE(again.startNow()) << server.diagnostics();
    usleep(300 * 1000);  // several turns of the loop: nothing may connect before the 20 s
    EXPECT_TRUE(again.frames().empty()) << server.diagnostics();
    server.setUptimeOffset(21);
    ASSERT_TRUE(again.waitFor(kPairLimits)) << server.diagnostics();
    // The first SLP reply set the slot: the new link starts with the version.
    std::vector<FakeFrame> second = again.frames();
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[0].pair, kPairVersion);
    EXPECT_EQ(second[1].pair, kPairAuth);
    EXPECT_EQ(second[2].pair, kPairLimits);

    EXPECT_FALSE(server.requestDump().empty());
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    again.stop(SIGTERM);
    expectNoPassword(server);

    // A second server reads the token back and logs in with the same password
    // (the fake refuses any other).
    std::string rewritten = dataFile(server, "KvoNetConfig");
    E2eServer restarted(builtE2eBinaries());
    FakeHandle fake2(restarted, setup);
    ASSERT_TRUE(startLoggedIn(restarted, fake2, rewritten)) << restarted.diagnostics();
    std::vector<FakeFrame> third = fake2.frames();
    ASSERT_GE(third.size(), 3u);
    // The slot came back from the file: no SLP query this time.
    EXPECT_EQ(third[0].pair, kPairVersion);
    EXPECT_EQ(third[1].pair, kPairAuth);
    EXPECT_EQ(third[2].pair, kPairLimits);
    EXPECT_EQ(dataFile(restarted, "KvoNetConfig").find(kPassword), std::string::npos);
    restarted.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, restarted.waitExit());
    expectNoPassword(restarted);
    expectNoSanitizerReport(server);
    expectNoSanitizerReport(restarted);
}

INSTANTIATE_TEST_SUITE_P(Framing, E2eStandaloneLink, ::testing::Values("raw", "wirl"), CaseName());

// A client that goes with pass-throughs in flight: their replies are dropped,
// the link and the server carry on, and the next client is served.
TEST(E2eStandaloneHostile, ClientGoneWithRequestsInFlight) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeHandle fake(server, FakeSetup());
    uint32_t vport = startWithOneLink(server, fake);
    ASSERT_NE(vport, 0u) << server.diagnostics();

    ASSERT_TRUE(fake.command("hold"));
    {
        HsTestClient gone = localClient(server);
        ASSERT_TRUE(gone.connected());
        for (uint32_t i = 0; i < 3; ++i) {
            HsFrame request = HsFrame::request(0x50, 0x60, vport, kelRequest(0x0007, 0x0100, 0x100 + i, 4));
            request.corr[0] = static_cast<uint8_t>(i);
            ASSERT_TRUE(gone.send(request));
        }
        ASSERT_TRUE(server.waitUntil([&] { return fake.count(0x00070100u) >= 3; })) << server.diagnostics();
        gone.close();
    }
    ASSERT_TRUE(server.waitForLog("HsClient::~HsClient() run for client_id = ")) << server.diagnostics();
    ASSERT_TRUE(fake.command("answer"));
    ASSERT_TRUE(fake.command("release"));
    EXPECT_TRUE(server.waitForLog("dropped a Message to a missing Client(id = ", 3)) << server.diagnostics();

    HsTestClient next = localClient(server);
    ASSERT_TRUE(next.connected());
    HsFrame request = HsFrame::request(0x50, 0x60, vport, kelRequest(0x0007, 0x0101, 0x200, 4));
    for (int i = 0; i < 16; ++i) request.corr[i] = static_cast<uint8_t>(0x70 + i);
    ASSERT_TRUE(next.send(request));
    HsFrame reply;
    ASSERT_TRUE(next.readFrame(reply, 10000)) << server.diagnostics();
    // Only its own reply: none of the three held for the client that went.
    EXPECT_EQ(reply.minor, 0x61);
    EXPECT_EQ(memcmp(reply.corr, request.corr, 16), 0);
    ASSERT_GE(reply.payload.size(), 24u);
    EXPECT_EQ(reply.payload[21], 0x01);
    EXPECT_TRUE(next.readAvailable(300).empty());
    EXPECT_TRUE(versionAnswered(next, 7));
    EXPECT_EQ(1, server.liveServerProcesses());
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

// A bounded run of random, malformed and truncated frames from one client
// while a second, well-behaved client keeps being answered.
TEST(E2eStandaloneHostile, RandomFramesLeaveTheServerServing) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeHandle fake(server, FakeSetup());
    uint32_t vport = startWithOneLink(server, fake);
    ASSERT_NE(vport, 0u) << server.diagnostics();

    HsTestClient good = localClient(server);
    ASSERT_TRUE(good.connected());
    ASSERT_TRUE(versionAnswered(good, 1));

    // Majors the dispatcher knows, and the requests that would take the links
    // down for every client (reset, remove, disconnect-all), which are
    // legitimate and covered elsewhere.
    const uint8_t majors[] = {0x10, 0x20, 0x40, 0x50, 0x60, 0x80, 0x90, 0xA0, 0x33, 0x00, 0xFF};
    std::mt19937 random(9);
    auto byte = [&] { return static_cast<uint8_t>(random() & 0xFF); };
    std::unique_ptr<HsTestClient> bad;
    int reconnects = 0;
    for (int round = 0; round < 400; ++round) {
        if (!bad || !drainOpen(bad->fd())) {
            bad.reset(new HsTestClient(localClient(server)));
            ASSERT_TRUE(bad->connected()) << "round " << round << server.diagnostics();
            ++reconnects;
        }
        std::vector<uint8_t> bytes;
        int kind = static_cast<int>(random() % 4);
        if (kind == 0) {
            size_t n = 1 + random() % 100;
            for (size_t i = 0; i < n; ++i) bytes.push_back(byte());
        } else {
            uint8_t major = majors[random() % sizeof majors];
            uint8_t minor = byte();
            if (major == 0x50 && (minor == 0x69 || minor == 0x70 || minor == 0x7C)) minor = 0x60;
            uint32_t port = random() % 3 == 0 ? vport : static_cast<uint32_t>(random());
            std::vector<uint8_t> payload(random() % 64);
            for (uint8_t& b : payload) b = byte();
            if (major == 0x50 && minor == 0x60 && random() % 2 == 0) payload = kelRequest(byte(), byte(), random(), 4);
            HsFrame frame = HsFrame::request(major, minor, port, payload);
            frame.u = static_cast<uint16_t>(random() % 3);
            if (kind == 1) frame.length = static_cast<uint16_t>(random());
            bytes = frame.encode(kind == 1);
            if (kind == 3) bytes.resize(random() % bytes.size());
        }
        bad->sendBytes(bytes);
        if (kind == 3) bad.reset();
        if (round % 50 == 49) {
            good.readAvailable(0);
            ASSERT_TRUE(versionAnswered(good, static_cast<uint16_t>(round))) << "round " << round
                                                                             << server.diagnostics();
        }
    }
    bad.reset();
    EXPECT_TRUE(versionAnswered(good, 999)) << server.diagnostics();
    // The link still carries pass-throughs.
    HsFrame request = HsFrame::request(0x50, 0x60, vport, kelRequest(0x0007, 0x0102, 0x300, 4));
    request.corr[15] = 0x5A;
    good.readAvailable(0);
    ASSERT_TRUE(good.send(request));
    HsFrame reply;
    bool answered = false;
    while (!answered && good.readFrame(reply, 10000)) answered = reply.major == 0x50 && reply.corr[15] == 0x5A;
    EXPECT_TRUE(answered) << server.diagnostics();
    EXPECT_EQ(reply.minor, 0x61);
    EXPECT_EQ(1, server.liveServerProcesses());
    EXPECT_GT(reconnects, 1);
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

// Reset brings the link back through a new handshake; remove ends it for good
// and takes its line out of the file.
TEST(E2eStandaloneRequests, ResetThenRemove) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeHandle fake(server, FakeSetup());
    uint32_t vport = startWithOneLink(server, fake);
    ASSERT_NE(vport, 0u) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected());

    HsFrame reset = HsFrame::request(0x50, 0x69, vport, {1, 0, 0, 0});
    ASSERT_TRUE(client.send(reset));
    HsFrame answer;
    ASSERT_TRUE(readAnswer(client, 0x50, 0x6A, answer)) << server.diagnostics();
    EXPECT_EQ(memcmp(answer.corr, reset.corr, 16), 0);
    server.setUptimeOffset(21);
    ASSERT_TRUE(fake.waitFor(kPairLimits, 2)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)", 2)) << server.diagnostics();

    HsFrame remove = HsFrame::request(0x50, 0x69, vport, {2, 0, 0, 0});
    remove.corr[0] = 0x99;
    ASSERT_TRUE(client.send(remove));
    ASSERT_TRUE(readAnswer(client, 0x50, 0x6A, answer)) << server.diagnostics();
    EXPECT_EQ(answer.corr[0], 0x99);
    ASSERT_TRUE(server.waitUntil([&] { return dataFile(server, "KvoNetConfig").find("KEL ") == std::string::npos; }))
        << dataFile(server, "KvoNetConfig");
    // Gone for good: no retry, whatever the clock does.
    usleep(100 * 1000);  // the fake records what it got every few milliseconds
    size_t frames = fake.frames().size();
    server.setUptimeOffset(100);
    usleep(500 * 1000);
    EXPECT_EQ(fake.frames().size(), frames);
    EXPECT_TRUE(versionAnswered(client, 3));
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

// "Temporarily disconnect all": answered 0x71 once every link is gone, then
// the server stays in stasis and connects nothing.
TEST(E2eStandaloneRequests, TemporaryDisconnectAllEndsInStasis) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeHandle fake(server, FakeSetup());
    uint32_t vport = startWithOneLink(server, fake);
    ASSERT_NE(vport, 0u) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected());

    HsFrame request = HsFrame::request(0x50, 0x70, 0x4003);
    request.corr[3] = 0x3C;
    ASSERT_TRUE(client.send(request));
    HsFrame answer;
    ASSERT_TRUE(readAnswer(client, 0x50, 0x71, answer)) << server.diagnostics();
    EXPECT_EQ(answer.corr[3], 0x3C);
    EXPECT_TRUE(server.waitForLog("All KELs & RLDs temporarily disconnected, \t\tentering stasis.")) << server.diagnostics();
    usleep(100 * 1000);  // the fake records what it got every few milliseconds
    size_t frames = fake.frames().size();
    server.setUptimeOffset(45);
    usleep(500 * 1000);
    EXPECT_EQ(fake.frames().size(), frames) << "no reconnect in stasis: 0x" << std::hex << fake.frames().back().pair;
    EXPECT_TRUE(versionAnswered(client, 4));
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

// The rewrite that a version reply asks for is made by the end of its turn:
// a server ended by SIGTERM at once after the next handshake step has it.
TEST(E2eStandaloneConfig, TermRightAfterTheVersionReplyFindsTheFileRewritten) {
    E2E_REQUIRE_NAMESPACES();
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    FakeHandle fake(server, setup);
    fake.startBeforeServer();
    server.placeDataFile("KvoNetConfig", netConfig("", {std::string("127.0.0.2") + kKelOptions + " -wirl=n"}));
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    EXPECT_EQ(dataFile(server, "KvoNetConfig").find("*10ABCDE"), std::string::npos);
    ASSERT_TRUE(fake.waitFor(kPairAuth)) << server.diagnostics();
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    std::string config = dataFile(server, "KvoNetConfig");
    EXPECT_NE(config.find(" -mtms="), std::string::npos) << config;
    EXPECT_NE(config.find("*10ABCDE "), std::string::npos) << config;
}
