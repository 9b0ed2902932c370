// The agent's reports against a small record table: built as the agent
// writes them and handed to the main object as the local link does. Records
// with addresses off this machine are only looked at, never connected (links
// are not made); the live cases use a fake on 127.0.0.x in the test's own
// network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>

#include "AgentReports.h"
#include "CaseName.h"
#include "E2eHarness.h"
#include "FakeClient.h"
#include "FakeClock.h"
#include "FakeServiceProcessor.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelConnectionRecord.h"
#include "Message.h"
#include "PrivateNetwork.h"
#include "RecordingClient.h"
#include "RlqConnectionRecord.h"
#include "TraceCapture.h"
#include "hs_agent_report.h"

namespace {

constexpr uint32_t k10_0_0_5 = 0x0A000005;
constexpr uint32_t k10_0_1_5 = 0x0A000105;
constexpr uint32_t k10_0_0_6 = 0x0A000006;
constexpr uint32_t k10_0_0_7 = 0x0A000007;
constexpr uint32_t k10_0_1_7 = 0x0A000107;
constexpr uint32_t k10_0_2_7 = 0x0A000207;

// Fills the fields of one report. The defaults, role 'A' and management type 0, fit the records
// that kel() and rlq() plant, so a test names them only when it wants something else.
AgentReportFields report(uint8_t action, uint8_t type, uint32_t ip_a, uint32_t ip_b, const std::string& mtms,
                       const std::string& pwd1 = "", const std::string& pwd2 = "", uint8_t role = 'A',
                       uint8_t mgr = 0) {
    AgentReportFields s;
    s.action = action;
    s.type = type;
    s.role = role;
    s.mgr = mgr;
    s.ip_a = ip_a;
    s.ip_b = ip_b;
    s.mtms = mtms;
    s.pwd1 = pwd1;
    s.pwd2 = pwd2;
    return s;
}

// Each test plants records or peers, hands reports to the main object through apply() and then
// looks at the record lists, the configuration and the trace. The link factory makes no links, so
// a record's state changes only through the report.
class AgentReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_LOOPBACK();
        // The main object and the record lists are shared by the whole process, so whatever an
        // earlier test left is cleared before anything is set up.
        resetLinkWorld();
        clock_.reset(new FakeClock(1000));
        hsTestSettings().data_dir = dir_.path();
        hsTestSettings().hs_port = 0;
        hsTestSettings().peer_port = 0;
        hsTestSettings().console_version_command = dir_.file("no-plw");
        main_ = HsMain::getInstance();
        main_->getIoWatch().setTimeout(5);
        manager().setVEVMode(CLUSTER_MODE);
        HsMain::setDeviceLinkFactory(&no_links_);
        agent_ = new RecordingClient();
        // The reports carry this number as their sender, so answers to the agent end up in its
        // received list.
        agent_number_ = manager().addClient(agent_);
    }
    void TearDown() override {
        // Runs while the fixture's members still exist: the factory and the clock must not be
        // destroyed while the main object can still use them.
        resetLinkWorld();
        hsTestSettings() = HsSettings();
    }
    ClientManager& manager() { return main_->getClientManager(); }
    GlobalConfig& config() { return main_->getGlobalConfig(); }
    void apply(const AgentReportFields& fields) { apply(agentReportPayload(fields)); }
    void apply(const std::vector<uint8_t>& payload) {
        // The payload is wrapped in a frame and turned into a message, so the tests use the same
        // form as the local link.
        Message* m = agentReportMessage(agentReportFrame(payload), agent_number_);
        HsMain::processRMHsAsync(m);
        // Processing does not take over the message; it is freed here.
        delete m;
    }
    KelConnectionRecord* kel(const std::string& host, const std::string& mtms, KelConnectionState state = LINE_DOWN) {
        KelConnectionRecord* r = new KelConnectionRecord(host);
        r->mtms = mtms;
        r->slot = 'A';
        r->connection_state = state;
        r->vport = HsMain::allocateVport();
        HsMain::s_kelConnectList.push_back(r);
        return r;
    }
    // The same for a power controller, kept in a list of its own. Both lists may hold the same
    // mtms and address, which the change test relies on.
    RlqConnectionRecord* rlq(const std::string& host, const std::string& mtms, KelConnectionState state = LINE_DOWN) {
        RlqConnectionRecord* r = new RlqConnectionRecord(host);
        r->mtms = mtms;
        r->slot = 'A';
        r->connection_state = state;
        r->vport = HsMain::allocateVport();
        HsMain::s_rlqConnectList.push_back(r);
        return r;
    }
    size_t kels() const { return HsMain::s_kelConnectList.size(); }
    size_t rlqs() const { return HsMain::s_rlqConnectList.size(); }

    TempDir dir_;
    std::unique_ptr<FakeClock> clock_;
    NoDeviceLinks no_links_;
    HsMain* main_ = nullptr;
    RecordingClient* agent_ = nullptr;
    int agent_number_ = 0;
};

