// A standalone console that starts with no device: a local client adds a
// service processor and later sets the password the server logs in with.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "E2eStandaloneKit.h"
#include "TraceCapture.h"

namespace {

constexpr const char* kSecondPassword = "Sec0ndPw";

std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void expectNoSecondPassword(const E2eServer& server) {
    for (const std::string& place : {server.logPath(0), server.logPath(1), server.dumpPath(),
                                     server.root() + "/ctl/outer.log", server.root() + "/opt/plw/data/KvoNetConfig"})
        EXPECT_EQ(readFile(place).find(kSecondPassword), std::string::npos) << place;
}

// Added with the password the fake requires, the link comes up; the fake's
// password changes and a reset fails the login for good; set-password with
// the new one logs in again, and so does a restart from the file's token.
TEST(E2eStandaloneAdd, AddedDeviceLogsInAndANewPasswordEndsAFailedLogin) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.mode = "wirl";  // what an added record uses
    setup.password = kPassword;
    FakeHandle fake(server, setup);
    fake.startBeforeServer();
    server.placeDataFile("KvoNetConfig", netConfig("", {}));
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected()) << server.diagnostics();

    // Network management (type 1): no stream link to wait for.
    const std::string name = "127.0.0.2";
    std::vector<uint8_t> payload = concat({le16(static_cast<uint16_t>(name.size())), text(name),
                                           le16(static_cast<uint16_t>(strlen(kPassword))), text(kPassword), le32(1)});
    HsFrame add = HsFrame::request(0x50, 0x63, 0, payload);
    ASSERT_TRUE(client.send(add));
    HsFrame answer;
    ASSERT_TRUE(readAnswer(client, 0x50, 0x64, answer)) << server.diagnostics();
    EXPECT_EQ(answer.length, 0);
    EXPECT_EQ(memcmp(answer.corr, add.corr, 16), 0);
    ASSERT_TRUE(fake.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)")) << server.diagnostics();
    std::string file = dataFile(server, "KvoNetConfig");
    EXPECT_NE(file.find("KEL 127.0.0.2 "), std::string::npos) << file;
    EXPECT_NE(file.find("-authtok=00"), std::string::npos) << file;
    EXPECT_EQ(file.find(kPassword), std::string::npos) << file;
    const uint32_t vport = 3;  // the first vport of a fresh standalone console

    // The device's password changes; the reset link logs in with the old one and fails.
    ASSERT_TRUE(fake.command(std::string("password ") + kSecondPassword));
    HsFrame reset = HsFrame::request(0x50, 0x69, vport, {1, 0, 0, 0});
    ASSERT_TRUE(client.send(reset));
    ASSERT_TRUE(readAnswer(client, 0x50, 0x6A, answer)) << server.diagnostics();
    server.setUptimeOffset(21);
    ASSERT_TRUE(fake.waitFor(kPairAuth, 2)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> JNX_AUTHENTICATION_FAILED(0x8005)")) << server.diagnostics();
    // It stays failed, whatever the clock does.
    server.setUptimeOffset(100);
    usleep(500 * 1000);
    EXPECT_EQ(fake.count(kPairAuth), 2) << server.diagnostics();

    // The new password: the record is reset and logs in with it.
    HsFrame set = HsFrame::request(
        0x50, 0x6C, vport, concat({le16(static_cast<uint16_t>(strlen(kSecondPassword))), text(kSecondPassword)}));
    set.corr[0] = 0x77;
    ASSERT_TRUE(client.send(set));
    ASSERT_TRUE(readAnswer(client, 0x50, 0x6D, answer)) << server.diagnostics();
    EXPECT_EQ(answer.corr[0], 0x77);
    EXPECT_EQ(answer.vport, vport);
    // Past the 20 s reconnect delay of the reset, but within the 60 s message
    // time-out of a handshake that may already have begun at 100: a larger step
    // would let the kill alarm end that handshake.
    server.setUptimeOffset(121);
    ASSERT_TRUE(fake.waitFor(kPairAuth, 3)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)", 2)) << server.diagnostics();
    std::string rewritten = dataFile(server, "KvoNetConfig");
    EXPECT_NE(rewritten, file);
    EXPECT_TRUE(versionAnswered(client, 5));

    EXPECT_FALSE(server.requestDump().empty());
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    fake.stop(SIGTERM);
    expectNoPassword(server);
    expectNoSecondPassword(server);

    // A restart logs in from the token the set-password request left.
    E2eServer restarted(builtE2eBinaries());
    setup.password = kSecondPassword;
    FakeHandle fake2(restarted, setup);
    ASSERT_TRUE(startLoggedIn(restarted, fake2, rewritten)) << restarted.diagnostics();
    restarted.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, restarted.waitExit());
    expectNoPassword(restarted);
    expectNoSecondPassword(restarted);
    expectNoSanitizerReport(server);
    expectNoSanitizerReport(restarted);
}

}  // namespace
