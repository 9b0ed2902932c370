// The service-processor link's life: connect, handshake against a fake
// service processor on the loopback network, the state setter, polls,
// reconnects and the failures of each handshake step.
#include "CaseName.h"
#include "KelLinkTestKit.h"

#include <poll.h>

namespace {

using Mode = FakeServiceProcessor::Mode;

// Values that SpFrame::pair() is compared with to recognise a request. SET_PWD, for example, is 7
// << 16 plus 0x8741, the same two numbers the change-password test hands to passThrough.
constexpr uint32_t SLP = 0x7000B;
constexpr uint32_t VERSION = 0x70002;
constexpr uint32_t AUTH = 0x77412;
constexpr uint32_t LIMITS = 0x5000A;
constexpr uint32_t POLL = 0x50009;
constexpr uint32_t SET_PWD = 0x78741;

// Runs the whole life of a link once for each framing, so both must give the same frames, states
// and reports.
class KelHandshakeTest : public KelLinkTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(KelHandshakeTest, HappyPathThenStreamLinkThenDown) {
    FakeServiceProcessor sp(31, GetParam());
    FakeServiceProcessor stream(31, GetParam());
    // The command device leaves version and authentication unanswered, which holds the link in
    // each state until the test replies by hand. The stream device keeps its default script and
    // answers by itself.
    sp.script([](SpScript& s) {
        s.version = SpScript::Version::Silence;
        s.auth = SpScript::Auth::Silence;
    });
    KelConnectionRecord* r = addRecord(sp, 3, &stream);

    SpFrame version_request;
    // The request is captured because answerWith needs it to build the matching reply.
    ASSERT_TRUE(seen(sp, VERSION, 1, &version_request));
    // Before the version reply the client manager does not route to the link.
    EXPECT_FALSE(manager().isActiveKelClient(r->client_number));
    Message* early = passThrough(3, 0x0005, 0x1234, 0x10);
    EXPECT_THROW(manager().sendToKelVport(early, client_->getClientNumber(), 3), ClientNotFoundException);
    // The call threw, so the message still belongs to the test. The routed messages further on are
    // not freed here.
    delete early;

    // A default SpScript overrides the silence for this one reply.
    sp.answerWith(version_request, SpScript());
    ASSERT_TRUE(reach(r, JNX_AUTHENTICATION_PENDING));
    EXPECT_TRUE(manager().isActiveKelClient(r->client_number));
    EXPECT_EQ(link(r)->getIdString(), "9119-MME*10ABCDE");
    // Routed now, and refused by the link while it is outside its up states.
    manager().sendToKelVport(passThrough(3, 0x0005, 0x1234, 0x10), client_->getClientNumber(), 3);
    // The refusal goes back to the sending client, with the correlator of the request, 0x10, so
    // the client can match the two. Its minor is 0x62, where the password change that goes through
    // later gets 0x61.
    ASSERT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(client_->received[0].major(), 0x50);
    EXPECT_EQ(client_->received[0].minor(), 0x62);
    EXPECT_EQ(client_->received[0].code(), 1013u);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x10));

    SpFrame auth_request;
    ASSERT_TRUE(seen(sp, AUTH, 1, &auth_request));
    sp.answerWith(auth_request, SpScript());
    ASSERT_TRUE(reach(r, LINE_UP));

    std::vector<SpFrame> frames = sp.frames();
    // More than four is allowed, because the first poll may already have followed the limits
    // request.
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].pair(), SLP);
    EXPECT_EQ(frames[1].pair(), VERSION);
    EXPECT_EQ(frames[2].pair(), AUTH);
    EXPECT_EQ(frames[3].pair(), LIMITS);
    // Tokens count up by one per request from 0xCA000000, so the limits request, fourth in line,
    // carries 0xCA000003.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(frames[i].token, 0xCA000000u + i) << i;
    EXPECT_EQ(sp.requestCheckFailures(), 0);
    EXPECT_EQ(sp.lastVersionMtms(), "7042-CR9*1234567");
    // The slot depends on the information in the SLP reply; without it the slot would be 'U',
    // while the mtms is filled in either way.
    EXPECT_EQ(r->slot, 'A');
    EXPECT_EQ(r->mtms, "9119-MME*10ABCDE");
    EXPECT_EQ(r->kel_major_version, 3);
    EXPECT_EQ(r->kel_minor_version, 2);
    EXPECT_EQ(r->kel_role, 1);
    EXPECT_EQ(r->brand[0], 'P');
    EXPECT_EQ(r->master_slave_counter, 7);
    EXPECT_EQ(link(r)->getKelSessionState().up_buffers, 4);
    // The kill alarm guards the handshake steps. If it stayed set after the last one, it would end
    // a healthy link.
    EXPECT_FALSE(link(r)->getKillAlarm().isTimerSet());

    // Connecting, SLP, version, authentication, limits, up: six reported changes.
    // (The stream link reports its own changes with its own vport as source.)
    std::vector<HsLoggedCall> cim;
    for (const HsLoggedCall& c : callsOf("ClientManager::sendToCimClientDaemon"))
        if (c.args == std::vector<int64_t>{3}) cim.push_back(c);
    EXPECT_EQ(cim.size(), 6u);
    for (const HsLoggedCall& c : cim) {
        // The checks below read bytes up to offset 11, so a shorter header has to stop the test
        // first.
        ASSERT_GE(c.header.size(), 12u);
        EXPECT_EQ(c.header[4], 0xA0);
        EXPECT_EQ(c.header[5], 0x7B);
        uint32_t vport;
        // Copied out with memcpy because a byte buffer gives no alignment guarantee. The vport is
        // in host byte order.
        memcpy(&vport, c.header.data() + 8, 4);
        EXPECT_EQ(vport, 3u);
    }
    std::vector<HsLoggedCall> up = callsOf("GlobalConfig::localVportUp");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].args, (std::vector<int64_t>{r->client_number, 3, 5}));
    EXPECT_EQ(up[0].text, "");

    // The stream link follows the command link, without SLP.
    ASSERT_TRUE(pumpUntil([&]() { return r->stream_connection_state == LINE_UP; }));
    EXPECT_FALSE(r->stream_alarm.isTimerSet());
    std::vector<SpFrame> sf = stream.frames();
    ASSERT_GE(sf.size(), 3u);
    EXPECT_EQ(sf[0].pair(), VERSION);
    for (const SpFrame& f : sf) EXPECT_NE(f.pair(), SLP);
    // One announcement for each of the two links: the one counted above and the one for the stream
    // link.
    EXPECT_EQ(callsOf("GlobalConfig::localVportUp").size(), 2u);

    // The command link goes down once.
    int number = r->client_number;
    // Cleared so that just the calls made by the deletion are counted. The client number was
    // copied first because the record holds 0 afterwards.
    hsCallLog().clear();
    manager().deleteClient(number);
    std::vector<HsLoggedCall> down = callsOf("GlobalConfig::localVportDown");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].args, (std::vector<int64_t>{number, 3, 5}));
    EXPECT_EQ(r->connection_state, LINE_DOWN);
    EXPECT_EQ(r->client_number, 0);
}

