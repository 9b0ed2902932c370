/*
 * Runs the server's main object against temporary files and small shell scripts, and checks its
 * return values, its trace text and its state dump. The command-line table goes through parse(),
 * which works on global switches, while the other tests share the one HsMain instance. A test that
 * needs its own commands or paths changes the global settings first and then calls the object,
 * with a TraceCapture open around the call where trace text matters. HsMainTest puts the settings
 * back, but not the instance's own state, so later tests in the process see what earlier ones left
 * there.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "FakeClock.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "TraceCapture.h"
#include "hs_util.h"

namespace {

struct Switches {
    bool make_daemon, auto_discovery, add, kvo_only;
};

// Puts the four global switches back to fixed start values before the call, because a switch
// turned by one case would otherwise carry into the next. For {"run_kvo_only"} alone the result is
// {false, true, false, true}: auto discovery comes from the reset, the last from the word.
Switches parse(std::vector<std::string> words) {
    MAKE_DAEMON = false;
    RUN_AUTO_DISCOVERY = true;
    RUN_ADD = false;
    RUN_KVO_ONLY = false;
    std::vector<char*> argv;
    // The words are taken by value, so data() gives writable text that lives through the call. The
    // vector must not change while argv points into it.
    for (auto& w : words) argv.push_back(w.data());
    processCommandLineArgs(static_cast<int>(argv.size()), argv.data());
    return {MAKE_DAEMON, RUN_AUTO_DISCOVERY, RUN_ADD, RUN_KVO_ONLY};
}

// Copies the global settings before a test and restores them afterwards, so a test may point
// commands and paths into its own temporary directory.
class HsMainTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = hsSettings(); }
    void TearDown() override { hsTestSettings() = saved_; }
    TempDir dir_;

private:
    HsSettings saved_;
};

}  // namespace

TEST(CommandLine, Words) {
    struct Case {
        std::vector<std::string> words;
        Switches want;
        std::string printed;
    };
    const Case cases[] = {
        {{"ostrand"}, {false, true, false, false}, ""},
        {{"ostrand", "--make-daemon", "--make-daemon", "bogus"}, {true, true, false, false}, ""},
        {{"ostrand", "no_auto"}, {false, false, false, false}, "turning off the auto_disc\n"},
        {{"ostrand", "no_vqd"}, {false, true, false, false}, "turning off the vqd\n"},
        {{"ostrand", "run_add"}, {false, true, true, false},
         "turning on the add connection and change password cmds\n"},
        {{"ostrand", "run_kvo_only", "no_auto"}, {false, false, false, true},
         "runing KVO stand alone mode\nturning off the auto_disc\n"},
        {{"run_kvo_only"}, {false, true, false, true}, "runing KVO stand alone mode\n"},  // the program name counts
        {{"ostrand", "RUN_KVO_ONLY", "no_auto2"}, {false, true, false, false}, ""},
    };
    for (const Case& c : cases) {
        // Opened anew for each case and before the parse, so that the exact comparison of text()
        // sees this case's output alone.
        TraceCapture out;
        Switches got = parse(c.words);
        EXPECT_EQ(got.make_daemon, c.want.make_daemon) << c.words.back();
        EXPECT_EQ(got.auto_discovery, c.want.auto_discovery) << c.words.back();
        EXPECT_EQ(got.add, c.want.add) << c.words.back();
        EXPECT_EQ(got.kvo_only, c.want.kvo_only) << c.words.back();
        EXPECT_EQ(out.text(), c.printed) << c.words.back();
    }
}

TEST_F(HsMainTest, ClusterListingIsSearchedInPiecesOf255) {
    struct Case {
        std::string listing;
        bool cluster;
    };
    // The phrase has 24 characters. After 240 fillers it covers offsets 240 to 263, so 15
    // characters end the first piece and 9 begin the second, and neither piece holds it whole.
    // After 255 fillers it starts exactly at the second piece.
    const std::string phrase = "ClusterPeerDomain Online";
    const Case cases[] = {
        {"Name OpState\nClusterPeerDomain Online\n", true},
        {"mydomain ClusterPeerDomain Online extra\n", true},
        {"ClusterPeerDomain Offline\n", false},
        {"clusterpeerdomain online\n", false},
        {std::string(240, 'x') + phrase + "\n", false},   // split across the 255-character pieces
        {std::string(255, 'x') + phrase + "\n", true},    // wholly inside the second piece
        {"", false},
    };
    std::string script = dir_.file("vindrel");
    hsTestSettings().vindrel_command = script;
    HsMain* main_object = HsMain::getInstance();
    for (const Case& c : cases) {
        // The listing lies in a file of its own that the script only prints, so its text needs no
        // shell quoting. The script keeps one path, so the setting is made once.
        writeFile(dir_.file("listing"), c.listing);
        writeFile(script, "#!/bin/sh\ncat '" + dir_.file("listing") + "'\n", 0755);
        TraceCapture trace;
        EXPECT_EQ(main_object->isClusterMode(), c.cluster) << c.listing.substr(0, 60);
        EXPECT_EQ(trace.contains("   : Not in cluster mode"), !c.cluster);
        if (c.cluster) {
            EXPECT_TRUE(trace.contains("   : In cluster mode "));
        }
    }
}

TEST_F(HsMainTest, ManagementServerTestUsesTheExitStatus) {
    struct Case {
        std::string body;
        bool qrv;
    };
    const Case cases[] = {
        {"exit 0", false}, {"exit 11", false}, {"exit 1", true}, {"exit 127", true}, {"kill -9 $$", false},
    };
    std::string script = dir_.file("mgmtsvr");
    hsTestSettings().mgmtsvr_command = script;
    for (const Case& c : cases) {
        writeFile(script, "#!/bin/sh\n" + c.body + "\n", 0755);
        EXPECT_EQ(HsMain::getInstance()->isQRV(), c.qrv) << c.body;
    }
    hsTestSettings().mgmtsvr_command = dir_.file("missing");
    EXPECT_TRUE(HsMain::getInstance()->isQRV());  // the shell's 127 counts as a management server
}

TEST_F(HsMainTest, AgentStartsWithItsModeWord) {
    std::string agent = dir_.file("vessold");
    std::string record = dir_.file("args");
    // Records both the path it was started by and its arguments, so one comparison covers the
    // program and the mode word.
    writeFile(agent, "#!/bin/sh\necho \"$0 $@\" > '" + record + "'\n", 0755);
    hsTestSettings().agent_path = agent;
    TraceCapture trace;
    pid_t pid = HsMain::getInstance()->execKorvAgent("pvb");
    // Must stop the test on failure: waitpid with -1 or 0 would wait for some other child instead.
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(readFile(record), agent + " pvb\n");
    EXPECT_TRUE(trace.contains("KZTVISIT: -> execKorvAgent pvb"));
    EXPECT_TRUE(trace.contains("KZTVISIT: execKorvAgent exec= '" + agent + "'"));
    EXPECT_TRUE(trace.contains("KZTVISIT: execKorvAgent cmd arg = 'pvb'"));
    EXPECT_TRUE(trace.contains("fork returned a child pid of " + std::to_string(pid)));

    // A missing program: the child ends at once and never runs the server's code.
    hsTestSettings().agent_path = dir_.file("absent");
    pid = HsMain::getInstance()->execKorvAgent("lpar");
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_TRUE(trace.contains("KZTVISID: execKorvAgent execvp failed!"));
}

TEST_F(HsMainTest, DumpStateLines) {
    FakeClock clock(100);
    HsMain::set_auto_discovery(false);
    HsMain::setKvoMTMS("7042-CR9*1234567");
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    {
        TraceCapture trace;
        HsMain::getInstance()->dumpState(out);
    }
    // The stream sets buf and size reliably only on a flush or close, so the string is built after
    // this. The buffer then belongs to the test, which frees it.
    fclose(out);
    std::string dump(buf, size);
    free(buf);
    for (const char* want : {
             "\n************ HsMain state:\n",
             "           auto discovery: stopped\n",
             "                in stasis: false\n",
             " temporary_disconnect_msg: 0x0\n",
             "                    hs_fd: -1\n",
             "            maximum_vport: 3\n",
             "   vslipd_network_address: 10.253.0.0/16\n",
             "                  KvoMTMS: '7042-CR9*1234567'\n",
             "        main_event_loop_timer: not set.\n",
             "  loop_timer_log_threshold_ms: 250\n",
             "         longest_loop_time_ms: 0\n",
             " quilSessionConfig[0x8000] up=0x1 dn=0x0 caplen=0d0\n",
             " quilSessionConfig[0x800e] up=0x1 dn=0x0 caplen=0d0\n",
             "\n**** List of current KEL Connection *****\n",
             "\n**** List of current RLD Connection *****\n",
             "**** End of HsMain state ***** \n",
         })
        EXPECT_NE(dump.find(want), std::string::npos) << want;
    // Together with the 0x800e line above, this fixes where the session table ends.
    EXPECT_EQ(dump.find("quilSessionConfig[0x800f]"), std::string::npos);
    // Object addresses print at full width.
    char ptr_line[64];
    snprintf(ptr_line, sizeof ptr_line, "              IoWatch ptr: 0x%lx\n",
             reinterpret_cast<unsigned long>(&HsMain::getInstance()->getIoWatch()));
    EXPECT_NE(dump.find(ptr_line), std::string::npos);
}

// A "-mtms=" override in the network configuration file reaches the global
// configuration (and so the peers) as it reaches the devices.
TEST_F(HsMainTest, MtmsOverrideReachesTheGlobalConfiguration) {
    hsTestSettings().hs_port = 0;  // any free port: the test must not hold the fixed ones
    hsTestSettings().peer_port = 0;
    hsTestSettings().data_dir = dir_.path();
    hsTestSettings().firmware_memory_path = dir_.file("no-firmware");
    writeFile(dir_.file("KvoNetConfig"), "VEV -mtms=TEST-CON*0001\n");
    HsMain::set_auto_discovery(false);
    HsMain* main_object = HsMain::getInstance();
    main_object->getClientManager().setVEVMode(STANDALONE_MODE);
    {
        TraceCapture trace;
        main_object->startPortMonitoring();
    }
    EXPECT_STREQ(HsMain::getKvoMTMS(), "TEST-CON*0001");
    EXPECT_EQ(GlobalConfig::getLocalKvoMtms(), "TEST-CON*0001");
}
