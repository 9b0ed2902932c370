/*
 * Checks how Message builds, converts, classifies and logs RLQ frames, with no link or socket
 * involved. A builder or conversion fills the 24-byte big-endian header and the payload, and the
 * result is compared byte by byte or handed to the predicates, accessors and log calls. Short
 * payloads are padded to 16 bytes and the header records the pad length, so several tests check
 * that padding is not taken for content. The KVO MTMS and the trace mask are shared process state,
 * so a test must set them before the calls that depend on them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CaseName.h"
#include "FrameBytes.h"
#include "HsMain.h"
#include "Message.h"
#include "TraceCapture.h"
#include "hs_util.h"
#include "wirl.h"

namespace {

struct BuildCase {
    const char* name;
    // A std::function lets each row call a different builder with its own arguments.
    std::function<void(Message&)> build;
    Bytes expect;
};

class RlqBuilders : public ::testing::TestWithParam<BuildCase> {};

TEST_P(RlqBuilders, GoldenFrame) {
    Message m;
    // The payload is filled with 0xEE first, so a byte the builder should have zeroed but left
    // alone shows up in the comparison.
    memset(m.payload, 0xEE, m.payload_size);
    GetParam().build(m);
    EXPECT_EQ(frameOf(m), GetParam().expect);
    EXPECT_EQ(m.header_len, 24);
}

const char* kMtms16 = "9117-MMA*10ABCDE";

// Bytes 4 to 7 hold the total length and byte 15 the pad length. An empty request is 24 + 16 =
// 0x28 with pad 0x10, and 2 bytes of content give pad 0x0E. Padding stops at 16 bytes: the 28-byte
// set_pwd_v1 payload gives 24 + 28 = 0x34 with pad 0.
INSTANTIATE_TEST_SUITE_P(
    Table, RlqBuilders,
    ::testing::Values(
        BuildCase{"query_slp", [](Message& m) { m.rlqQuerySlpRequest(); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x10,
                        0, 0, 0, 0, 0x00, 0x0B, 0, 0} + zeros(16)},
        // A pair with bit 31 still asks for a reply with 0x08 (KEL would write 0x80).
        BuildCase{"bit31_pair", [](Message& m) { m.RlqMessage::initRequestHeaderAndPayload(0x80010001, 2); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x80, 0x01, 0x08, 0x0E,
                        0, 0, 0, 0, 0x00, 0x01, 0, 0} + zeros(16)},
        // A 6-byte password padded by the link: 2 + 6 + 4 = 12.
        BuildCase{"password_6_padded",
                  [](Message& m) {
                      // The length in front of the password counts the zeros too, so it is 0x000A
                      // and not 6. The 12 bytes used leave a pad length of 4.
                      const uint8_t padded[10] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0, 0, 0};
                      m.rlqPlatformPasswordRequest(padded, 10);
                  },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x04,
                        0, 0, 0, 0, 0x74, 0x12, 0, 0} + Bytes{0x00, 0x0A} + txt("secret") + zeros(4) + zeros(4)},
        BuildCase{"impl_limits", [](Message& m) { m.rlqGetInterfaceImplementationLimits(); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x05, 0x08, 0x10,
                        0, 0, 0, 0, 0x00, 0x0A, 0, 0} + zeros(16)},
        BuildCase{"poll_disconnect", [](Message& m) { m.rlqSetPollingFrequency(300, PERMANENTLY_DISCONNECTED); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x05, 0x08, 0x0C,
                        0, 0, 0, 0, 0x00, 0x09, 0, 0} + Bytes{0x01, 0x2C, 0x00, 0x03} + zeros(12)},
        BuildCase{"set_pwd_v1", [](Message& m) { m.rlqSetPWDRequest(1, 2, "abcdef", "ghijklmno"); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x34, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x00,
                        0, 0, 0, 0, 0x07, 0x41, 0, 0} + Bytes{0x02, 0, 0, 0, 0x00, 0x0A} + txt("abcdef") + zeros(4) +
                      Bytes{0x00, 0x0A} + txt("ghijklmno") + zeros(1)},
        BuildCase{"version_lpar_16",
                  [](Message& m) {
                      // The version request reads the MTMS from HsMain, so it is set before the
                      // build. Its 16 characters and 2 zeros give the length 0x0012, and the whole
                      // payload is 4 + 4 + 2 + 18 + 4 = 32 bytes, for a total of 0x38.
                      HsMain::setKvoMTMS(kMtms16);
                      m.rlqJnxVersionRequest(LPAR_MANAGEMENT);
                  },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x38, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x00,
                        0, 0, 0, 0, 0x00, 0x02, 0, 0} + Bytes{0, 0, 0, 3} + txt("KVO ") + Bytes{0x00, 0x12} +
                      txt(kMtms16) + zeros(2) + Bytes{0x00, 0x02, 0x00, 0x10}}),
    CaseName());

TEST(RlqBuildersExtra, VersionPayloadEqualsTheKelOneAndTracesItsOwnName) {
    TraceMask mask(3);
    // Forty characters are more than the network form has room for, which forces the shortening
    // checked at the end.
    const char* mtms40 = "ABCDEFGHIJ0123456789abcdefghij0123456789";
    HsMain::setKvoMTMS(mtms40);
    for (KelManagementType type : {LPAR_MANAGEMENT, NETWORK_MANAGEMENT}) {
        // A new capture for each type keeps the texts of the first pass from satisfying the
        // second.
        TraceCapture trace;
        Message kel, rlq;
        kel.kelJnxVersionRequest(type);
        rlq.rlqJnxVersionRequest(type);
        EXPECT_EQ(frameOf(rlq), frameOf(kel)) << type;
        EXPECT_TRUE(trace.contains("rlqJnxVersionRequest KVO original MTMS = " + std::string(mtms40)));
        EXPECT_TRUE(trace.contains("rlqJnxVersionRequest KVO MTMS after coversion = "));
    }
    Message net;
    net.rlqJnxVersionRequest(NETWORK_MANAGEMENT);
    EXPECT_EQ(Bytes(net.payload + 4, net.payload + 8), txt("MSGP"));
    // The field holds 29 characters: the last 25 of the MTMS, starting at its index 15, and then
    // "MSGP". The two bytes skipped before it are the length.
    EXPECT_EQ(Bytes(net.payload + 10, net.payload + 39), txt("56789abcdefghij0123456789MSGP"));
    // The MTMS is static and would otherwise carry over into later tests.
    HsMain::setKvoMTMS("");
}

// Fills in an HS request by hand, with recognisable values: vport 0x4007 and correlator bytes 0x30
// to 0x3F, which the round trip must bring back.
void makeHsRequest(Message& m, uint8_t minor, const Bytes& payload) {
    HsHeader* h = m.hsGetHdrPtr();
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = HS_KEL_MAJOR;
    h->minor = minor;
    h->length = static_cast<uint16_t>(payload.size());
    h->vport = 0x4007;
    for (int i = 0; i < 16; ++i) h->corr[i] = static_cast<uint8_t>(0x30 + i);
    m.header_len = static_cast<int>(HS_HEADER_SIZE);
    // The buffer must be large enough before the copy, and the payload pointer is read after this
    // call because growing the buffer can change it.
    m.ensurePayloadAllocation(static_cast<uint32_t>(payload.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) memcpy(m.payload, payload.data(), payload.size());
    m.payload_len = static_cast<int>(payload.size());
}

// A 0x73 pass-through becomes RLQ in place, and its reply returns as 0x74 with the saved HS header.
TEST(RlqConversions, PassThroughRoundTrip) {
    // The length field says 0x40 = 64, which is this 24-byte header plus the 40-byte body below.
    Bytes header24{0xDE, 0xCA, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x1A, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00};
    Bytes body;
    for (int i = 0; i < 40; ++i) body.push_back(static_cast<uint8_t>(0x60 + i));
    // The client's bytes are split at 24. Ten bytes do not fill a header, so the rest becomes
    // zeros and the payload is empty; sixty-four bytes split into 24 and 40.
    struct Case {
        const char* name;
        Bytes client;
        Bytes header;
        Bytes payload;
    } cases[] = {
        {"ten_bytes", Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0x11, 0x22},
         Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0x11, 0x22} + zeros(14), Bytes()},
        {"sixty_four", header24 + body, header24, body},
    };
    for (const Case& c : cases) {
        Message m;
        makeHsRequest(m, ZK_RLD_PASSTHROUGH_REQUEST, c.client);
        // The copy is taken before the conversion, which overwrites the header in place.
        // Afterwards the same 30 bytes must be found in the trailer.
        Bytes hs(m.header, m.header + 30);
        m.rlqConvertFromHsPassthroughRequest();
        EXPECT_EQ(m.header_len, 24) << c.name;
        EXPECT_EQ(Bytes(m.header, m.header + 24), c.header) << c.name;
        EXPECT_EQ(Bytes(m.payload, m.payload + m.payload_len), c.payload) << c.name;
        ASSERT_NE(m.rlqGetRequestHsHeaderFromRlqMessage(), nullptr) << c.name;
        EXPECT_EQ(Bytes(m.trailer, m.trailer + 30), hs) << c.name;

        Message reply;
        reply.rlqQuerySlpRequest();
        // The flag turns the freshly built request into a reply, so no device is needed for the
        // way back.
        reply.rlqGetHdrPtr()->flags = RLQ_RESPONSE_FLAG;
        reply.hsPassThroughResponse(&m, HS_KEL_MAJOR, ZK_RLD_PASSTHROUGH_RESPONSE);
        const HsHeader* h = reply.hsGetHdrPtr();
        EXPECT_EQ(h->minor, ZK_RLD_PASSTHROUGH_RESPONSE) << c.name;
        EXPECT_EQ(h->vport, 0x4007u) << c.name;
        // Bytes 14 to 29 of the saved HS header are the correlator, by which the client matches
        // the reply to its request.
        EXPECT_EQ(Bytes(h->corr, h->corr + 16), Bytes(hs.begin() + 14, hs.begin() + 30)) << c.name;
        // The RLQ header moves into the HS payload, so 24 + 16 = 40 bytes go back to the client.
        EXPECT_EQ(reply.payload_len, 40) << c.name;
        EXPECT_EQ(Bytes(reply.payload, reply.payload + 4), (Bytes{0xDE, 0xCA, 0xFF, 0x00})) << c.name;
    }
}

TEST(RlqConversions, FromWirlMessageTracesItsOwnTexts) {
    TraceMask mask(3);
    TraceCapture trace;
    // The arguments are token, target, opcode and flags, as the expected frame and trace show.
    WirlMessage w(0xCA000001, 0x1A, 0x8000, 0x40);
    const uint8_t data[2] = {0x5B, 0x00};
    ASSERT_EQ(w.setData(data, 2), 0);
    Message m;
    m.rlqConvertFromWirlMessage(w);
    // Two bytes of data become a padded frame: 16 - 2 = 14 gives the pad byte 0x0E. The trace of
    // the incoming message still shows a pad length of 0, so the padding is added by the
    // conversion.
    EXPECT_EQ(frameOf(m), (Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0xCA, 0, 0, 1, 0x00, 0x1A, 0x40, 0x0E,
                                 0, 0, 0, 0, 0x80, 0x00, 0x00, 0x00} +
                           Bytes{0x5B, 0x00} + zeros(14)));
    EXPECT_TRUE(m.isThisACKResponse());
    EXPECT_TRUE(trace.contains("->>: KZTVFMSD: rlqConvertFromWirlMessage() WirlMessage: DataLength=2, HeaderLength=20, "
                               "Token=0xCA000001, Target=0x001A, Flags=0x40, PadLength=0, Opcode=0x8000, Status=0x0000"));
    EXPECT_TRUE(trace.contains("rlqConvertFromWirlMessage() RlqMessage : TotalLength=40, Token=0xCA000001"));
    EXPECT_FALSE(trace.contains("kelConvertFromWirlMessage"));
}

struct PredicateCase {
    const char* name;
    // A pointer to a const member function, so one loop can run every predicate against its own
    // frame.
    bool (RlqMessage::*predicate)() const;
    uint32_t pair;
    uint8_t flags;
    Bytes payload;  // padded to 16 on the wire, as a device sends it
    bool expect;
};

TEST(RlqPredicates, Table) {
    using R = RlqMessage;
    // An acknowledgement needs a 0x1A8000 or 0x1A8001 pair, a first byte of 0x5B and at least two
    // bytes of real content. The classes can overlap: 0x7000A016 is both a normal async and a pvbd
    // one. Pair 0x7000A01B has its own predicate and is not counted among the event handler ones.
    const PredicateCase cases[] = {
        {"ack_two_bytes", &R::isThisACKResponse, 0x1A8000, 0x40, {0x5B, 0x00}, true},
        {"ack_nm", &R::isThisACKResponse, 0x1A8001, 0x40, {0x5B, 0x07}, true},
        // A single 0x5B padded to 16 bytes is not an acknowledgement.
        {"ack_single_padded", &R::isThisACKResponse, 0x1A8000, 0x40, {0x5B}, false},
        {"ack_nack", &R::isThisACKResponse, 0x1A8000, 0x40, {0x52, 0x00}, false},
        {"ack_other_pair", &R::isThisACKResponse, 0x1A0001, 0x40, {0x5B, 0x00}, false},
        {"poll_disc_perm", &R::rlqIsPollDisconnectMessage, 0x50009, 0x08, {0, 0, 0, 3}, true},
        {"poll_disc_temp", &R::rlqIsPollDisconnectMessage, 0x50009, 0x08, {0, 0, 0, 2}, true},
        {"poll_disc_connected", &R::rlqIsPollDisconnectMessage, 0x50009, 0x08, {0, 0, 0, 1}, false},
        // Three bytes and padding: byte 3 is padding, not content.
        {"poll_disc_short_padded", &R::rlqIsPollDisconnectMessage, 0x50009, 0x08, {0, 0, 0}, false},
        {"resp_expected_08", &R::rlqIsResponseExpected, 0x1A8000, 0x08, {}, true},
        {"resp_expected_80", &R::rlqIsResponseExpected, 0x1A8000, 0x80, {}, true},
        {"resp_expected_none", &R::rlqIsResponseExpected, 0x1A8000, 0x40, {}, false},
        {"normal_async", &R::rlqIsNormalAsync, 0x7000A016, 0x00, {}, true},
        {"normal_async_reply", &R::rlqIsNormalAsync, 0x7000A016, 0x40, {}, false},
        {"type_one", &R::rlqIsTypeOneAsync, 0x70000001, 0, {}, true},
        {"version", &R::isRlqVersionResponse, 0x70002, 0x40, {}, true},
        {"poll", &R::rlqIsPollResponse, 0x50009, 0x40, {}, true},
        {"platform_pwd", &R::rlqIsPlatformPasswordResponse, 0x77412, 0x40, {}, true},
        {"change_v1", &R::rlqIsChangePasswordCommand, 0x70741, 0x40, {}, true},
        {"change_v2", &R::rlqIsChangePasswordCommand, 0x78741, 0x40, {}, true},
        {"limits", &R::rlqIsGetInterfaceImplementationLimits, 0x5000A, 0x40, {}, true},
        {"eh_19", &R::rlqIsEventHandlerAsync, 0x7000A019, 0, {}, true},
        {"eh_1a", &R::rlqIsEventHandlerAsync, 0x7000A01A, 0, {}, true},
        {"eh_1b_is_frame_info", &R::rlqIsEventHandlerAsync, 0x7000A01B, 0, {}, false},
        {"eh_1c", &R::rlqIsEventHandlerAsync, 0x7000A01C, 0, {}, true},
        {"eh_1d", &R::rlqIsEventHandlerAsync, 0x7000A01D, 0, {}, true},
        {"eh_1e", &R::rlqIsEventHandlerAsync, 0x7000A01E, 0, {}, true},
        {"eh_18", &R::rlqIsEventHandlerAsync, 0x7000A018, 0, {}, false},
        {"switch", &R::rlqIsSwitchAsync, 0x7000A018, 0, {}, true},
        {"pvbd", &R::rlqIsPvbdAsync, 0x7000A016, 0, {}, true},
        {"frame_info", &R::rlqIsFrameInfoDataChangeAsync, 0x7000A01B, 0, {}, true},
    };
    for (const PredicateCase& c : cases) {
        Message m;
        // The length passed is the unpadded one, so a 3-byte payload gets a pad length of 13 and a
        // predicate can tell content from padding. The RlqMessage qualifier picks the RLQ form of
        // the call.
        m.RlqMessage::initRequestHeaderAndPayload(c.pair, static_cast<int>(c.payload.size()));
        // The flags are set after the header is built, because building it writes 0x08 there.
        m.rlqGetHdrPtr()->flags = c.flags;
        if (!c.payload.empty()) memcpy(m.payload, c.payload.data(), c.payload.size());
        EXPECT_EQ((m.*c.predicate)(), c.expect) << c.name;
    }
    Message m;
    m.rlqQuerySlpRequest();
    EXPECT_TRUE(m.rlqIsValid());
    // Byte 1 is 0xCA in a proper frame, so changing it breaks the marker at the start.
    m.header[1] = 0;
    EXPECT_FALSE(m.rlqIsValid());
}

TEST(RlqAccessors, BigEndianFields) {
    Message m;
    m.rlqQuerySlpRequest();
    m.rlqSetCorrelationToken(0xCA000010);
    m.rlqSetErrorCode(0x0102);
    m.rlqSetTarget(0x001A);
    m.rlqSetOpcode(0x8001);
    // The slice begins at header offset 8: token, target, flags, pad length, four zero bytes,
    // opcode and error code. Flags 0x08 and pad 0x10 come from the builder and must survive the
    // setters.
    EXPECT_EQ(Bytes(m.header + 8, m.header + 24),
              (Bytes{0xCA, 0, 0, 0x10, 0x00, 0x1A, 0x08, 0x10, 0, 0, 0, 0, 0x80, 0x01, 0x01, 0x02}));
    EXPECT_EQ(m.rlqGetTargetOpcodePair(), 0x1A8001u);
    EXPECT_EQ(m.rlqGetCorrelationToken(), 0xCA000010u);
    EXPECT_EQ(m.rlqGetErrorCode(), 0x0102);
    m.rlqSetPayload32(0x01020304, 0);
    m.rlqSetPayload16(0xA1B2, 4);
    EXPECT_EQ(Bytes(m.payload, m.payload + 6), (Bytes{1, 2, 3, 4, 0xA1, 0xB2}));
    EXPECT_EQ(m.rlqGetPayload16(4), 0xA1B2);
    // The payload setters write bytes without changing the pad length, so the actual length stays
    // 16 - 0x10 = 0.
    EXPECT_EQ(m.rlqGetActualPayloadLength(), 0);
    // The stored length covers the text, a zero and padding, so that prefix and text together fill
    // a multiple of 4. For "abc" that is 2 + 6 = 8 bytes, with 6 in the prefix.
    EXPECT_EQ(m.writeRLQStringToPayload("abc", 3, 0), 8);
    EXPECT_EQ(Bytes(m.payload, m.payload + 8), (Bytes{0x00, 0x06, 'a', 'b', 'c', 0, 0, 0}));
}

// The RLQ log dumps the whole payload where the KEL log stops at 512 bytes.
TEST(RlqLog, LongReplyLoggedWhole) {
    TraceMask mask(3);
    Message m;
    m.RlqMessage::initRequestHeaderAndPayload(0x1A8000, 2000);
    // The log prints the flags as hex and as letters: 0x44 shows A for 0x40 and E for 0x04.
    m.rlqGetHdrPtr()->flags = 0x40 | 0x04;
    m.rlqSetCorrelationToken(0xCA000003);
    for (int i = 0; i < 2000; ++i) m.payload[i] = static_cast<uint8_t>(i);
    {
        TraceCapture trace;
        m.rlqLogMessage("RLQ_IN");
        EXPECT_TRUE(trace.contains("RLQ_IN\n RLQHeader: tg=001a op=8000 rc=0000 flag=44:A E ct=ca000003"));
        // The first number is the allocated buffer and the second the bytes in use, so they
        // differ.
        EXPECT_TRUE(trace.contains("payload_size = 4096, payload_len = 2000"));
        EXPECT_FALSE(trace.contains("trace clipped"));
    }
    {
        TraceCapture trace;
        // The same message goes through the KEL log to show that the 512-byte limit belongs to
        // that log and not to the trace itself.
        m.kelLogMessage("KEL_IN");
        EXPECT_TRUE(trace.contains("[trace clipped to 512]"));
    }
    TraceCapture trace;
    m.rlqGetHdrPtr()->flags = 0x80;
    m.rlqLogMessage("Q");
    EXPECT_TRUE(trace.contains("flag=80:QF  ct="));
}

TEST(RlqLog, PasswordRequestsShowTheHeaderOnly) {
    TraceMask mask(3);
    // The log has to recognise a password by its pair: 0x77412 is the platform password request,
    // and 0x70741 and 0x78741 are the two forms of the password change.
    for (uint32_t pair : {0x77412u, 0x70741u, 0x78741u}) {
        TraceCapture trace;
        Message m;
        m.RlqMessage::initRequestHeaderAndPayload(pair, 8);
        memcpy(m.payload, "SECRETPW", 8);
        m.rlqLogMessage("RLQ_OUT");
        EXPECT_TRUE(trace.contains("   : Password request: RLQ_OUT\n RLQHeader: tg=0007")) << pair;
        EXPECT_TRUE(trace.contains("\n header_len = 24")) << pair;
        EXPECT_TRUE(trace.contains("KZTVFMSL: ")) << pair;
        EXPECT_FALSE(trace.contains("SECRETPW")) << pair;
        // The bytes 53 45 43 are "SEC" in ASCII, so this catches the password in a hex dump where
        // the text search above would miss it.
        EXPECT_FALSE(trace.contains("53 45 43")) << pair;
        EXPECT_FALSE(trace.contains("Payload:")) << pair;
    }
}

// Every trace call counts an entry even when the mask hides it, so a count
// that does not move shows the log returned before building anything.
TEST(RlqLog, NothingIsBuiltWhenTheMaskHidesIt) {
    Message m;
    m.RlqMessage::initRequestHeaderAndPayload(0x1A8000, 2000);
    TraceCapture trace;
    {
        TraceMask mask(0);
        int before = trace_entry_count;
        m.rlqLogMessage("RLQ_IN");
        EXPECT_EQ(trace_entry_count, before);
    }
    {
        TraceMask mask(3);
        int before = trace_entry_count;
        m.rlqLogMessage("RLQ_IN");
        // The count has to move under mask 3, otherwise the unchanged count above would prove
        // nothing.
        EXPECT_GT(trace_entry_count, before);
    }
    // The call under mask 3 has already left an RLQHeader text in the capture, which would spoil
    // the last check.
    trace.clear();
    {
        // A mask that is not zero can still be too low, and level 1 must not produce the header
        // line.
        TraceMask mask(1);
        m.rlqLogMessage("RLQ_IN");
    }
    EXPECT_FALSE(trace.contains("RLQHeader"));
}

}  // namespace