INSTANTIATE_TEST_SUITE_P(BothFramings, KelHandshakeTest, ::testing::Values(Mode::Raw, Mode::Wirl),
                         [](const ::testing::TestParamInfo<Mode>& i) { return i.param == Mode::Raw ? "Raw" : "Wirl"; });

// A device's SLP text is outside input: it reaches the log without its
// control bytes (here through the connect-ok surveillance line).
TEST_F(KelLinkTest, SlpTextReachesTheLogEscaped) {
    FakeServiceProcessor sp(31);
    sp.script([](SpScript& s) {
        // The type carries ESC, BEL and DEL, three control bytes that a terminal could act on if
        // they reached it unescaped.
        s.slp_status = 0;
        s.type_model = "91\x1b[1m\x07\x7f";
        s.version_mtms = s.type_model;
    });
    TraceCapture trace;
    KelConnectionRecord* r = addRecord(sp);
    ASSERT_TRUE(reach(r, LINE_UP));
    // The record keeps the raw bytes; escaping happens on the way into the log and does not alter
    // the stored identity.
    EXPECT_EQ(r->mtms, "91\x1b[1m\x07\x7f*10ABCDE");
    // Control bytes turn into \x and two hex digits, while the printable "[1m" after ESC stays as
    // it is.
    EXPECT_TRUE(trace.contains("mtms=91\\x1b[1m\\x07\\x7f*10ABCDE, name=C, reason=0x1003")) << trace.text();
    EXPECT_EQ(trace.text().find_first_of("\x1b\x07\x7f"), std::string::npos);
}

TEST_F(KelLinkTest, ReconnectsAfterTwentySecondsWithoutSlp) {
    FakeServiceProcessor sp(32);
    KelConnectionRecord* r = addRecord(sp);
    ASSERT_TRUE(reach(r, LINE_UP));
    sp.closeConnection();
    ASSERT_TRUE(ended(r));
    EXPECT_EQ(r->connection_state, LINE_DOWN);
    // One second short of the delay: the alarm has not expired, and running turns must not open a
    // second connection. The last second below makes the total 20.
    clock_->advance(19);
    EXPECT_FALSE(r->alarm.hasTimerExpired());
    pump(3);
    EXPECT_EQ(sp.connections(), 1);
    clock_->advance(1);
    EXPECT_TRUE(r->alarm.hasTimerExpired());
    ASSERT_TRUE(reach(r, LINE_UP));
    EXPECT_EQ(sp.connections(), 2);
    std::vector<SpFrame> frames = sp.frames();
    size_t slp = 0;
    // frames() covers both connections, so a single SLP request means the second handshake started
    // without one.
    for (const SpFrame& f : frames) slp += f.pair() == SLP ? 1 : 0;
    EXPECT_EQ(slp, 1u);
}

TEST_F(KelLinkTest, ANewLinkDialsTheOtherAddress) {
    FakeServiceProcessor first(33);
    // Both devices listen on the same port because the record has one port number for its two
    // addresses.
    FakeServiceProcessor second(34, Mode::Raw, first.port());
    KelConnectionRecord* r = addRecord(first);
    // IpRecord stores host byte order, while the device gives its address in network order.
    r->ip_record.addIpAddress(ntohl(second.addressNetOrder()));
    ASSERT_TRUE(reach(r, LINE_UP));
    // The first address was current when the link was made, so the dial went to the other one.
    // After the loss below it changes back to the first.
    EXPECT_EQ(second.connections(), 1);
    EXPECT_EQ(first.connections(), 0);
    second.closeConnection();
    ASSERT_TRUE(ended(r));
    clock_->advance(20);
    ASSERT_TRUE(reach(r, LINE_UP));
    EXPECT_EQ(first.connections(), 1);
}

// One faulty reply and what it must lead to. setup is a plain function pointer, so the lambdas in
// the table cannot capture anything.
struct FailureCase {
    const char* name;
    void (*setup)(SpScript&);
    KelConnectionState state;
    // The last-down reason codes expected in the record. Where the device answers with an error
    // status, the second value is 1 and the third is that status: VersionTooMany replies 18 and
    // gives {0x403, 1, 18}.
    Triple triple;
    bool stays;      // the object stays, idle
    bool reconnect;  // the main object makes a new link after 20 s
};

class KelHandshakeFailureTest : public KelLinkTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KelHandshakeFailureTest, EndsWithTheRightReason) {
    const FailureCase& c = GetParam();
    FakeServiceProcessor sp(35);
    sp.script(c.setup);
    KelConnectionRecord* r = addRecord(sp);
    if (c.stays) {
        ASSERT_TRUE(reach(r, c.state));
        // Extra turns show that the state is lasting: the link still has its client number, and no
        // kill alarm is left to end it.
        pump(5);
        EXPECT_NE(r->client_number, 0);
        EXPECT_FALSE(link(r)->getKillAlarm().isTimerSet());
    } else {
        ASSERT_TRUE(ended(r));
    }
    EXPECT_EQ(r->connection_state, c.state);
    EXPECT_EQ(cmdTriple(r), c.triple);
    // A link that stays has no reconnect to wait for, so the rest applies to ended links.
    if (c.stays) return;
    clock_->advance(20);
    // The first attempt counts as connection 1, so 2 means a new link. Where no reconnect is
    // expected, the wait has to run out and return false.
    EXPECT_EQ(pumpUntil([&]() { return sp.connections() == 2; }, 60), c.reconnect);
}

