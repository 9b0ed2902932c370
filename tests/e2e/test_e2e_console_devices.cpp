// A service processor (raw framing) and a power controller (through the
// library stand-in) on one standalone console: both come up and are
// announced, several clients' pass-throughs share each device's credits, the
// power controller's asyncs reach the registrations meant for them, each
// link comes back after its own retry time and a removal takes the power
// controller's line out of the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "E2eStandaloneKit.h"
#include "TraceCapture.h"

namespace {

constexpr uint16_t kTarget = 0x0007;
constexpr uint32_t kPairPass = (static_cast<uint32_t>(kTarget) << 16) | 0x0100;
constexpr uint32_t kSwitchAsync = 0x7000A018;
constexpr uint32_t kEventAsync = 0x7000A019;
const char* const kPcRetry = "Setting alarm to reconnect in 40 seconds";
const char* const kSpRetry = "KZTVFCLT: Setting alarm to retry in 20.00 seconds";

// REG_MASK from this console's loopback address.
HsFrame maskRegistration(uint32_t mask) {
    return HsFrame::request(0x20, 0x40, 0, concat({le32(0x7F000001), le32(5), le32(0), le32(mask)}));
}

bool registered(HsTestClient& client, const HsFrame& request, uint8_t answer_minor) {
    HsFrame answer;
    return client.send(request) && readAnswer(client, 0x20, answer_minor, answer);
}

// The 0xA0 asyncs of these minors that arrive before the answer to a version
// query sent now: every async sent before the query has arrived by then.
std::vector<HsFrame> asyncsUntilVersion(HsTestClient& client, std::set<uint8_t> minors) {
    std::vector<HsFrame> out;
    HsFrame query = HsFrame::request(0x10, 0x1D, 0x4003);
    query.u = 0x77;
    if (!client.send(query)) return out;
    HsFrame f;
    while (client.readFrame(f, 5000)) {
        if (f.major == 0x10 && f.minor == 0x1E && f.u == 0x77) break;
        if (f.major == 0xA0 && minors.count(f.minor)) out.push_back(f);
    }
    return out;
}

struct PassThrough {
    uint8_t mark;  // first correlator byte: which request this was
    bool to_power_controller;
};

TEST(E2eConsoleDevices, PowerControllerBesideServiceProcessor) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeSetup sp_setup;
    sp_setup.password = kPassword;
    FakeSetup pc_setup;
    pc_setup.octet = 3;
    pc_setup.mode = "wirl";
    pc_setup.power_controller = true;
    pc_setup.password = kPassword;
    pc_setup.name = "pc3";
    server.placeDataFile("KvoNetConfig",
                         netConfig(" -nocrypt", {std::string("127.0.0.2") + kKelOptions + " -wirl=n -authtok=" +
                                                 kPassword}) +
                             "RLQ 127.0.0.3" + kLinkTimes + " -wirl=y -authtok=" + kPassword + "\n");
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    const uint32_t sp_vport = vportOf(server, "127.0.0.2");
    const uint32_t pc_vport = vportOf(server, "127.0.0.3", "RLQ");
    ASSERT_NE(sp_vport, 0u) << server.diagnostics();
    ASSERT_NE(pc_vport, 0u) << server.diagnostics();

    // Registered before the devices answer, so the announcements come after.
    HsTestClient vports = localClient(server);
    HsTestClient switches = localClient(server);
    HsTestClient events = localClient(server);
    ASSERT_TRUE(registered(vports, maskRegistration(0x8000), 0x41)) << server.diagnostics();
    ASSERT_TRUE(registered(switches, maskRegistration(0x1000), 0x41)) << server.diagnostics();

    long clock = 0;
    std::chrono::steady_clock::time_point sp_down, pc_down;
    {
        FakeHandle sp(server, sp_setup);
        FakeHandle pc(server, pc_setup);
        ASSERT_TRUE(sp.startNow());
        ASSERT_TRUE(pc.startNow());
        clock = 41;  // past both retries of the links that found no device at start-up
        server.setUptimeOffset(clock);
        ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)", 2)) << server.diagnostics();
        ASSERT_TRUE(sp.waitFor(kPairLimits) && pc.waitFor(kPairLimits)) << server.diagnostics();
        // The event handler is the link's own: it registers once the link is there.
        ASSERT_TRUE(registered(events, HsFrame::request(0x20, 0x49, pc_vport), 0x4A)) << server.diagnostics();

        std::vector<HsFrame> ups = asyncsUntilVersion(vports, {0x85, 0x87});
        std::map<uint8_t, uint32_t> up_vport;
        for (const HsFrame& f : ups) up_vport[f.minor] = f.vport;
        EXPECT_EQ(up_vport[0x87], sp_vport) << server.diagnostics();
        EXPECT_EQ(up_vport[0x85], pc_vport) << server.diagnostics();

