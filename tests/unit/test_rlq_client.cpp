// The power-controller link's life: handshake against the fake power
// controller in both framings, the failures of each step, polls, reconnects
// and the password rules that differ from the service processor's.
#include "KelLinkTestKit.h"

namespace {

using Mode = FakeServiceProcessor::Mode;

// These values are compared with SpFrame::pair(), which joins the two numbers that sendRld takes
// separately: SET_PWD 0x78741 is the 7 and 0x8741 sent in the password pass-through test.
constexpr uint32_t SLP = 0x7000B;
constexpr uint32_t VERSION = 0x70002;
constexpr uint32_t AUTH = 0x77412;
constexpr uint32_t LIMITS = 0x5000A;
constexpr uint32_t POLL = 0x50009;
constexpr uint32_t SET_PWD = 0x78741;

// The RLQ data record as the state-change asyncs carry it (host byte order).
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    // The low byte comes first, so bytes 02 80 give 0x8002. When the two bytes do not both fit in
    // the buffer the result is 0 instead of a read past its end.
    return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

class RlqHandshakeTest : public RlqLinkTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(RlqHandshakeTest, HappyPathThenDown) {
    FakePowerController pc(131, GetParam());
    pc.script([](SpScript& s) {
        // The handshake has to bring this back as rlq_side on the record.
        s.role = 5;        // the side
        s.up_buffers = 3;  // at offset 6 of the limits reply
    });
    RlqConnectionRecord* r = addRlq(pc);
    ASSERT_TRUE(reach(r, LINE_UP));

    std::vector<SpFrame> frames = pc.frames();
    // At least four, not exactly four, because the first poll may already have followed the
    // handshake. The assertion also protects the indexing below.
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].pair(), SLP);
    EXPECT_EQ(frames[1].pair(), VERSION);
    EXPECT_EQ(frames[2].pair(), AUTH);
    EXPECT_EQ(frames[3].pair(), LIMITS);
    for (size_t i = 0; i < 4; ++i) {
        // Tokens count up by one per request from 0xCA000000, so the limits request, fourth in
        // order, carries 0xCA000003.
        EXPECT_EQ(frames[i].token, 0xCA000000u + i) << i;
        EXPECT_EQ(frames[i].flags, 0x08) << i;
    }
    // Flags, version request and padding all as the fake checks them.
    EXPECT_EQ(pc.requestCheckFailures(), 0);
    EXPECT_EQ(pc.passwordsSeen(), (std::vector<std::string>{"secret"}));
    // Two machine ids are in play: this one is what the fake read from the version request, while
    // r->mtms below is the controlled machine the record stands for.
    EXPECT_EQ(pc.lastVersionMtms(), "7042-CR9*1234567");
    EXPECT_EQ(r->slot, 'A');
    EXPECT_EQ(r->mtms, "9119-MME*10ABCDE");
    EXPECT_EQ(r->interface_family, 'F');
    EXPECT_EQ(r->rlq_type, 1);
    EXPECT_EQ(r->rlq_side, 5);
    EXPECT_EQ(r->rlq_major_version, 3);
    EXPECT_EQ(r->rlq_minor_version, 2);
    EXPECT_EQ(r->brand[0], 'P');
    RlqClient* l = rlq(r);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->getIdString(), "9119-MME*10ABCDE");
    EXPECT_EQ(l->getStatus(), CLIENT_ACTIVE);
    EXPECT_TRUE(manager().isActiveRldClient(r->client_number));
    EXPECT_EQ(l->getRlqSessionState().up_buffers, 3);
    // The kill alarm guards the handshake only up to this point; left set, it would end a healthy
    // link once it ran out.
    EXPECT_FALSE(l->getKillAlarm().isTimerSet());

    // Connecting, SLP, version, authentication, limits, up: one async each.
    std::vector<HsLoggedCall> cim = callsOf("ClientManager::sendToCimClientDaemon");
    ASSERT_EQ(cim.size(), 6u);
    // Expected state values in the order listed above: 0x8002 for connecting, then 2, 4, 8 and 16
    // for the four requests, and 0 for up.
    const uint16_t states[] = {0x8002, 2, 4, 8, 16, 0};
    uint8_t vpd[512];
    // Taken after the link is up, so it can match only an async that was built from the record's
    // final contents.
    int vpd_len = r->getVPD(vpd, sizeof vpd);
    for (size_t i = 0; i < cim.size(); ++i) {
        const HsLoggedCall& c = cim[i];
        EXPECT_EQ(c.args, std::vector<int64_t>{3}) << i;
        // The vport is read from bytes 8 to 11, so the header needs 12 bytes before the copy below
        // is in bounds.
        ASSERT_GE(c.header.size(), 12u);
        EXPECT_EQ(c.header[4], 0xA0) << i;
        EXPECT_EQ(c.header[5], 0x89) << i;
        uint32_t vport;
        memcpy(&vport, c.header.data() + 8, 4);
        EXPECT_EQ(vport, 3u);
        // The connection state sits at offset 10 of the payload; for the first async the bytes
        // there are 02 80.
        EXPECT_EQ(le16(c.payload, 10), states[i]) << i;
    }
    // The last one carries the record as it is now.
    EXPECT_EQ(cim.back().payload, Bytes(vpd, vpd + vpd_len));
    std::vector<HsLoggedCall> up = callsOf("GlobalConfig::localVportUp");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].args, (std::vector<int64_t>{r->client_number, 3, 6}));

    // Saved first because deleteClient sets the record's client_number to 0, and the expected
    // arguments still need the old number.
    int number = r->client_number;
    hsCallLog().clear();
    manager().deleteClient(number);
    std::vector<HsLoggedCall> down = callsOf("GlobalConfig::localVportDown");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].args, (std::vector<int64_t>{number, 3, 6}));
    EXPECT_EQ(r->connection_state, LINE_DOWN);
    EXPECT_EQ(r->client_number, 0);
    // The test clock has not moved since the deletion, so the whole 40 seconds are still left on
    // the reconnect alarm.
    EXPECT_EQ(r->alarm.getMillisecondsUntilTimerExpires(), 40000);
}