// The rows follow the handshake order. A version reply with a wrong type, a wrong family or too
// little data leaves the link idle as INCOMPATIBLE_SERVER, while one cut off in a later field ends
// it and is retried. An authentication error status ends the link without a retry, since the same
// password would be refused again; an empty authentication reply is treated as a line failure and
// is retried.
const FailureCase kFailures[] = {
    {"SlpOtherStatus", [](SpScript& s) { s.slp = SpScript::Slp::Status; s.slp_status = 7; }, LINE_DOWN,
     {0x406, 1, 7}, false, true},
    {"VersionInitializing", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 1; },
     LINE_DOWN, {0x406, 1, 1}, false, true},
    {"VersionTooMany", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 18; }, LINE_DOWN,
     {0x403, 1, 18}, false, true},
    {"VersionNoMulti", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 30; }, LINE_DOWN,
     {0x407, 1, 30}, false, true},
    {"VersionAlready", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 37; }, LINE_DOWN,
     {0x402, 1, 37}, false, true},
    {"VersionOther", [](SpScript& s) { s.version = SpScript::Version::Status; s.version_status = 99; }, LINE_DOWN,
     {0x4FF, 1, 99}, false, true},
    {"VersionBadType", [](SpScript& s) { s.version = SpScript::Version::BadType; }, INCOMPATIBLE_SERVER,
     {0x404, 7, 1}, true, false},
    {"VersionBadFamily", [](SpScript& s) { s.version = SpScript::Version::BadFamily; }, INCOMPATIBLE_SERVER,
     {0x404, 7, 0}, true, false},
    {"VersionShort", [](SpScript& s) { s.version = SpScript::Version::Short; }, INCOMPATIBLE_SERVER, {0x404, 6, 9},
     true, false},
    {"VersionTruncSerial", [](SpScript& s) { s.version = SpScript::Version::TruncSerial; }, LINE_DOWN,
     {0x404, 6, 20}, false, true},
    {"VersionTruncBrand", [](SpScript& s) { s.version = SpScript::Version::TruncBrand; }, LINE_DOWN, {0x404, 6, 28},
     false, true},
    {"VersionTruncAtBrand", [](SpScript& s) { s.version = SpScript::Version::TruncAtBrand; }, LINE_DOWN,
     {0x404, 6, 30}, false, true},
    {"AuthBadPassword", [](SpScript& s) { s.auth = SpScript::Auth::Status; s.auth_status = 38; },
     JNX_AUTHENTICATION_FAILED, {0x802, 1, 38}, false, false},
    {"AuthDisabled", [](SpScript& s) { s.auth = SpScript::Auth::Status; s.auth_status = 0x203; },
     JNX_AUTHENTICATION_FAILED, {0x803, 1, 0x203}, false, false},
    {"AuthOther", [](SpScript& s) { s.auth = SpScript::Auth::Status; s.auth_status = 5; }, JNX_AUTHENTICATION_FAILED,
     {0x8FF, 1, 5}, false, false},
    {"AuthEmpty", [](SpScript& s) { s.auth = SpScript::Auth::Empty; }, LINE_DOWN, {0xBFF, 6, 0}, false, true},
    {"LimitsError", [](SpScript& s) { s.limits = SpScript::Limits::Status; s.limits_status = 1; }, LINE_DOWN,
     {0x10FF, 1, 1}, false, true},
    {"LimitsShort", [](SpScript& s) { s.limits = SpScript::Limits::Short; }, LINE_DOWN, {0x10FF, 6, 7}, false, true},
};

INSTANTIATE_TEST_SUITE_P(Replies, KelHandshakeFailureTest, ::testing::ValuesIn(kFailures), CaseName());

// SLP replies without duplicate information leave the slot unknown and go on.
TEST_F(KelLinkTest, SlpRepliesWithoutInformationGoOn) {
    struct Case {
        const char* name;
        void (*setup)(SpScript&);
    } cases[] = {
        {"status14", [](SpScript& s) { s.slp = SpScript::Slp::Status; s.slp_status = 14; }},
        {"status3", [](SpScript& s) { s.slp = SpScript::Slp::Status; s.slp_status = 3; }},
        {"status4", [](SpScript& s) { s.slp = SpScript::Slp::Status; s.slp_status = 4; }},
        {"short", [](SpScript& s) { s.slp = SpScript::Slp::Short; }},
        {"overrun", [](SpScript& s) { s.slp = SpScript::Slp::Overrun; }},
    };
    // Each round gets its own device address and vport. The first uses 40 and, after the
    // increment, vport 82; the next uses 41 and 84.
    int octet = 40;
    for (const Case& c : cases) {
        FakeServiceProcessor sp(octet++);
        sp.script(c.setup);
        KelConnectionRecord* r = addRecord(sp, static_cast<uint32_t>(octet * 2));
        ASSERT_TRUE(reach(r, LINE_UP)) << c.name;
        // 'U' is the slot of a device whose SLP reply gave no usable information. The mtms is
        // still known.
        EXPECT_EQ(r->slot, 'U') << c.name;
        EXPECT_EQ(r->mtms, "9119-MME*10ABCDE") << c.name;
        // The order matters: ending the link still writes to the record, so the record may be
        // freed only after that and after leaving the list. A record left behind would also share
        // mtms and slot with the next device.
        manager().deleteClient(r->client_number);
        HsMain::s_kelConnectList.remove(r);
        delete r;
    }
}

