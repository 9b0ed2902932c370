// Discovery of leased devices in the real server: the lease list names a
// service processor's two addresses and a power controller; at start-up
// each is probed once, the two addresses make one record, both records log
// in with the default password, and the next pass probes nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "E2eStandaloneKit.h"
#include "TraceCapture.h"

namespace {

// A lease line: the address is the second quoted field.
std::string lease(const std::string& address) {
    return "lease \"01:02:03:04:05:06\" \"" + address + "\" \"sp\" 86400\n";
}

FakeSetup leased(int octet, bool power_controller) {
    FakeSetup s;
    s.octet = octet;
    s.mode = "wirl";
    s.power_controller = power_controller;
    s.password = OSTRAND_DEFAULT_DEVICE_PASSWORD;
    s.name = (power_controller ? "pc" : "sp") + std::to_string(octet);
    if (!power_controller) s.stream_port = 30001;
    return s;
}

int linesEqualTo(const E2eServer& server, const std::string& text) {
    std::vector<std::string> lines = server.logLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

TEST(E2eConsoleDiscovery, LeasedDevicesAreFoundOnceAndLogIn) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    // One box on two addresses (same MTMS and slot), and a power controller.
    FakeHandle first(server, leased(2, false));
    FakeHandle second(server, leased(3, false));
    FakeHandle pc(server, leased(4, true));
    for (FakeHandle* f : {&first, &second, &pc}) f->startBeforeServer();
    server.placeEtcFile("db_file.cr", lease("127.0.0.4") + lease("127.0.0.2") + lease("127.0.0.3") +
                                          lease("127.0.0.2"));
    server.placeDataFile("KvoNetConfig", netConfig("", {}));
    server.start({"run_kvo_only"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    // The fakes write down what they received a moment later.
    EXPECT_TRUE(server.waitUntil([&] { return first.probes() == 1 && second.probes() == 1 && pc.probes() == 1; }))
        << first.probes() << " " << second.probes() << " " << pc.probes() << "\n" << server.diagnostics();
    EXPECT_EQ(server.countInLog("HsMain::auto_discover find same kel"), 1) << server.diagnostics();

    // The command and stream links of the box and the power controller's link.
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)", 3)) << server.diagnostics();
    // The record's link uses one of the box's two addresses.
    ASSERT_TRUE(pc.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitUntil([&] { return first.count(kPairLimits) + second.count(kPairLimits) == 1; }))
        << server.diagnostics();
    EXPECT_EQ(first.count(kPairAuth) + second.count(kPairAuth), 1);

    std::string dump = server.requestDump();
    ASSERT_FALSE(dump.empty()) << server.diagnostics();
    // One service-processor record holding both addresses, one power-controller record.
    auto count = [&](const std::string& needle) {
        int n = 0;
        for (size_t at = dump.find(needle); at != std::string::npos; at = dump.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("KelConnectionRecord vport: "), 1) << dump;
    EXPECT_EQ(count("RlqConnectionRecord vport: "), 1) << dump;
    EXPECT_NE(dump.find("\n                           0x7f000002\n                           0x7f000003\n"),
              std::string::npos)
        << dump;

    // The next pass reads the list again and finds every address known.
    const int passes = linesEqualTo(server, "127.0.0.3");
    EXPECT_EQ(passes, 1);
    server.setUptimeOffset(61);
    ASSERT_TRUE(server.waitUntil([&] { return linesEqualTo(server, "127.0.0.3") == passes + 1; }))
        << server.diagnostics();
    ASSERT_TRUE(server.waitUntil([&] { return server.countInLog("HsMain::auto_discover ip exist") >= 3; }))
        << server.diagnostics();
    EXPECT_EQ(first.probes(), 1);
    EXPECT_EQ(second.probes(), 1);
    EXPECT_EQ(pc.probes(), 1);
    HsTestClient client = localClient(server);
    EXPECT_TRUE(versionAnswered(client, 6));

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

}  // namespace
