// The real agent's process: how it ends, its state lines, and the server it
// waits for.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "AgentRun.h"

namespace {

// The agent is not started in SetUp, because one test needs it running before its server.
class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        E2E_REQUIRE_NAMESPACES();
        run.defaultInventory();
    }
    void startAndSettle() {
        run.start({"lpar"});
        // Takes the start-up reports off the sink, so that the next one a test reads is the one it
        // caused.
        for (int i = 0; i < 6; ++i) run.next();
        ASSERT_TRUE(run.waitForLog("Find duplicate obj", 6));
    }
    AgentRun run;
};

// SIGTERM through the signal thread, SIGABRT through its handler's
// async-signal-safe writes: the same lines and the signal's number.
class AgentEndsOnSignal : public AgentProcess, public ::testing::WithParamInterface<int> {};

TEST_P(AgentEndsOnSignal, WithItsNumberAfterTheBacktrace) {
    const int sig = GetParam();
    startAndSettle();
    run.server.signal(sig);
    EXPECT_EQ(run.server.waitExit(), sig);
    std::vector<std::string> lines = run.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "Stopping the agent");
    // For SIGTERM, number 15, this gives main:exit_routine(0xf) [0d15].
    char exit_line[64];
    snprintf(exit_line, sizeof exit_line, "main:exit_routine(0x%x) [0d%d]", sig, sig);
    // Starts one past the last index, so a missing exit line fails the bound check below instead
    // of reading a wrong line.
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == exit_line) at = i;
    ASSERT_LT(at + 2, lines.size());
    EXPECT_EQ(lines[at + 1], "KZTVMAND: [bt] Execution path:");
    // rfind from position 0 is a starts-with test; the rest of a backtrace line varies between
    // builds.
    EXPECT_EQ(lines[at + 2].rfind("KZTVMAND: [bt] ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentEndsOnSignal, ::testing::Values(SIGTERM, SIGABRT));

TEST_F(AgentProcess, TheServerClosingTheLinkEndsItWithThree) {
    startAndSettle();
    ASSERT_TRUE(run.sink.command("close"));
    EXPECT_EQ(run.server.waitExit(), 3);
    // Status 3 is also what SIGQUIT gives, so the log line is what ties this exit to the closed
    // link.
    EXPECT_EQ(run.count("Main thread get error from read: 0, 0"), 1);
    EXPECT_EQ(run.lines().back(), "Stopping the agent");
}

TEST_F(AgentProcess, StateLinesOnUsr1AndTheAgentRunsOn) {
    startAndSettle();
    for (int n = 1; n <= 2; ++n) {
        run.server.signal(SIGUSR1);
        // Waits for the n-th dump before signalling again, since a second SIGUSR1 sent while the
        // first is pending would be merged with it.
        EXPECT_TRUE(run.waitForLog("KZTVMAND: Done dumping hardware server state.", n));
    }
    EXPECT_EQ(run.count("KZTVMAND: Dumping hardware server state(0xa) [0d10]"), 2);
    // The signal must not surface as an error from the main thread's read, which would end the
    // agent.
    EXPECT_EQ(run.count("Main thread get"), 0);
    run.store.element(11, "KEL", "10.0.1.1", "10.0.1.5", "MT-11*S11", 1);
    EXPECT_EQ(run.next().brief(), "4/1/65 0a000101 0a000105 MT-11*S11");
    EXPECT_FALSE(run.server.exited());
    run.server.signal(SIGINT);
    EXPECT_EQ(run.server.waitExit(), 2);
    EXPECT_EQ(run.count("main:exit_routine(0x2) [0d2]"), 1);
    EXPECT_EQ(run.count("Can not find local ip address"), 0);
}

TEST_F(AgentProcess, ALateServerIsReachedOnTheTenSecondRetry) {
    run.start({"lpar"}, false);
    ASSERT_TRUE(run.waitForLog("Failed to connect to socket"));
    // Taken once the log line has been seen, a little after the real failure. The wait measured
    // from here can fall short of ten seconds, hence the lower bound of eight.
    auto failed_at = E2eServer::Clock::now();
    ASSERT_TRUE(run.sink.startNow());
    ASSERT_TRUE(run.waitForLog("Socket Open.", 1, std::chrono::seconds(15)));
    auto waited = E2eServer::Clock::now() - failed_at;
    EXPECT_GE(waited, std::chrono::seconds(8));
    // A single failure shows that no quicker attempts were made in between.
    EXPECT_EQ(run.count("Failed to connect to socket"), 1);
    EXPECT_EQ(run.next().brief(), "1/0/0 00000000 00000000 ");
    EXPECT_EQ(run.sink.connections(), 1);
    run.server.signal(SIGQUIT);
    EXPECT_EQ(run.server.waitExit(), 3);
    EXPECT_EQ(run.count("main:exit_routine(0x3) [0d3]"), 1);
    // Tells this exit with 3 from the one after a closed link, which logs a read error.
    EXPECT_EQ(run.count("Main thread get error"), 0);
}

}  // namespace