// ------------------------------------------------------------ domain password

TEST_F(AgentReportTest, DomainPasswordWithAnyTypeStoresItAndRetriesFailedLogins) {
    // The type has no meaning for a domain password, so even 9, which the add test treats as
    // unknown, must work.
    for (uint8_t type : {0, 1, 4, 9}) {
        SCOPED_TRACE(static_cast<int>(type));
        KelConnectionRecord* failed = kel("10.0.0.5", "M*1", JNX_AUTHENTICATION_FAILED);
        // The control record: a link that is up must not be disturbed by the new password.
        KelConnectionRecord* up = kel("10.0.0.6", "M*2", LINE_UP);
        RlqConnectionRecord* pc = rlq("10.0.0.7", "P*1", JNX_AUTHENTICATION_FAILED);
        // A different password in each round, so a value left by the previous round cannot pass.
        std::string domain = "dom" + std::to_string(type);
        TraceCapture trace;
        apply(report(RM_ACTION_DOMAIN_PWD, type, 0, 0, "", domain));
        EXPECT_EQ(manager().getDomainPWD(), domain);
        EXPECT_EQ(main_->getDomainPWDString(), domain);
        // Going from failed login to LINE_DOWN is what makes the record eligible for a new attempt
        // with the new password.
        EXPECT_EQ(failed->connection_state, LINE_DOWN);
        EXPECT_EQ(up->connection_state, LINE_UP);
        EXPECT_EQ(pc->connection_state, LINE_DOWN);
        EXPECT_TRUE(trace.contains("Got a new Domain password, check all connection records"));
        // The trace reports the event but must not show the password itself.
        EXPECT_FALSE(trace.contains(domain));
        resetLinkWorld();
        // The reset invalidates the earlier pointers, so the main object is fetched again and the
        // set-up for mode, factory and agent is repeated.
        main_ = HsMain::getInstance();
        manager().setVEVMode(CLUSTER_MODE);
        HsMain::setDeviceLinkFactory(&no_links_);
        agent_ = new RecordingClient();
        agent_number_ = manager().addClient(agent_);
    }
}

// ------------------------------------------------------------ adds

TEST_F(AgentReportTest, ServiceProcessorWithTwoAddressesIsOneRecord) {
    TraceCapture trace;
    // Uses values other than the defaults for role and management type, so the checks on slot and
    // management type below cannot pass by accident.
    apply(report(RM_ACTION_ADD, RM_TYPE_KEL, k10_0_0_5, k10_0_1_5, "9119-MME*10ABCDE", "p1", "p2", 'B', 1));
    // The report is handled once per address. The first pass makes the record, and the second
    // finds it and only adds its address.
    ASSERT_EQ(kels(), 1u);
    EXPECT_EQ(rlqs(), 0u);
    KelConnectionRecord* r = HsMain::s_kelConnectList.front();
    EXPECT_EQ(r->hostname, "10.0.0.5");
    EXPECT_TRUE(r->ip_record.isExist(k10_0_0_5));
    EXPECT_TRUE(r->ip_record.isExist(k10_0_1_5));
    EXPECT_EQ(r->mtms, "9119-MME*10ABCDE");
    EXPECT_EQ(r->slot, 'B');
    EXPECT_EQ(r->management_type, NETWORK_MANAGEMENT);
    // The first password is both the one in use and the first entry of the list; the second is
    // only kept in the list.
    EXPECT_EQ(r->authtok, "p1");
    EXPECT_EQ(r->pwdList[0], "p1");
    EXPECT_EQ(r->pwdList[1], "p2");
    EXPECT_NE(r->authtok_last_upd_timestamp, 0u);
    // The maximum starts at 3. A service processor takes two numbers, so the record gets base + 3
    // and base + 4 and the maximum ends at 5.
    uint32_t base = config().getGlobalVport();
    EXPECT_EQ(r->vport, base + 3);
    EXPECT_EQ(r->stream_vport, base + 4);
    EXPECT_EQ(main_->getMaximumVport(), 5);  // the second call gave its two back
    EXPECT_TRUE(trace.contains("Adding New Kel Connection 167772165"));
    EXPECT_TRUE(trace.contains("KZTVHSMT: <- HsMain::auto_discover find same kel"));

    // The same report again: both addresses are known.
    apply(report(RM_ACTION_ADD, RM_TYPE_KEL, k10_0_0_5, k10_0_1_5, "9119-MME*10ABCDE", "p1", "p2", 'B', 1));
    // A repeated report may add neither a record nor a port number; otherwise each repetition
    // would use up more of them.
    EXPECT_EQ(kels(), 1u);
    EXPECT_EQ(main_->getMaximumVport(), 5);
    // The capture has run since the start of the test, so this covers both reports.
    EXPECT_FALSE(trace.contains("p1"));
}

