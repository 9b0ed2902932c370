// The two listeners of the real server: the shared retry budget and where each listens.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <regex>
#include <string>

#include "CaseName.h"
#include "E2eHarness.h"

namespace {

// Runs the real server against a port that is already taken and checks from its log how it
// retries, then checks which addresses each listener accepts on. Each table row names the port to
// hold, when to release it, and the attempts, failures and pauses expected. The parameterized test
// holds the port, starts the server, waits for its exit or readiness, and only then compares the
// counts. The last test needs no held port and probes both listeners from inside the server's
// namespace.
struct RetryCase {
    const char* name;
    const char* held_address;
    uint16_t held_port;
    long release_after_sleeps;  // -1: held for good
    int exit_status;            // -1: the server runs on
    int sleeps;                 // pauses of 11 s, instant through the shim
    int hs_opens;               // attempts at 8877
    int hs_failures;
    int peer_opens;             // attempts at 8899
    int peer_failures;
};

const RetryCase kRetryCases[] = {
    // 30 attempts in all, 29 pauses, then the process ends with 255.
    {"HsPortHeld", "127.0.0.1", 8877, -1, 255, 29, 30, 30, 0, 0},
    // 8877 opens once and stays open; only 8899 is tried again.
    {"PeerPortHeld", "0.0.0.0", 8899, -1, 255, 29, 1, 0, 30, 30},
    {"PeerPortFreedAfterThreePauses", "0.0.0.0", 8899, 3, -1, 3, 1, 0, 4, 3},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RetryCase; without it a failing case would be printed as raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class E2eListenerRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(E2eListenerRetry, SharedBudgetOfThirtyAttempts) {
    E2E_REQUIRE_NAMESPACES();
    const RetryCase& c = GetParam();
    E2eServer server(builtE2eBinaries());
    // The port must be taken before the server starts, or its first bind would succeed and no
    // retry would happen.
    server.holdPort(c.held_address, c.held_port, c.release_after_sleeps);
    server.start({"run_kvo_only", "no_auto"});

    // Either wait comes before the counting below, so the log already holds all the attempts.
    if (c.exit_status >= 0) {
        EXPECT_EQ(c.exit_status, server.waitExit());
    } else {
        ASSERT_TRUE(server.waitReady());
    }

    EXPECT_EQ(c.sleeps, server.sleepCount());
    EXPECT_EQ(11L * c.sleeps, server.sleptSeconds());
    EXPECT_EQ(c.sleeps, server.countInLog("   : KZTVCLFD: Could not open the hs socket, going to sleep\n"));
    EXPECT_EQ(c.hs_opens, server.countInLog("->>: HsMain::openHsSocket()\n"));
    EXPECT_EQ(c.hs_failures, server.countInLog("WARNING: HsMain::openHsSocket() failed during bind() errno = 98\n"));
    // Attempts less failures are the successful opens: 30 - 30 = 0 when 8877 is held, 1 - 0 = 1
    // otherwise.
    EXPECT_EQ(c.hs_opens - c.hs_failures, server.countInLog("   : HsMain hs server socket opened on fd = "));
    // With 8877 held, 8899 is never tried, hence 0. Freed after three pauses, it fails three times
    // and opens on the fourth attempt.
    EXPECT_EQ(c.peer_opens, server.countInLog("KZTVHSMT: -> HsMain::openReHsSocket()\n"));
    EXPECT_EQ(c.peer_failures, server.countInLog("KZTVHSMD: HsMain::openReHsSocket() failed during bind() errno = 98\n"));

    if (c.exit_status >= 0) {
        EXPECT_EQ(1, server.countInLog("WARNING: KZTVCLFD: Could not open the hs socket, giving up.\n"));
        EXPECT_EQ(1, server.countInLog("ERROR: Failed to bind to a server socket, exiting\n"));
        EXPECT_EQ(1, server.countInLog("hardware server main() got an HsException\n"));
        // 0xffffffff is -1, of which the exit status keeps the low eight bits: 255.
        EXPECT_EQ(1, server.countInLog("KZTVMAND: main:exit_routine(0xffffffff) [0d-1]\n"));
        // The shim moves the clock by every second slept: about 319 s went by.
        std::smatch m;
        std::string log = server.log();
        ASSERT_TRUE(std::regex_search(log, m, std::regex("HDWS ran for (\\d+) sec")));
        int ran = std::stoi(m[1]);
        EXPECT_GE(ran, 11 * c.sleeps);
        // For 29 pauses the accepted range is 319 to 324 s; the slack covers real running time.
        EXPECT_LE(ran, 11 * c.sleeps + 5);
        EXPECT_EQ("KZTVMAND: Stopping Ostrand", server.logLines().back());
    } else {
        EXPECT_EQ(0, server.connectInside("127.0.0.1", 8877));
        EXPECT_EQ(0, server.connectInside("127.0.0.1", 8899));
        server.signal(SIGTERM);
        EXPECT_EQ(SIGTERM, server.waitExit());
    }
}

INSTANTIATE_TEST_SUITE_P(Busy, E2eListenerRetry, ::testing::ValuesIn(kRetryCases), CaseName());

TEST(E2eListeners, LocalPortOnLoopbackOnlyPeerPortOnEveryAddress) {
    E2E_REQUIRE_NAMESPACES();
    E2eServer server(builtE2eBinaries());
    // The address must exist in the namespace, so that a refused connection below means no
    // listener there, not an unreachable host.
    server.addLoopbackAddress("192.0.2.1/32");
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady());

    struct Probe {
        const char* address;
        uint16_t port;
        int result;
    };
    const Probe probes[] = {
        {"127.0.0.1", 8877, 0},
        {"192.0.2.1", 8877, ECONNREFUSED},
        {"127.0.0.1", 8899, 0},
        {"192.0.2.1", 8899, 0},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(p.result, server.connectInside(p.address, p.port)) << p.address << ":" << p.port;

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
}

}  // namespace
