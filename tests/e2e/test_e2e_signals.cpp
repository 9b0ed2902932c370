// Signals of the real server: state dump, log reopening and shutdown.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "E2eHarness.h"

namespace {

// Runs a real server process, sends it signals and checks what it leaves in its log, its state
// dump and its exit status. Every test builds an E2eServer, starts it and waits until it is ready
// before the first signal or request, so that a result can be put down to that signal. Two of the
// tests are parameterised from tables of cases, while the log test follows one server through two
// switches of its log. The text checks split a dump or log into lines without their newline, so a
// final newline adds no empty last element.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

struct DumpCase {
    const char* name;
    std::vector<std::string> words;
    // Word expected on the dump's "auto discovery" line: "stopped" when the start words include
    // no_auto, "running" when they don't.
    const char* auto_discovery;
};

const DumpCase kDumpCases[] = {
    {"NoAuto", {"run_kvo_only", "no_auto"}, "stopped"},
    {"AutoDiscovery", {"run_kvo_only"}, "running"},
};

// GoogleTest finds this overload through the namespace of DumpCase, so it must stay beside the
// type; failures then show the case name instead of raw bytes.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class E2eDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(E2eDump, HeaderAndMainObjectState) {
    E2E_REQUIRE_NAMESPACES();
    const DumpCase& c = GetParam();
    E2eServer server(builtE2eBinaries());
    server.start(c.words);
    ASSERT_TRUE(server.waitReady());

    std::string dump = server.requestDump();
    ASSERT_FALSE(dump.empty());
    std::vector<std::string> lines = linesOf(dump);
    // Stops the test before the fixed indexes below, which go up to lines[19], could run past a
    // short dump.
    ASSERT_GE(lines.size(), 40u) << dump;
    const std::vector<std::string> banner = linesOf(server.log());
    EXPECT_EQ("This is the hardware server dump state file.", lines[0]);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Version \\S.*"))) << lines[1];
    EXPECT_EQ(banner[2], lines[2]);  // "ostrand main built at: ..." as in the banner
    EXPECT_EQ("Pid = " + std::to_string(server.innerPid()), lines[3]);
    EXPECT_EQ("", lines[4]);
    EXPECT_EQ("************ HsMain state:", lines[5]);
    EXPECT_EQ("                     mode: standalone", lines[6]);
    EXPECT_EQ(std::string("           auto discovery: ") + c.auto_discovery, lines[7]);
    EXPECT_EQ("                in stasis: false", lines[8]);
    EXPECT_EQ(" temporary_disconnect_msg: 0x0", lines[9]);
    EXPECT_TRUE(std::regex_match(lines[10], std::regex("              IoWatch ptr: 0x[0-9a-f]+"))) << lines[10];
    EXPECT_TRUE(std::regex_match(lines[11], std::regex("        ClientManager ptr: 0x[0-9a-f]+"))) << lines[11];
    EXPECT_TRUE(std::regex_match(lines[12], std::regex("                    hs_fd: [0-9]+"))) << lines[12];
    EXPECT_EQ("            maximum_vport: 3", lines[13]);
    EXPECT_EQ("   vslipd_network_address: 10.253.0.0/16", lines[14]);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // line is left unchecked.
    EXPECT_EQ(0u, lines[15].rfind("                  KvoMTMS: ", 0)) << lines[15];
    EXPECT_EQ(0u, lines[16].rfind("        main_event_loop_timer: ", 0)) << lines[16];
    EXPECT_EQ("  loop_timer_log_threshold_ms: 250", lines[17]);
    EXPECT_EQ(0u, lines[18].rfind("         longest_loop_time_ms: ", 0)) << lines[18];
    EXPECT_EQ(0u, lines[19].rfind("  longest_loop_time_timestamp: '", 0)) << lines[19];
    size_t quil = 0;
    while (quil < lines.size() && lines[quil].rfind(" quilSessionConfig[0x8000]", 0) != 0) ++quil;
    // If the search found nothing, quil equals lines.size() and this fails; otherwise it keeps
    // quil + 14, the last index of the loop, inside the vector.
    ASSERT_LT(quil + 15, lines.size()) << dump;
    for (int i = 0; i < 15; ++i) {
        char prefix[40];
        // Session numbers run from 0x8000 to 0x800e. The longest text is 32 characters, so it fits
        // the buffer with its terminator.
        snprintf(prefix, sizeof prefix, " quilSessionConfig[0x%x] up=0x", 0x8000 + i);
        EXPECT_EQ(0u, lines[quil + i].rfind(prefix, 0)) << lines[quil + i];
    }
    EXPECT_NE(std::string::npos, dump.find("\n**** List of current KEL Connection *****\n"));
    EXPECT_NE(std::string::npos, dump.find("\n**** List of current RLD Connection *****\n"));
    EXPECT_NE(std::string::npos, dump.find("**** End of HsMain state ***** \n"));

    EXPECT_EQ(1, server.countInLog("KZTVMAND: Dumping hardware server state(0xa) [0d10]\n"));
    EXPECT_EQ(1, server.countInLog("KZTVMAND: [bt] Execution path:\n"));

    // Re-armed: a second request writes a second dump.
    EXPECT_FALSE(server.requestDump().empty());
    EXPECT_EQ(2, server.countInLog("KZTVMAND: Done dumping hardware server state.\n"));

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
}

INSTANTIATE_TEST_SUITE_P(Words, E2eDump, ::testing::ValuesIn(kDumpCases), CaseName());