// A short SLP reply goes on whatever its status; a longer one with an error status ends the link.
TEST_P(RlqHandshakeTest, ShortSlpReplyGoesOnWhateverItsStatus) {
    FakePowerController pc(132, GetParam());
    pc.script([](SpScript& s) {
        s.slp = SpScript::Slp::Status;
        s.slp_status = 5;
        // The length decides the outcome here: the SlpStatusLong row below scripts the same status
        // 5 without this short length, and there the link ends with a reconnect.
        s.slp_status_length = 10;
    });
    RlqConnectionRecord* r = addRlq(pc);
    TraceCapture trace;
    ASSERT_TRUE(reach(r, LINE_UP));
    // The short reply brings no usable slot, so the record ends with 'U' where the full reply
    // gives 'A'.
    EXPECT_EQ(r->slot, 'U');
    EXPECT_TRUE(trace.contains("WARNING: Rlq Query Slp request received a known error rc = 5 on client = "));
}

INSTANTIATE_TEST_SUITE_P(BothFramings, RlqHandshakeTest, ::testing::Values(Mode::Raw, Mode::Wirl),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                             return std::string(i.param == Mode::Raw ? "Raw" : "Wirl");
                         });

// One scripted fault and everything it must leave behind. The setup is a plain function pointer,
// so the lambdas in the table cannot capture anything.
struct FailureCase {
    const char* name;
    void (*setup)(SpScript&);
    KelConnectionState state;
    // Reason code, kind and detail. In the table, kind 1 goes with an error status and repeats
    // that status as the detail, while kind 6 goes with a reply that is too short and gives its
    // length: a 9-byte version reply yields {0x404, 6, 9}.
    Triple triple;
    // Set for the rows that end in INCOMPATIBLE_SERVER: the client object remains attached to the
    // record but does nothing more.
    bool stays;      // the object stays, idle
    // True for the rows that end in LINE_DOWN. Authentication failures and incompatible servers
    // are not tried again.
    bool reconnect;  // a new link follows after 40 s
    // A fragment the trace must contain; an empty string skips the check.
    const char* text;
};

