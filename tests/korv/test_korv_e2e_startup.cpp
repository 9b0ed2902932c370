// The real agent starting up in each mode, in its own namespace with a store
// of its own and a fake server sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "AgentRun.h"
#include "TraceCapture.h"

namespace {

// Makes comparisons independent of arrival order. Equal briefs collapse into one, so callers fix
// the number of reports by how many they read.
std::set<std::string> briefsOf(const std::vector<AgentReport>& rs) {
    std::set<std::string> out;
    for (const AgentReport& r : rs) out.insert(r.brief());
    return out;
}

TEST(AgentStartup, LparReportsDomainOwnManagerOwnElementsThenOtherManagers) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run;
    run.defaultInventory();
    // Holds the manager watch's first dispatch back, so the elements come first.
    run.store.addFault("delay kw_dispatch_1 1500");
    run.start({"lpar"});

    AgentReport domain = run.next();
    EXPECT_EQ(domain.brief(), "1/0/0 00000000 00000000 ");
    // 32 is the length of a report with neither password nor MTMS; the element check below adds
    // the MTMS length to the same base.
    EXPECT_EQ(domain.length(), 32);  // no key file in this run: the password is left out
    EXPECT_EQ(domain.mgr(), 0);
    AgentReport mine = run.next();
    // The third field is 1 for this console's own manager and 0 for another one. For an element it
    // is the slot letter's code, so slot A shows as 65.
    EXPECT_EQ(mine.brief(), "2/4/1 0a090909 0a09090a ");
    // A braced list evaluates its calls from left to right, so the three reports are read in
    // sequence; their order among themselves is left open.
    std::vector<AgentReport> elements = {run.next(), run.next(), run.next()};
    EXPECT_EQ(briefsOf(elements), (std::set<std::string>{"2/1/65 0a000101 0a000102 MT-11*S11",
                                                          "2/2/66 0a000103 00000000 MT-12*S12",
                                                          "2/1/65 0a000201 00000000 MT-21*S21"}));
    for (const AgentReport& e : elements) {
        EXPECT_EQ(e.mgr(), 0);
        EXPECT_EQ(e.currLen(), 0u);
        EXPECT_EQ(e.length(), 32 + e.mtmsLen());
    }
    EXPECT_EQ(run.next().brief(), "2/4/0 0a010102 00000000 ");
    // Registration repeats the own manager, both frames and the three elements.
    EXPECT_TRUE(run.waitForLog("Find duplicate obj", 6));
    // The duplicates found by the registration must end in the log and not reach the server a
    // second time.
    EXPECT_TRUE(run.quietFor(std::chrono::milliseconds(500)));
    EXPECT_EQ(run.sink.errors(), "");

    // Frames and elements were asked for with the console's own selections.
    const std::string m1 = KorvStore::handleText(K_MANAGER, 1);
    std::set<std::string> selections;
    for (const KorvCall& c : run.store.calls()) {
        // Lpar mode works with scope 1. The dispatch and end-session calls are accepted with
        // whatever scope they recorded.
        EXPECT_EQ(c.scope == 1 || c.name == "kw_dispatch_1" || c.name == "kw_end_session_1", true) << c.name;
        // A dash marks a call without a selection. The set merges repeats, so a query and a
        // registration using the same selection count once.
        if (c.selection != "-") selections.insert(c.cls + ": " + c.selection);
    }
    const std::string f1 = KorvStore::handleText(K_FRAME, 1), f2 = KorvStore::handleText(K_FRAME, 2);
    // Full equality also fails on any extra selection, such as one that names a frame of another
    // console.
    EXPECT_EQ(selections,
              (std::set<std::string>{
                  "Ventrix.hw_frame: Frame_ManagerRH_A = '" + m1 + "' || Frame_ManagerRH_B = '" + m1 + "'",
                  // Newest frame first; the leading blank stays.
                  "Ventrix.hw_element:  Element_FrameRH = '" + f2 + "' || Element_FrameRH = '" + f1 + "'"}));
    run.server.signal(SIGTERM);
    EXPECT_EQ(run.server.waitExit(), 15);
}

TEST(AgentStartup, PvbTalksToTheNamedServerWithScopeFourAndItsOwnLog) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run;
    run.defaultInventory();
    // Added before the start, so that the address given with -h already exists in the namespace
    // when the agent connects.
    run.server.addLoopbackAddress("10.0.0.5/32");
    run.start({"pvb", "-h", "10.0.0.5"});
    EXPECT_EQ(run.next().brief(), "1/0/0 00000000 00000000 ");
    std::vector<AgentReport> rest;
    // Two managers and four elements. Element 31 is among them, which lpar mode does not report on
    // the same inventory.
    for (int i = 0; i < 6; ++i) rest.push_back(run.next());
    // The own manager's place is fixed; the other reports may come in any order and are compared
    // as a set.
    EXPECT_EQ(rest[0].brief(), "2/4/1 0a090909 0a09090a ");
    // Every element and every other manager, whatever the frames.
    EXPECT_EQ(briefsOf(rest), (std::set<std::string>{"2/4/1 0a090909 0a09090a ", "2/4/0 0a010102 00000000 ",
                                                      "2/1/65 0a000101 0a000102 MT-11*S11",
                                                      "2/2/66 0a000103 00000000 MT-12*S12",
                                                      "2/1/65 0a000201 00000000 MT-21*S21",
                                                      "2/1/65 0a000301 00000000 MT-31*S31"}));
    // In this mode and in traz the field is 1, where lpar mode sends 0.
    for (const AgentReport& r : rest) EXPECT_EQ(r.mgr(), 1);
    EXPECT_GE(run.count("Socket Open.", "vessold.logpvb"), 1);
    EXPECT_FALSE(fileExists(run.logPath("vessold.log")));
    for (const KorvCall& c : run.store.calls())
        if (c.name == "kw_start_session_3") {
            EXPECT_EQ(c.scope, 4);
        }
    run.server.signal(SIGTERM);
    EXPECT_EQ(run.server.waitExit(), 15);
}

