// Connections added by a client: on a standalone console an added service
// processor and power controller come up beside configured ones and the file
// keeps their tokens; a cluster console takes the add only when started
// with "run_add", and leaves the file alone either way.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "CaseName.h"
#include "E2eStandaloneKit.h"
#include "TraceCapture.h"

namespace {

std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An add request: the name, the password and management type 1 (no stream link).
HsFrame addRequest(uint8_t minor, const std::string& name, uint8_t mark) {
    // Each string goes out as its 16-bit length and then its bytes, with no terminator, and the
    // 32-bit management type ends the payload. The minor selects the kind of device: the tests
    // send 0x63 for a service processor and 0x76 for a power controller.
    HsFrame add = HsFrame::request(0x50, minor, 0,
                                   concat({le16(static_cast<uint16_t>(name.size())), text(name),
                                           le16(static_cast<uint16_t>(strlen(kPassword))), text(kPassword), le32(1)}));
    // The answer is expected to carry this byte back, so a distinct mark per request ties each
    // answer to its add.
    add.corr[0] = mark;
    return add;
}

// The file's line of this kind and address ("" when there is none).
std::string lineOf(const std::string& file, const std::string& start) {
    size_t at = file.find("\n" + start + " ");
    if (at == std::string::npos) return "";
    // If the last line has no newline, the find gives npos, the length becomes huge and substr
    // stops at the end of the file.
    return file.substr(at + 1, file.find('\n', at + 1) - at - 1);
}

FakeSetup device(int octet, const char* mode, bool power_controller) {
    FakeSetup s;
    s.octet = octet;
    s.mode = mode;
    s.power_controller = power_controller;
    s.password = kPassword;
    s.name = (power_controller ? "pc" : "sp") + std::to_string(octet);
    return s;
}

TEST(E2eConsoleAdded, AddedDevicesComeUpBesideConfiguredOnes) {
    E2E_REQUIRE_NAMESPACES();
    // A write to a connection the other side has closed then returns an error instead of killing
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeHandle configured_sp(server, device(2, "raw", false));
    FakeHandle configured_pc(server, device(3, "wirl", true));
    FakeHandle added_sp(server, device(4, "wirl", false));  // an added record uses the library's framing
    FakeHandle added_pc(server, device(5, "wirl", true));
    for (FakeHandle* f : {&configured_sp, &configured_pc, &added_sp, &added_pc}) f->startBeforeServer();
    server.placeDataFile("KvoNetConfig",
                         netConfig(" -nocrypt", {std::string("127.0.0.2") + kKelOptions + " -wirl=n -authtok=" +
                                                 kPassword}) +
                             "RLQ 127.0.0.3" + kLinkTimes + " -wirl=y -authtok=" + kPassword + "\n");
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    // Both configured links must be up before the adds. The log count is cumulative, so the later
    // wait for 4 can only be met by two more link-ups.
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)", 2)) << server.diagnostics();

    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected()) << server.diagnostics();
    HsFrame answer;
    ASSERT_TRUE(client.send(addRequest(0x63, "127.0.0.4", 0xA4)));
    ASSERT_TRUE(readAnswer(client, 0x50, 0x64, answer)) << server.diagnostics();
    EXPECT_EQ(answer.corr[0], 0xA4);
    ASSERT_TRUE(client.send(addRequest(0x76, "127.0.0.5", 0xA5)));
    ASSERT_TRUE(readAnswer(client, 0x50, 0x77, answer)) << server.diagnostics();
    EXPECT_EQ(answer.corr[0], 0xA5);
    ASSERT_TRUE(added_sp.waitFor(kPairLimits) && added_pc.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)", 4)) << server.diagnostics();
    // Still a single authentication each: the adds did not make the configured devices log in
    // again.
    EXPECT_EQ(configured_sp.count(kPairAuth), 1);
    EXPECT_EQ(configured_pc.count(kPairAuth), 1);

    std::string file;
    // The answer to an add does not show that the file has been written yet, so it is polled. The
    // lambda stores each read in file, and the checks below work on the last one.
    ASSERT_TRUE(server.waitUntil([&] {
        file = dataFile(server, "KvoNetConfig");
        return lineOf(file, "KEL 127.0.0.4") != "" && lineOf(file, "RLQ 127.0.0.5") != "";
    })) << file;
    // A missing line comes back as "" and fails here too. The configured entries, planted with
    // plain passwords, must by now have been rewritten with a token starting with 00.
    for (const char* start : {"KEL 127.0.0.2", "RLQ 127.0.0.3", "KEL 127.0.0.4", "RLQ 127.0.0.5"})
        EXPECT_NE(lineOf(file, start).find(" -authtok=00"), std::string::npos) << start << "\n" << file;
    EXPECT_EQ(file.find(kPassword), std::string::npos) << file;

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoPassword(server);
    expectNoSanitizerReport(server);
}

// The parameter tells whether "run_add" is among the server's start words.
class E2eClusterAdd : public ::testing::TestWithParam<bool> {};

TEST_P(E2eClusterAdd, AnAddNeedsRunAdd) {
    E2E_REQUIRE_NAMESPACES();
    const bool run_add = GetParam();
    E2eServer server(builtE2eBinaries());
    server.setMgmtsvr(FakeCommand::exits(0));
    server.setVindrelLines({"ClusterPeerDomain Online"});
    // A configuration without devices, built by the same call as the expected text near the end,
    // so a byte changed by the server shows up.
    server.placeDataFile("KvoNetConfig", netConfig("", {}));
    std::vector<std::string> words = {"no_auto"};
    if (run_add) words.push_back("run_add");
    server.start(words);
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    ASSERT_TRUE(server.waitAgentReady()) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.send(addRequest(0x63, "127.0.0.4", 0xC4)));
    HsFrame answer;
    if (run_add) {
        ASSERT_TRUE(readAnswer(client, 0x50, 0x64, answer)) << server.diagnostics();
        EXPECT_EQ(answer.corr[0], 0xC4);
    } else {
        // The refusal comes under major 0xB0 instead of 0x50 but still carries the request's mark;
        // the first word of its payload is 1002.
        ASSERT_TRUE(readAnswer(client, 0xB0, 0x00, answer)) << server.diagnostics();
        EXPECT_EQ(answer.corr[0], 0xC4);
        EXPECT_EQ(answer.payloadWord(0), 1002u);
    }
    // The record is made only with "run_add"; a cluster console keeps no file of its devices.
    std::string dump = server.requestDump();
    ASSERT_FALSE(dump.empty()) << server.diagnostics();
    // One comparison covers both cases: the address must be in the dump with "run_add" and must be
    // absent without it.
    EXPECT_EQ(dump.find("127.0.0.4") != std::string::npos, run_add) << dump;
    EXPECT_EQ(dataFile(server, "KvoNetConfig"), netConfig("", {}));
    // Asked on the same connection, so a refused add must not have cost the client its session.
    EXPECT_TRUE(versionAnswered(client, 4));
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoPassword(server);
    expectNoSanitizerReport(server);
}

INSTANTIATE_TEST_SUITE_P(Cluster, E2eClusterAdd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two cases by word, where gtest would otherwise number
                             // them 0 and 1.
                             return std::string(info.param ? "WithRunAdd" : "WithoutRunAdd");
                         });

}  // namespace