// A version reply that ends right after the brand is accepted; it has no counter.
TEST_F(KelLinkTest, VersionReplyWithoutCounter) {
    FakeServiceProcessor sp(45);
    sp.script([](SpScript& s) { s.version = SpScript::Version::NoCounter; });
    KelConnectionRecord* r = addRecord(sp);
    // A value the device never sends, so the 0 below proves that the missing counter is written as
    // 0 and not merely left alone.
    r->master_slave_counter = 99;
    ASSERT_TRUE(reach(r, LINE_UP));
    EXPECT_EQ(r->brand[0], 'P');
    EXPECT_EQ(r->brand[1], 'V');
    EXPECT_EQ(r->master_slave_counter, 0);
}

// A handshake step that gets no answer. silent_pair names the request to wait for, so the clock is
// not moved before the link has reached that step.
struct SilenceCase {
    const char* name;
    void (*setup)(SpScript&);
    uint32_t silent_pair;
    Triple triple;
};

class KelKillAlarmTest : public KelLinkTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(KelKillAlarmTest, AnUnansweredStepEndsTheLink) {
    const SilenceCase& c = GetParam();
    FakeServiceProcessor sp(50);
    sp.script(c.setup);
    KelConnectionRecord* r = addRecord(sp);
    ASSERT_TRUE(seen(sp, c.silent_pair));
    pump(2);
    // The limit for a step is 60 seconds: after 59 the link must still be there, and two more
    // bring the total to 61.
    clock_->advance(59);
    pump(2);
    EXPECT_NE(r->client_number, 0);
    clock_->advance(2);
    ASSERT_TRUE(ended(r, 5));
    EXPECT_EQ(cmdTriple(r), c.triple);
    EXPECT_EQ(r->connection_state, LINE_DOWN);
}

// The second value is 4 in all four rows, as in the other timeouts here. Version, authentication
// and limits also record the 60 seconds; the SLP row records 0.
const SilenceCase kSilences[] = {
    {"Slp", [](SpScript& s) { s.slp = SpScript::Slp::Silence; }, SLP, {0xFF, 4, 0}},
    {"Version", [](SpScript& s) { s.version = SpScript::Version::Silence; }, VERSION, {0x401, 4, 60}},
    {"Auth", [](SpScript& s) { s.auth = SpScript::Auth::Silence; }, AUTH, {0x801, 4, 60}},
    {"Limits", [](SpScript& s) { s.limits = SpScript::Limits::Silence; }, LIMITS, {0x1001, 4, 60}},
};

INSTANTIATE_TEST_SUITE_P(Steps, KelKillAlarmTest, ::testing::ValuesIn(kSilences), CaseName());

TEST_F(KelLinkTest, LibraryConnectKillAlarmWhenThePeerNeverAnswersThePreface) {
    FakeServiceProcessor sp(51, Mode::Wirl);
    // The kernel completes the TCP connect from the listen backlog even though the device never
    // accepts it. The link therefore gets past the connect and then waits for a preface that does
    // not come.
    sp.script([](SpScript& s) { s.accept_connections = false; });
    KelConnectionRecord* r = addRecord(sp);
    pump(3);
    ASSERT_NE(r->client_number, 0);
    EXPECT_EQ(r->connection_state, LINE_CONNECTING);
    // One second beyond the 5 that appears in the reason codes, and well short of the 60 seconds
    // of a handshake step.
    clock_->advance(6);
    ASSERT_TRUE(ended(r, 5));
    EXPECT_EQ(cmdTriple(r), (Triple{0x102, 4, 5}));
}

TEST_F(KelLinkTest, RawConnectTimeOut) {
    FakeServiceProcessor sp(59);
    sp.script([](SpScript& s) { s.accept_connections = false; });
    // With the backlog full, the kernel no longer completes the TCP connect, so the connect itself
    // hangs here, unlike in the test above.
    sp.fillBacklog();
    KelConnectionRecord* r = addRecord(sp);
    r->connection_timeout_seconds = 1;
    // The test clock is not moved: a single turn makes the connect and sees it time out after the
    // one second set above, which then shows up as the third reason code.
    pump(1);
    EXPECT_EQ(r->client_number, 0);
    EXPECT_EQ(cmdTriple(r), (Triple{0x102, 4, 1}));
    EXPECT_EQ(r->connection_state, LINE_DOWN);
    // A failed connect still leaves the alarm set, so another attempt will follow.
    EXPECT_TRUE(r->alarm.isTimerSet());
}

TEST_F(KelLinkTest, RefusedConnectsLogOneFailureUntilAuthentication) {
    FakeServiceProcessor sp(52);
    uint16_t port = sp.port();
    // The record takes the port of the device but a different loopback address, where nothing
    // listens, so connects are refused.
    KelConnectionRecord* r = new KelConnectionRecord("127.0.0.53");
    r->wirl_stat = 0;
    r->port_number = port;
    r->connection_timeout_seconds = 2;
    r->vport = 3;
    // Due at once, so the first turn already tries to connect.
    r->alarm.setTimer(0);
    HsMain::s_kelConnectList.push_back(r);
    TraceCapture trace;
    pump(1);
    EXPECT_EQ(r->client_number, 0);
    // 111 is ECONNREFUSED on Linux.
    EXPECT_EQ(cmdTriple(r), (Triple{0x1FF, 2, 111}));
    EXPECT_TRUE(r->prev_connect_failed_cmd);
    clock_->advance(20);
    // The second refused attempt. The flag set by the first one keeps it out of the log, so 0x1002
    // is found once in the text.
    pump(1);
    std::string text = trace.text();
    size_t first = text.find("0x1002");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("0x1002", first + 1), std::string::npos);
    // Pointed at a live device, the next link reaches authentication and clears the flag.
    r->ip_record.resetAll();
    // The dead address was dropped first, because otherwise the record would hold two and could
    // dial the refused one again.
    r->ip_record.addIpAddress(ntohl(sp.addressNetOrder()));
    clock_->advance(20);
    ASSERT_TRUE(reach(r, LINE_UP));
    // Cleared on the way up, so a later run of failures is logged again.
    EXPECT_FALSE(r->prev_connect_failed_cmd);
}