TEST(AgentStartup, TrazWatchesNoManagers) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run;
    run.defaultInventory();
    run.start({"traz"});
    EXPECT_EQ(run.next().brief(), "1/0/0 00000000 00000000 ");
    std::vector<AgentReport> elements;
    // The same four elements as in pvb mode, with no manager report before or between them.
    for (int i = 0; i < 4; ++i) elements.push_back(run.next());
    for (const AgentReport& e : elements) {
        EXPECT_EQ(e.type() == 1 || e.type() == 2, true) << e.brief();
        EXPECT_EQ(e.mgr(), 1);
    }
    // The log file has to be named, since this mode writes to a file of its own.
    EXPECT_TRUE(run.waitForLog("Enter event_dispatcher_thread with type 0", 1, E2eServer::kWait, "vessold.logtraz"));
    EXPECT_TRUE(run.quietFor(std::chrono::milliseconds(300)));
    // Stronger than the absence of manager reports: no recorded call may even name the manager
    // class.
    for (const KorvCall& c : run.store.calls()) EXPECT_NE(c.cls, "Ventrix.hw_manager") << c.name;
    // The local address serves to pick out the own manager, and without managers it is not looked
    // up.
    EXPECT_EQ(run.count("In the getlocaladress function", "vessold.logtraz"), 0);
    run.server.signal(SIGTERM);
    EXPECT_EQ(run.server.waitExit(), 15);
}

TEST(AgentStartup, ThisConsolesManagerIsFoundThroughTheLoopback) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run;
    run.store.manager(1, "KVO", "10.1.1.1");
    // The second address is the loopback one, which marks this manager as the console's own. It is
    // therefore reported before manager 1, in spite of its higher number.
    run.store.manager(2, "QRV_MS", "10.1.1.2", "127.0.0.1");
    run.start({"lpar"});
    EXPECT_EQ(run.next().brief(), "2/4/1 0a010102 7f000001 ");
    EXPECT_EQ(run.next().brief(), "2/4/0 0a010101 00000000 ");
    // With no frame in the store there is no element to report, and the agent keeps running until
    // the signal.
    EXPECT_TRUE(run.waitForLog("No frame founded"));
    run.server.signal(SIGTERM);
    EXPECT_EQ(run.server.waitExit(), 15);
}

TEST(AgentStartup, WithoutAnyIPv4AddressTheAgentEndsWithTwo) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run;
    run.store.manager(1, "KVO", "10.9.9.9");
    // With the loopback down the agent's namespace has no IPv4 address left to compare with the
    // manager's.
    run.server.setLoopbackUp(false);
    run.start({"test"}, false);
    EXPECT_EQ(run.server.waitExit(), 2);
    std::vector<std::string> lines = run.lines();
    // SIGINT also ends the agent with 2 and the same exit line, so this message is what identifies
    // the cause.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Can not find local ip address"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "main:exit_routine(0x2) [0d2]"), lines.end());
    EXPECT_EQ(lines.back(), "Stopping the agent");
}

TEST(AgentStartup, TestModeRunsWithoutAServerAndLogsNoPassword) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run;
    run.defaultInventory();
    // A stored password whose bytes are plain text: none of it may reach the log.
    const std::string planted = "50fb528c5acbf72a4c2f6d1fe8b1";  // "Planted-Secret"
    run.store.put(K_ELEMENT, 11,
                  {{"Element_Type", "KEL"}, {"Element_IP_A", "10.0.1.1"}, {"Element_MTMS", "MT-11*S11"},
                   {"Element_Password", planted}, {"Element_Change_Password", planted},
                   {"Element_FrameRH", KorvStore::ref(K_FRAME, 1)}, {"Element_Slot", "A"}});
    run.store.domain(1, planted);
    run.start({"test"}, false);
    EXPECT_TRUE(run.waitForLog("Enter event_dispatcher_thread with type 1"));
    EXPECT_TRUE(run.waitForLog("Find duplicate obj", 6));
    // Sends the planted value through a second path as well, the one for an element of unknown
    // type, which logs a complaint instead of a report.
    run.store.put(K_ELEMENT, 11,
                  {{"Element_Type", "UNKNOWN"}, {"Element_Password", planted},
                   {"Element_FrameRH", KorvStore::ref(K_FRAME, 1)}});
    EXPECT_TRUE(run.waitForLog("Unknow attrs"));
    run.server.signal(SIGTERM);
    EXPECT_EQ(run.server.waitExit(), 15);
    std::string log = readFile(run.logPath());
    // Looks for the decoded text and, on the next line, for the hex form as it was stored.
    EXPECT_EQ(log.find("Planted"), std::string::npos);
    EXPECT_EQ(log.find(planted), std::string::npos);
    EXPECT_GE(run.count("Sending out message"), 5);
    // The values are planted but this run has no key file, so they count as not set.
    EXPECT_GE(run.count("    current password not set, new password not set"), 5);
    // Messages are logged as sent out, yet no connection was opened.
    EXPECT_EQ(run.count("Socket Open."), 0);
}

}  // namespace
