/*
 * Checks KEL messages byte by byte: frames built from scratch, frames converted in place from HS
 * or WirlMessage input, opcode predicates, field accessors and trace output. Most tests fill a
 * Message, call one builder or converter, then compare header, payload and padding with literal
 * bytes. Spare buffer space is often filled with 0xEE first, so a stale byte that gets into a
 * result breaks the comparison. The name set through HsMain is shared between tests, so each
 * version test sets it before building. The log tests set a trace mask and open a capture before
 * the call they examine.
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

// One row of the builder table. The build step is a callable rather than a ready message, so it
// runs on a buffer the test has already dirtied.
struct BuildCase {
    const char* name;
    std::function<void(Message&)> build;
    // The whole frame as sent: the 24-byte header followed by the payload with its padding.
    Bytes expect;
};

class KelBuilders : public ::testing::TestWithParam<BuildCase> {};

TEST_P(KelBuilders, GoldenFrame) {
    Message m;
    memset(m.payload, 0xEE, m.payload_size);  // leftovers must not leak into the frame
    GetParam().build(m);
    EXPECT_EQ(frameOf(m), GetParam().expect);
    // header_len is checked on its own because it is bookkeeping in the Message, not a byte of the
    // frame.
    EXPECT_EQ(m.header_len, 24);
}

const char* kMtms16 = "9117-MMA*10ABCDE";
// Forty characters, longer than the 29 that a version request keeps, so this name forces the cut;
// the 16-character one above fits whole.
const char* kMtms40 = "ABCDEFGHIJ0123456789abcdefghij0123456789";

// Header bytes 4 to 7 hold the frame length with padding included, and byte 15 holds the padding
// count. In poll_300_connected the data is 4 bytes (300 is 0x012C, then the state), the padding is
// 12 (0x0C), and 24 + 4 + 12 gives 40 (0x28). In set_pwd_v1 the data is 4 + 12 + 12 = 28 bytes,
// which needs no padding, so the length is 52 (0x34). The two set_pwd rows also show that the
// version argument selects the opcode, 0x0741 or 0x8741.
INSTANTIATE_TEST_SUITE_P(
    Table, KelBuilders,
    ::testing::Values(
        BuildCase{"query_slp", [](Message& m) { m.kelQuerySlpRequest(); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x10,
                        0, 0, 0, 0, 0x00, 0x0B, 0, 0} + zeros(16)},
        BuildCase{"poll_300_connected", [](Message& m) { m.kelSetPollingFrequency(300, CONNECTED); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x05, 0x08, 0x0C,
                        0, 0, 0, 0, 0x00, 0x09, 0, 0} + Bytes{0x01, 0x2C, 0x00, 0x01} + zeros(12)},
        BuildCase{"quil_open_8001",
                  [](Message& m) {
                      const uint8_t caps[3] = {0xAA, 0xBB, 0xCC};
                      // The three numbers become 16-bit big-endian fields and the three capability
                      // bytes follow, 9 bytes in total, so 7 bytes of padding fill the payload to
                      // 16. The response flag here is 0x80, where the rows with targets 5 and 7
                      // carry 0x08.
                      m.kelQUILOpenSessionRequest(0x8001, 1, 2, 3, caps);
                  },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x80, 0x01, 0x80, 0x07,
                        0, 0, 0, 0, 0x00, 0x01, 0, 0} + Bytes{0, 1, 0, 2, 0, 3, 0xAA, 0xBB, 0xCC} + zeros(7)},
        BuildCase{"set_pwd_v1", [](Message& m) { m.kelSetPWDRequest(1, 2, "abcdef", "ghijklmno"); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x34, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x00,
                        0, 0, 0, 0, 0x07, 0x41, 0, 0} + Bytes{0x02, 0, 0, 0, 0x00, 0x0A} + txt("abcdef") + zeros(4) +
                      Bytes{0x00, 0x0A} + txt("ghijklmno") + zeros(1)},
        BuildCase{"set_pwd_v2", [](Message& m) { m.kelSetPWDRequest(2, 1, "", "x"); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x04,
                        0, 0, 0, 0, 0x87, 0x41, 0, 0} + Bytes{0x01, 0, 0, 0, 0x00, 0x02, 0, 0, 0x00, 0x02} + txt("x") +
                      zeros(1) + zeros(4)},
        BuildCase{"platform_password",
                  [](Message& m) { m.kelPlatformPasswordRequest(reinterpret_cast<const uint8_t*>("pw"), 2); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x0C,
                        0, 0, 0, 0, 0x74, 0x12, 0, 0} + Bytes{0x00, 0x02} + txt("pw") + zeros(12)},
        BuildCase{"impl_limits", [](Message& m) { m.kelGetInterfaceImplementationLimits(); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x05, 0x08, 0x10,
                        0, 0, 0, 0, 0x00, 0x0A, 0, 0} + zeros(16)},
        BuildCase{"hypervisor_open", [](Message& m) { m.kelHypervisorOpenInitialSessionRequest(); },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x05, 0x08, 0x10,
                        0, 0, 0, 0, 0x91, 0x0D, 0, 0} + zeros(16)},
        BuildCase{"version_lpar_16",
                  [](Message& m) {
                      // Set inside the builder, because the name must be in place when this row
                      // runs, not when the table is created.
                      HsMain::setKvoMTMS(kMtms16);
                      m.kelJnxVersionRequest(LPAR_MANAGEMENT);
                  },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x38, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x00,
                        0, 0, 0, 0, 0x00, 0x02, 0, 0} + Bytes{0, 0, 0, 3} + txt("KVO ") + Bytes{0x00, 0x12} +
                      txt(kMtms16) + zeros(2) + Bytes{0x00, 0x02, 0x00, 0x10}},
        // The name with "MSGP" appended keeps its last 29 characters.
        BuildCase{"version_network_40",
                  [](Message& m) {
                      // 40 characters plus the 4 of the suffix make 44, so the first 15 are
                      // dropped. The 29 kept and one NUL give the length field 30 (0x1E).
                      HsMain::setKvoMTMS(kMtms40);
                      m.kelJnxVersionRequest(NETWORK_MANAGEMENT);
                  },
                  Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x44, 0, 0, 0, 0, 0x00, 0x07, 0x08, 0x00,
                        0, 0, 0, 0, 0x00, 0x02, 0, 0} + Bytes{0, 0, 0, 3} + txt("MSGP") + Bytes{0x00, 0x1E} +
                      txt("56789abcdefghij0123456789MSGP") + zeros(1) + Bytes{0x00, 0x02, 0x00, 0x10}}),
    CaseName());

// With LPAR_MANAGEMENT no suffix is added to the name, so the cut drops 11 of the 40 characters
// where the network case drops 15. The trace must show the name both before and after the cut.
TEST(KelBuildersExtra, VersionTracesTheCut) {
    TraceMask mask(3);
    TraceCapture trace;
    HsMain::setKvoMTMS(kMtms40);
    Message m;
    m.kelJnxVersionRequest(LPAR_MANAGEMENT);
    // The name starts at offset 10, after the 4-byte version, the 4-byte "KVO " tag and the 2-byte
    // length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.payload + 10), 29), "123456789abcdefghij0123456789");
    // Offset 39 is 10 + 29: even a name of maximum length keeps its terminating NUL.
    EXPECT_EQ(m.payload[39], 0);
    EXPECT_EQ(m.payload_len, 44);
    EXPECT_TRUE(trace.contains("kelJnxVersionRequest KVO original MTMS = ABCDEFGHIJ0123456789abcdefghij0123456789"));
    EXPECT_TRUE(trace.contains("kelJnxVersionRequest KVO MTMS after coversion = 123456789abcdefghij0123456789"));
    // The name outlives this Message, so the 40-character one must not be left for later tests.
    // The EXPECT checks above do not end the test when they fail, so this line is still reached.
    HsMain::setKvoMTMS("");
}

struct StringCase {
    const char* text;
    Bytes expect;
};

// A string is a 2-byte length, the text and at least one NUL, filled with zeros to a multiple of 4
// bytes. The length counts text and zeros but not itself. For "ab", 2 + 2 + 1 = 5 rounds up to 8,
// so the field is 6; "abcde" fills the same 8 bytes exactly, and "abcdef" moves on to 12 with a
// field of 10 (0x0A). The rows sit on both sides of these steps.
TEST(KelString, EncodingTable) {
    const StringCase cases[] = {
        {"", Bytes{0x00, 0x02, 0x00, 0x00}},
        {"a", Bytes{0x00, 0x02} + txt("a") + zeros(1)},
        {"ab", Bytes{0x00, 0x06} + txt("ab") + zeros(4)},
        {"abcde", Bytes{0x00, 0x06} + txt("abcde") + zeros(1)},
        {"abcdef", Bytes{0x00, 0x0A} + txt("abcdef") + zeros(4)},
        {"abcdefghi", Bytes{0x00, 0x0A} + txt("abcdefghi") + zeros(1)},
        {"0123456789abcdef", Bytes{0x00, 0x12} + txt("0123456789abcdef") + zeros(2)},
        {"0123456789abcdefg", Bytes{0x00, 0x12} + txt("0123456789abcdefg") + zeros(1)},
    };
    for (const StringCase& c : cases) {
        Message m;
        memset(m.payload, 0xEE, 64);
        // Writing at offset 4 leaves room for a guard byte in front. The return value is the
        // number of bytes written, with the length field and zeros counted, which callers need to
        // place the next field.
        int n = m.writeKELStringToPayload(c.text, static_cast<uint16_t>(strlen(c.text)), 4);
        EXPECT_EQ(n, static_cast<int>(c.expect.size())) << c.text;
        EXPECT_EQ(Bytes(m.payload + 4, m.payload + 4 + c.expect.size()), c.expect) << c.text;
        // The 0xEE bytes just before and just after the string must survive, which proves that the
        // zero fill stops at the rounded size.
        EXPECT_EQ(m.payload[3], 0xEE);
        EXPECT_EQ(m.payload[4 + c.expect.size()], 0xEE) << c.text;
    }
}

// Turns m into an HS request as if just received, ready for a conversion. The fixed vport and the
// correlation bytes 1 to 16 are recognisable values, so a saved copy of the header can be told
// from a zeroed one. The payload size must fit the 16-bit length field.
void makeHsRequest(Message& m, uint8_t major, uint8_t minor, const Bytes& payload) {
    m.hsZeroHeader();
    HsHeader* h = m.hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = major;
    h->minor = minor;
    h->length = static_cast<uint16_t>(payload.size());
    h->vport = 0x4003;
    for (int i = 0; i < 16; ++i) h->corr[i] = static_cast<uint8_t>(i + 1);
    // The buffer must be large enough before the copy below.
    m.ensurePayloadAllocation(static_cast<uint32_t>(payload.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) memcpy(m.payload, payload.data(), payload.size());
    // The exact size without padding; the conversions use it to decide which input fields are
    // present.
    m.payload_len = static_cast<int>(payload.size());
}

// The client sends 10 bytes, fewer than a KEL header. The header is filled up with 14 zeros,
// nothing is left for the payload, and the HS header moves to the trailer so the reply can still
// be matched to its request.
TEST(KelConversions, PassThroughShortPayload) {
    Message m;
    Bytes client{0xDE, 0xCA, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x28, 0x11, 0x22};
    makeHsRequest(m, 0x50, 0x60, client);
    // Copied before the conversion, which overwrites the header area with the KEL header.
    Bytes hs(m.header, m.header + 30);
    m.kelConvertFromHsPassthroughRequest();
    EXPECT_EQ(m.header_len, 24);
    EXPECT_EQ(m.payload_len, 0);
    EXPECT_EQ(Bytes(m.header, m.header + 24), client + zeros(14));
    EXPECT_EQ(m.trailer_len, 30);
    EXPECT_EQ(Bytes(m.trailer, m.trailer + 30), hs);
    HsHeader* saved = m.kelGetRequestHsHeaderFromKelMessage();
    // The getter returns a pointer into the trailer, not a copy, so it is good only while the
    // trailer is unchanged. ASSERT stops the test before a null pointer would be read below.
    ASSERT_EQ(static_cast<void*>(saved), static_cast<void*>(m.trailer));
    EXPECT_EQ(saved->vport, 0x4003u);
    EXPECT_EQ(saved->minor, 0x60);
}

// The first 24 of the 40 payload bytes become the header, unchanged and with their own length
// field, and the other 16 move to the front of the payload.
TEST(KelConversions, PassThroughFullPayload) {
    Message m;
    Bytes kel_header{0xDE, 0xCA, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x05, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x0C, 0x00, 0x00};
    Bytes body;
    for (int i = 0; i < 16; ++i) body.push_back(static_cast<uint8_t>(0xA0 + i));
    makeHsRequest(m, 0x50, 0x60, kel_header + body);
    ASSERT_EQ(m.payload_len, 40);
    m.kelConvertFromHsPassthroughRequest();
    EXPECT_EQ(Bytes(m.header, m.header + 24), kel_header);
    EXPECT_EQ(Bytes(m.payload, m.payload + m.payload_len), body);
    // The pair is the target in the upper half and the opcode in the lower 16 bits: 0x0005 and
    // 0x110C give 0x5110C.
    EXPECT_EQ(m.kelGetTargetOpcodePair(), 0x5110Cu);
    EXPECT_TRUE(m.kelIsGetJnxState());
    ASSERT_NE(m.kelGetRequestHsHeaderFromKelMessage(), nullptr);
    // The getter looks at the first trailer byte to tell whether an HS header was saved; once it
    // is cleared the result is null.
    m.trailer[0] = 0;
    EXPECT_EQ(m.kelGetRequestHsHeaderFromKelMessage(), nullptr);
}

// The HS fields are little-endian and the KEL fields big-endian, so 03 00 07 00 becomes 00 03 00
// 07. A 4-byte payload leads to the plain open, opcode 0x2106, with 8 bytes of data and 8 of
// padding.
TEST(KelConversions, VirtualSerialOpen) {
    Message m;
    makeHsRequest(m, 0x90, 0x04, Bytes{0x03, 0x00, 0x07, 0x00});
    // These bytes lie beyond payload_len, so reading them would put 0xEE where zeros are expected.
    memset(m.payload + 4, 0xEE, 12);
    m.kelOpenVirtualSerialRequest();
    EXPECT_EQ(frameOf(m), (Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x04, 0x08, 0x08,
                                 0, 0, 0, 0, 0x21, 0x06, 0, 0} +
                           Bytes{0x00, 0x03, 0x00, 0x07, 0x00, 0x00, 0x03, 0x00} + zeros(8)));
}

struct AuthCase {
    const char* name;
    Bytes hs_payload;
    Bytes expect_payload;
    // Expected padding count. The padding itself is also part of expect_payload, because
    // payload_len includes it.
    int pad;
};

// Input of 9 bytes or more here takes the authenticated open, opcode 0x210E. Input byte 8 lands in
// output byte 6, and the text goes out as a KEL string from output offset 8. In text_6 that is 8 +
// 2 + 10 = 20 bytes without padding; in no_text it is 8 + 2 + 2 = 12, so 4 bytes are added to
// reach 16.
TEST(KelConversions, AuthenticatedVirtualSerialOpenTable) {
    const AuthCase cases[] = {
        {"text_6", Bytes{3, 0, 7, 0, 0, 0, 0, 0, 0x05, 0, 0x06, 0x00} + txt("abcdef"),
         Bytes{0, 3, 0, 7, 0, 0, 5, 0, 0x00, 0x0A} + txt("abcdef") + zeros(4), 0},
        // The length field asks for more than the payload holds: bounded by the payload.
        {"field_too_long", Bytes{3, 0, 7, 0, 0, 0, 0, 0, 0x05, 0, 0x40, 0x00} + txt("abc"),
         Bytes{0, 3, 0, 7, 0, 0, 5, 0, 0x00, 0x06} + txt("abc") + zeros(3), 0},
        // The text ends at its first NUL.
        {"nul_inside", Bytes{3, 0, 7, 0, 0, 0, 0, 0, 0x01, 0, 0x06, 0x00} + txt("ab") + zeros(1) + txt("cde"),
         Bytes{0, 3, 0, 7, 0, 0, 1, 0, 0x00, 0x06} + txt("ab") + zeros(4), 0},
        // No text at all: nine bytes of HS payload.
        {"no_text", Bytes{3, 0, 7, 0, 0, 0, 0, 0, 0x09},
         Bytes{0, 3, 0, 7, 0, 0, 9, 0, 0x00, 0x02, 0x00, 0x00} + zeros(4), 4},
    };
    for (const AuthCase& c : cases) {
        Message m;
        makeHsRequest(m, 0x90, 0x04, c.hs_payload);
        // Makes an overrun visible: in field_too_long the length field says 64 but 3 bytes of text
        // exist, and a read past them would pick up 0xEE.
        memset(m.payload + c.hs_payload.size(), 0xEE, 32);
        m.kelOpenVirtualSerialRequest();
        // The same entry point serves both kinds of open, so the opcode shows which branch was
        // taken.
        EXPECT_EQ(m.kelGetTargetOpcodePair(), 0x4210Eu) << c.name;
        EXPECT_EQ(m.kelGetHdrPtr()->pad_length, c.pad) << c.name;
        EXPECT_EQ(Bytes(m.payload, m.payload + m.payload_len), c.expect_payload) << c.name;
    }
}

// Both conversions must treat a field beyond the end of the HS payload as zero rather than read
// what lies in the buffer.
TEST(KelConversions, CloseAndWriteReadOnlyTheHsPayload) {
    Message close_msg;
    makeHsRequest(close_msg, 0x90, 0x07, Bytes{0x03, 0x00, 0x07, 0x00, 0x01});
    close_msg.kelCloseVirtualSerialRequest();
    EXPECT_EQ(frameOf(close_msg), (Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x04, 0x08, 0x0B,
                                         0, 0, 0, 0, 0x21, 0x07, 0, 0} +
                                   Bytes{0x00, 0x03, 0x00, 0x07, 0x01} + zeros(11)));
    Message short_close;
    // Two bytes hold the first field alone; the second field and the final byte must come out as
    // zero despite the 0xEE that follows.
    makeHsRequest(short_close, 0x90, 0x07, Bytes{0x03, 0x00});
    memset(short_close.payload + 2, 0xEE, 8);
    short_close.kelCloseVirtualSerialRequest();
    EXPECT_EQ(Bytes(short_close.payload, short_close.payload + 5), (Bytes{0x00, 0x03, 0x00, 0x00, 0x00}));

    Message write_msg;
    // The length 04 00 is swapped to 00 04 and the text is copied as it is. 6 + 4 = 10 bytes leave
    // 6 of padding, and the flags are 0 because a write expects no response.
    makeHsRequest(write_msg, 0x90, 0x0A, Bytes{0x03, 0x00, 0x07, 0x00, 0x04, 0x00} + txt("data"));
    write_msg.kelWriteVirtualSerialRequest();
    EXPECT_EQ(frameOf(write_msg), (Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x06,
                                         0, 0, 0, 0, 0x21, 0x09, 0, 0} +
                                   Bytes{0x00, 0x03, 0x00, 0x07, 0x00, 0x04} + txt("data") + zeros(6)));
    Message short_write;
    // With 3 bytes the second field is half present: its one byte stays in place unswapped, and
    // the actual length remains 3.
    makeHsRequest(short_write, 0x90, 0x0A, Bytes{0x03, 0x00, 0x07});
    short_write.kelWriteVirtualSerialRequest();
    EXPECT_EQ(Bytes(short_write.payload, short_write.payload + 4), (Bytes{0x00, 0x03, 0x07, 0x00}));
    EXPECT_EQ(short_write.kelGetActualPayloadLength(), 3);
}

// Token, target, opcode, flags and status carry over to their KEL header places. The 5 data bytes
// gain 11 (0x0B) of padding, which the WirlMessage does not have, so its trace line shows
// PadLength=0 while the KEL total is 24 + 16 = 40.
TEST(KelConversions, FromWirlMessage) {
    TraceCapture trace;
    WirlMessage w(0xCA000001, 7, 2, 0x40);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(w.setData(data, 5), 0);
    // A non-zero status has to survive into the last two header bytes and also trigger the return
    // code warning in the trace.
    w.setStatus(0x0001);
    Message m;
    memset(m.payload, 0xEE, 64);
    m.kelConvertFromWirlMessage(w);
    EXPECT_EQ(frameOf(m), (Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0, 0, 0x28, 0xCA, 0, 0, 1, 0x00, 0x07, 0x40, 0x0B,
                                 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x01} +
                           Bytes{1, 2, 3, 4, 5} + zeros(11)));
    EXPECT_EQ(m.kelGetActualPayloadLength(), 5);
    EXPECT_TRUE(trace.contains("kelConvertFromWirlMessage() WirlMessage: DataLength=5, HeaderLength=20, "
                               "Token=0xCA000001, Target=0x0007, Flags=0x40, PadLength=0, Opcode=0x0002, Status=0x0001"));
    EXPECT_TRUE(trace.contains("kelConvertFromWirlMessage() KelMessage : TotalLength=40, Token=0xCA000001"));
    EXPECT_TRUE(trace.contains("BE AWARE::Bad return code in the response package? (0x0001 - "));
    // A rejected length must leave the data set earlier untouched, hence the check for 5
    // afterwards.
    EXPECT_EQ(w.setData(data, -1), WIRL_BAD_LENGTH);
    EXPECT_EQ(w.getDataLength(), 5);
}

struct PredicateCase {
    const char* name;
    // A pointer to a const KelMessage member, so one loop can run every predicate on a Message.
    bool (KelMessage::*predicate)() const;
    uint32_t pair;
    // In these rows 0x40 marks a response, while 0x08 and 0x80 ask for one; several predicates
    // give a different answer for the same pair depending on this byte.
    uint8_t flags;
    Bytes payload;
    bool expect;
};

TEST(KelPredicates, Table) {
    using K = KelMessage;
    // The false rows mark the limits of each test. The last group is not a range: 0xA015 and
    // 0xA017 match but 0xA016 between them does not. A poll disconnect needs four payload bytes
    // ending in 2 or 3, so three bytes ending in 2 do not count.
    const PredicateCase cases[] = {
        {"vserial_52150", &K::kelIsVirtualSerial, 0x52150, 0x40, {}, true},
        {"vserial_52200", &K::kelIsVirtualSerial, 0x52200, 0x40, {}, false},
        {"vserial_target4", &K::kelIsVirtualSerial, 0x40001, 0x40, {}, true},
        {"vserial_from_jnx", &K::kelIsVirtualSerial, 0x70000401, 0, {}, true},
        {"downstream_50401", &K::kelIsDownStreamData, 0x50401, 0, {}, true},
        {"downstream_other", &K::kelIsDownStreamData, 0x42109, 0, {}, false},
        {"poll_disc_temp", &K::kelIsPollDisconnectMessage, 0x50009, 0, {0, 0, 0, 2}, true},
        {"poll_disc_perm", &K::kelIsPollDisconnectMessage, 0x50009, 0, {0, 0, 0, 3}, true},
        {"poll_disc_connected", &K::kelIsPollDisconnectMessage, 0x50009, 0, {0, 0, 0, 1}, false},
        {"poll_disc_short", &K::kelIsPollDisconnectMessage, 0x50009, 0, {0, 0, 2}, false},
        {"poll_response", &K::kelIsPollResponse, 0x50009, 0x40, {}, true},
        {"resp_expected_08", &K::kelIsResponseExpected, 0x50009, 0x08, {}, true},
        {"resp_expected_80", &K::kelIsResponseExpected, 0x80010001, 0x80, {}, true},
        {"resp_expected_40", &K::kelIsResponseExpected, 0x50009, 0x40, {}, false},
        {"normal_async", &K::kelIsNormalAsync, 0x70000001, 0x00, {}, true},
        {"normal_async_reply", &K::kelIsNormalAsync, 0x70000001, 0x40, {}, false},
        {"quil_ack", &K::kelIsKvoAckOfQUILAsync, 0x80010005, 0x40, {}, true},
        {"quil_ack_expects", &K::kelIsKvoAckOfQUILAsync, 0x80010005, 0x48, {}, false},
        {"quil_ack_low_target", &K::kelIsKvoAckOfQUILAsync, 0x70000005, 0x40, {}, false},
        {"slp", &K::kelIsQuerySlpResponse, 0x7000B, 0x40, {}, true},
        {"version", &K::kelIsJnxVersionResponse, 0x70002, 0x40, {}, true},
        {"async", &K::kelIsAsync, 0x70000001, 0, {}, true},
        {"torven", &K::kelIsOutboundTorvenRPC, 0x70004D4D, 0, {}, true},
        {"open_session", &K::kelIsOpenSessionResponse, 0x80020001, 0x40, {}, true},
        {"hyp_open", &K::kelIsHypervisorOpenInitialSessionResponse, 0x5910D, 0x40, {}, true},
        {"jnx_state", &K::kelIsGetJnxState, 0x5110C, 0x40, {}, true},
        {"limits", &K::kelIsGetInterfaceImplementationLimits, 0x5000A, 0x40, {}, true},
        {"platform_pwd", &K::kelIsPlatformPasswordResponse, 0x77412, 0x40, {}, true},
        {"change_pwd_v1", &K::kelIsChangePasswordCommand, 0x70741, 0x40, {}, true},
        {"change_pwd_v2", &K::kelIsChangePasswordCommand, 0x78741, 0x40, {}, true},
        {"change_pwd_other", &K::kelIsChangePasswordCommand, 0x77412, 0x40, {}, false},
        {"qof_path", &K::kelIsQofAsync, 0x7000A00E, 0, {}, true},
        {"qof_reset", &K::kelIsQofAsync, 0x7000A010, 0, {}, true},
        {"qof_mp", &K::kelIsQofAsync, 0x7000A015, 0, {}, true},
        {"qof_error", &K::kelIsQofAsync, 0x7000A017, 0, {}, true},
        {"qof_rlq_env", &K::kelIsQofAsync, 0x7000A016, 0, {}, false},
    };
    for (const PredicateCase& c : cases) {
        Message m;
        m.initRequestHeaderAndPayload(c.pair, static_cast<int>(c.payload.size()));
        m.kelGetHdrPtr()->flags = c.flags;
        if (!c.payload.empty()) memcpy(m.payload, c.payload.data(), c.payload.size());
        // Set to the size given in the row, so that the short row really presents 3 bytes to the
        // predicate.
        m.payload_len = static_cast<int>(c.payload.size());
        EXPECT_EQ((m.*c.predicate)(), c.expect) << c.name;
    }
    Message m;
    m.kelQuerySlpRequest();
    EXPECT_TRUE(m.kelIsValid());
    EXPECT_TRUE(m.doOpcodesMatch(0x7000B));
    // The frame must start with its fixed marker bytes; damaging the first is enough to make it
    // invalid.
    m.header[0] = 0;
    EXPECT_FALSE(m.kelIsValid());
}

// Setters write in network byte order whatever the host uses, and the payload accessors check the
// whole width of the value, not just its first offset.
TEST(KelAccessors, BigEndianFieldsAndBounds) {
    Message m;
    m.kelQuerySlpRequest();
    m.kelSetCorrelationToken(0xCA000010);
    m.kelSetErrorCode(0x0102);
    m.kelSetTarget(0x1234);
    m.kelSetOpcode(0x5678);
    // Starts at the token, offset 8. The bytes 08 10 in the middle are the flags and padding count
    // from the builder, which the setters must leave alone.
    EXPECT_EQ(Bytes(m.header + 8, m.header + 24),
              (Bytes{0xCA, 0, 0, 0x10, 0x12, 0x34, 0x08, 0x10, 0, 0, 0, 0, 0x56, 0x78, 0x01, 0x02}));
    m.kelSetPayload32(0x01020304, 0);
    m.kelSetPayload16(0xA1B2, 4);
    EXPECT_EQ(Bytes(m.payload, m.payload + 6), (Bytes{1, 2, 3, 4, 0xA1, 0xB2}));
    EXPECT_EQ(m.kelGetPayload16(4), 0xA1B2);
    // One byte is left at this offset and two are needed, so the getter returns 0 instead of
    // reading past the buffer.
    EXPECT_EQ(m.kelGetPayload16(m.payload_size - 1), 0);
    m.kelSetPayload32(0xFFFFFFFF, m.payload_size - 3);  // outside: nothing written
    m.kelSetPayload16(0xFFFF, -1);
    m.kelGetHdrPtr()->pad_length = 40;  // more padding than payload
    // 16 - 40 would be negative; the result stops at 0 so callers can use it as a size.
    EXPECT_EQ(m.kelGetActualPayloadLength(), 0);
}

// Returns a heap message that the caller must delete. The 8 payload bytes have no NUL, and the
// same text is what the log tests search for.
Message* passwordRequest(uint32_t pair) {
    Message* m = new Message;
    m->initRequestHeaderAndPayload(pair, 8);
    memcpy(m->payload, "SECRETPW", 8);
    return m;
}

// The payload is withheld for these three opcode pairs as long as the message is a request. The
// text is searched for both as characters and as hex, since 53 45 43 is how a dump would show
// "SEC". The header line must still appear, so an empty trace cannot pass.
TEST(KelLog, PasswordRequestsShowNoPayloadByte) {
    TraceMask mask(3);
    for (uint32_t pair : {0x77412u, 0x70741u, 0x78741u}) {
        // A new capture for each pair keeps the negative checks from seeing output of an earlier
        // message.
        TraceCapture trace;
        Message* m = passwordRequest(pair);
        m->kelLogMessage("KEL_OUT : host:30000");
        EXPECT_TRUE(trace.contains("KZTVFMSL: Password request: KEL_OUT : host:30000\n KELHeader: tg=0007"));
        EXPECT_TRUE(trace.contains("KZTVFMSL: "));
        EXPECT_FALSE(trace.contains("SECRETPW"));
        EXPECT_FALSE(trace.contains("53 45 43"));
        EXPECT_FALSE(trace.contains("Payload:"));
        delete m;
    }
    // The device's reply to it carries no password and is dumped as usual.
    TraceCapture trace;
    Message* reply = passwordRequest(0x77412);
    // The response flag is the only difference from the request with this pair above, so it alone
    // decides whether the payload is dumped.
    reply->kelGetHdrPtr()->flags = 0x40;
    reply->kelLogMessage("KEL_IN : host:30000");
    EXPECT_TRUE(trace.contains("Payload:"));
    delete reply;
}

// The builder logs its own frame, so the text has to be hidden inside the conversion and not by
// the caller.
TEST(KelLog, AuthenticatedOpenShowsNoTextByte) {
    TraceMask mask(3);
    TraceCapture trace;
    Message m;
    makeHsRequest(m, 0x90, 0x04, Bytes{3, 0, 7, 0, 0, 0, 0, 0, 0x05, 0, 0x08, 0x00} + txt("SECRETPW"));
    m.kelOpenVirtualSerialRequest();
    EXPECT_TRUE(trace.contains("KZTVFMST: -> kelOpenAuthenticatedVirtualSerialRequest()"));
    EXPECT_TRUE(trace.contains("KZTVFMST: <- kelOpenAuthenticatedVirtualSerialRequest() - calcstrlen=8"));
    EXPECT_TRUE(trace.contains("KZTVFMST: <- kelOpenAuthenticatedVirtualSerialRequest()"));
    EXPECT_TRUE(trace.contains("kelOpenAuthenticatedVirtualSerialRequest\n KELHeader: tg=0004 op=210e rc=0000 flag=08:QF  ct=00000000"));
    // The first 8 payload bytes are the fixed fields; the string length and text start at offset
    // 8, so clipping there keeps the text out of the dump.
    EXPECT_TRUE(trace.contains("[trace clipped to 8]"));
    EXPECT_FALSE(trace.contains("SECRETPW"));
    EXPECT_FALSE(trace.contains("53 45 43"));
}

// Fixes the exact layout of the header line, which includes the flags in hex and as letters.
TEST(KelLog, HeaderLineAndLetters) {
    TraceMask mask(3);
    TraceCapture trace;
    Message m;
    m.kelQUILOpenSessionRequest(0x8001, 1, 2, 0, nullptr);
    // 0x88 | 0x04 is 0x8c and prints as QBE, whereas 0x08 alone prints as QF in the authenticated
    // open test.
    m.kelGetHdrPtr()->flags = 0x88 | 0x04;
    m.kelSetCorrelationToken(0xCA000002);
    m.kelLogMessage("D");
    EXPECT_TRUE(trace.contains("D\n KELHeader: tg=8001 op=0001 rc=0000 flag=8c:QBE ct=ca000002"));
    EXPECT_TRUE(trace.contains("tg=8001 ("));
    // Without this the header line from the first call would still be found by the last check.
    trace.clear();
    {
        // The inner mask applies within this block and keeps the dump out of the capture, although
        // the outer mask of 3 let the same call through.
        TraceMask only_stdout(1);
        m.kelLogMessage("D");
    }
    EXPECT_FALSE(trace.contains("KELHeader"));
}

}  // namespace