class RlqHandshakeFailureTest : public RlqLinkTest,
                                public ::testing::WithParamInterface<std::tuple<FailureCase, Mode>> {};

TEST_P(RlqHandshakeFailureTest, EndsWithTheRightReason) {
    const FailureCase& c = std::get<0>(GetParam());
    FakePowerController pc(135, std::get<1>(GetParam()));
    pc.script(c.setup);
    RlqConnectionRecord* r = addRlq(pc);
    TraceCapture trace;
    if (c.stays) {
        ASSERT_TRUE(reach(r, c.state));
        // A few more turns show that the object is not removed shortly after the state was
        // reached.
        pump(5);
        ASSERT_NE(rlq(r), nullptr);
        // An idle link must have no kill alarm running, or the timeout would remove the object
        // that is supposed to stay.
        EXPECT_FALSE(rlq(r)->getKillAlarm().isTimerSet());
    } else {
        ASSERT_TRUE(ended(r));
    }
    EXPECT_EQ(r->connection_state, c.state);
    EXPECT_EQ(rlqTriple(r), c.triple);
    if (c.text[0] != '\0') {
        EXPECT_TRUE(trace.contains(c.text)) << trace.text();
    }
    if (c.stays) return;
    // Exactly the reconnect delay, so a link that is due for another try becomes eligible now.
    clock_->advance(40);
    // The count includes the first connection, so 2 means one reconnect. For rows without a
    // reconnect the wait has to run out and return false, which then equals c.reconnect.
    EXPECT_EQ(pumpUntil([&]() { return pc.connections() == 2; }, 60), c.reconnect);
}