TEST_F(AgentReportTest, AddTable) {
    struct Case {
        const char* name;
        AgentReportFields fields;
        size_t kels, rlqs;
        // Counted from 3: a service processor adds two, a power controller one, and a report that
        // makes no record leaves it at 3.
        int maximum_vport;
        const char* trace;
    };
    const Case cases[] = {
        {"NoSecondAddressNoMtms", report(RM_ACTION_ADD, RM_TYPE_KEL, k10_0_0_5, 0, ""), 1, 0, 5,
         "Adding New Kel Connection"},
        {"PowerController", report(RM_ACTION_ADD, RM_TYPE_RLD, k10_0_0_5, k10_0_1_5, "8205*1"), 0, 1, 4,
         "KZTVHSMT: <- HsMain::auto_discover find same rlq"},
        {"Switch", report(RM_ACTION_ADD, RM_TYPE_IB_SWITCH, k10_0_0_5, 0, "S*1"), 0, 0, 3, "Adding New IB Connection"},
        {"UnknownType", report(RM_ACTION_ADD, 9, k10_0_0_5, 0, "S*1"), 0, 0, 3, "Adding UNKNOW Connection "},
        {"ServiceProcessorOfManagementTypeTwo", report(RM_ACTION_ADD, RM_TYPE_KEL, k10_0_0_5, 0, "M*1", "", "", 'A', 2),
         0, 0, 3, "KZTVHSMF: agent report for management type 2 ignored"},
        {"PowerControllerOfManagementType255", report(RM_ACTION_ADD, RM_TYPE_RLD, k10_0_0_5, 0, "M*1", "", "", 'A', 255),
         0, 0, 3, "KZTVHSMF: agent report for management type 255 ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        // The last two cases have valid types but a management type of 2 or 255, which is turned
        // away before a record is made.
        apply(c.fields);
        EXPECT_EQ(kels(), c.kels);
        EXPECT_EQ(rlqs(), c.rlqs);
        EXPECT_EQ(main_->getMaximumVport(), c.maximum_vport);
        EXPECT_TRUE(trace.contains(c.trace));
        if (c.rlqs == 1) {
            RlqConnectionRecord* r = HsMain::s_rlqConnectList.front();
            EXPECT_EQ(r->connection_type, ZK_RLD_KEL);
            // As with the service processor, the second address joins the record made for the
            // first.
            EXPECT_TRUE(r->ip_record.isExist(k10_0_1_5));
            EXPECT_EQ(r->hostname, "10.0.0.5");
        }
        // Emptying the lists and setting the maximum back to 3 gives each case the same start.
        // Without this the expected counts would depend on the order of the table.
        for (KelConnectionRecord* r : HsMain::s_kelConnectList) delete r;
        HsMain::s_kelConnectList.clear();
        for (RlqConnectionRecord* r : HsMain::s_rlqConnectList) delete r;
        HsMain::s_rlqConnectList.clear();
        main_->setMaximumVport(3);
    }
}

// ------------------------------------------------------------ removes

TEST_F(AgentReportTest, RemoveMatchesAddressAndMtms) {
    KelConnectionRecord* sp = kel("10.0.0.5", "9119-MME*10ABCDE");
    rlq("10.0.0.6", "8205*1");
    {
        TraceCapture trace;
        // The address fits but the mtms does not, so the record must stay and no removal may be
        // passed on.
        apply(report(RM_ACTION_REMOVE, RM_TYPE_KEL, k10_0_0_5, 0, "9119-MME*OTHER"));
        EXPECT_TRUE(trace.contains("removetConnection for KEL 167772165"));
        EXPECT_FALSE(trace.contains("subaction"));
    }
    ASSERT_EQ(kels(), 1u);
    // The same pointer, so the record was not dropped and made anew.
    EXPECT_EQ(HsMain::s_kelConnectList.front(), sp);
    {
        TraceCapture trace;
        apply(report(RM_ACTION_REMOVE, RM_TYPE_KEL, 0x0A0000FF, k10_0_0_5, "9119-MME*10ABCDE", "secretA"));
        EXPECT_TRUE(trace.contains("KZTVCLMF: processMessages() subaction = 3"));
        // The report carried a password that a removal does not need; it must not reach the trace
        // either.
        EXPECT_FALSE(trace.contains("secretA"));
    }
    EXPECT_EQ(kels(), 0u);
    {
        TraceCapture trace;
        // A controller is removed in the same way from its own list, with client type 6 in the
        // trace.
        apply(report(RM_ACTION_REMOVE, RM_TYPE_RLD, k10_0_0_6, 0, "8205*1"));
        EXPECT_TRUE(trace.contains("removetConnection for RLD 167772166"));
        EXPECT_TRUE(trace.contains("ClientManager::buildResetConnectionResponse(clType=6)"));
        EXPECT_TRUE(trace.contains("subaction=3"));
    }
    EXPECT_EQ(rlqs(), 0u);
    EXPECT_TRUE(agent_->received.empty());  // answered at once: freed, not sent
}

// The live link keeps the request and answers it to the agent once it has
// disconnected; the record then goes.
TEST_F(AgentReportTest, RemoveOfALiveServiceProcessorIsAnsweredByItsLink) {
    // Replaces the cluster mode of the fixture, and the real factory below replaces the one that
    // makes no links, because this test needs a working connection.
    manager().setVEVMode(STANDALONE_MODE);
    FakeServiceProcessor sp(20, FakeServiceProcessor::Mode::Raw);
    KelLinkFactory links;
    HsMain::setDeviceLinkFactory(&links);
    KelConnectionRecord* r = new KelConnectionRecord(sp.address());
    // 0 selects raw framing, which is what the fake was started with.
    r->wirl_stat = 0;
    r->port_number = sp.port();
    r->connection_timeout_seconds = 5;
    // A known number, so that the answer can be checked for it.
    r->vport = 3;
    r->authtok = "secret1";
    r->alarm.setTimer(0);
    HsMain::s_kelConnectList.push_back(r);
    ASSERT_TRUE(pumpUntil([&] { return r->connection_state == LINE_UP; }));
    // The record was made without an mtms. Once the line is up it has been filled in over the
    // link, and the removal has to name it to match.
    std::string mtms = r->mtms;
    ASSERT_EQ(mtms, "9119-MME*10ABCDE");
    apply(report(RM_ACTION_REMOVE, RM_TYPE_KEL, 0x7F000014, 0, mtms, "secretA"));
    // The answer does not come from apply() itself but only after the link has been driven
    // further, hence the pumping.
    ASSERT_TRUE(pumpUntil([&] { return !agent_->received.empty(); }));
    const ReceivedMessage& answer = agent_->received.front();
    EXPECT_EQ(answer.major(), 0x50);
    EXPECT_EQ(answer.minor(), 0x6A);
    EXPECT_EQ(answer.vport(), 3u);
    // A correlator of 16 bytes: five zeros, seven letters and four zeros.
    std::vector<uint8_t> corr = {0, 0, 0, 0, 0, 'v', 'e', 's', 's', 'o', 'l', 'd', 0, 0, 0, 0};
    EXPECT_EQ(answer.correlator(), corr);
    // The answer may arrive before the record is gone, so its removal is awaited separately.
    EXPECT_TRUE(pumpUntil([&] { return kels() == 0; }));
    EXPECT_TRUE(sp.waitForDisconnect());
}

// ------------------------------------------------------------ changes

TEST_F(AgentReportTest, ChangeTable) {
    struct Case {
        const char* name;
        std::string pwd1;
        std::string domain;
        std::string expected;  // empty: the default local password
        const char* trace;
    };
    const Case cases[] = {
        {"CurrentPassword", "new1", "dom", "new1", "Receive Change Cmd from KORV, using Current Password"},
        {"DomainPassword", "", "dom", "dom", "Receive Change Cmd from KORV, using Domain Password"},
        {"LocalPassword", "", "", "", "Receive Change Cmd from KORV, using Local Password"},
    };
    for (const Case& c : cases) {
        // Both lists hold a record with the same mtms and address, and only the one of the
        // reported type may change.
        for (uint8_t type : {RM_TYPE_KEL, RM_TYPE_RLD}) {
            SCOPED_TRACE(std::string(c.name) + (type == RM_TYPE_KEL ? " kel" : " rlq"));
            // Also sets an empty domain password for the last case, since the value of the case
            // before would otherwise still apply.
            manager().setDomainPWD(c.domain);
            KelConnectionRecord* k = kel("10.0.0.5", "M*1", JNX_AUTHENTICATION_FAILED);
            RlqConnectionRecord* q = rlq("10.0.0.5", "M*1", JNX_AUTHENTICATION_FAILED);
            TraceCapture trace;
            apply(report(RM_ACTION_CHANGE, type, k10_0_0_6, 0, "M*1", c.pwd1, "new2", 'A', 0));
            // The order of choice is the reported password, then the domain password, then the
            // default local one, each used only if those before it are empty.
            std::string expected = c.expected.empty() ? manager().getDefaultLocalPWD() : c.expected;
            auto check = [&](auto* r) {
                EXPECT_EQ(r->authtok, expected);
                // The list keeps the reported password as it came, even when it is empty and
                // another one was chosen for use.
                EXPECT_EQ(r->pwdList[0], c.pwd1);
                EXPECT_EQ(r->pwdList[1], "new2");
                EXPECT_NE(r->authtok_last_upd_timestamp, 0u);
                // A record with a failed login is released for another attempt, now that its
                // password may be right.
                EXPECT_EQ(r->connection_state, LINE_DOWN);
                EXPECT_TRUE(r->ip_record.isExist(k10_0_0_6));
                // The reported address replaces the old ones and becomes the current one; it is
                // not added to them.
                EXPECT_FALSE(r->ip_record.isExist(k10_0_0_5));
                EXPECT_EQ(r->ip_record.getCurrentIp(), k10_0_0_6);
            };
            auto untouched = [&](auto* r) {
                EXPECT_EQ(r->connection_state, JNX_AUTHENTICATION_FAILED);
                EXPECT_TRUE(r->ip_record.isExist(k10_0_0_5));
            };
            if (type == RM_TYPE_KEL) {
                check(k);
                untouched(q);
            } else {
                check(q);
                untouched(k);
            }
            EXPECT_TRUE(trace.contains(c.trace));
            EXPECT_FALSE(trace.contains("new2"));
            // The next round plants records with the same mtms, so these must go or the report
            // could match an old one.
            for (KelConnectionRecord* r : HsMain::s_kelConnectList) delete r;
            HsMain::s_kelConnectList.clear();
            for (RlqConnectionRecord* r : HsMain::s_rlqConnectList) delete r;
            HsMain::s_rlqConnectList.clear();
        }
    }
    // Another slot or management type names no record.
    KelConnectionRecord* k = kel("10.0.0.5", "M*1", JNX_AUTHENTICATION_FAILED);
    apply(report(RM_ACTION_CHANGE, RM_TYPE_KEL, k10_0_0_6, 0, "M*1", "x", "", 'B', 0));
    apply(report(RM_ACTION_CHANGE, RM_TYPE_KEL, k10_0_0_6, 0, "M*1", "x", "", 'A', 1));
    // Started after the first two reports, so the message can only come from the third.
    TraceCapture trace;
    apply(report(RM_ACTION_CHANGE, RM_TYPE_KEL, k10_0_0_6, 0, "M*1", "x", "", 'A', 2));
    EXPECT_TRUE(trace.contains("KZTVHSMF: agent report for management type 2 ignored"));
    // After three reports the record still has its failed state and its old address: slot and
    // management type must both fit, not just the mtms.
    EXPECT_EQ(k->connection_state, JNX_AUTHENTICATION_FAILED);
    EXPECT_TRUE(k->ip_record.isExist(k10_0_0_5));
}

// ------------------------------------------------------------ peers

TEST_F(AgentReportTest, PeerAddsTakeTheirTypeDefaultsOnlyWhenUnknown) {
    apply(report(RM_ACTION_ADD, RM_TYPE_KVO, k10_0_0_7, k10_0_1_7, "", "", "", 0));
    apply(report(RM_ACTION_ADD, RM_TYPE_QRV, k10_0_2_7, 0, "", "", "", 0));
    apply(report(RM_ACTION_ADD, RM_TYPE_QRV, k10_0_1_7, 0, "", "", "", 0));  // known
    GlobalConfig::PeerList& peers = config().getGlobalList();
    ASSERT_EQ(peers.size(), 2u);
    const GlobalConfig::GlobalPeerRecord& kvo = peers.front();
    // The second address of the report ends up as the peer's main one, while the first stays among
    // its known addresses.
    EXPECT_EQ(kvo.ip_address, k10_0_1_7);
    EXPECT_EQ(kvo.string_address, "10.0.1.7");
    EXPECT_TRUE(kvo.peer_ip_record.isExist(k10_0_0_7));
    EXPECT_EQ(kvo.peer_type, "KVO");
    EXPECT_EQ(kvo.kvo_version, "KVO v3");
    EXPECT_EQ(kvo.udr_version, "N/A");
    EXPECT_EQ(kvo.traz_version, "N/A");
    const GlobalConfig::GlobalPeerRecord& qrv = peers.back();
    EXPECT_EQ(qrv.string_address, "10.0.2.7");
    // For this type all four texts are the same, whereas a KVO peer gets a version text and two
    // N/A entries.
    for (const std::string* t : {&qrv.peer_type, &qrv.kvo_version, &qrv.udr_version, &qrv.traz_version})
        EXPECT_EQ(*t, "QRV");
    EXPECT_EQ(main_->getConfigPeerList().size(), 2u);

    // A change replaces the peer's addresses.
    apply(report(RM_ACTION_CHANGE, RM_TYPE_KVO, k10_0_0_7, k10_0_2_7 + 0x100, "", "", "", 0));
    EXPECT_TRUE(peers.front().peer_ip_record.isExist(k10_0_0_7));
    EXPECT_TRUE(peers.front().peer_ip_record.isExist(k10_0_2_7 + 0x100));
    EXPECT_FALSE(peers.front().peer_ip_record.isExist(k10_0_1_7));
}

TEST_F(AgentReportTest, OwnConsoleReportedWithAnEmptyConfigurationKeepsTheOtherPeers) {
    // Gives this machine the address in the test's network namespace, so that the report below
    // describes the console itself.
    ASSERT_EQ(system("ip addr add 10.0.0.5/32 dev lo"), 0);
    main_->openHsSocket();
    // Some other peer has to be in the list first, or there would be nothing that could be lost.
    apply(report(RM_ACTION_ADD, RM_TYPE_KVO, k10_0_0_7, 0, "", "", "", 0));
    ASSERT_EQ(config().getGlobalList().size(), 1u);
    TraceCapture trace;
    apply(report(RM_ACTION_ADD, RM_TYPE_KVO, k10_0_0_5, 0, "", "", "", 1));
    EXPECT_TRUE(trace.contains("need to find the local address"));
    EXPECT_TRUE(trace.contains("KZTVHSMF: Local ostrand peer identified: 10.0.0.5"));
    EXPECT_EQ(config().getLocalIpAddress(), k10_0_0_5);
    // The own console is noted as the local address and not entered as a peer, so the list still
    // has its one entry.
    ASSERT_EQ(config().getGlobalList().size(), 1u);
    EXPECT_EQ(config().getGlobalList().front().string_address, "10.0.0.7");
    system("ip addr del 10.0.0.5/32 dev lo");
}

TEST_F(AgentReportTest, RemovingAPendingPeerDeletesItsLink) {
    apply(report(RM_ACTION_ADD, RM_TYPE_KVO, k10_0_0_7, 0, "", "", "", 0));
    bool destroyed = false;
    FakeClient* link = new FakeClient(GLOBAL_PEER);
    link->destroyed_flag = &destroyed;
    int number = manager().addClient(link);
    GlobalConfig::GlobalPeerRecord& peer = config().getGlobalList().front();
    // The peer is put into the pending state by hand, and the client number ties it to the planted
    // link; no connection is attempted.
    peer.status = GlobalConfig::CONNECTION_PENDING;
    peer.client_number = static_cast<uint32_t>(number);
    // Only the second address is filled in, so the removal must look at both fields.
    apply(report(RM_ACTION_REMOVE, RM_TYPE_KVO, 0, k10_0_0_7, "", "", "", 0));
    // The flag shows that the link object was deleted, not just taken out of the manager's table.
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(manager().hasClient(number));
    EXPECT_TRUE(config().getGlobalList().empty());
    EXPECT_TRUE(main_->getConfigPeerList().empty());
}

// ------------------------------------------------------------ nothing to do

TEST_F(AgentReportTest, ActionsZeroAndFiveChangeNothing) {
    KelConnectionRecord* k = kel("10.0.0.5", "M*1", JNX_AUTHENTICATION_FAILED);
    // The type, address and mtms of the first round would fit the planted record, so only the
    // action can be what stops the report.
    for (uint8_t action : {0, 5}) {
        for (uint8_t type : {RM_TYPE_KEL, RM_TYPE_RLD, RM_TYPE_KVO}) {
            TraceCapture trace;
            apply(report(action, type, k10_0_0_5, k10_0_0_6, "M*1", "pw"));
            EXPECT_FALSE(trace.contains("Adding"));
        }
    }
    EXPECT_EQ(kels(), 1u);
    EXPECT_EQ(rlqs(), 0u);
    EXPECT_EQ(k->connection_state, JNX_AUTHENTICATION_FAILED);
    // The password in the report must not have been stored, neither in the record nor as the
    // domain password checked below.
    EXPECT_EQ(k->authtok, "");
    EXPECT_TRUE(config().getGlobalList().empty());
    EXPECT_EQ(manager().getDomainPWD(), "");
}

// ------------------------------------------------------------ malformed

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> payload;
    std::string domain;  // what the domain password is afterwards ("before" when ignored)
};