TEST(E2eSignals, Sigusr2StartsANewLogAndKeepsThePreviousAsOld1) {
    E2E_REQUIRE_NAMESPACES();
    E2eServer server(builtE2eBinaries());
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady());

    server.signal(SIGUSR2);
    // This line opens the new log, so once it is there the previous content can be read as log(1).
    ASSERT_TRUE(server.waitForLog("KZTVMANT: <- Logging event\n"));
    const std::string first = server.log(1);
    EXPECT_EQ(0u, first.find(std::string(55, '*') + "\n***************** VEV Trace Started - *****************\n"));
    // The signal number appears in hex and decimal: SIGUSR2 is 12 on common Linux platforms, hence
    // 0xc. The "->" line ends up in the old file and its "<-" partner in the new one, so the pair
    // straddles the switch.
    EXPECT_NE(std::string::npos, first.find("KZTVMANT: -> Logging event (0xc) [0d12]\n"));
    EXPECT_EQ(std::string::npos, first.find("KZTVMANT: <- Logging event"));
    const std::vector<std::string> fresh = server.logLines();
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ("KZTVMANT: <- Logging event", fresh[0]);

    // Re-armed, and the server writes on into the newest file.
    server.signal(SIGUSR2);
    // Waiting for the "<-" line alone would succeed at once, because the current log already holds
    // one from the first switch. Until the second switch log(1) is the first file, which lacks
    // that line; finding it there shows that the files have moved on, and the count of 1 shows
    // that the newest file has its own.
    ASSERT_TRUE(server.waitUntil([&] {
        return server.log(1).find("KZTVMANT: <- Logging event") != std::string::npos &&
               server.countInLog("KZTVMANT: <- Logging event\n") == 1;
    }));
    // The oldest log moves from place 1 to place 2 with its content unchanged.
    EXPECT_EQ(first, server.log(2));
    EXPECT_FALSE(server.requestDump().empty());
    EXPECT_EQ(1, server.countInLog("KZTVMAND: Done dumping hardware server state.\n"));

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
}

struct FatalCase {
    const char* name;
    // Sent to the server, then expected both as its exit status and in the exit_routine log line.
    int sig;
};

// Exit status = the signal number.
const FatalCase kFatalCases[] = {
    {"Sigterm", SIGTERM}, {"Sigint", SIGINT}, {"Sigquit", SIGQUIT}, {"Sigabrt", SIGABRT}, {"Sigill", SIGILL},
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class E2eShutdown : public ::testing::TestWithParam<FatalCase> {};

TEST_P(E2eShutdown, AgentSignalledPortsClosedLastLineStopping) {
    E2E_REQUIRE_NAMESPACES();
    const FatalCase& c = GetParam();
    E2eServer server(builtE2eBinaries());
    server.setMgmtsvr(FakeCommand::exits(1));  // cluster mode with the agent "pvb"
    server.start({"no_auto"});
    ASSERT_TRUE(server.waitReady());
    ASSERT_TRUE(server.waitAgentReady());
    // Both ports must accept a connection now, or the refusals at the end would not show that the
    // shutdown closed them.
    ASSERT_EQ(0, server.connectInside("127.0.0.1", 8877));
    ASSERT_EQ(0, server.connectInside("127.0.0.1", 8899));

    // The shim moves the server's uptime on: the run lasted 1000 s.
    server.setUptimeOffset(1000);
    server.signal(c.sig);
    EXPECT_EQ(c.sig, server.waitExit());

    EXPECT_EQ(1, server.agentTermCount());
    char exit_line[80];
    // The same number is printed twice, in hex and decimal: SIGTERM, 15, gives "exit_routine(0xf)
    // [0d15]".
    snprintf(exit_line, sizeof exit_line, "KZTVMAND: main:exit_routine(0x%x) [0d%d]\n", c.sig, c.sig);
    EXPECT_EQ(1, server.countInLog(exit_line));
    EXPECT_EQ(1, server.countInLog("KZTVHSMD: kill korv pvb\n"));
    // Descriptor numbers can differ between runs, so the pattern accepts any digits and fixes only
    // the result, rc = 0.
    EXPECT_TRUE(std::regex_search(server.log(), std::regex("   : shutdown hs_fd\\(\\d+\\) rc = 0\n")));
    EXPECT_EQ(1, server.countInLog("   : close hs_fd rc = 0\n"));
    EXPECT_TRUE(std::regex_search(server.log(), std::regex("   : KZTVHSMD: shutdown global_fd\\(\\d+\\) rc = 0\n")));
    EXPECT_EQ(1, server.countInLog("   : KZTVHSMD: close global_fd rc = 0\n"));
    std::smatch m;
    // The matches in m point into the searched string, so the log is kept in a named variable that
    // lives as long as they are read.
    std::string log = server.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("\nDestructing HSMain: HDWS ran for (\\d+) sec \\*\\* ")));
    EXPECT_GE(std::stoi(m[1]), 1000);
    // The offset of 1000 s is the lower bound; the upper one leaves five seconds for the time the
    // server really ran.
    EXPECT_LE(std::stoi(m[1]), 1005);
    EXPECT_EQ("KZTVMAND: Stopping Ostrand", server.logLines().back());

    // The namespace outlives the server for the probe: nothing listens any more.
    EXPECT_EQ(ECONNREFUSED, server.connectInside("127.0.0.1", 8877));
    EXPECT_EQ(ECONNREFUSED, server.connectInside("127.0.0.1", 8899));
}

INSTANTIATE_TEST_SUITE_P(Fatal, E2eShutdown, ::testing::ValuesIn(kFatalCases), CaseName());

}  // namespace