// The point where a version reply breaks off matters: 9 bytes, below the minimum of 10, marks the
// server incompatible and keeps the object, while replies cut at 20, 28 or 30 bytes only take the
// line down and are retried. Version statuses map to their own reason codes, such as 18 to 0x403
// and 37 to 0x402, with 0x4FF for the rest; authentication does the same with 0x8FF as its
// fallback. The runs of tabs inside the texts belong to the trace messages and must match exactly.
const FailureCase kFailures[] = {
    {"SlpStatusLong", [](SpScript& s) { s.slp = SpScript::Slp::Status; s.slp_status = 5; }, LINE_DOWN,
     {0x406, 1, 5}, false, true, "Query Slp request received an error response: RLQ is still initializing."},
    {"VersionInitializing", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 1; },
     LINE_DOWN, {0x406, 1, 1}, false, true,
     "RLD Jnx version request received an error response: \t\t\t\t  RLD is still initializing."},
    {"VersionTooMany", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 18; }, LINE_DOWN,
     {0x403, 1, 18}, false, true, "RLD Jnx version request received an error response: \t\t\t\t  Too many connections"},
    {"VersionNoMulti", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 30; }, LINE_DOWN,
     {0x407, 1, 30}, false, true,
     "RLD Jnx version request received an error response: \t\t\t\t  Connected KVO lacks Multi KVO support"},
    {"VersionAlready", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 37; }, LINE_DOWN,
     {0x402, 1, 37}, false, true, "RLD Jnx version request received an error response: \t\t\t\t  KVO already connected"},
    {"VersionOther", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 99; }, LINE_DOWN,
     {0x4FF, 1, 99}, false, true, "RLD Jnx version request received an unknown error response"},
    // 'F', 2 is a service processor's answer.
    {"VersionServiceProcessor", [](SpScript& s) { s.version = SpScript::Version::BadType; }, INCOMPATIBLE_SERVER,
     {0x404, 7, 1}, true, false,
     "Received an invalid RLD JNX response \t\ton client = "},
    {"VersionBadFamily", [](SpScript& s) { s.version = SpScript::Version::BadFamily; }, INCOMPATIBLE_SERVER,
     {0x404, 7, 0}, true, false, ""},
    {"VersionShort", [](SpScript& s) { s.version = SpScript::Version::Short; }, INCOMPATIBLE_SERVER, {0x404, 6, 9},
     true, false, "expecting at least 10 bytes, actual_payload_length = 9"},
    {"VersionTruncSerial", [](SpScript& s) { s.version = SpScript::Version::TruncSerial; }, LINE_DOWN,
     {0x404, 6, 20}, false, true, "Jnx version request received a truncated response before \t\t\t\t  serial num"},
    {"VersionTruncBrand", [](SpScript& s) { s.version = SpScript::Version::TruncBrand; }, LINE_DOWN, {0x404, 6, 28},
     false, true, "Jnx version request received a truncated response \t\t\t\t      before brand"},
    {"VersionTruncAtBrand", [](SpScript& s) { s.version = SpScript::Version::TruncAtBrand; }, LINE_DOWN,
     {0x404, 6, 30}, false, true, "Jnx version request received a truncated response \t\t\t\t\t  at brand"},
    {"AuthBadPassword", [](SpScript& s) { s.auth = SpScript::Auth::Status; s.auth_status = 38; },
     JNX_AUTHENTICATION_FAILED, {0x802, 1, 38}, false, false, "Authentication failed badrc"},
    {"AuthDisabled", [](SpScript& s) { s.auth = SpScript::Auth::Status; s.auth_status = 0x203; },
     JNX_AUTHENTICATION_FAILED, {0x803, 1, 0x203}, false, false, ""},
    {"AuthOther", [](SpScript& s) { s.auth = SpScript::Auth::Status; s.auth_status = 5; }, JNX_AUTHENTICATION_FAILED,
     {0x8FF, 1, 5}, false, false, ""},
    {"AuthEmpty", [](SpScript& s) { s.auth = SpScript::Auth::Empty; }, LINE_DOWN, {0xBFF, 6, 0}, false, true,
     "Platform password request received a truncated response"},
    {"LimitsError", [](SpScript& s) { s.limits = SpScript::Limits::Status; s.limits_status = 3; }, LINE_DOWN,
     {0x10FF, 1, 3}, false, true, "Interface implementation limits request received an \t\t\t\t      error response"},
    {"LimitsShort", [](SpScript& s) { s.limits = SpScript::Limits::Short; }, LINE_DOWN, {0x10FF, 6, 7}, false, true,
     "Interface implementation limits request received \t\t\t\t\t  a truncated response"},
};

// Each row runs in both framings, and the name joins the two, as in AuthEmptyRaw. Row names must
// therefore stay unique and free of punctuation, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Replies, RlqHandshakeFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kFailures), ::testing::Values(Mode::Raw, Mode::Wirl)),
                         [](const ::testing::TestParamInfo<std::tuple<FailureCase, Mode>>& i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) == Mode::Raw ? "Raw" : "Wirl");
                         });

TEST_F(RlqLinkTest, DuplicateBySlpEndsTheLinkAndDropsTheRecord) {
    FakePowerController pc(140);
    // This record has no link of its own; it is in the list only so that the second one can be
    // recognised as the same machine and slot.
    RlqConnectionRecord* first = new RlqConnectionRecord("127.0.0.141");
    first->mtms = "9119-MME*10ABCDE";
    first->slot = 'A';
    first->vport = 9;
    HsMain::s_rlqConnectList.push_back(first);
    RlqConnectionRecord* second = addRlq(pc);
    // The link object exists only once the client manager has given the record a client number.
    ASSERT_TRUE(pumpUntil([&]() { return second->client_number != 0; }));
    RlqClient* l = rlq(second);
    // The link's own turn, to see what it throws.
    std::string thrown;
    // Calling the link directly, not through the manager's pump, lets the exception reach this
    // test. The limit of 400 turns keeps a missing exception from hanging it.
    for (int i = 0; i < 400 && thrown.empty(); ++i) {
        HsMain::getInstance()->getIoWatch().doSelect();
        try {
            l->processMessages(true, true);
        } catch (ClientDeleteException& e) {
            thrown = e.getErrorMessage();
        }
    }
    EXPECT_EQ(thrown, "RlqClient find same rlq delete current client");
    EXPECT_EQ(second->connection_state, PERMANENTLY_DISCONNECTED_STATE);
    // What the client manager does with it: the link goes, then the duplicate record.
    manager().deleteClient(second->client_number);
    // The link must be gone before its record is dropped. From here on only the list and the first
    // record are looked at.
    EXPECT_TRUE(HsMain::removeDupConnectionRecord(second, ZK_RLD_CLIENT));
    ASSERT_EQ(HsMain::s_rlqConnectList.size(), 1u);
    EXPECT_EQ(HsMain::s_rlqConnectList.front(), first);
}

