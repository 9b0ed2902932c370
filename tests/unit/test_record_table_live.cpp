// The record table against a live service-processor link: a cluster link that
// sets the platform password hands it to every record of its machine and
// resets the other unauthenticated ones, but never its own record, which it
// still needs to finish its reply handling.
#include "CaseName.h"
#include "KelLinkTestKit.h"

namespace {

constexpr uint32_t AUTH = 0x77412;
constexpr uint32_t SET_PWD = 0x78741;
const char* const kMachine = "9119-MME*10ABCDE";  // what the fakes' version replies name

struct SelfResetCase {
    const char* name;
    bool other_live;  // the other record has its own link, held in authentication
};

class NoSelfResetTest : public KelLinkTest, public ::testing::WithParamInterface<SelfResetCase> {};

TEST_P(NoSelfResetTest, PlatformPasswordSuccessResetsOnlyTheOtherRecord) {
    const SelfResetCase& c = GetParam();
    manager().setVEVMode(CLUSTER_MODE);
    manager().setDomainPWD("dom1");

    FakeServiceProcessor sp(90);
    sp.script([](SpScript& s) { s.auth = SpScript::Auth::Silence; });
    FakeServiceProcessor other_sp(91);
    other_sp.script([](SpScript& s) {
        s.auth = SpScript::Auth::Silence;
        s.slot_byte = 2;  // the machine's other service processor, not a duplicate of the first
    });

    KelConnectionRecord* r = addRecord(sp, 3);
    KelConnectionRecord* other = nullptr;
    if (c.other_live) {
        other = addRecord(other_sp, 11);
        ASSERT_TRUE(reach(other, JNX_AUTHENTICATION_PENDING));
        ASSERT_NE(link(other), nullptr);
    } else {
        other = new KelConnectionRecord(other_sp.address());
        other->ipv4_address_from_hostname = other_sp.addressNetOrder();
        other->mtms = kMachine;
        other->vport = 11;
        other->authtok = "secret1";
        other->connection_state = JNX_AUTHENTICATION_PENDING;
        HsMain::s_kelConnectList.push_back(other);
    }

    SpFrame auth;
    ASSERT_TRUE(seen(sp, AUTH, 1, &auth));
    ASSERT_EQ(r->connection_state, JNX_AUTHENTICATION_PENDING);
    ASSERT_EQ(r->mtms, kMachine);
    ASSERT_EQ(other->mtms, kMachine);
    KelClient* caller = link(r);
    ASSERT_NE(caller, nullptr);

    TraceCapture trace;
    // The platform password must be set: the cluster link sets it to the domain password (kind 1).
    SpScript platform;
    platform.auth_mask = 0x80;
    sp.answerWith(auth, platform);
    SpFrame set;
    ASSERT_TRUE(seen(sp, SET_PWD, 1, &set));
    ASSERT_FALSE(set.payload.empty());
    EXPECT_EQ(set.payload[0], 1);
    ASSERT_TRUE(reach(r, LINE_UP));

    // The caller went on with its own link and was never reset.
    EXPECT_EQ(link(r), caller);
    EXPECT_EQ(sp.connections(), 1);
    EXPECT_TRUE(sp.connected());
    EXPECT_EQ(r->authtok, "dom1");
    EXPECT_NE(r->authtok_last_upd_timestamp, 0u);
    EXPECT_EQ(r->password_changes, 0);
    EXPECT_NE(r->last_down_cmd_external_reason, CONNFAIL_USER_RESET);
    EXPECT_EQ(sp.requestCheckFailures(), 0);

    // The other record has the new password and was reset.
    EXPECT_EQ(other->authtok, "dom1");
    EXPECT_EQ(other->authtok_last_upd_timestamp, r->authtok_last_upd_timestamp);
    EXPECT_EQ(other->connection_state, RESET_REQUESTED_BY_USER);
    EXPECT_EQ(cmdTriple(other), (Triple{CONNFAIL_USER_RESET, CONNFAILCAT_INTERNAL, 0}));
    EXPECT_EQ(other->client_number, 0);
    if (c.other_live) {
        EXPECT_TRUE(other_sp.waitForDisconnect());
        EXPECT_EQ(other_sp.connections(), 1);  // its retry waits for the reconnect timer
    }

    std::string text = trace.text();
    EXPECT_NE(text.find("found same KEL MTMS - IP Addr 127.0.0.90"), std::string::npos);
    EXPECT_NE(text.find("found same KEL MTMS - IP Addr 127.0.0.91"), std::string::npos);
    // The password hand-over did the reset; the sweep after the limits request found nobody left.
    EXPECT_EQ(text.find("resetting mtms"), std::string::npos);
    EXPECT_EQ(text.find("Vport[3] was not active"), std::string::npos);
    EXPECT_EQ(text.find("dom1"), std::string::npos);
    // In cluster mode the network configuration file is never written.
    EXPECT_FALSE(fileExists(dir_.file("KvoNetConfig")));

    pump(3);
    EXPECT_EQ(r->connection_state, LINE_UP);
    EXPECT_EQ(link(r), caller);
}

const SelfResetCase kSelfResetCases[] = {
    {"OtherWithoutLink", false},
    {"OtherWithLiveLink", true},
};

INSTANTIATE_TEST_SUITE_P(Cluster, NoSelfResetTest, ::testing::ValuesIn(kSelfResetCases), CaseName());

}  // namespace
