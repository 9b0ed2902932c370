// A cluster console applies its agent's reports: the scripted fake agent,
// installed where the server starts its agent, sends the domain password,
// this console's own manager, a peer console and a service processor, then
// (each step released by the test) a password change, a second own-manager
// report and the removal of the service processor.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "E2eStandaloneKit.h"
#include "TraceCapture.h"

namespace {

const char* const kNewPassword = "N3wDevPw";
const char* const kDomainPassword = "D0mainPw";
const char* const kOwnAddress = "10.9.0.1";
constexpr uint32_t kOwnAddressWord = 0x0A090001;
constexpr uint32_t kPeerAddressWord = 0x0A080007;  // no route: the link to it never comes up
// (own address << 14, in 32 bits) + the first vport counter value 3.
constexpr uint32_t kDeviceVport = 0x40004003;

std::string report(const std::string& words) { return words + "\n"; }

// The addresses of QUERY_GLOBAL_IPS, own record first (100 bytes each, the
// address at byte 1 in host order).
std::vector<uint32_t> globalAddresses(HsTestClient& client) {
    std::vector<uint32_t> out;
    HsFrame answer;
    if (!client.send(HsFrame::request(0x10, 0x26)) || !readAnswer(client, 0x10, 0x27, answer)) return out;
    for (size_t at = 0; at + 100 <= answer.payload.size(); at += 100) {
        uint32_t address;
        memcpy(&address, answer.payload.data() + at + 1, 4);
        out.push_back(address);
    }
    return out;
}

// QUERY_KELS for network-managed service processors: their command vports.
std::vector<uint32_t> networkKels(HsTestClient& client) {
    std::vector<uint32_t> out;
    HsFrame answer;
    if (!client.send(HsFrame::request(0x10, 0x20, 0, le32(1))) || !readAnswer(client, 0x10, 0x21, answer)) {
        out.push_back(0xDEAD);
        return out;
    }
    for (size_t i = 0; i * 4 < answer.payload.size(); ++i) out.push_back(answer.payloadWord(i));
    return out;
}

TEST(E2eConsoleAgent, ReportsAddChangeAndRemoveDevicesAndPeers) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eBinaries binaries = builtE2eBinaries();
    ASSERT_FALSE(binaries.fake_agent.empty());
    E2eServer server(binaries);
    server.setMgmtsvr(FakeCommand::exits(0));
    server.setVindrelLines({"ClusterPeerDomain Online"});
    server.setAgentProgram(binaries.fake_agent);
    server.addLoopbackAddress(std::string(kOwnAddress) + "/32");
    const std::string net_config = netConfig("", {std::string("127.0.0.9") + kKelOptions});
    server.placeDataFile("KvoNetConfig", net_config);

    FakeSetup setup;
    setup.mode = "wirl";
    setup.password = kPassword;
    FakeHandle fake(server, setup);
    fake.startBeforeServer();

    const std::string device = std::string(" 127.0.0.2 0 9119-MME*10ABCDE ");
    const std::string gate = server.root() + "/opt/plw/ostrand/go";
    writeFile(server.agentPath() + ".reports",
              // domain password; this console's manager (role 1); a peer; a network-managed service processor
              report(std::string("1 0 0 0 0 0 - ") + kDomainPassword + " -") +
                  report(std::string("2 4 1 0 ") + kOwnAddress + " 0 - - -") + report("2 4 0 0 10.8.0.7 0 - - -") +
                  report("2 1 65 1" + device + kPassword + " -") + report("wait /opt/plw/ostrand/go1") +
                  report("4 1 65 1" + device + kNewPassword + " -") + report("wait /opt/plw/ostrand/go2") +
                  report(std::string("2 4 1 0 ") + kOwnAddress + " 0 - - -") + report("wait /opt/plw/ostrand/go3") +
                  report("3 1 65 1" + device + "- -"));

    server.start({"no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    ASSERT_TRUE(server.waitUntil([&] { return readFile(server.agentPath() + ".argv") == "lpar\n"; }))
        << readFile(server.agentPath() + ".argv") << server.diagnostics();

    // The device logs in with the reported password, under this console's vport base.
    ASSERT_TRUE(fake.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)")) << server.diagnostics();
    EXPECT_EQ(server.countInLog("Got a new Domain password"), 1);
    HsTestClient client = localClient(server);
    EXPECT_EQ(networkKels(client), std::vector<uint32_t>{kDeviceVport});
    EXPECT_EQ(globalAddresses(client), (std::vector<uint32_t>{kOwnAddressWord, kPeerAddressWord}));

    // The device's password changes; the agent reports it and a reset logs in with it.
    ASSERT_TRUE(fake.command(std::string("password ") + kNewPassword));
    writeFile(gate + "1", "");
    ASSERT_TRUE(server.waitForLog("Receive Change Cmd from KORV, using Current Password")) << server.diagnostics();
    HsFrame reset = HsFrame::request(0x50, 0x69, kDeviceVport, {1, 0, 0, 0});
    ASSERT_TRUE(client.send(reset));
    HsFrame answer;
    ASSERT_TRUE(readAnswer(client, 0x50, 0x6A, answer)) << server.diagnostics();
    server.setUptimeOffset(21);
    ASSERT_TRUE(fake.waitFor(kPairLimits, 2)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)", 2)) << server.diagnostics();
    EXPECT_EQ(fake.count(kPairAuth), 2);
    EXPECT_EQ(server.countInLog("JNX_AUTHENTICATION_FAILED"), 0) << server.diagnostics();

    // A second report of this console's manager leaves the peer where it is.
    writeFile(gate + "2", "");
    ASSERT_TRUE(server.waitForLog("Adding New KVO/QRV Connection", 3)) << server.diagnostics();
    EXPECT_EQ(globalAddresses(client), (std::vector<uint32_t>{kOwnAddressWord, kPeerAddressWord}));

    // The removal ends the link for good and takes the record away.
    int connections = fake.count(kPairVersion);
    writeFile(gate + "3", "");
    ASSERT_TRUE(server.waitForLog("removetConnection for KEL")) << server.diagnostics();
    ASSERT_TRUE(server.waitUntil([&] { return networkKels(client).empty(); })) << server.diagnostics();
    server.setUptimeOffset(21 + 41);
    EXPECT_TRUE(versionAnswered(client, 8));
    usleep(300 * 1000);
    EXPECT_EQ(fake.count(kPairVersion), connections) << server.diagnostics();

    // A cluster console neither reads nor writes the device file.
    EXPECT_EQ(dataFile(server, "KvoNetConfig"), net_config);
    EXPECT_FALSE(server.requestDump().empty());
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoPassword(server);
    for (const char* secret : {kNewPassword, kDomainPassword})
        for (const std::string& place :
             {server.logPath(0), server.logPath(1), server.dumpPath(), server.root() + "/ctl/outer.log"})
            EXPECT_EQ(readFile(place).find(secret), std::string::npos) << secret << " in " << place;
    expectNoSanitizerReport(server);
}

}  // namespace