TEST_F(RlqLinkTest, DuplicateBySlpThroughTheClientManager) {
    FakePowerController pc(142);
    RlqConnectionRecord* first = new RlqConnectionRecord("127.0.0.143");
    first->mtms = "9119-MME*10ABCDE";
    first->slot = 'A';
    first->vport = 9;
    HsMain::s_rlqConnectList.push_back(first);
    addRlq(pc);
    // The list starts with two records, so a size of 1 means the manager caught the exception and
    // dropped one; the next check shows it kept the older.
    ASSERT_TRUE(pumpUntil([&]() { return HsMain::s_rlqConnectList.size() == 1; }));
    EXPECT_EQ(HsMain::s_rlqConnectList.front(), first);
    pump(5);
    EXPECT_EQ(pc.connections(), 1);
}

TEST_F(RlqLinkTest, ReconnectsAfterFortySecondsToTheOtherAddress) {
    FakePowerController first(144);
    // The second fake listens on the first one's port, because the two addresses in the record are
    // tried with the same port.
    FakePowerController second(145, Mode::Raw, first.port());
    RlqConnectionRecord* r = addRlq(first);
    // addIpAddress is given host byte order, hence the conversion from the fake's network order.
    r->ip_record.addIpAddress(ntohl(second.addressNetOrder()));
    TraceCapture trace;
    ASSERT_TRUE(reach(r, LINE_UP));
    // With two addresses the first attempt goes to the one just added; the reconnect then has to
    // move on to the other.
    EXPECT_EQ(second.connections(), 1);
    EXPECT_EQ(first.connections(), 0);
    second.closeConnection();
    ASSERT_TRUE(ended(r));
    EXPECT_TRUE(trace.contains("Setting alarm to reconnect in 40 seconds"));
    // 39 seconds must not be enough and the fortieth must be, which pins the delay from both
    // sides.
    clock_->advance(39);
    EXPECT_FALSE(r->alarm.hasTimerExpired());
    pump(3);
    EXPECT_EQ(r->client_number, 0);
    clock_->advance(1);
    EXPECT_TRUE(r->alarm.hasTimerExpired());
    ASSERT_TRUE(reach(r, LINE_UP));
    EXPECT_EQ(first.connections(), 1);
    // Known slot now: no second SLP query.
    for (const SpFrame& f : first.frames()) EXPECT_NE(f.pair(), SLP);
}

TEST_F(RlqLinkTest, AuthenticationFailedIsNotReconnected) {
    FakePowerController pc(146);
    pc.script([](SpScript& s) {
        s.auth = SpScript::Auth::Status;
        s.auth_status = 38;
    });
    RlqConnectionRecord* r = addRlq(pc);
    ASSERT_TRUE(ended(r));
    EXPECT_EQ(r->connection_state, JNX_AUTHENTICATION_FAILED);
    // Ten times the 40-second delay, so a reconnect that was merely postponed would show up as a
    // second connection.
    clock_->advance(400);
    pump(20);
    EXPECT_EQ(pc.connections(), 1);
    EXPECT_EQ(r->client_number, 0);
}