        // Two clients, each with three requests to either device, interleaved;
        // the devices hold them, so only their credits' worth get through.
        ASSERT_TRUE(sp.command("hold") && pc.command("hold"));
        HsTestClient clients[2] = {localClient(server), localClient(server)};
        std::map<uint8_t, std::pair<int, PassThrough>> sent;  // mark -> client, request
        uint8_t mark = 0x10;
        for (int round = 0; round < 3; ++round) {
            for (int c = 0; c < 2; ++c) {
                for (bool to_pc : {false, true}) {
                    HsFrame request = HsFrame::request(0x50, to_pc ? 0x73 : 0x60, to_pc ? pc_vport : sp_vport,
                                                       kelRequest(kTarget, 0x0100, 0x1000u + mark, 4));
                    request.corr[0] = mark;
                    request.corr[15] = static_cast<uint8_t>(c);
                    ASSERT_TRUE(clients[c].send(request));
                    sent[mark] = {c, {mark, to_pc}};
                    ++mark;
                }
            }
        }
        ASSERT_TRUE(sp.waitFor(kPairPass, 4) && pc.waitFor(kPairPass, 4)) << server.diagnostics();
        usleep(300 * 1000);  // several turns of the loop: nothing beyond the credits may go out
        EXPECT_EQ(sp.count(kPairPass), 4);
        EXPECT_EQ(pc.count(kPairPass), 4);
        ASSERT_TRUE(sp.command("answer") && pc.command("answer"));
        ASSERT_TRUE(sp.command("release") && pc.command("release"));
        for (int c = 0; c < 2; ++c) {
            std::set<uint8_t> got;
            HsFrame reply;
            while (got.size() < 6 && clients[c].readFrame(reply, 10000)) {
                if (reply.major != 0x50 || (reply.minor != 0x61 && reply.minor != 0x74)) continue;
                auto it = sent.find(reply.corr[0]);
                ASSERT_NE(it, sent.end()) << "unknown correlator " << int(reply.corr[0]);
                EXPECT_EQ(it->second.first, c) << "mark " << int(reply.corr[0]) << " came to the other client";
                EXPECT_EQ(reply.corr[15], c);
                EXPECT_EQ(reply.minor, it->second.second.to_power_controller ? 0x74 : 0x61);
                EXPECT_EQ(reply.vport, it->second.second.to_power_controller ? pc_vport : sp_vport);
                EXPECT_TRUE(got.insert(reply.corr[0]).second) << "twice: " << int(reply.corr[0]);
            }
            EXPECT_EQ(got.size(), 6u) << "client " << c << "\n" << server.diagnostics();
        }
        EXPECT_EQ(sp.maxOutstanding(kTarget), 4u);
        EXPECT_EQ(pc.maxOutstanding(kTarget), 4u);

        // A switch async goes to the 0x1000 registrations, an event async to
        // the event handler, each as 0xA0/0x84 of the power controller's vport.
        ASSERT_TRUE(pc.command("async 7000a018 8"));
        ASSERT_TRUE(pc.command("async 7000a019 12"));
        HsFrame async;
        ASSERT_TRUE(readAnswer(events, 0xA0, 0x84, async)) << server.diagnostics();
        EXPECT_EQ(async.vport, pc_vport);
        // The payload is the RLQ header and payload: the pair at bytes 12-13 and 20-21.
        ASSERT_GE(async.payload.size(), 24u + 12);
        EXPECT_EQ((async.payload[12] << 24) | (async.payload[13] << 16) | (async.payload[20] << 8) |
                      async.payload[21],
                  static_cast<int>(kEventAsync));
        std::vector<HsFrame> switched = asyncsUntilVersion(switches, {0x84});
        ASSERT_EQ(switched.size(), 1u) << server.diagnostics();
        EXPECT_EQ(switched[0].vport, pc_vport);
        EXPECT_EQ((switched[0].payload[12] << 24) | (switched[0].payload[13] << 16) |
                      (switched[0].payload[20] << 8) | switched[0].payload[21],
                  static_cast<int>(kSwitchAsync));
        EXPECT_TRUE(asyncsUntilVersion(events, {0x84}).empty()) << "the switch async reached the event handler";

        // Both devices die: each link waits its own time before it tries again.
        int sp_retries = server.countInLog(kSpRetry), pc_retries = server.countInLog(kPcRetry);
        sp.stop(SIGKILL);
        pc.stop(SIGKILL);
        ASSERT_TRUE(server.waitForLog(kSpRetry, sp_retries + 1)) << server.diagnostics();
        sp_down = std::chrono::steady_clock::now();
        ASSERT_TRUE(server.waitForLog(kPcRetry, pc_retries + 1)) << server.diagnostics();
        pc_down = std::chrono::steady_clock::now();
    }
    FakeHandle sp(server, sp_setup);
    FakeHandle pc(server, pc_setup);
    ASSERT_TRUE(sp.startNow());
    ASSERT_TRUE(pc.startNow());
    const long down_at = clock;
    server.setUptimeOffset(offsetShortOf(down_at, 20, sp_down));
    usleep(300 * 1000);
    EXPECT_TRUE(sp.frames().empty()) << server.diagnostics();
    server.setUptimeOffset(down_at + 21);
    ASSERT_TRUE(sp.waitFor(kPairLimits)) << server.diagnostics();
    server.setUptimeOffset(offsetShortOf(down_at, 40, pc_down));
    usleep(300 * 1000);
    EXPECT_TRUE(pc.frames().empty()) << server.diagnostics();
    server.setUptimeOffset(down_at + 41);
    ASSERT_TRUE(pc.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)", 4)) << server.diagnostics();

    // The power controller is removed: answered, and its line leaves the file.
    HsTestClient remover = localClient(server);
    HsFrame remove = HsFrame::request(0x50, 0x7C, pc_vport, {2, 0, 0, 0});
    remove.corr[0] = 0xE1;
    ASSERT_TRUE(remover.send(remove));
    HsFrame removed;
    ASSERT_TRUE(readAnswer(remover, 0x50, 0x7D, removed)) << server.diagnostics();
    EXPECT_EQ(removed.corr[0], 0xE1);
    ASSERT_TRUE(server.waitUntil([&] { return dataFile(server, "KvoNetConfig").find("RLQ ") == std::string::npos; }))
        << dataFile(server, "KvoNetConfig");
    EXPECT_NE(dataFile(server, "KvoNetConfig").find("KEL 127.0.0.2"), std::string::npos);

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoPassword(server);
    expectNoSanitizerReport(server);
}

}  // namespace