TEST_F(KelLinkTest, DuplicateBySlpEndsTheLinkAndDropsTheRecord) {
    FakeServiceProcessor sp(54);
    KelConnectionRecord* other = new KelConnectionRecord("127.0.0.99");
    // The same mtms and slot that the device will report in its SLP reply. Both must match: the
    // standalone password test below has two records with one mtms and different slots, and both
    // links are allowed.
    other->mtms = "9119-MME*10ABCDE";
    other->slot = 'A';
    other->vport = 7;
    HsMain::s_kelConnectList.push_back(other);
    KelConnectionRecord* r = addRecord(sp);
    TraceCapture trace;
    // Once the list has shrunk to one entry, r points to freed memory, so the test waits on the
    // list size and not on a field of r.
    ASSERT_TRUE(pumpUntil([&]() { return HsMain::s_kelConnectList.size() == 1; }));
    EXPECT_EQ(HsMain::s_kelConnectList.front(), other);
    EXPECT_TRUE(trace.contains("found dup connection record, need to delete"));
    (void)r;  // freed with the record list entry
}

TEST_F(KelLinkTest, DuplicateAddressRefusesTheConnect) {
    FakeServiceProcessor sp(55);
    KelConnectionRecord* other = new KelConnectionRecord("127.0.0.98");
    // Both records now hold the address of the device, which is known before anything is dialled.
    other->ip_record.addIpAddress(ntohl(sp.addressNetOrder()));
    other->vport = 9;
    HsMain::s_kelConnectList.push_back(other);
    KelConnectionRecord* r = addRecord(sp);
    pump(2);
    EXPECT_EQ(r->client_number, 0);
    // The third value is the vport of the record that already has the address, 9.
    EXPECT_EQ(cmdTriple(r), (Triple{8, 5, 9}));
    // The refusal comes before the dial, so the device sees no connection.
    EXPECT_EQ(sp.connections(), 0);
}

// The setter: sticky states swallow line-down changes without any effect.
TEST_F(KelLinkTest, StickyStatesSuppressLineDownChanges) {
    const KelConnectionState sticky[] = {JNX_AUTHENTICATION_FAILED, INCOMPATIBLE_SERVER,
                                         PERMANENTLY_DISCONNECTED_STATE, TEMPORARILY_DISCONNECTED_STATE};
    const KelConnectionState downs[] = {LINE_DOWN, LINE_CONNECTING, LINE_DOWN_CONNECT_REFUSED, LINE_DOWN_POLL_TIMEOUT};
    KelConnectionRecord record("127.0.0.1");
    record.vport = 3;
    HsMain* m = HsMain::getInstance();
    // Four sticky states times four line-down states gives 16 pairs, each with a new link on the
    // same record.
    for (KelConnectionState from : sticky) {
        for (KelConnectionState to : downs) {
            KelClient link(m->getClientManager(), &record, false, m->getGlobalConfig());
            // Set after the link is constructed, because constructing a link takes the record out
            // of its old state.
            record.connection_state = from;
            // Marker codes that differ from the 2, 4, 60 in the exception below, so an overwrite
            // would show.
            record.setLastDownReasonCodes(false, 0x11, 0x22, 0x33);
            hsCallLog().clear();
            IoException e("x", 2, 4, 60);
            link.kelConnectionStateChanged(to, &e);
            EXPECT_EQ(record.connection_state, from);
            EXPECT_EQ(cmdTriple(&record), (Triple{0x11, 0x22, 0x33}));
            EXPECT_TRUE(hsCallLog().empty()) << from << " " << to;
        }
    }
    // A link in JNX_AUTHENTICATION_FAILED that ends keeps it.
    EXPECT_EQ(record.connection_state, TEMPORARILY_DISCONNECTED_STATE);
    {
        // The inner scope ends the link before the state is checked.
        KelClient link(m->getClientManager(), &record, false, m->getGlobalConfig());
        record.connection_state = JNX_AUTHENTICATION_FAILED;
    }
    EXPECT_EQ(record.connection_state, JNX_AUTHENTICATION_FAILED);
    // Outside the sticky states the change goes through, with the reason.
    KelClient live(m->getClientManager(), &record, false, m->getGlobalConfig());
    // Drops the calls made while the link was constructed, so the single report expected below
    // belongs to the state change.
    hsCallLog().clear();
    IoException e("x", 2, 4, 60);
    live.kelConnectionStateChanged(LINE_DOWN_POLL_TIMEOUT, &e);
    EXPECT_EQ(record.connection_state, LINE_DOWN_POLL_TIMEOUT);
    EXPECT_EQ(cmdTriple(&record), (Triple{2, 4, 60}));
    EXPECT_EQ(callsOf("ClientManager::sendToCimClientDaemon").size(), 1u);
}

TEST_F(KelLinkTest, UpAnnouncedOnceThroughPasswordChangePending) {
    KelConnectionRecord record("127.0.0.1");
    record.vport = 3;
    HsMain* m = HsMain::getInstance();
    KelClient link(m->getClientManager(), &record, false, m->getGlobalConfig());
    const KelConnectionState path[] = {LINE_CONNECTING, JNX_VERSION_PENDING, JNX_AUTHENTICATION_PENDING,
                                       JNX_PASSWORD_CHANGE_PENDING, JNX_INTERFACE_IMPL_LIMITS_PENDING, LINE_UP};
    // Walks the states by hand without a device. The up announcement must come once for the whole
    // walk, although password change pending lies on the way.
    for (KelConnectionState s : path) link.kelConnectionStateChanged(s, nullptr);
    EXPECT_EQ(callsOf("GlobalConfig::localVportUp").size(), 1u);
    EXPECT_EQ(callsOf("GlobalConfig::localVportDown").size(), 0u);
    link.kelConnectionStateChanged(LINE_DOWN_POLL_TIMEOUT, nullptr);
    EXPECT_EQ(callsOf("GlobalConfig::localVportDown").size(), 1u);
    // Setting JNX_PASSWORD_CHANGE_PENDING again repeats its async; other repeats do nothing.
    hsCallLog().clear();
    // The record is already in this state, so the repeat must make no call at all.
    link.kelConnectionStateChanged(LINE_DOWN_POLL_TIMEOUT, nullptr);
    EXPECT_TRUE(hsCallLog().empty());
    link.kelConnectionStateChanged(JNX_PASSWORD_CHANGE_PENDING, nullptr);
    link.kelConnectionStateChanged(JNX_PASSWORD_CHANGE_PENDING, nullptr);
    // The first call is a real change and the second a repeat, and both send the async.
    EXPECT_EQ(callsOf("ClientManager::sendToCimClientDaemon").size(), 2u);
    // The link is destroyed before the record, as it was declared later. Setting the state by hand
    // makes that teardown start from a line that is down.
    record.connection_state = LINE_DOWN;
}