TEST_F(RlqLinkTest, UnansweredPollEndsTheLinkWithItsTexts) {
    FakePowerController pc(147);
    pc.script([](SpScript& s) { s.poll = SpScript::Poll::Silence; });
    RlqConnectionRecord* r = addRlq(pc);
    ASSERT_TRUE(reach(r, LINE_UP));
    SpFrame poll;
    // The poll goes out as soon as the link is up, without the clock being moved.
    ASSERT_TRUE(seen(pc, POLL, 1, &poll));
    // (message_timeout + polling_frequency) / 100 = 300 seconds, status CONNECTED.
    EXPECT_EQ(poll.payload, (Bytes{0x01, 0x2C, 0x00, 0x01}));
    pump(2);
    RlqClient* l = rlq(r);
    std::string thrown;
    // One second past the 60-second limit that appears as the detail in the triple below.
    clock_->advance(61);
    // Created after the clock was advanced, so that it stands for the later time; built earlier it
    // would find nothing expired.
    Timer now(0);
    try {
        // Called directly so that the exception arrives here and its text can be compared.
        l->checkTimers(now);
    } catch (ClientDownException& e) {
        thrown = e.getErrorMessage();
    }
    EXPECT_EQ(thrown, "This RlqClient has died after receiving \t\ta surveillance failure.");
    EXPECT_EQ(rlqTriple(r), (Triple{2, 4, 60}));
    // The test caught the exception in the manager's place, so it also has to remove the link
    // itself.
    manager().deleteClient(r->client_number);
}

TEST_F(RlqLinkTest, KillAlarmTextAndReason) {
    FakePowerController pc(148);
    // Silence during the handshake runs into the kill alarm, whereas silence after it is found
    // through the unanswered poll and carries a different reason.
    pc.script([](SpScript& s) { s.version = SpScript::Version::Silence; });
    RlqConnectionRecord* r = addRlq(pc);
    ASSERT_TRUE(seen(pc, VERSION));
    pump(2);
    clock_->advance(61);
    std::string thrown;
    Timer now(0);
    try {
        rlq(r)->checkTimers(now);
    } catch (ClientDownException& e) {
        thrown = e.getErrorMessage();
    }
    EXPECT_EQ(thrown, "This RlqClient has died after receiving a kill alarm.");
    // The same kind 4 and limit of 60 as for the lost poll, but with reason 0x401 for the version
    // step instead of 2.
    EXPECT_EQ(rlqTriple(r), (Triple{0x401, 4, 60}));
    manager().deleteClient(r->client_number);
}

TEST_F(RlqLinkTest, PollErrorEndsTheLink) {
    FakePowerController pc(149);
    pc.script([](SpScript& s) {
        s.poll = SpScript::Poll::Error;
        s.poll_status = 5;
    });
    RlqConnectionRecord* r = addRlq(pc);
    ASSERT_TRUE(ended(r));
    // The scripted poll status 5 comes back as the detail.
    EXPECT_EQ(rlqTriple(r), (Triple{1, 1, 5}));
}

TEST_F(RlqLinkTest, SixBytePasswordIsSentWithFourNuls) {
    FakePowerController pc(150);
    // Leaving the request unanswered holds the link at this step, so the frame can be examined on
    // its own.
    pc.script([](SpScript& s) { s.auth = SpScript::Auth::Silence; });
    addRlq(pc);
    SpFrame auth;
    ASSERT_TRUE(seen(pc, AUTH, 1, &auth));
    // The length field 0x000A counts the padding too: 6 password bytes plus 4 NULs make 10, and
    // the payload is 12 bytes with the field itself.
    EXPECT_EQ(auth.payload, (Bytes{0x00, 0x0A, 's', 'e', 'c', 'r', 'e', 't', 0, 0, 0, 0}));
    EXPECT_EQ(pc.requestCheckFailures(), 0);
}

