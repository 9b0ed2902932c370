// Start-up of the real server: log and banner, run-mode detection, agent start.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "E2eHarness.h"
#include "TraceCapture.h"

namespace {

const std::string kStars(55, '*');
// Anchored at the start only and ending in a space, so it is used with regex_search: "01-02-03
// 04:05:06.000789 text" matches whatever the text is, but five fraction digits do not.
const std::regex kStamp(R"(^\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )");

// Splits at each newline and keeps empty lines, because the banner test addresses lines by index
// and expects one of them to be empty. A final newline adds no extra entry: "a\n\nb\n" gives "a",
// "", "b". A last line without a newline is kept too.
std::vector<std::string> rawLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The value of the dump line "<padding>mode: <value>".
std::string dumpedMode(const std::string& dump) {
    // The padding belongs to the key, and the search puts a newline before it, so "mode: " further
    // along some other line cannot match. A mode line at the very start of the dump would not be
    // found either.
    const std::string key = "                     mode: ";
    size_t at = dump.find("\n" + key);
    if (at == std::string::npos) return "(no mode line)";
    size_t begin = at + 1 + key.size();
    // When no newline follows, find() gives npos and the length stays huge; substr() then stops at
    // the end of the dump.
    return dump.substr(begin, dump.find('\n', begin) - begin);
}

// readlink() writes no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string, which fails the comparison with the expected folder.
std::string readLink(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Two older logs are placed first so that the whole shift shows: the current log must become
// number 1 and the former number 1 must become number 2, neither overwritten.
TEST(E2eStartup, BannerWordsWorkingDirectoryAndPreviousLogAsOld1) {
    E2E_REQUIRE_NAMESPACES();
    E2eServer server(builtE2eBinaries());
    server.placeLogFile("ostrand.log", "the previous run\n");
    server.placeLogFile("ostrand.log.old.1", "the run before\n");
    // Six words, five expected lines: "--make-daemon-not" is the unknown one, and the repeated
    // run_kvo_only must be reported a second time, at index 11.
    server.start({"run_kvo_only", "no_auto", "no_vqd", "run_add", "--make-daemon-not", "run_kvo_only"});
    ASSERT_TRUE(server.waitReady());

    EXPECT_EQ("the previous run\n", server.log(1));
    EXPECT_EQ("the run before\n", server.log(2));

    std::vector<std::string> lines = rawLines(server.log());
    // Fatal on purpose: the checks below index up to lines[15], which needs 16 entries.
    ASSERT_GE(lines.size(), 16u);
    EXPECT_EQ(kStars, lines[0]);
    EXPECT_EQ("***************** VEV Trace Started - *****************", lines[1]);
    // The day may be padded with a space, as in "Jan  5 2024", hence the class that takes a space
    // or a digit.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(ostrand main built at: \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d)")))
        << lines[2];
    EXPECT_EQ("Pid = " + std::to_string(server.innerPid()), lines[3]);
    EXPECT_EQ(kStars, lines[4]);
    EXPECT_EQ("", lines[5]);
    EXPECT_EQ("KZTVMANT: -> main()", lines[6]);
    // One line per known word in command-line order; the unknown word writes none.
    EXPECT_EQ("runing KVO stand alone mode", lines[7]);
    EXPECT_EQ("turning off the auto_disc", lines[8]);
    EXPECT_EQ("turning off the vqd", lines[9]);
    EXPECT_EQ("turning on the add connection and change password cmds", lines[10]);
    EXPECT_EQ("runing KVO stand alone mode", lines[11]);
    // From this line on entries carry a time stamp. Its form is checked once here, then it is
    // stripped so that the text can be compared exactly.
    EXPECT_TRUE(std::regex_search(lines[12], kStamp)) << lines[12];
    // The server object is built first: its pseudo-terminal endpoint traces.
    EXPECT_EQ("KZTVISIT: -> IPSlipInterface::ctor()", stripStamp(lines[12]));
    EXPECT_EQ("KZTVISIT: -< IPSlipInterface::ctor()", stripStamp(lines[13]));
    EXPECT_EQ("KZTVMAND: Starting Ostrand.", stripStamp(lines[14]));
    EXPECT_EQ("->>: HsMain::run()", stripStamp(lines[15]));
    EXPECT_EQ(1, server.countInLog("\nStarting HSMain: 0sec ** "));

    // Start-up step 4: the working directory is the log folder.
    EXPECT_EQ("/var/plw/log", readLink("/proc/" + std::to_string(server.pid()) + "/cwd"));

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
}

TEST(E2eStartup, RunKvoOnlyRunsNoCommandAndNoAgent) {
    E2E_REQUIRE_NAMESPACES();
    E2eServer server(builtE2eBinaries());
    // Everything present would make a cluster server, were it asked.
    server.setMgmtsvr(FakeCommand::exits(1));
    server.setVindrelLines({"ClusterPeerDomain Online"});
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady());

    std::string dump = server.requestDump();
    EXPECT_EQ("standalone", dumpedMode(dump));
    // The mode alone would not show that a probe ran and had its result ignored, so the runs
    // themselves are counted.
    EXPECT_EQ(0, server.commandRuns("mgmtsvr"));
    EXPECT_EQ(0, server.commandRuns("vindrel"));
    EXPECT_TRUE(server.agentStarts().empty());
    EXPECT_EQ(0, server.countInLog("execKorvAgent"));
    EXPECT_EQ(0, server.countInLog("cluster mode"));

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
}

// ---- The run-mode matrix ----

struct MgmtsvrCase {
    const char* name;
    FakeCommand behaviour;
    bool management_server;  // counts as a QRV management server
};

struct VindrelCase {
    const char* name;
    bool present;
    std::vector<std::string> lines;
    bool cluster_domain;  // counts as a console in a cluster peer domain
};

// A nonzero status does not decide by itself: 1 and an absent command count as a management
// server, while 11 and death by a signal do not.
const MgmtsvrCase kMgmtsvrCases[] = {
    {"Exit0", FakeCommand::exits(0), false},
    {"Exit11", FakeCommand::exits(11), false},
    {"Exit1", FakeCommand::exits(1), true},
    {"AbsentShell127", FakeCommand::absent(), true},
    {"Killed", FakeCommand::killedBy(SIGKILL), false},
};

// The phrase must match exactly in case and spacing, but text may follow it. It has 24 characters:
// after 245 fillers the first 255-character piece ends in "ClusterPee" and the second starts with
// "rDomain Online", so neither holds it whole. After 255 fillers the second piece does.
const VindrelCase kVindrelCases[] = {
    {"Online", true, {"Name              OpState RSCTActiveVersion", "ClusterPeerDomain Online  3.2.4.0"}, true},
    {"OtherWording", true, {"ClusterPeerDomain Offline 3.2.4.0", "clusterpeerdomain online", "ClusterPeerDomain  Online"},
     false},
    // "ClusterPeerDomain Online" across the end of the first 255-character piece.
    {"SplitAt255", true, {std::string(245, 'x') + "ClusterPeerDomain Online"}, false},
    // Whole inside the second piece of a long line.
    {"InSecondPiece", true, {std::string(255, 'x') + "ClusterPeerDomain Online"}, true},
    {"Absent", false, {}, false},
};

// GoogleTest finds these overloads by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const MgmtsvrCase& c, std::ostream* os) { *os << "mgmtsvr " << c.name; }
void PrintTo(const VindrelCase& c, std::ostream* os) { *os << "vindrel " << c.name; }

class E2eRunMode : public ::testing::TestWithParam<std::tuple<MgmtsvrCase, VindrelCase>> {};

TEST_P(E2eRunMode, ModeInTheDumpAndWordGivenToTheAgent) {
    E2E_REQUIRE_NAMESPACES();
    const MgmtsvrCase& mgmtsvr = std::get<0>(GetParam());
    const VindrelCase& vindrel = std::get<1>(GetParam());
    const bool cluster = mgmtsvr.management_server || vindrel.cluster_domain;
    // The management server wins when both probes say cluster: Exit1 with Online expects "pvb",
    // Exit0 with Online expects "lpar", and Exit0 with Absent expects no agent at all.
    const std::string word = mgmtsvr.management_server ? "pvb" : vindrel.cluster_domain ? "lpar" : "";

    E2eServer server(builtE2eBinaries());
    server.setMgmtsvr(mgmtsvr.behaviour);
    if (vindrel.present) server.setVindrelLines(vindrel.lines);
    server.start({"no_auto"});
    ASSERT_TRUE(server.waitReady());
    // The agent is awaited before its starts are read and before SIGTERM is sent; otherwise both
    // checks on it would race with its start.
    if (!word.empty()) {
        ASSERT_TRUE(server.waitAgentReady());
    }

    EXPECT_EQ(cluster ? "cluster" : "standalone", dumpedMode(server.requestDump()));
    // An absent command leaves no run to count, although its absence still decides the mode.
    EXPECT_EQ(mgmtsvr.behaviour.kind == FakeCommand::ABSENT ? 0 : 1, server.commandRuns("mgmtsvr"));
    // The cluster listing is only consulted when no management server answered.
    EXPECT_EQ(vindrel.present && !mgmtsvr.management_server ? 1 : 0, server.commandRuns("vindrel"));
    if (word.empty()) {
        EXPECT_TRUE(server.agentStarts().empty());
    } else {
        // Comparing the whole list also rules out a second start or a further argument.
        EXPECT_EQ(std::vector<std::string>{"/opt/plw/ostrand/vessold " + word}, server.agentStarts());
    }
    // These two log lines are checked only where the outcome rested on the vindrel listing.
    if (!mgmtsvr.management_server) {
        EXPECT_EQ(vindrel.cluster_domain ? 1 : 0, server.countInLog("   : In cluster mode "));
        EXPECT_EQ(vindrel.cluster_domain ? 0 : 1, server.countInLog("   : Not in cluster mode\n"));
    }

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    EXPECT_EQ(word.empty() ? 0 : 1, server.agentTermCount());
}

INSTANTIATE_TEST_SUITE_P(Matrix, E2eRunMode,
                         ::testing::Combine(::testing::ValuesIn(kMgmtsvrCases), ::testing::ValuesIn(kVindrelCases)),
                         [](const ::testing::TestParamInfo<E2eRunMode::ParamType>& info) {
                             // Both names are joined because each one alone recurs in five of the
                             // 25 combinations, and test names must be unique.
                             return std::string(std::get<0>(info.param).name) + "_Vindrel" +
                                    std::get<1>(info.param).name;
                         });

TEST(E2eStartup, AgentWhoseExecFailsLeavesTheServerRunningAlone) {
    E2E_REQUIRE_NAMESPACES();
    E2eServer server(builtE2eBinaries());
    // Exit status 1 selects cluster mode, so the server does try to start the agent that is
    // missing.
    server.setMgmtsvr(FakeCommand::exits(1));
    server.setAgentPresent(false);
    server.start({"no_auto"});
    ASSERT_TRUE(server.waitReady());
    ASSERT_TRUE(server.waitForLog("KZTVISID: execKorvAgent execvp failed!\n"));
    ASSERT_TRUE(server.waitForLog("execvp failed:: No such file or directory\n"));

    // The process count is polled, since the child whose exec failed may still be exiting when its
    // log lines appear.
    EXPECT_TRUE(server.waitUntil([&] { return server.liveServerProcesses() == 1; }));
    // The mode follows from the probe, not from whether the agent could be started.
    EXPECT_EQ("cluster", dumpedMode(server.requestDump()));
    EXPECT_EQ(0, server.connectInside("127.0.0.1", 8877));
    EXPECT_EQ(1, server.liveServerProcesses());

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    // The pid is still remembered, so shutdown still signals it.
    EXPECT_EQ(1, server.countInLog("KZTVHSMD: kill korv pvb\n"));
}

// A network configuration that exists but cannot be read ends start-up before
// the rewrite could replace it, and the log names the file and the error; an
// address that does not resolve is named before the specified stop. Either way
// the file is left as it was.
TEST(E2eStartup, ConfigurationThatCannotBeUsedStopsStartUpWithItsReason) {
    E2E_REQUIRE_NAMESPACES();
    struct Case {
        const char* name;
        bool folder;
        const char* reason;
    };
    const Case cases[] = {
        {"folder", true, "ERROR: KZTVHSMF: cannot read /opt/plw/data/KvoNetConfig: fstat: Is a directory, start-up stops"},
        {"unresolvable", false,
         "ERROR: KZTVHSMF: /opt/plw/data/KvoNetConfig: address no-such-host.invalid of a KEL line does not resolve, "
         "start-up stops"},
    };
    // The first two addresses are numeric and need no lookup. The third uses the reserved
    // top-level domain "invalid", so it fails to resolve on any network.
    const std::string devices = "KEL 10.0.0.5\nRLQ 10.0.0.9\nKEL no-such-host.invalid -port=1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        E2eServer server(builtE2eBinaries());
        std::string path = server.root() + "/opt/plw/data/KvoNetConfig";
        if (c.folder) {
            ASSERT_EQ(mkdir(path.c_str(), 0750), 0);
            // A file inside the folder gives the later comparison something to read, showing that
            // the folder's contents survived.
            writeFile(path + "/kept", devices);
        } else {
            server.placeDataFile("KvoNetConfig", devices);
        }
        server.start({"run_kvo_only", "no_auto"});
        EXPECT_EQ(255, server.waitExit());

        std::vector<std::string> lines = server.logLines();
        // A line that is not found yields lines.size(), a position after all real ones. The chain
        // of comparisons below, closed by the one against lines.size(), therefore proves that all
        // three lines are present as well as in order.
        auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
        // Standard error is the log here, so the reason is written once.
        EXPECT_EQ(1, server.countInLog(c.reason)) << server.diagnostics();
        EXPECT_LT(at(c.reason), at("ERROR: Failed to bind to a server socket, exiting"));
        EXPECT_LT(at("ERROR: Failed to bind to a server socket, exiting"),
                  at("hardware server main() got an HsException"));
        EXPECT_LT(at("hardware server main() got an HsException"), static_cast<long>(lines.size()));
        EXPECT_EQ(readFile(c.folder ? path + "/kept" : path), devices);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(c.folder ? 0750u : 0600u, st.st_mode & 0777);  // a file read is set to 0600, as always
    }
}

}  // namespace