TEST_F(KelLinkTest, StreamLinkOfADisconnectedRecordSendsNoAsync) {
    KelConnectionRecord record("127.0.0.1");
    record.vport = 3;
    record.stream_vport = 4;
    HsMain* m = HsMain::getInstance();
    {
        KelClient stream(m->getClientManager(), &record, true, m->getGlobalConfig());
        // Constructing a stream link already sets its own state field, which is separate from that
        // of the command link.
        EXPECT_EQ(record.stream_connection_state, WAITING_FOR_CMD_SERVER_CONNECT);
        record.connection_state = PERMANENTLY_DISCONNECTED_STATE;
        hsCallLog().clear();
        stream.kelConnectionStateChanged(LINE_CONNECTING, nullptr);
        // The new state is recorded even though the report is held back; the disconnected command
        // link suppresses just the async.
        EXPECT_EQ(record.stream_connection_state, LINE_CONNECTING);
        EXPECT_TRUE(callsOf("ClientManager::sendToCimClientDaemon").empty());
    }
    // The command link is not up: the stream alarm waits for it.
    EXPECT_FALSE(record.stream_alarm.isTimerSet());
}

class KelPollTest : public KelLinkTest {};

TEST_F(KelPollTest, PollsCarryThreeHundredAndReArm) {
    FakeServiceProcessor sp(56);
    KelConnectionRecord* r = addRecord(sp);
    ASSERT_TRUE(reach(r, LINE_UP));
    SpFrame poll;
    ASSERT_TRUE(seen(sp, POLL, 1, &poll));
    ASSERT_GE(poll.payload.size(), 4u);
    // The first two bytes are big-endian: 0x01 and 0x2C make 1 * 256 + 44 = 300.
    EXPECT_EQ(poll.payload[0], 0x01);
    EXPECT_EQ(poll.payload[1], 0x2C);
    EXPECT_EQ(poll.payload[3], 1);
    // The alarm is read after the reply has been handled, when no poll is outstanding any more.
    ASSERT_TRUE(pumpUntil([&]() { return link(r)->getOutstandingPollRequests() == 0; }));
    int left = link(r)->getPollAlarm().getMillisecondsUntilTimerExpires();
    // The next poll is due 180 seconds after the last; the window allows up to one second to have
    // passed. Advancing by 181 then makes it due.
    EXPECT_GT(left, 179000);
    EXPECT_LE(left, 180000);
    clock_->advance(181);
    ASSERT_TRUE(seen(sp, POLL, 2));
}

TEST_F(KelPollTest, UnansweredPollEndsTheLink) {
    FakeServiceProcessor sp(57);
    sp.script([](SpScript& s) { s.poll = SpScript::Poll::Silence; });
    KelConnectionRecord* r = addRecord(sp);
    ASSERT_TRUE(reach(r, LINE_UP));
    // The first poll goes out when the link comes up, without waiting for an interval, so the
    // clock need not be moved to get it.
    ASSERT_TRUE(seen(sp, POLL));
    pump(2);
    // Just past the 60 seconds allowed for a poll reply, which is the third value of the reason
    // codes.
    clock_->advance(61);
    ASSERT_TRUE(ended(r, 5));
    EXPECT_EQ(cmdTriple(r), (Triple{2, 4, 60}));
    EXPECT_EQ(r->connection_state, LINE_DOWN);
}

TEST_F(KelPollTest, PollErrorEndsTheLink) {
    FakeServiceProcessor sp(58);
    sp.script([](SpScript& s) {
        s.poll = SpScript::Poll::Error;
        s.poll_status = 5;
    });
    KelConnectionRecord* r = addRecord(sp);
    // The test waits for the end and not for LINE_UP, because the first poll follows at once and
    // its error takes the link down again.
    ASSERT_TRUE(ended(r));
    // The third value is the poll_status the device returned.
    EXPECT_EQ(cmdTriple(r), (Triple{1, 1, 5}));
}

// What the device asks for in its authentication reply, the passwords at hand and the step the
// link must take. mask is sent to the link as auth_mask.
struct PasswordCase {
    const char* name;
    bool cluster;
    uint8_t mask;
    std::string authtok;
    std::string current;  // pwdList[0]
    std::string domain;
    KelConnectionState state;
    std::string set_to;  // the new password of a set-password request, empty = none
};

class KelPasswordRuleTest : public KelLinkTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(KelPasswordRuleTest, DecidesTheNextStep) {
    const PasswordCase& c = GetParam();
    manager().setVEVMode(c.cluster ? CLUSTER_MODE : STANDALONE_MODE);
    manager().setDomainPWD(c.domain);
    FakeServiceProcessor sp(60);
    uint8_t mask = c.mask;
    sp.script([mask](SpScript& s) { s.auth_mask = mask; });
    KelConnectionRecord* r = addRecord(sp);
    // Changed before the first turn, so the link reads these values when it authenticates.
    r->authtok = c.authtok;
    r->pwdList[0] = c.current;
    ASSERT_TRUE(reach(r, c.state));
    // A few more turns show that the state holds and give an unwanted set-password request time to
    // appear.
    pump(3);
    EXPECT_EQ(r->connection_state, c.state);
    EXPECT_EQ(sp.requestCheckFailures(), 0);
    SpFrame set;
    bool has_set = false;
    for (const SpFrame& f : sp.frames())
        if (f.pair() == SET_PWD) {
            set = f;
            has_set = true;
        }
    EXPECT_EQ(has_set, !c.set_to.empty());
    if (has_set) {
        // A password set on the device has to replace the one in the record, or the next login
        // would use the old one.
        EXPECT_EQ(r->authtok, c.set_to);
    }
}