// In cluster mode a refused password is retried once with the default one,
// which is then replaced by the configured password.
TEST_F(RlqLinkTest, DefaultPasswordRetryInClusterMode) {
    // Set before the link is made, since the mode decides whether a refused password gets a second
    // try.
    manager().setVEVMode(CLUSTER_MODE);
    FakePowerController pc(151);
    pc.script([](SpScript& s) {
        s.auth = SpScript::Auth::RequirePassword;
        s.expected_password = HS_DEFAULT_LOCAL_PWD;
    });
    RlqConnectionRecord* r = addRlq(pc);
    TraceCapture trace;
    ASSERT_TRUE(reach(r, LINE_UP));
    // The configured password goes first and the default one follows on refusal; the order and the
    // count of two are both checked.
    EXPECT_EQ(pc.passwordsSeen(), (std::vector<std::string>{"secret", HS_DEFAULT_LOCAL_PWD}));
    SpFrame set;
    ASSERT_TRUE(seen(pc, SET_PWD, 1, &set));
    EXPECT_EQ(set.payload[0], 1);
    // The default password is used on the wire only; the record must still hold the configured one
    // afterwards.
    EXPECT_EQ(r->authtok, "secret");
    EXPECT_TRUE(trace.contains("KZTVFCLT: RLQ Sending default authentication request token_len=6, padded_len=10"));
    EXPECT_TRUE(trace.contains("rlq auth reset pwd to non-default pwd"));
    std::string text = trace.text();
    // Traces must not reveal either password. The configured one is searched for as text and, on
    // the next line, as the hex bytes of a frame dump.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("73 65 63 72 65 74"), std::string::npos);
    EXPECT_EQ(text.find(HS_DEFAULT_LOCAL_PWD), std::string::npos);
}

TEST_F(RlqLinkTest, StandaloneTakesTheLatestPasswordOfTheMachineButNotFromItself) {
    FakePowerController pc(152);
    RlqConnectionRecord* other = new RlqConnectionRecord("127.0.0.153");
    other->mtms = "9119-MME*10ABCDE";
    other->slot = 'B';
    other->authtok = "newer";
    // This timestamp makes the other slot's password the latest known for the machine, so "newer"
    // is sent in place of this record's "secret".
    other->authtok_last_upd_timestamp = 1234;
    other->vport = 11;
    HsMain::s_rlqConnectList.push_back(other);
    RlqConnectionRecord* r = addRlq(pc);
    // Machine and slot tell records apart. Slot 'A' keeps this one distinct from the other record
    // in slot 'B' of the same machine.
    r->slot = 'A';
    ASSERT_TRUE(reach(r, LINE_UP));
    EXPECT_EQ(pc.passwordsSeen(), (std::vector<std::string>{"newer"}));
    EXPECT_TRUE(fileExists(dir_.file("KvoNetConfig")));

    // The record itself is the latest of its machine: it keeps its own password.
    FakePowerController alone(154);
    RlqConnectionRecord* self = addRlq(alone, 13);
    self->slot = 'A';
    self->mtms = "9119-MME*10ABCDE";
    // Later than the 1234 of the other record, so the search for the latest password ends at this
    // record and nothing is replaced.
    self->authtok_last_upd_timestamp = 99999;
    ASSERT_TRUE(reach(self, LINE_UP));
    EXPECT_EQ(alone.passwordsSeen(), (std::vector<std::string>{"secret"}));
}

TEST_F(RlqLinkTest, StandaloneChangePasswordPassThroughUpdatesTheRecord) {
    FakePowerController pc(155);
    // With this mask the controller accepts the login but the link stops in
    // JNX_PASSWORD_CHANGE_PENDING until a new password is set.
    pc.script([](SpScript& s) { s.auth_mask = 0x80; });
    RlqConnectionRecord* r = addRlq(pc);
    ASSERT_TRUE(reach(r, JNX_PASSWORD_CHANGE_PENDING));
    // Four leading bytes, then the current and the new password, each as a two-byte length of 10
    // and ten padded bytes: "fresh99" has 7 characters and 3 NULs.
    Bytes body = {1, 0, 0, 0, 0x00, 0x0A, 's', 'e', 'c', 'r', 'e', 't', 0, 0, 0, 0,
                  0x00, 0x0A, 'f', 'r', 'e', 's', 'h', '9', '9', 0, 0, 0};
    // The 0x30 identifies this request and must return in the reply's correlator, checked at the
    // end.
    sendRld(client_, 7, 0x8741, 0x30, body);
    ASSERT_TRUE(reach(r, LINE_UP));
    EXPECT_EQ(r->authtok, "fresh99");
    EXPECT_EQ(r->password_changes, 0);
    // The link can be up before the answer has reached the requesting client, so the reply is
    // awaited separately.
    ASSERT_TRUE(pumpUntil([&]() { return !client_->received.empty(); }));
    EXPECT_EQ(client_->received[0].minor(), 0x74);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x30));
}