// The tail is a std::string with its own length, so it can hold a NUL byte that must reach the
// payload.
std::vector<uint8_t> withTail(std::vector<uint8_t> head, const std::string& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Inherits the whole set-up, so each payload is tried against a freshly reset main object.
class MalformedReportTest : public AgentReportTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedReportTest, ReadsOnlyInsideThePayload) {
    const MalformedCase& c = GetParam();
    // Tells two results apart: "before" means the report was not applied to the domain password,
    // while an empty string means it was applied with nothing readable in it.
    manager().setDomainPWD("before");
    TraceCapture trace;
    Message* m = agentReportMessage(agentReportFrame(c.payload), agent_number_);
    // Logging the message is tested as well, since it goes through the same payload; the planted
    // text must not appear there either.
    m->hsLogMessage("report");
    HsMain::processRMHsAsync(m);
    delete m;
    EXPECT_EQ(manager().getDomainPWD(), c.domain);
    EXPECT_FALSE(trace.contains("PLANTED"));
    // Checked in both directions: the message must appear for fewer than 32 bytes, and must not
    // appear for longer payloads, whatever else is wrong with them.
    EXPECT_EQ(trace.contains("agent report shorter than its 32-byte head ignored"), c.payload.size() < 32);
}

// Lengths in the head promise more than the payload holds. An mtms of 100 bytes with 2 present
// leaves the password outside, so it is read as empty. A password of 11 with 10 present is cut to
// those 10. A NUL inside ends the password early. 0xFFFFFFF0 plus the 32-byte head would wrap to
// 16 in 32 bits and point back into the head; the empty result shows that it does not.
const MalformedCase kMalformed[] = {
    {"Empty", {}, "before"},
    {"ShorterThanTheHead", std::vector<uint8_t>(31, 1), "before"},
    {"MtmsPastThePayload", withTail(agentReportHead(1, 0, 0, 0, 0, 0, 100, 8, 0), "AB"), ""},
    {"PasswordWithoutNul", withTail(agentReportHead(1, 0, 0, 0, 0, 0, 0, 11, 0), "PLANTED-pw"), "PLANTED-pw"},
    {"NulInsideTheString", withTail(agentReportHead(1, 0, 0, 0, 0, 0, 0, 11, 0), std::string("PLANTED\0pw", 10)),
     "PLANTED"},
    {"LengthThatWouldWrap", withTail(agentReportHead(1, 0, 0, 0, 0, 0, 0xFFFFFFF0u, 8, 0), "PLANTED"), ""},
    {"NewPasswordPastThePayload", withTail(agentReportHead(4, 1, 'A', 0, 1, 0, 0, 0, 0xFFFFFFF0u), "PLANTED"),
     "before"},
};

INSTANTIATE_TEST_SUITE_P(Reports, MalformedReportTest, ::testing::ValuesIn(kMalformed), CaseName());

}  // namespace