// A standalone manager goes up when the mask is 0 and otherwise waits for a password change. In
// cluster mode 0x80 makes the link set a password by itself: pwdList[0] if there is one, then the
// domain password, then the default. With 0x20 the link waits even in cluster mode. The two- and
// three-byte passwords test short text in the request.
const PasswordCase kPasswordCases[] = {
    {"StandaloneNothing", false, 0x00, "secret1", "", "", LINE_UP, ""},
    {"StandalonePlatform", false, 0x80, "secret1", "", "", JNX_PASSWORD_CHANGE_PENDING, ""},
    {"StandaloneUser", false, 0x40, "secret1", "", "", JNX_PASSWORD_CHANGE_PENDING, ""},
    {"ClusterUser", true, 0x20, "secret1", "", "", JNX_PASSWORD_CHANGE_PENDING, ""},
    {"ClusterCurrent", true, 0x80, "secret1", "cur1", "dom1", LINE_UP, "cur1"},
    {"ClusterDomain", true, 0x80, "secret1", "", "dom1", LINE_UP, "dom1"},
    {"ClusterDefault", true, 0x80, "secret1", "", "", LINE_UP, HS_DEFAULT_LOCAL_PWD},
    {"TwoBytePassword", false, 0x00, "ab", "", "", LINE_UP, ""},
    {"ThreeBytePassword", false, 0x00, "abc", "", "", LINE_UP, ""},
};

INSTANTIATE_TEST_SUITE_P(Rules, KelPasswordRuleTest, ::testing::ValuesIn(kPasswordCases), CaseName());

TEST_F(KelLinkTest, AuthenticationPadding) {
    FakeServiceProcessor sp(61);
    // No reply, so the link stays at this step after its first password.
    sp.script([](SpScript& s) { s.auth = SpScript::Auth::Silence; });
    KelConnectionRecord* r = addRecord(sp);
    r->authtok = "ab";
    SpFrame auth;
    ASSERT_TRUE(seen(sp, AUTH, 1, &auth));
    // The length field, 6, counts the text and its zero bytes. "ab" with the two length bytes
    // would already fill four bytes, but a terminating zero is still needed, and padding then
    // takes the total to 8.
    EXPECT_EQ(auth.payload, (Bytes{0x00, 0x06, 'a', 'b', 0, 0, 0, 0}));
}

TEST_F(KelLinkTest, DefaultPasswordRetryOnceThenResetToConfigured) {
    manager().setVEVMode(CLUSTER_MODE);
    FakeServiceProcessor sp(62);
    sp.script([](SpScript& s) {
        // The device accepts one password and refuses the configured one, so the link has to fall
        // back on the default.
        s.auth = SpScript::Auth::RequirePassword;
        s.expected_password = HS_DEFAULT_LOCAL_PWD;
    });
    KelConnectionRecord* r = addRecord(sp);
    TraceCapture trace;
    ASSERT_TRUE(reach(r, LINE_UP));
    // No password reaches the trace, as text or as a dump.
    std::string text = trace.text();
    EXPECT_EQ(text.find("secret1"), std::string::npos);
    // The bytes of "secret1" in hex, as a dump of the frame would print them.
    EXPECT_EQ(text.find("73 65 63 72 65 74 31"), std::string::npos);
    EXPECT_EQ(text.find(HS_DEFAULT_LOCAL_PWD), std::string::npos);
    // The configured password goes first and the default is tried after it was refused.
    EXPECT_EQ(sp.passwordsSeen(), (std::vector<std::string>{"secret1", HS_DEFAULT_LOCAL_PWD}));
    SpFrame set;
    ASSERT_TRUE(seen(sp, SET_PWD, 1, &set));
    // Having logged in with the default, the link sets the configured password on the device, and
    // the record keeps "secret1" and not the default.
    EXPECT_EQ(set.payload[0], 1);
    EXPECT_EQ(r->authtok, "secret1");
}

TEST_F(KelLinkTest, DefaultPasswordRetryHappensOnlyOnce) {
    manager().setVEVMode(CLUSTER_MODE);
    FakeServiceProcessor sp(63);
    sp.script([](SpScript& s) {
        s.auth = SpScript::Auth::RequirePassword;
        // Matches neither the configured password nor the default, so the retry fails too. Two
        // attempts in total show that it is not repeated.
        s.expected_password = "other";
    });
    KelConnectionRecord* r = addRecord(sp);
    ASSERT_TRUE(ended(r));
    EXPECT_EQ(sp.passwordsSeen().size(), 2u);
    EXPECT_EQ(r->connection_state, JNX_AUTHENTICATION_FAILED);
    EXPECT_EQ(cmdTriple(r), (Triple{0x802, 1, 38}));
}

TEST_F(KelLinkTest, StandaloneAdoptsTheLatestPasswordOfTheMachineAndRewritesTheFile) {
    FakeServiceProcessor sp(64);
    KelConnectionRecord* other = new KelConnectionRecord("127.0.0.97");
    other->mtms = "9119-MME*10ABCDE";
    // The same machine but another slot, so the record is not taken for a duplicate while its
    // password still counts.
    other->slot = 'B';
    other->authtok = "newer";
    // The timestamp decides which password of the machine is the latest.
    other->authtok_last_upd_timestamp = 1234;
    other->vport = 11;
    HsMain::s_kelConnectList.push_back(other);
    KelConnectionRecord* r = addRecord(sp);
    r->slot = 'A';
    ASSERT_TRUE(reach(r, LINE_UP));
    // The newer password is the first and only one sent; the record's own is not tried.
    EXPECT_EQ(sp.passwordsSeen(), (std::vector<std::string>{"newer"}));
    EXPECT_TRUE(fileExists(dir_.file("KvoNetConfig")));
}