// The set-password success in cluster mode resets the other records of the
// machine, never its own link.
TEST_F(RlqLinkTest, ClusterSetPasswordResetsTheOtherRecordButNotItself) {
    manager().setVEVMode(CLUSTER_MODE);
    FakePowerController pc(156);
    pc.script([](SpScript& s) { s.auth_mask = 0x80; });
    RlqConnectionRecord* other = new RlqConnectionRecord("127.0.0.157");
    other->mtms = "9119-MME*10ABCDE";
    other->slot = 'B';
    other->vport = 11;
    other->authtok_last_upd_timestamp = 5;
    other->connection_state = JNX_AUTHENTICATION_PENDING;
    HsMain::s_rlqConnectList.push_back(other);
    RlqConnectionRecord* r = addRlq(pc);
    // In cluster mode the pending change is answered from this list without a client request, so
    // the entry must be in place before the handshake runs.
    r->pwdList[0] = "current1";
    ASSERT_TRUE(reach(r, LINE_UP));
    EXPECT_EQ(r->authtok, "current1");
    // The other record of the same machine takes over the new password too, or its next login
    // would use an outdated one.
    EXPECT_EQ(other->authtok, "current1");
    EXPECT_NE(r->client_number, 0);
}

// The server's own factory makes and opens power-controller links.
TEST_F(RlqLinkTest, TheDefaultFactoryLinksPowerControllers) {
    // With no factory set, the server falls back to its built-in one, which has to create a
    // working link in both framings.
    HsMain::setDeviceLinkFactory(nullptr);
    for (Mode mode : {Mode::Raw, Mode::Wirl}) {
        FakePowerController pc(158, mode);
        RlqConnectionRecord* r = addRlq(pc, mode == Mode::Raw ? 3 : 4);
        ASSERT_TRUE(reach(r, LINE_UP));
        EXPECT_NE(rlq(r), nullptr);
        // The order matters: the link refers to the record, so it goes first, then the list entry,
        // and only then is the record freed.
        manager().deleteClient(r->client_number);
        HsMain::s_rlqConnectList.remove(r);
        delete r;
    }
}

TEST_F(RlqLinkTest, RegistrationOfTheEventHandler) {
    RlqConnectionRecord record("127.0.0.1");
    HsMain* m = HsMain::getInstance();
    // Built on the stack and left unopened, as registration needs no connection. The record is
    // declared earlier and so outlives the client that points to it.
    RlqClient l(m->getClientManager(), &record, m->getGlobalConfig());
    EXPECT_EQ(record.connection_state, LINE_DOWN);
    RegType reg(REG_VASK_EVENT_HANDLER);
    l.registrationRequest(reg, 42);
    EXPECT_EQ(l.getEventHandler(), 42);
    RegType dereg(DEREG_VASK_EVENT_HANDLER);
    // Deregistering clears the handler whatever number is passed: 7 is given here although 42 was
    // registered.
    l.registrationRequest(dereg, 7);
    EXPECT_EQ(l.getEventHandler(), 0);
    RegType other(REG_VASK_CIM_PROVIDER);
    try {
        l.registrationRequest(other, 7);
        // Reached only when no exception was thrown, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE();
    } catch (RegFailException& e) {
        EXPECT_EQ(e.getErrorMessage(), "RlqClients do not support that registration type.");
    }
}

}  // namespace
