// A cluster console with the real agent: the server starts vessold, the agent
// reads the inventory stand-in (written from outside through the bind over
// its store), decrypts the stored passwords with the key that mkkelkey wrote
// and reports; the server logs in to fake service processors (processes of
// their own, library framing, command and stream port) that accept only their
// own password. Every server start costs the agent a 10 s connect retry, so
// each run below serves many checks.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "E2eStandaloneKit.h"
#include "KorvStore.h"
#include "StoredPassword.h"
#include "TraceCapture.h"

namespace {

using std::chrono::seconds;

const std::string kKeyHex = "8e1f0a4c2b7d9a6e5f3c1b0d2e4a6c8e9b7d5f3a1c0e2b4d6f8a9c7e5b3d1f0a";

// The plain passwords; none may reach a log, a dump or an output.
const std::string kDomain = "Dom41n-Secret-D";
const std::string kP1 = "Sp1-Current-P1";
const std::string kP1b = "Sp1-Changed-P1b!";
const std::string kP2 = "Sp1-Next-P2";

constexpr uint16_t kStreamPort = 30001;
// The inventory's MTMS of SP1..SP4, as each fake's version reply gives it too.
const std::vector<std::string> kMtms = {"", "9119-MME*SER0001", "9119-MME*SER0002", "9119-MME*SER0003",
                                        "9119-MME*SER0004"};
// Service processor n answers on 127.0.0.(n + 1).
std::string spAddress(int n) { return "127.0.0." + std::to_string(n + 1); }

const seconds kAgentWait{40};  // the agent's 10 s connect retry, then its reports

std::string storedHex(const std::string& plain) { return toHex(storedPassword(kKeyHex, plain)); }

struct Element {
    std::string type = "KEL";
    std::string ip_a, ip_b;
    std::string mtms;
    uint32_t frame = 1;
    std::string password_hex, new_password_hex;
};

void putElement(KorvStore& store, uint32_t id, const Element& e) {
    KorvFields f = {{"Element_Type", e.type},
                    {"Element_IP_A", e.ip_a},
                    {"Element_IP_B", e.ip_b},
                    {"Element_MTMS", e.mtms},
                    {"Element_JNX_Name", "jnx" + std::to_string(id)},
                    {"Element_FrameRH", KorvStore::ref(K_FRAME, e.frame)},
                    {"Element_Slot", "A"}};
    if (!e.password_hex.empty()) f.push_back({"Element_Password", e.password_hex});
    if (!e.new_password_hex.empty()) f.push_back({"Element_Change_Password", e.new_password_hex});
    store.put(K_ELEMENT, id, f);
}

// The dump's block of the service-processor record with this MTMS ("" when none).
std::string recordOf(const std::string& dump, const std::string& mtms) {
    size_t at = dump.find("mtms: '" + mtms + "'");
    if (at == std::string::npos) return "";
    size_t start = dump.rfind("KelConnectionRecord vport:", at);
    size_t end = dump.find("\n\n", at);
    return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The field line "<name>: <value>" of a dump block, value only.
std::string fieldOf(const std::string& block, const std::string& name) {
    size_t at = block.find(" " + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return block.substr(at, block.find('\n', at) - at);
}

// The addresses of the global address query: this console first, then its peers.
std::vector<uint32_t> globalAddresses(const E2eServer& server) {
    std::vector<uint32_t> out;
    HsTestClient client = localClient(server);
    HsFrame answer;
    if (!client.connected() || !client.send(HsFrame::request(0x10, 0x26)) || !readAnswer(client, 0x10, 0x27, answer))
        return out;
    for (size_t at = 0; at + 100 <= answer.payload.size(); at += 100) {
        uint32_t address;
        memcpy(&address, answer.payload.data() + at + 1, 4);
        out.push_back(address);
    }
    return out;
}

class ClusterConsole : public ::testing::Test {
protected:
    ClusterConsole() : server_(builtE2eBinaries()), store_(server_.bindFolder("/var/opt/korv-standin")) {
        etc_opt_ = server_.bindFolder("/etc/opt");
    }
    ~ClusterConsole() override {
        if (!::testing::Test::HasFailure()) return;
        std::string log = agentLog();
        if (log.size() > 30000) log = "[...]\n" + log.substr(log.size() - 30000);
        printf("---- %s:\n%s", agentLogName().c_str(), log.c_str());
    }

    void plantKey() { ASSERT_TRUE(writeKelKey(HS_E2E_MKKELKEY, etc_opt_, kKeyHex)); }

    // The domain, this console's manager (10.9.9.9) and another (10.9.9.10),
    // frame 1 of this console with SP1, SP2 and SP4, frame 2 of the other with SP3.
    void plantInventory() {
        store_.domain(1, storedHex(kDomain));
        store_.manager(1, "KVO", "10.9.9.9");
        store_.manager(2, "KVO", "10.9.9.10");
        store_.frame(1, 1);
        store_.frame(2, 2);
        putSp1(spAddress(1), "", storedHex(kP1));
        putElement(store_, 2, spElement(2));
        Element sp3 = spElement(3);
        sp3.frame = 2;
        putElement(store_, 3, sp3);
        // Format version 2: the layer refuses it and the record goes without a password.
        Element sp4 = spElement(4);
        sp4.password_hex = "02" + storedHex(kP1).substr(2);
        putElement(store_, 4, sp4);
        server_.addLoopbackAddress("10.9.9.9/32");
    }

    Element spElement(int n) {
        Element e;
        e.ip_a = spAddress(n);
        e.mtms = kMtms[n];
        return e;
    }

    void putSp1(const std::string& ip_a, const std::string& ip_b, const std::string& password_hex) {
        Element e = spElement(1);
        e.ip_a = ip_a;
        e.ip_b = ip_b;
        e.password_hex = password_hex;
        e.new_password_hex = storedHex(kP2);
        putElement(store_, 1, e);
    }

    // Fakes of SP1..SP4, started with the namespace, each with its stream port.
    void startFakes(const std::vector<std::string>& passwords) {
        for (int n = 1; n <= 4; ++n) {
            FakeSetup setup;
            setup.octet = n + 1;
            setup.mode = "wirl";
            setup.stream_port = kStreamPort;
            setup.password = passwords[n];
            setup.serial = "SER000" + std::to_string(n);
            fakes_.emplace_back(new FakeHandle(server_, setup));
            fakes_.back()->startBeforeServer();
        }
    }
    FakeHandle& sp(int n) { return *fakes_[n - 1]; }

    void startServer() {
        server_.setAgentProgram(builtE2eBinaries().vessold);
        server_.start({"no_auto"});
        ASSERT_TRUE(server_.waitReady());
    }

    std::string agentLogName() const { return mode_ == "pvb" ? "vessold.logpvb" : "vessold.log"; }
    std::string agentLog() const { return readFile(server_.root() + "/plw/log/" + agentLogName()); }
    int agentCount(const std::string& needle) const {
        std::string log = agentLog();
        int n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
        return n;
    }
    bool waitForAgent(const std::string& needle, int n = 1, std::chrono::milliseconds timeout = kAgentWait) const {
        return server_.waitUntil([&] { return agentCount(needle) >= n; }, timeout);
    }

    // The agent's process as the host sees it: the server's child named vessold.
    pid_t agentPid() const {
        std::string base = "/proc/" + std::to_string(server_.pid()) + "/task/" + std::to_string(server_.pid());
        std::istringstream children(readFile(base + "/children"));
        pid_t child;
        while (children >> child)
            if (readFile("/proc/" + std::to_string(child) + "/comm") == "vessold\n") return child;
        return -1;
    }

    // A record per MTMS in the dump, or none; "" when the dump did not come.
    std::string dump() {
        std::string text = server_.requestDump();
        EXPECT_FALSE(text.empty()) << "no dump";
        return text;
    }
    bool waitForRecords(const std::vector<std::string>& present, const std::vector<std::string>& absent) {
        return server_.waitUntil([&] {
            std::string text = server_.requestDump();
            for (const std::string& mtms : present)
                if (recordOf(text, mtms).empty()) return false;
            for (const std::string& mtms : absent)
                if (!recordOf(text, mtms).empty()) return false;
            return true;
        });
    }
    bool waitForRecords(const std::vector<int>& present, const std::vector<int>& absent) {
        std::vector<std::string> with, without;
        for (int n : present) with.push_back(kMtms[n]);
        for (int n : absent) without.push_back(kMtms[n]);
        return waitForRecords(with, without);
    }

    // The agent's state dump: it logs its lines and runs on.
    void dumpAgent() {
        pid_t agent = agentPid();
        ASSERT_GT(agent, 0);
        int before = agentCount("KZTVMAND: Done dumping hardware server state.");
        kill(agent, SIGUSR1);
        EXPECT_TRUE(waitForAgent("KZTVMAND: Done dumping hardware server state.", before + 1));
        EXPECT_EQ(agent, agentPid()) << "the agent ended after its dump";
    }

    // SIGTERM to the server: status 15, the agent ends through its exit routine.
    void shutDown() {
        server_.signal(SIGTERM);
        EXPECT_EQ(15, server_.waitExit(seconds(30)));
        std::vector<std::string> lines;
        std::istringstream in(agentLog());
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_NE(std::string::npos, lines.back().find("Stopping the agent")) << lines.back();
        size_t at = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find("main:exit_routine(") != std::string::npos) at = i;
        ASSERT_LT(at + 2, lines.size()) << agentLog();
        EXPECT_NE(std::string::npos, lines[at].find(": main:exit_routine(0xf) [0d15]")) << lines[at];
        EXPECT_NE(std::string::npos, lines[at + 1].find(": KZTVMAND: [bt] Execution path:")) << lines[at + 1];
        EXPECT_NE(std::string::npos, lines[at + 2].find(": KZTVMAND: [bt] ")) << lines[at + 2];
        EXPECT_EQ(0, server_.agentsLeftRunning());
    }

    // No plain password in any file under /var/plw/log, on either program's
    // output, or in the dumps.
    void expectNoPlainPassword() {
        for (const std::string& secret : {kDomain, kP1, kP1b, kP2}) expectNoSecret(server_, secret);
        expectNoSanitizerReport(server_);
    }

    E2eServer server_;
    KorvStore store_;
    std::string etc_opt_;
    std::string mode_ = "lpar";
    std::vector<std::unique_ptr<FakeHandle>> fakes_;
};

TEST_F(ClusterConsole, LparInventoryReachesTheServerFollowsChangesAndKeepsThePasswordsSecret) {
    E2E_REQUIRE_NAMESPACES();
    plantKey();
    plantInventory();
    startFakes({"", kP1, kDomain, kDomain, kDomain});
    server_.setMgmtsvr(FakeCommand::exits(0));
    server_.setVindrelLines({"Name         OpState RSCTActiveVersion", "ClusterPeerDomain Online 3.2.4.0"});
    ASSERT_NO_FATAL_FAILURE(startServer());

    // The server in cluster mode starts the agent in "lpar"; the agent connects on its retry.
    EXPECT_EQ(1, server_.countInLog("   : In cluster mode "));
    EXPECT_EQ(1, server_.countInLog("KZTVISIT: execKorvAgent exec= '/opt/plw/ostrand/vessold'"));
    EXPECT_EQ(1, server_.countInLog("KZTVISIT: execKorvAgent cmd arg = 'lpar'"));
    ASSERT_TRUE(waitForAgent("Socket Open.")) << agentLog();

    // SP1 logs in with P1, SP2 and SP4 (reported without a password) with the
    // domain password; their stream links (partition management) too.
    {
        SCOPED_TRACE("lpar start-up");
        for (int n : {1, 2, 4}) {
            EXPECT_TRUE(server_.waitUntil([&] { return sp(n).count(kPairLimits) >= 1; }, kAgentWait)) << "SP" << n;
            EXPECT_TRUE(sp(n).waitFor(kPairLimits, 1, true)) << "SP" << n << " stream";
        }
        // SP4's value is refused by the framing check (the element query and the
        // watch's registration each read it).
        EXPECT_GE(agentCount("pw_decrypt: pexa_aes256_decrypt_message failed 7"), 1);
        std::string text = dump();
        for (int n : {1, 2, 4}) {
            std::string record = recordOf(text, kMtms[n]);
            ASSERT_FALSE(record.empty()) << kMtms[n] << "\n" << text;
            EXPECT_EQ("A", fieldOf(record, "slot"));
            EXPECT_EQ("is set", fieldOf(record, "authtok"));
            EXPECT_EQ("'" + spAddress(n) + "'", fieldOf(record, "hostname"));
            EXPECT_EQ("30000, 30001", fieldOf(record, "tcp ports (cmd, stream)"));
            EXPECT_EQ("1", fieldOf(record, "wirl_stat"));
        }
        // SP3 belongs to the other console's frame.
        EXPECT_TRUE(recordOf(text, kMtms[3]).empty());
        EXPECT_EQ(0, sp(3).count(kPairVersion));
        // The other console is a peer.
        EXPECT_TRUE(server_.waitUntil([&] {
            std::vector<uint32_t> addresses = globalAddresses(server_);
            return addresses.size() >= 2 && addresses[1] == 0x0A09090Au;
        })) << "10.9.9.10 not among the peers";
    }

    {
        SCOPED_TRACE("P1 changed to P1' in the store");
        putSp1(spAddress(1), "", storedHex(kP1b));
        ASSERT_TRUE(server_.waitForLog("Receive Change Cmd from KORV, using Current Password", 1, kAgentWait));
        ASSERT_TRUE(sp(1).command("password " + kP1b));
        int ups = sp(1).count(kPairLimits);
        int connections = sp(1).connections();
        const std::string down = "LINE_UP(0x0) => LINE_DOWN(0x8000)";
        int downs = server_.countInLog(down);
        ASSERT_TRUE(sp(1).command("close"));
        // Once the link's end has armed the record's reconnect alarm (20 s
        // ahead), it is crossed on the server's clock.
        ASSERT_TRUE(server_.waitForLog(down, downs + 1));
        ASSERT_TRUE(server_.waitUntil([&] {
            int left = -1;
            std::string alarm = fieldOf(recordOf(server_.requestDump(), kMtms[1]), "alarm");
            return sscanf(alarm.c_str(), "expires in %d sec", &left) == 1 && left >= 10 && left <= 20;
        })) << "no reconnect alarm";
        server_.setUptimeOffset(25);
        EXPECT_TRUE(server_.waitUntil([&] { return sp(1).connections() > connections; }));
        EXPECT_TRUE(sp(1).waitFor(kPairLimits, ups + 1)) << "SP1 did not log in with P1'";
    }

    {
        SCOPED_TRACE("address B added to SP1");
        putSp1(spAddress(1), "127.0.0.6", storedHex(kP1b));
        ASSERT_TRUE(server_.waitForLog("Receive Change Cmd from KORV, using Current Password", 2, kAgentWait));
        std::string record = recordOf(dump(), kMtms[1]);
        EXPECT_NE(std::string::npos, record.find("0x7f000002")) << record;
        EXPECT_NE(std::string::npos, record.find("0x7f000006")) << record;
    }

    {
        SCOPED_TRACE("hostile inventory rows");
        const int refused = agentCount("pw_decrypt: pexa_aes256_decrypt_message failed 7");
        Element huge = spElement(1);
        huge.ip_a = "127.0.0.50";
        huge.mtms = std::string(70000, 'M');
        putElement(store_, 50, huge);
        Element no_address = spElement(1);
        no_address.ip_a = "not-an-address";
        no_address.mtms = "MT-BAD*ADDR";
        putElement(store_, 51, no_address);
        Element unknown = spElement(1);
        unknown.type = "TOASTER";
        unknown.ip_a = "127.0.0.52";
        unknown.mtms = "MT-BAD*TYPE";
        putElement(store_, 52, unknown);
        Element short_value = spElement(1);
        short_value.ip_a = "127.0.0.53";
        short_value.mtms = "MT-BAD*SHORT";
        short_value.password_hex = storedHex(kP1).substr(0, 40);
        putElement(store_, 53, short_value);
        Element long_plain = spElement(1);
        long_plain.ip_a = "127.0.0.54";
        long_plain.mtms = "MT-BAD*LONG";
        long_plain.password_hex = storedHex(std::string(300, 'L'));
        putElement(store_, 54, long_plain);

        EXPECT_TRUE(waitForAgent("does not fit the 16-bit length, not sent"));
        EXPECT_TRUE(waitForAgent("Unknow attrs"));
        EXPECT_TRUE(waitForAgent("pw_decrypt: pexa_aes256_decrypt_message failed 7", refused + 1));
        EXPECT_TRUE(waitForAgent("pw_decrypt: plain length 300 too long"));
        EXPECT_TRUE(server_.waitForLog("Adding New Kel Connection 0"));
        // The two values that do not decrypt leave records without a password.
        ASSERT_TRUE(waitForRecords({kMtms[1], kMtms[2], kMtms[4], "MT-BAD*SHORT", "MT-BAD*LONG"}, {kMtms[3]}));
        std::string text = dump();
        EXPECT_TRUE(recordOf(text, "MT-BAD*ADDR").empty());
        EXPECT_TRUE(recordOf(text, "MT-BAD*TYPE").empty());
        EXPECT_EQ(std::string::npos, text.find("MMMMMMMM"));
        // Both programs serve on; SP2's link was never touched.
        HsTestClient client = localClient(server_);
        EXPECT_TRUE(versionAnswered(client, 0x30));
        EXPECT_EQ(1, sp(2).connections());
        EXPECT_GT(agentPid(), 0);
    }

    {
        SCOPED_TRACE("SP1 removed from the store");
        store_.remove(K_ELEMENT, 1);
        EXPECT_TRUE(server_.waitForLog("removetConnection for KEL", 1, kAgentWait));
        EXPECT_TRUE(waitForRecords({2, 4}, {1}));
        EXPECT_TRUE(server_.waitUntil([&] { return !sp(1).connected(); })) << "SP1's link stays";
    }

    {
        SCOPED_TRACE("frame F1 removed and added again");
        int removals = server_.countInLog("removetConnection for KEL");
        int sp2_ups = sp(2).count(kPairLimits), sp4_ups = sp(4).count(kPairLimits);
        store_.remove(K_FRAME, 1);
        EXPECT_TRUE(waitForAgent("No frame founded"));
        EXPECT_TRUE(waitForRecords({}, {2, 4}));
        EXPECT_GE(server_.countInLog("removetConnection for KEL"), removals + 2);
        store_.frame(1, 1);
        EXPECT_TRUE(waitForRecords({2, 4}, {1, 3}));
        EXPECT_TRUE(server_.waitUntil([&] { return sp(2).count(kPairLimits) > sp2_ups; }, kAgentWait));
        EXPECT_TRUE(server_.waitUntil([&] { return sp(4).count(kPairLimits) > sp4_ups; }, kAgentWait));
    }

    {
        SCOPED_TRACE("secrets and shutdown");
        dumpAgent();
        dump();
        shutDown();
        expectNoPlainPassword();
    }
}

TEST_F(ClusterConsole, PvbAgentReportsEveryElementForNetworkManagement) {
    E2E_REQUIRE_NAMESPACES();
    mode_ = "pvb";
    plantKey();
    plantInventory();
    startFakes({"", kP1, kDomain, kDomain, kDomain});
    server_.setMgmtsvr(FakeCommand::exits(1));
    ASSERT_NO_FATAL_FAILURE(startServer());

    EXPECT_EQ(1, server_.countInLog("KZTVISIT: execKorvAgent cmd arg = 'pvb'"));
    ASSERT_TRUE(waitForAgent("Socket Open.")) << agentLog();
    EXPECT_FALSE(fileExists(server_.root() + "/plw/log/vessold.log"));

    // Every element, SP3 included, logs in; without partition management no stream link.
    for (int n = 1; n <= 4; ++n)
        EXPECT_TRUE(server_.waitUntil([&] { return sp(n).count(kPairLimits) >= 1; }, kAgentWait)) << "SP" << n;
    std::string text = dump();
    for (int n = 1; n <= 4; ++n) {
        std::string record = recordOf(text, kMtms[n]);
        ASSERT_FALSE(record.empty()) << kMtms[n];
        EXPECT_EQ("is set", fieldOf(record, "authtok"));
        EXPECT_EQ(0, sp(n).count(kPairVersion, true)) << "SP" << n << " stream";
    }

    dumpAgent();
    shutDown();
    expectNoPlainPassword();
}

}  // namespace