TEST_F(KelLinkTest, StandaloneChangePasswordPassThroughUpdatesTheRecord) {
    FakeServiceProcessor sp(65);
    // Without a cluster the link does not choose a password itself and waits for the client to
    // send one.
    sp.script([](SpScript& s) { s.auth_mask = 0x80; });
    KelConnectionRecord* r = addRecord(sp);
    ASSERT_TRUE(reach(r, JNX_PASSWORD_CHANGE_PENDING));
    // kind 1, old "secret1", new "fresh99".
    Bytes body = {1, 0, 0, 0, 0x00, 0x0A, 's', 'e', 'c', 'r', 'e', 't', '1', 0, 0, 0,
                  0x00, 0x0A, 'f', 'r', 'e', 's', 'h', '9', '9', 0, 0, 0};
    // The link takes this request while a password change is pending, whereas the handshake test
    // sees one refused during authentication. The body has two fields of a length and padded text:
    // 0x000A is 10, for 7 characters and 3 zero bytes.
    manager().sendToKelVport(passThrough(3, 7, 0x8741, 0x30, body), client_->getClientNumber(), 3);
    ASSERT_TRUE(reach(r, LINE_UP));
    EXPECT_EQ(r->authtok, "fresh99");
    EXPECT_EQ(r->password_changes, 0);
    // The state may change before the reply has reached the client, so the reply is waited for
    // separately.
    ASSERT_TRUE(pumpUntil([&]() { return !client_->received.empty(); }));
    EXPECT_EQ(client_->received[0].minor(), 0x61);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x30));
    EXPECT_TRUE(fileExists(dir_.file("KvoNetConfig")));
}

TEST_F(KelLinkTest, RegistrationOfTheEventHandler) {
    KelConnectionRecord record("127.0.0.1");
    HsMain* m = HsMain::getInstance();
    KelClient link(m->getClientManager(), &record, false, m->getGlobalConfig());
    RegType reg(REG_VASK_EVENT_HANDLER);
    link.registrationRequest(reg, 42);
    EXPECT_EQ(link.getEventHandler(), 42);
    RegType dereg(DEREG_VASK_EVENT_HANDLER);
    // The number given here differs from the registered 42 and the handler is still cleared, so
    // deregistering does not compare them.
    link.registrationRequest(dereg, 7);
    EXPECT_EQ(link.getEventHandler(), 0);
    RegType other(REG_VASK_CIM_PROVIDER);
    // A registration type the link does not handle is answered with an exception.
    EXPECT_THROW(link.registrationRequest(other, 7), RegFailException);
}

}  // namespace

// Rewrites asked for in one turn reach the file once, at the end of the turn,
// as the last of them would have written it.
TEST_F(KelLinkTest, ThreeVersionRepliesInOneTurnGiveOneRewrite) {
    std::vector<std::unique_ptr<FakeServiceProcessor>> sps;
    std::vector<KelConnectionRecord*> records;
    std::vector<SpFrame> requests(3);
    for (int i = 0; i < 3; ++i) {
        sps.emplace_back(new FakeServiceProcessor(71 + i));
        // Different serials keep the records from being taken for duplicates of one machine.
        std::string serial = "10ABCD" + std::to_string(i);
        sps.back()->script([serial](SpScript& s) {
            // Holding back the version replies lets all three links reach the same step before any
            // of them goes on.
            s.version = SpScript::Version::Silence;
            s.serial = serial;
        });
        records.push_back(addRecord(*sps.back(), static_cast<uint32_t>(3 + 2 * i)));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(seen(*sps[i], VERSION, 1, &requests[i]));
    // Taken after the links have come this far, so earlier writes do not count.
    unsigned long before = HsMain::kvoNetConfigWrites();
    std::vector<struct pollfd> replies;
    for (int i = 0; i < 3; ++i) {
        SpScript answer;
        answer.version_serial = answer.serial = "10ABCD" + std::to_string(i);
        sps[i]->answerWith(requests[i], answer);
        // The link's own descriptor is polled, since what matters is that the reply has arrived on
        // the receiving side.
        replies.push_back({link(records[i])->getFd(), POLLIN, 0});
    }
    // All three replies are at hand before the turn.
    for (struct pollfd& p : replies) ASSERT_EQ(poll(&p, 1, 5000), 1);
    pump(1);
    // All three links have moved on, so the one write counted next really covers three requests
    // and not a single early one.
    for (KelConnectionRecord* r : records) EXPECT_EQ(r->connection_state, JNX_AUTHENTICATION_PENDING);
    EXPECT_EQ(HsMain::kvoNetConfigWrites(), before + 1);
    // The mark is taken back once the file is written; otherwise a later turn would write it
    // again.
    EXPECT_FALSE(HsMain::getInstance()->isKvoNetConfigMarked());
    std::string after_turn = readFile(dir_.file("KvoNetConfig"));
    // Each line carries what its version reply brought.
    for (int i = 0; i < 3; ++i) {
        // The space after the address stops the search from matching a longer address with the
        // same beginning.
        size_t line = after_turn.find("KEL " + sps[i]->address() + " ");
        ASSERT_NE(line, std::string::npos) << after_turn;
        std::string text = after_turn.substr(line, after_turn.find('\n', line) - line);
        EXPECT_NE(text.find(" -mtms=9119-MME*10ABCD" + std::to_string(i) + " "), std::string::npos) << text;
    }
    // A direct write with no mark involved gives the text to compare the deferred one with.
    HsMain::getInstance()->writeKvoNetConfig();
    std::string last = readFile(dir_.file("KvoNetConfig"));
    // The tokens are salted afresh on each write: compare without them.
    auto withoutTokens = [](std::string text) {
        // "-authtok=" is 9 characters long, so the erase starts right behind it and runs to the
        // next space. The label stays, and the search goes on from at + 1 so that it is not found
        // twice.
        for (size_t at = text.find("-authtok="); at != std::string::npos; at = text.find("-authtok=", at + 1))
            text.erase(at + 9, text.find(' ', at) - (at + 9));
        return text;
    };
    EXPECT_EQ(withoutTokens(after_turn), withoutTokens(last));
}
