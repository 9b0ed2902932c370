/*
 * Checks the in-memory HS message format byte by byte: how a message is rewritten into an answer,
 * a failure or an asynchronous notice, how device replies are wrapped, how request identity is
 * carried over to the answer, and what the trace shows. Messages are written as hex text, loaded
 * into a Message, passed to one method and compared as hex again, so a failed check prints
 * readable bytes. Similar cases sit in parameter tables, each driven by one test body. Trace
 * level, trace detail and the MTMS value are process-wide, so tests that depend on them set them
 * first, and the two trace settings are put back afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CaseName.h"
#include "HsMain.h"
#include "InflightMsgNode.h"
#include "Message.h"
#include "TraceCapture.h"
#include "hs_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hex text to bytes; blanks only group the digits.
Bytes hex(const std::string& text) {
    // Blanks are dropped first, so grouping in the tables carries no meaning: "0a00 01" and
    // "0a0001" give the same three bytes. Digits are then taken in pairs, and a single digit left
    // at the end is ignored, so literals need an even number of digits.
    Bytes out;
    std::string digits;
    for (char c : text)
        if (!isspace(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const uint8_t* p, int n) {
    std::string s;
    // Two digits and the terminator need three bytes. A uint8_t never prints more than two hex
    // digits, so the buffer cannot be exceeded.
    char b[4];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string toHex(const Bytes& b) { return toHex(b.data(), static_cast<int>(b.size())); }

// vport 0x4003, command time-out 30 s, correlator 01..10.
const std::string TAIL = "03400000 1e00 0102030405060708090a0b0c0d0e0f10";
// The same with the 16-bit field cleared.
const std::string TAIL_U0 = "03400000 0000 0102030405060708090a0b0c0d0e0f10";
// Sixteen zero bytes, the correlator expected in messages that answer no request.
const std::string ZERO_CORR = "00000000000000000000000000000000";

// Puts a message into a known state from hex text. Only header, payload and their lengths are set;
// trailer, type and ids keep their values, so tests assign those separately. The header is copied
// without a size check and must fit the message's header buffer.
void load(Message& m, const std::string& header_hex, const std::string& payload_hex) {
    Bytes h = hex(header_hex);
    memcpy(m.header, h.data(), h.size());
    m.header_len = static_cast<int>(h.size());
    Bytes p = hex(payload_hex);
    // Room has to be ensured before the copy, since the payload may be larger than what the
    // message was constructed with.
    m.ensurePayloadAllocation(static_cast<uint32_t>(p.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!p.empty()) memcpy(m.payload, p.data(), p.size());
    m.payload_len = static_cast<int>(p.size());
}

// Fixture for tests that read the trace. Level and detail are globals shared by the whole test
// binary, so the old values are kept per test and restored even when an assertion ends the test
// body early.
class HsTrace : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = hs_util_trace_level;
        saved_detail_ = s_TraceDtl;
        hs_util_trace_level = 3;
        s_TraceDtl = 2;
    }
    void TearDown() override {
        hs_util_trace_level = saved_level_;
        s_TraceDtl = saved_detail_;
    }

private:
    uint32_t saved_level_ = 0;
    int saved_detail_ = 0;
};

// One row of the builder table: the message before the call, the call itself, and the message
// expected afterwards. Header and payload are hex text and may contain blanks.
struct BuilderCase {
    const char* name;
    std::string request_header;
    std::string request_payload;
    // The call is stored as a lambda because the builders take different arguments; the test body
    // then needs only the message.
    std::function<void(Message&)> build;
    std::string header;   // expected 30 header bytes
    std::string payload;  // expected payload bytes
    // Expected message type: 18 in the rows that answer a request, 19 in the rows whose builder
    // name ends in Async.
    uint8_t type;
    const char* trace;    // a line the builder must write, or nullptr
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure output. Without it, the raw bytes of the struct would be printed.
void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }

class Builders : public ::testing::TestWithParam<BuilderCase> {};

// Runs one builder on a loaded message and compares the result with the row. The builders work in
// place, so the old header and payload are both their input and the memory they overwrite.
TEST_P(Builders, RewriteInPlace) {
    const BuilderCase& c = GetParam();
    int saved_detail = s_TraceDtl;
    // Some rows expect trace lines, so detail is raised here by hand; this fixture does not derive
    // from HsTrace and has no TearDown to restore it.
    s_TraceDtl = 2;
    Message m;
    load(m, c.request_header, c.request_payload);
    // A non-zero trailer length makes the later check for 0 meaningful: it passes only if the
    // builder clears the field.
    m.trailer_len = 24;
    m.setMessageType(HS_REQUEST_MSG);
    TraceCapture trace;
    c.build(m);
    s_TraceDtl = saved_detail;
    // The expected text goes through hex and back, which removes its blanks and lets both sides be
    // compared as plain digit strings.
    EXPECT_EQ(toHex(m.header, 30), toHex(hex(c.header)));
    EXPECT_EQ(toHex(m.payload, m.payload_len), toHex(hex(c.payload)));
    EXPECT_EQ(m.header_len, 30);
    EXPECT_EQ(m.trailer_len, 0);
    EXPECT_EQ(m.getMessageType(), c.type);
    // A builder that writes more than it received has to enlarge the buffer too; a length above
    // the size would mean the message claims bytes it has no room for.
    EXPECT_LE(m.payload_len, m.payload_size);
    if (c.trace != nullptr) {
        EXPECT_TRUE(trace.contains(c.trace)) << trace.text();
    }
}

// Built from TAIL, which works because namespace-scope objects in one source file are initialized
// in the order of their definitions. Keep this below TAIL.
const std::string QUERY_VERSION = "abababab 10 1d 0000 " + TAIL;

// Multi-byte header fields and result codes are little-endian. In ErrorResponse, code 1002 is
// 0x3ea, so the payload becomes ea030000 and the length field 0400; opcode 10 1d turns into b0 00,
// while vport, time-out and correlator stay. Rows whose input starts with 00000000 show whether a
// builder writes the first header word: hsErrorResponse does, hsRegisterResponse leaves it alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Builders,
    ::testing::Values(
        BuilderCase{"ErrorResponse", QUERY_VERSION, "", [](Message& m) { m.hsErrorResponse(1002); },
                    "abababab b0 00 0400 " + TAIL, "ea030000", 18, nullptr},
        BuilderCase{"ErrorResponseSetsBop", "00000000 10 1d 0000 " + TAIL, "", [](Message& m) { m.hsErrorResponse(1003); },
                    "abababab b0 00 0400 " + TAIL, "eb030000", 18, nullptr},
        BuilderCase{"GenResponse", "00000000 50 69 0400 " + TAIL, "01000000",
                    [](Message& m) { m.genResponse(0x50, 0x6A); }, "abababab 50 6a 0000 " + TAIL, "", 18, nullptr},
        BuilderCase{"GenResponseOddMinor", "abababab 50 69 0400 " + TAIL, "01000000",
                    [](Message& m) { m.genResponse(0x50, 0x99); }, "abababab 50 99 0000 " + TAIL, "", 18,
                    "ERROR(INT): Unrecognized Minor Opcode (0x50, 0x99)"},
        BuilderCase{"GenResponseOtherMajor", "00000000 10 11 0200 " + TAIL, "aabb",
                    [](Message& m) { m.genResponse(0x10, 0x12); }, "abababab 10 11 0200 " + TAIL, "", 18,
                    "ERROR: Unrecognized Major Opcode (0x10)"},
        BuilderCase{"GenFailure7E", "abababab 50 7c 0400 " + TAIL, "01000000",
                    [](Message& m) { m.genFailure(1013, 0x50, 0x7E); }, "abababab 50 7e 0400 " + TAIL, "f5030000", 18,
                    "->>: hsMessage::genFailure(0x50, 0x7e) rc=0x3f5"},
        BuilderCase{"GenFailure6B", "abababab 50 69 0400 " + TAIL, "02000000",
                    [](Message& m) { m.genFailure(1013, 0x50, 0x6B); }, "abababab 50 6b 0400 " + TAIL, "f5030000", 18,
                    "WARNING: Generate failure response for client ..."},
        // A set-password request answers with the code only, never its own bytes.
        BuilderCase{"GenFailure6E", "abababab 50 6c 0a00 " + TAIL, "0800 7365637265743132",
                    [](Message& m) { m.genFailure(1002, 0x50, 0x6E); }, "abababab 50 6e 0400 " + TAIL, "ea030000", 18,
                    "<<-: hsMessage::genFailure"},
        BuilderCase{"GenFailure68", "abababab 50 66 0a00 " + TAIL, "0800 7365637265743132",
                    [](Message& m) { m.genFailure(1002, 0x50, 0x68); }, "abababab 50 68 0400 " + TAIL, "ea030000", 18,
                    nullptr},
        BuilderCase{"GenFailure72", "abababab 50 70 0000 " + TAIL, "",
                    [](Message& m) { m.genFailure(1013, 0x50, 0x72); }, "abababab 50 72 0400 " + TAIL, "f5030000", 18,
                    nullptr},
        BuilderCase{"GenFailureUnlistedMinor", "abababab 50 70 0000 " + TAIL, "",
                    [](Message& m) { m.genFailure(1010, 0x50, 0x99); }, "abababab 50 99 0400 " + TAIL, "f2030000", 18,
                    "ERROR(INT): Unrecognized Minor Opcode.. (0x50, 0x99)"},
        BuilderCase{"GenFailureOtherMajor", "00000000 10 11 0000 " + TAIL, "deadbeef",
                    [](Message& m) { m.genFailure(1002, 0x10, 0x13); }, "abababab 10 11 0000 " + TAIL, "deadbeef", 18,
                    "ERROR(INT): Unrecognized Major Opcode (0x10)"},
        BuilderCase{"RegisterResponse", "00000000 20 34 0300 " + TAIL, "aabbcc",
                    [](Message& m) { m.hsRegisterResponse(0x35); }, "00000000 20 35 0300 " + TAIL, "aabbcc", 18, nullptr},
        BuilderCase{"RegisterFail", "00000000 20 34 0300 " + TAIL, "aabbcc",
                    [](Message& m) { m.hsRegisterFail(0x36, 1008); }, "00000000 20 36 0400 " + TAIL, "f0030000", 18,
                    nullptr},
        BuilderCase{"QueryMtmsResponse", "00000000 10 2f 0000 " + TAIL, "41424300",
                    [](Message& m) { m.hsQueryMtmsResponse(); }, "abababab 10 30 0400 " + TAIL, "41424300", 18, nullptr},
        BuilderCase{"QueryVportResponse", "00000000 10 20 0000 " + TAIL, "0340000004400000",
                    [](Message& m) { m.hsQueryVportResponse(0x21); }, "abababab 10 21 0800 " + TAIL, "0340000004400000",
                    18, nullptr},
        BuilderCase{"QueryIPResponse", "00000000 10 26 0000 " + TAIL, "0a000001",
                    [](Message& m) { m.hsQueryIPResponse(); }, "abababab 10 27 0400 " + TAIL, "0a000001", 18, nullptr},
        BuilderCase{"VserialListResponse", "00000000 90 01 0000 " + TAIL, "",
                    [](Message& m) { m.hsVserialListResponse(); }, "abababab 90 02 0000 " + TAIL_U0, "", 18, nullptr},
        BuilderCase{"VserialOpenResponse", "abababab 90 04 0800 " + TAIL, "0100020000000100",
                    [](Message& m) { m.hsVserialOpenResponse(0x0A000001); }, "abababab 90 05 0400 " + TAIL_U0,
                    "0100000a", 18, nullptr},
        BuilderCase{"VserialOpenFail", "abababab 90 04 0800 " + TAIL, "0100020000000200",
                    [](Message& m) { m.hsVserialOpenFail(1014); }, "abababab 90 06 0400 " + TAIL_U0, "f6030000", 18,
                    nullptr},
        BuilderCase{"VserialCloseResponse", "abababab 90 07 0400 " + TAIL, "01000200",
                    [](Message& m) { m.hsVserialCloseResponse(); }, "abababab 90 08 0000 " + TAIL_U0, "", 18, nullptr},
        BuilderCase{"VserialCloseFail", "abababab 90 07 0200 " + TAIL, "0100",
                    [](Message& m) { m.hsVserialCloseFail(0xF0000001); }, "abababab 90 09 0400 " + TAIL_U0, "010000f0",
                    18, nullptr},
        BuilderCase{"VserialWriteFail", "abababab 90 0a 0800 " + TAIL, "0100020002006869",
                    [](Message& m) { m.hsVserialWriteFail(1012); }, "abababab 90 0c 0400 " + TAIL_U0, "f4030000", 18,
                    nullptr},
        BuilderCase{"VersionAnswer", QUERY_VERSION, "",
                    [](Message& m) {
                        // The value is set on the class and not on the message, so it must be in
                        // place before the answer is built. The text has 16 characters and its
                        // terminator makes 17, hence the 1100 length in the payload; with the 4
                        // bytes and the length field before it the total is 23, the 1700 in the
                        // header.
                        HsMain::setKvoMTMS("9119-FHA*0212345");
                        m.hsQueryHsVersionResponse();
                    },
                    "abababab 10 1e 1700 " + TAIL, "0405ffff 1100 393131392d4648412a3032313233343500", 18,
                    "KZTVHMST: <- HsMessage::hsQueryHsVersionResponse()"},
        BuilderCase{"VersionAnswerUnknownMtms", "00000000 10 1d 0000 " + TAIL, "",
                    [](Message& m) {
                        HsMain::setKvoMTMS("");
                        // The first header word is expected to stay zero, so this builder does not
                        // fill it in, unlike hsQueryMtmsResponse.
                        m.hsQueryHsVersionResponse();
                    },
                    "00000000 10 1e 0600 " + TAIL, "0405ffff 0000", 18,
                    "KZTVHMST: -> HsMessage::hsQueryHsVersionResponse()"},
        BuilderCase{"KelPassThroughFail", "abababab 50 60 1000 " + TAIL, "",
                    [](Message& m) {
                        // A second message supplies the header, with a vport, time-out and
                        // correlator that differ from TAIL. The expected header carries these
                        // values, which proves they come from the pointer passed in and not from
                        // the message being rewritten.
                        Message request;
                        load(request, "abababab 50 60 1000 05400000 0a00 1112131415161718191a1b1c1d1e1f20", "");
                        // The pointer refers to memory inside request, which lives until the
                        // lambda ends. The two rows that follow pass the message's own header and
                        // a null pointer; in both, the fields already in the message are expected
                        // to survive.
                        m.hsKelPassThroughFail(1013, request.hsGetHdrPtr());
                    },
                    "abababab 50 62 0400 05400000 0a00 1112131415161718191a1b1c1d1e1f20", "f5030000", 18, nullptr},
        BuilderCase{"KelPassThroughFailOwnHeader", "00000000 50 60 1000 " + TAIL, "",
                    [](Message& m) { m.hsKelPassThroughFail(1004, m.hsGetHdrPtr()); }, "abababab 50 62 0400 " + TAIL,
                    "ec030000", 18, nullptr},
        BuilderCase{"KelPassThroughFailNoRequest", "00000000 50 60 1000 " + TAIL, "",
                    [](Message& m) { m.hsKelPassThroughFail(1013, nullptr); }, "abababab 50 62 0400 " + TAIL,
                    "f5030000", 18, nullptr},
        BuilderCase{"PassThroughFail", "00000000 50 73 1000 " + TAIL, "",
                    [](Message& m) { m.hsPassThroughFail(1015, m.hsGetHdrPtr(), 0x50, 0x75); },
                    "abababab 50 75 0400 " + TAIL, "f7030000", 18, nullptr},
        // Asynchronous messages start from a zeroed header.
        BuilderCase{"RegListAsync", "abababab 50 60 1000 " + TAIL, "0a0b0c0d",
                    [](Message& m) { m.hsRegListAsync(0x76); }, "abababab a0 76 0400 00000000 0000 " + ZERO_CORR,
                    "0a0b0c0d", 19, nullptr},
        BuilderCase{"KelStateChangeAsync", "abababab 50 60 1000 " + TAIL, "0a0b0c0d",
                    [](Message& m) { m.hsKelConnectionStateChangeAsync(0x4005); },
                    "abababab a0 7b 0400 05400000 0000 " + ZERO_CORR, "0a0b0c0d", 19, nullptr},
        BuilderCase{"ConnectionStateChangeAsync", "abababab 50 60 1000 " + TAIL, "0a0b",
                    [](Message& m) { m.hsConnectionStateChangeAsync(0x4006, 0xA0, 0x85); },
                    "abababab a0 85 0200 06400000 0000 " + ZERO_CORR, "0a0b", 19, nullptr},
        BuilderCase{"VSerialStateChangeAsync", "abababab 90 07 0400 " + TAIL, "01000200",
                    [](Message& m) { m.hsVSerialStateChangeAsync(0x4003, 1, 2, 0); },
                    "abababab a0 7c 0600 03400000 0000 " + ZERO_CORR, "010002000000", 19, nullptr},
        BuilderCase{"ZkAsync", "abababab 50 60 1000 " + TAIL, "ffffffffffff",
                    [](Message& m) { m.hsZkAsync("abc", 0x92); }, "abababab a0 92 0400 00000000 0000 " + ZERO_CORR,
                    "61626300", 19, nullptr},
        BuilderCase{"IBAsync", "abababab 50 60 1000 " + TAIL, "",
                    [](Message& m) {
                        // This array is gone when the lambda returns, but the payload is compared
                        // after that, so the row holds only if the bytes were copied into the
                        // message's own buffer.
                        const uint8_t bytes[] = {1, 2, 3};
                        m.hsIBAsync(bytes, 3, 0x90);
                    },
                    "abababab a0 90 0300 00000000 0000 " + ZERO_CORR, "010203", 19, nullptr},
        BuilderCase{"MtmsAsync", "abababab 50 60 1000 " + TAIL, "",
                    [](Message& m) { m.hsMtmsAsync("9119-FHA*02"); },
                    "abababab a0 80 0c00 00000000 0000 " + ZERO_CORR, "393131392d4648412a303200", 19, nullptr},
        BuilderCase{"VportAsync", "abababab 50 60 1000 " + TAIL, "0a0b",
                    [](Message& m) { m.hsVportAsync(0x72, 0x4009); },
                    "abababab a0 72 0000 09400000 0000 " + ZERO_CORR, "", 19, nullptr},
        BuilderCase{"GlobalRegUpAsync", "abababab 50 60 1000 " + TAIL, "0a0b",
                    [](Message& m) { m.hsGlobalRegUpAsync(); }, "abababab a0 78 0200 00000000 0000 " + ZERO_CORR,
                    "0a0b", 19, nullptr},
        BuilderCase{"GlobalRegDownAsync", "abababab 50 60 1000 " + TAIL, "0a0b",
                    [](Message& m) { m.hsGlobalRegDownAsync(); }, "abababab a0 79 0200 00000000 0000 " + ZERO_CORR,
                    "0a0b", 19, nullptr},
        BuilderCase{"GlobalConfigMismatchAsync", "abababab 50 60 1000 " + TAIL, "0a0b",
                    [](Message& m) { m.hsGlobalConfigMismatchAsync(); },
                    "abababab a0 81 0200 00000000 0000 " + ZERO_CORR, "0a0b", 19, nullptr},
        BuilderCase{"GlobalConnectionUpAsync", "abababab 50 60 1000 " + TAIL, "0a0b",
                    [](Message& m) { m.hsGlobalConnectionUpAsync(); },
                    "abababab a0 82 0200 00000000 0000 " + ZERO_CORR, "0a0b", 19, nullptr},
        BuilderCase{"ZkJnxAsync", "abababab 50 60 1000 " + TAIL, "0a0b",
                    [](Message& m) { m.hsZkJnxAsync(0x4005); }, "abababab a0 83 0200 05400000 0000 " + ZERO_CORR,
                    "0a0b", 19, nullptr},
        BuilderCase{"ZkRldAsync", "abababab 50 60 1000 " + TAIL, "0a0b",
                    [](Message& m) { m.hsZkRldAsync(0x4006); }, "abababab a0 84 0200 06400000 0000 " + ZERO_CORR,
                    "0a0b", 19, nullptr}),
    CaseName());

TEST(HsBuilders, ZeroHeader) {
    Message m;
    load(m, "abababab 50 60 1000 " + TAIL, "");
    // load has already set the length to 30; clearing it makes sure that the 30 checked below was
    // written by hsZeroHeader.
    m.header_len = 0;
    m.hsZeroHeader();
    EXPECT_EQ(m.header_len, 30);
    EXPECT_EQ(toHex(m.header, 30), std::string(60, '0'));
}

// Ties the struct view of the header to its raw bytes. The length bytes 10 00 read as 0x10 and the
// vport bytes 03 40 00 00 as 0x4003, which depends on the field offsets and on little-endian
// reading.
TEST(HsBuilders, Accessors) {
    Message m;
    load(m, "abababab 50 73 1000 " + TAIL, "");
    EXPECT_EQ(m.hsGetMajorOpcode(), 0x50);
    EXPECT_EQ(m.hsGetMinorOpcode(), 0x73);
    EXPECT_EQ(m.hsGetVport(), 0x4003u);
    EXPECT_EQ(m.hsGetHdrPtr()->length, 0x10);
    EXPECT_EQ(m.hsGetHdrPtr()->u.cmd_timeout, 30);
    // The time-out and cage_id share storage in a union: the bytes 1e 00 are 30 as a 16-bit
    // number, and cage_id sees the first of them, 0x1E.
    EXPECT_EQ(m.hsGetHdrPtr()->u.u1.cage_id, 0x1E);
    // The last correlator byte is also the last of the 30 header bytes, so a match here rules out
    // padding between the earlier fields.
    EXPECT_EQ(m.hsGetHdrPtr()->corr[15], 0x10);
}

TEST(HsBuilders, ZkAsyncGrowsForLongText) {
    Message m;
    // Longer than the 4096 payload bytes a default message has, so the builder must enlarge the
    // buffer before copying. With the terminator the payload is 5001 bytes, still within the
    // 16-bit length field.
    std::string text(5000, 'z');
    m.hsZkAsync(text.c_str(), 0x92);
    EXPECT_EQ(m.payload_len, 5001);
    EXPECT_GE(m.payload_size, 5001);
    EXPECT_EQ(m.hsGetHdrPtr()->length, 5001);
    EXPECT_EQ(m.payload[4999], 'z');
    EXPECT_EQ(m.payload[5000], 0);
}

// One row for hsFailMessage: the request's opcode, the code passed in, and the minor opcode and
// payload expected back. The payload can hold a different code from rc when the opcode has no
// mapping.
struct FailCase {
    const char* name;
    uint8_t major, minor;
    uint32_t rc;
    uint8_t mapped_minor;
    const char* payload;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailMapping : public ::testing::TestWithParam<FailCase> {};

// Turns a request into its own failure message. In contrast to the builders above, trailer length,
// header length, message type and the first header word must keep their values; only the minor
// opcode, the length and the payload change.
TEST_P(FailMapping, MinorAndCode) {
    const FailCase& c = GetParam();
    Message m;
    // The opcode bytes are zero in the text and filled in from the row through the header struct.
    // The 8-byte payload is longer than the 4-byte code, so a length left over from the request
    // would be noticed.
    load(m, "00000000 00 00 0800 " + TAIL, "1122334455667788");
    m.hsGetHdrPtr()->major = c.major;
    m.hsGetHdrPtr()->minor = c.minor;
    m.trailer_len = 24;
    m.header_len = 30;
    m.setMessageType(HS_REQUEST_MSG);
    m.hsFailMessage(c.rc);
    EXPECT_EQ(m.hsGetMajorOpcode(), c.major);
    EXPECT_EQ(m.hsGetMinorOpcode(), c.mapped_minor);
    EXPECT_EQ(toHex(m.payload, m.payload_len), c.payload);
    EXPECT_EQ(m.hsGetHdrPtr()->length, 4);
    EXPECT_EQ(m.hsGetHdrPtr()->bop, 0u);
    EXPECT_EQ(m.trailer_len, 24);
    EXPECT_EQ(m.header_len, 30);
    EXPECT_EQ(m.getMessageType(), HS_REQUEST_MSG);
}

// A mapped request gets its minor opcode plus 2 and keeps the caller's code: 0x2F becomes 0x31 and
// 1003 is stored as eb030000. An unmapped minor under a handled major stays and the code is
// replaced by 1002 (ea030000). For majors 0x50 and 0x90 the minor also stays, and the code becomes
// 1001 (e9030000).
INSTANTIATE_TEST_SUITE_P(
    Table, FailMapping,
    ::testing::Values(FailCase{"Query2F", 0x10, 0x2F, 1003, 0x31, "eb030000"},
                      FailCase{"Query11", 0x10, 0x11, 1003, 0x13, "eb030000"},
                      FailCase{"Query1D", 0x10, 0x1D, 1011, 0x1F, "f3030000"},
                      FailCase{"Query32Stays", 0x10, 0x32, 1003, 0x32, "ea030000"},
                      FailCase{"Register40", 0x20, 0x40, 1007, 0x42, "ef030000"},
                      FailCase{"Register37", 0x20, 0x37, 1008, 0x39, "f0030000"},
                      FailCase{"Register3AStays", 0x20, 0x3A, 1008, 0x3A, "ea030000"},
                      FailCase{"Rld51", 0x80, 0x51, 1013, 0x53, "f5030000"},
                      FailCase{"Rld54", 0x80, 0x54, 1013, 0x56, "f5030000"},
                      FailCase{"Rld55Stays", 0x80, 0x55, 1013, 0x55, "ea030000"},
                      FailCase{"Wtn57", 0x40, 0x57, 1004, 0x59, "ec030000"},
                      FailCase{"Kel50GetsInvalidMajor", 0x50, 0x60, 1003, 0x60, "e9030000"},
                      FailCase{"VserialGetsInvalidMajor", 0x90, 0x04, 1003, 0x04, "e9030000"}),
    CaseName());

TEST(HsBuilders, VserialCloseRequest) {
    Message m;
    // Non-zero ids make the checks for 0 below meaningful: the builder has to reset both ends of
    // the route.
    m.source_id = 12;
    m.target_id = 13;
    m.hsVserialCloseRequest(0x4003, 2, 7);
    EXPECT_EQ(toHex(m.header, 30), toHex(hex("abababab 90 07 0400 03400000 0000 " + ZERO_CORR)));
    // The arguments 2 and 7 are stored as two little-endian 16-bit values, which also gives the
    // header's length of 4.
    EXPECT_EQ(toHex(m.payload, m.payload_len), "02000700");
    EXPECT_EQ(m.getMessageType(), HS_REQUEST_MSG);
    EXPECT_EQ(m.source_id, 0);
    EXPECT_EQ(m.target_id, 0);
    EXPECT_EQ(m.header_len, 30);
}

// The first three 16-bit fields arrive big-endian and leave little-endian, while the data after
// them is untouched: 0001 0002 0003 686921 becomes 0100 0200 0300 686921. A field cut short is not
// swapped, so in 0001 00 only the first pair changes, and an empty payload stays empty with length
// 0.
TEST(HsBuilders, VserialInboundFromKel) {
    struct Case {
        std::string in, out, length;
    };
    for (const Case& c : {Case{"0001 0002 0003 686921", "0100 0200 0300 686921", "0900"},
                          Case{"0001 00", "0100 00", "0300"}, Case{"", "", "0000"}}) {
        Bytes in = hex(c.in);
        // The payload room equals the input exactly, so a swap that assumed six bytes would touch
        // memory beyond the short inputs.
        Message m(24, static_cast<uint32_t>(in.size()), 24);
        load(m, "decaff00 00000030 ca000001 0004 40 00 00000000 0109 0000", c.in);
        m.trailer_len = 24;
        m.hsVserialInboundFromKel(0x4003);
        // Fourteen bytes cover everything up to the 16-bit field after the vport; the correlator
        // behind it is not compared.
        EXPECT_EQ(toHex(m.header, 14), toHex(hex("abababab 90 0d " + c.length + " 03400000 0000"))) << c.in;
        EXPECT_EQ(toHex(m.payload, m.payload_len), toHex(hex(c.out)));
        EXPECT_EQ(m.header_len, 30);
        EXPECT_EQ(m.trailer_len, 24);
        EXPECT_EQ(m.getMessageType(), HS_ASYNC_MSG);
    }
}

// The 24-byte device header of a reply and a 40-byte device payload.
const std::string DEVICE_HEADER = "decaff00 00000040 ca000001 0005 40 00 00000000 0102 0000";
// Counts from 00 to 27 hex. Since no byte value repeats, a payload moved by the wrong distance or
// partly overwritten cannot compare equal.
std::string devicePayloadHex() {
    std::string s;
    char b[4];
    for (int i = 0; i < 40; ++i) {
        snprintf(b, sizeof b, "%02x", i);
        s += b;
    }
    return s;
}

// Builds a device reply with a 24-byte header and 40 payload bytes. The caller owns the result and
// deletes it. Wrapping needs 64 payload bytes, so a room of 64 fits the result and a room of 40
// forces the buffer to grow.
Message* deviceReply(uint32_t payload_room) {
    Message* reply = new Message(24, payload_room, 24);
    load(*reply, DEVICE_HEADER, devicePayloadHex());
    return reply;
}

// The request was already converted for the device, so its header is the device's and the client's
// 30-byte header waits in the trailer. The answer must take vport, time-out and correlator from
// there.
TEST(DeviceReply, SavedHeaderFromTheRequestTrailer) {
    Message request;
    load(request, DEVICE_HEADER, "");
    Bytes saved = hex("abababab 50 60 4000 " + TAIL);
    memcpy(request.trailer, saved.data(), saved.size());
    // The length has to be set along with the copied bytes; in the next test, where no trailer is
    // loaded, the request's own header is used instead.
    request.trailer_len = 30;
    // Exactly the device's payload: the conversion must grow the buffer itself.
    Message* reply = deviceReply(40);
    reply->hsKelPassThroughResponse(&request);
    EXPECT_EQ(toHex(reply->header, 30), toHex(hex("abababab 50 61 4000 " + TAIL)));
    EXPECT_EQ(reply->payload_len, 64);
    // The device header becomes the start of the payload and the old payload follows it: 24 + 40 =
    // 64 bytes, the 4000 in the length field. The header must be saved into the payload before the
    // new HS header replaces it.
    EXPECT_EQ(toHex(reply->payload, reply->payload_len), toHex(hex(DEVICE_HEADER + devicePayloadHex())));
    EXPECT_EQ(reply->header_len, 30);
    EXPECT_EQ(reply->trailer_len, 0);
    EXPECT_EQ(reply->getMessageType(), HS_RESPONSE_MSG);
    delete reply;
}

TEST(DeviceReply, HeaderFromTheRequestWhenNoTrailer) {
    Message request;
    load(request, "abababab 50 73 4000 " + TAIL, "");
    Message* reply = deviceReply(64);
    // This variant takes the major and minor opcode from its caller, while
    // hsKelPassThroughResponse uses 50 61 on its own.
    reply->hsPassThroughResponse(&request, 0x50, 0x74);
    EXPECT_EQ(toHex(reply->header, 30), toHex(hex("abababab 50 74 4000 " + TAIL)));
    EXPECT_EQ(reply->payload_len, 64);
    delete reply;
}

// With no request to copy from, vport and time-out are zero and the correlator is filled with ff,
// so it differs from the all-zero one of asynchronous messages. The device data is still wrapped.
TEST(DeviceReply, WithoutRequest) {
    Message* reply = deviceReply(64);
    reply->hsKelPassThroughResponse(nullptr);
    EXPECT_EQ(toHex(reply->header, 30),
              toHex(hex("abababab 50 61 4000 00000000 0000 ffffffffffffffffffffffffffffffff")));
    delete reply;
    reply = deviceReply(64);
    reply->hsPassThroughResponse(nullptr, 0xA0, 0x84);
    EXPECT_EQ(toHex(reply->header, 30),
              toHex(hex("abababab a0 84 4000 00000000 0000 ffffffffffffffffffffffffffffffff")));
    EXPECT_EQ(toHex(reply->payload, 24), toHex(hex(DEVICE_HEADER)));
    delete reply;
}

// The length field holds at most 65535, and wrapping adds 24 bytes. A body of 65511 gives exactly
// 65535 and passes; 65520 would give 65544, so a failure with code 1010 (f2030000) replaces the
// data. Its minor opcode is one above the response's: 0x61 gives 0x62, and 0x74 gives 0x75.
TEST(DeviceReply, TooLongForTheLengthField) {
    struct Case {
        bool kel;
        uint32_t body;
        int payload_len;
        uint8_t minor;
        uint16_t length;
    };
    for (const Case& c : {Case{true, 65520, 4, 0x62, 4}, Case{false, 65520, 4, 0x75, 4},
                          Case{true, 65511, 65535, 0x61, 0xFFFF}}) {
        Message request;
        load(request, "abababab 50 60 1000 " + TAIL, "");
        Message reply(24, c.body, 24);
        load(reply, DEVICE_HEADER, "");
        // load was given no payload, so the body is filled here directly; the room for it comes
        // from the constructor. The length must then be set by hand.
        memset(reply.payload, 0x5A, c.body);
        reply.payload_len = static_cast<int>(c.body);
        if (c.kel)
            reply.hsKelPassThroughResponse(&request);
        else
            reply.hsPassThroughResponse(&request, 0x50, 0x74);
        EXPECT_EQ(reply.payload_len, c.payload_len) << c.body;
        EXPECT_EQ(reply.hsGetMinorOpcode(), c.minor);
        EXPECT_EQ(reply.hsGetHdrPtr()->length, c.length);
        // Four bytes tell the outcomes apart: either the failure code or the start of the device
        // header that now leads the payload.
        EXPECT_EQ(toHex(reply.payload, 4), c.payload_len == 4 ? "f2030000" : "decaff00");
    }
}

// Both opcode bytes decide: 0x11 counts under major 0x10 but not under 0xA0. The set is narrower
// than the one hsFailMessage maps, since 0x10/0x1D and 0x20/0x40 have a failure opcode there and
// yet are false here.
TEST(HsBuilders, IsRequest) {
    struct Case {
        uint8_t major, minor;
        bool forwarded;
    };
    for (const Case& c : {Case{0x10, 0x11, true}, Case{0x10, 0x14, true}, Case{0x10, 0x17, true},
                          Case{0x10, 0x1A, true}, Case{0x20, 0x31, true}, Case{0x20, 0x34, true},
                          Case{0x20, 0x37, true}, Case{0x40, 0x57, true}, Case{0x80, 0x51, true},
                          Case{0x80, 0x54, true}, Case{0x10, 0x1D, false}, Case{0x10, 0x12, false},
                          Case{0x20, 0x40, false}, Case{0x50, 0x60, false}, Case{0x90, 0x04, false},
                          Case{0xA0, 0x11, false}}) {
        Message m;
        m.hsGetHdrPtr()->major = c.major;
        m.hsGetHdrPtr()->minor = c.minor;
        // The casts make the opcodes print as numbers; a uint8_t would be streamed as a character.
        EXPECT_EQ(m.hsIsRequest(), c.forwarded) << std::hex << int(c.major) << "/" << int(c.minor);
    }
}

// Follows one pass-through exchange. The node remembers who asked, the vport, the correlator and
// payload bytes 8 to 11; applying it to the answer puts them back, so the client sees the token it
// sent even though the device side used another.
TEST(Inflight, PassThroughKeepsTheEmbeddedToken) {
    Message request;
    load(request, "abababab 50 60 1000 " + TAIL, "0007 0001 ffffffff 12345678 00000000");
    request.source_id = 21;
    InflightMsgNode node;
    request.hsGenerateInflightMessageNode(&node);
    EXPECT_EQ(node.client_id, 21);
    EXPECT_EQ(node.target_vport, 0x4003u);
    EXPECT_EQ(toHex(node.corr, 16), "0102030405060708090a0b0c0d0e0f10");
    // The bytes 12 34 56 78 are read as a little-endian number and later written back the same
    // way, so the client's byte order is kept without any swap. The two ids below are read alike:
    // 00 07 gives 0x0700.
    EXPECT_EQ(node.original_kel_correlator, 0x78563412u);
    EXPECT_EQ(node.lpar_id, 0x0700);
    EXPECT_EQ(node.session_id, 0x0100);

    Message answer;
    load(answer, "abababab 50 61 1000 99990000 0000 " + ZERO_CORR, "0007 0001 ffffffff 20000005 00000000");
    // A wrong id on purpose; the check for 21 shows that the node replaces it and the answer is
    // routed to the client that asked.
    answer.source_id = 99;
    answer.hsApplyInflightMessageNode(&node);
    EXPECT_EQ(answer.source_id, 21);
    // vport and correlator come back; the 16-bit field is the answer's own.
    EXPECT_EQ(toHex(answer.header, 30), toHex(hex("abababab 50 61 1000 " + TAIL_U0)));
    EXPECT_EQ(toHex(answer.payload, answer.payload_len), toHex(hex("0007 0001 ffffffff 12345678 00000000")));
}

// Outside pass-through, payload bytes 8 to 11 are ordinary data. The node then holds 0xFFFFFFFF as
// the mark for no token, and applying it restores client, vport and correlator but must leave
// 11223344 in the payload alone.
TEST(Inflight, OtherRequestsHaveNoToken) {
    Message request;
    load(request, "abababab 90 04 0c00 " + TAIL, "0300 0100 0000 0100 aabbccdd");
    request.source_id = 22;
    InflightMsgNode node;
    request.hsGenerateInflightMessageNode(&node);
    EXPECT_EQ(node.original_kel_correlator, 0xFFFFFFFFu);
    EXPECT_EQ(node.lpar_id, 3);
    EXPECT_EQ(node.session_id, 1);

    Message answer;
    load(answer, "abababab 90 05 0c00 00000000 0000 " + ZERO_CORR, "0000 0000 0000 0000 11223344");
    answer.hsApplyInflightMessageNode(&node);
    EXPECT_EQ(answer.source_id, 22);
    EXPECT_EQ(answer.hsGetVport(), 0x4003u);
    EXPECT_EQ(toHex(answer.payload, answer.payload_len), toHex(hex("0000 0000 0000 0000 11223344")));
}

// The token needs 12 payload bytes and the two ids need 4. Each message here gets exactly the room
// its payload fills, so reading or writing past the length would leave the buffer.
TEST(Inflight, ShortPayloadsStayInside) {
    Message request(64, 10, 64);
    load(request, "abababab 50 60 0a00 " + TAIL, "0100 0200 0300 0400 0500");
    InflightMsgNode node;
    request.hsGenerateInflightMessageNode(&node);
    EXPECT_EQ(node.original_kel_correlator, 0xFFFFFFFFu);  // token bytes 8-11 not there
    EXPECT_EQ(node.lpar_id, 1);

    Message tiny(64, 2, 64);
    load(tiny, "abababab 90 07 0200 " + TAIL, "0100");
    tiny.hsGenerateInflightMessageNode(&node);
    // The node is reused and held 1 before, so 0xFFFF shows that the fields are overwritten and
    // not left stale. Two bytes are present, yet neither id is taken from them.
    EXPECT_EQ(node.lpar_id, 0xFFFF);
    EXPECT_EQ(node.session_id, 0xFFFF);

    // Given a real token, so that only the answer's short length can stop the write to bytes 8 to
    // 11.
    node.original_kel_correlator = 0x20000001;
    Message answer(64, 8, 64);
    load(answer, "abababab 50 61 0800 " + TAIL, "1111 2222 3333 4444");
    answer.hsApplyInflightMessageNode(&node);
    EXPECT_EQ(toHex(answer.payload, 8), "1111222233334444");
}

// Collects every byte that a hex dump in the trace shows.
Bytes dumpedBytes(const std::string& log) {
    // Reads groups of a blank and two hex digits from the start of each line and stops at the
    // first thing that does not fit, such as a text column. Bytes of successive lines are joined,
    // so a value split across two dump lines is still found.
    Bytes out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        start = end + 1;
        size_t i = 0;
        // The size test comes first because three characters are read at i. The group must also
        // end at a blank or at the line's end, otherwise the start of a longer word or number
        // would count as a byte.
        while (i + 3 <= line.size() && line[i] == ' ' && isxdigit(static_cast<unsigned char>(line[i + 1])) &&
               isxdigit(static_cast<unsigned char>(line[i + 2])) && (i + 3 == line.size() || line[i + 3] == ' ')) {
            out.push_back(static_cast<uint8_t>(std::stoul(line.substr(i + 1, 2), nullptr, 16)));
            i += 3;
        }
    }
    return out;
}

// Looks for the secret both as plain text and as dumped bytes, since a hex dump would reveal it
// without containing the readable word. The secret should be plain ASCII, because its chars are
// compared with unsigned bytes.
bool shows(const std::string& log, const std::string& secret) {
    if (log.find(secret) != std::string::npos) return true;
    Bytes dumped = dumpedBytes(log);
    return std::search(dumped.begin(), dumped.end(), secret.begin(), secret.end()) != dumped.end();
}

// No terminator is added; rows that need one append 00 themselves.
std::string textHex(const std::string& text) { return toHex(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())); }

struct LogCase {
    const char* name;
    std::string header;
    std::string payload;  // hex; holds the secret "Pw0rdSecret" unless shown says otherwise
    // Whether the log is expected to contain the secret. The rows with true guard the check
    // itself: if shows could not find anything, they would fail.
    bool secret_shown;
    const char* header_line;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

const std::string SECRET = "Pw0rdSecret";

// Takes only the parameter interface, because HsTrace already is a Test; deriving from
// TestWithParam as well would bring in a second Test base.
class Redaction : public HsTrace, public ::testing::WithParamInterface<LogCase> {};

TEST_P(Redaction, PasswordsNeverReachTheLog) {
    const LogCase& c = GetParam();
    Message m;
    load(m, c.header, c.payload);
    TraceCapture trace;
    m.hsLogMessage("HS_IN ");
    std::string log = trace.text();
    // Compared with the row's flag, so hiding too much fails just as showing a password does. The
    // next check makes sure that the header line is still logged when the payload is withheld.
    EXPECT_EQ(shows(log, SECRET), c.secret_shown) << log;
    EXPECT_NE(log.find(c.header_line), std::string::npos) << log;
}

// 24-byte device header with target 7 and the given opcode; a password follows.
std::string devicePassword(const std::string& opcode) {
    // The text is preceded by its length as a big-endian 16-bit value: 000b is 11, the number of
    // characters in the secret.
    return "decaff00 00000030 00000001 0007 08 00 00000000 " + opcode + " 0000 000b" + textHex(SECRET) + "00";
}

// The number in brackets is how many payload bytes may be shown, in hex: 0 for password requests,
// 18 (24 bytes) where the device header may appear, and 20 (32 bytes) for the agent report, whose
// secret starts right after byte 32. The len value comes from the header field, so it need not
// match the loaded payload. The kel pair is target and opcode read big-endian from the device
// header.
INSTANTIATE_TEST_SUITE_P(
    Table, Redaction,
    ::testing::Values(
        LogCase{"AddConnection", "abababab 50 63 2000 " + TAIL, "0a000001 0b000000" + textHex(SECRET), false,
                "min=0x63 (KEL_ADD_CONNECTION_REQUEST) len=0x20[0] vport=0x00004003 ct=0x04030201"},
        LogCase{"ChangePassword", "abababab 50 66 2000 " + TAIL, "0b00" + textHex(SECRET), false, "len=0x20[0]"},
        LogCase{"SetPlatformPassword", "abababab 50 6c 2000 " + TAIL, "0b00" + textHex(SECRET), false,
                "\n\n HsHeader: maj=0x50 (HS_KEL_PASSTHROUGH) min=0x6c (KEL_SET_PLATFORM_PWD_REQUEST) len=0x20[0] "
                "vport=0x00004003 ct=0x04030201"},
        LogCase{"RldAddConnection", "abababab 50 76 2000 " + TAIL, "0b00" + textHex(SECRET), false, "[0]"},
        LogCase{"RldSetPlatformPassword", "abababab 50 7f 2000 " + TAIL, "0b00" + textHex(SECRET), false, "[0]"},
        LogCase{"DeviceChangePasswordV1", "abababab 50 60 3000 " + TAIL, devicePassword("0741"), false,
                "len=0x30[18] vport=0x00004003 kel[0007,0741] ct=0x04030201 "},
        LogCase{"DeviceChangePasswordV2", "abababab 50 60 3000 " + TAIL, devicePassword("8741"), false,
                "kel[0007,8741]"},
        LogCase{"DevicePlatformPassword", "abababab 50 60 3000 " + TAIL, devicePassword("7412"), false,
                "kel[0007,7412]"},
        LogCase{"DevicePlatformPasswordReply", "abababab 50 61 3000 " + TAIL, devicePassword("7412"), false,
                "min=0x61"},
        LogCase{"AgentReport", "abababab a0 ee 2c00 " + TAIL,
                "02 01 41 00 00000000 0a000001 00000000 00000000 0c000000 00000000 00000000" + textHex(SECRET) + "00",
                false, "maj=0xa0 (HS_ASYNC) min=0xee (RM_HS_ASYNC) len=0x2c[20]"},
        LogCase{"AuthenticatedVserialOpen", "abababab 90 04 1800 " + TAIL,
                "0100 0200 0000 0100 05 00 0b00" + textHex(SECRET) + "00", false, "min=0x4 (VSERIAL_OPEN_REQUEST)"},
        // Controls: the same secret in a payload that may be shown does appear.
        LogCase{"OrdinaryPassThroughShowsPayload", "abababab 50 60 3000 " + TAIL,
                "decaff00 00000030 00000001 0005 08 00 00000000 0102 0000 000b" + textHex(SECRET) + "00", true,
                "kel[0005,0102]"},
        LogCase{"QueryShowsPayload", "abababab 10 2f 0000 " + TAIL, textHex(SECRET), true, "len=0x0[200]"}),
    CaseName());

TEST_F(HsTrace, LoggedSetPasswordShowsHeaderButNoPayload) {
    Message m;
    // The header says 13 bytes and the payload has 14, so the trace lines checked below show which
    // number each one prints.
    load(m, "abababab 50 6c 0d00 " + TAIL, "0b00" + textHex(SECRET) + "00");
    TraceCapture trace;
    m.hsLogMessage("HS_IN ");
    auto lines = trace.lines();
    std::vector<std::string> stripped;
    // Each line starts with a stamp that changes from run to run; it has to go before lines can be
    // compared whole.
    for (const auto& l : lines) stripped.push_back(stripStamp(l));
    // Must be an ASSERT: the checks below index the first four entries, and going on with fewer
    // would read past the vector's end.
    ASSERT_GE(stripped.size(), 4u) << trace.text();
    EXPECT_EQ(stripped[0], "   : HS_IN ");
    EXPECT_EQ(stripped[1], "");
    EXPECT_EQ(stripped[2],
              " HsHeader: maj=0x50 (HS_KEL_PASSTHROUGH) min=0x6c (KEL_SET_PLATFORM_PWD_REQUEST) len=0xd[0] "
              "vport=0x00004003 ct=0x04030201");
    EXPECT_EQ(stripped[3], " header_len = 30");
    EXPECT_TRUE(trace.contains("payload_size = 4096, payload_len = 14 [trace clipped to 0]"));
    EXPECT_FALSE(trace.contains("Payload:"));
}

TEST_F(HsTrace, LogNeedsStdoutBitAndShortPassThroughStaysInside) {
    Message m(64, 10, 64);
    load(m, "abababab 50 60 0a00 " + TAIL, "decaff00 00000030 0000");
    {
        // The inner scope ends this capture before the next one begins, so the second half sees
        // only its own output.
        TraceCapture trace;
        hs_util_trace_level = 0;
        m.hsLogMessage("HS_IN ");
        // Raised again by hand, because the fixture restores the level only after the test and the
        // second half needs output.
        hs_util_trace_level = 3;
        EXPECT_EQ(trace.text(), "");
    }
    TraceCapture trace;
    m.hsLogMessage("HS_OUT");
    // Target and opcode sit at payload bytes 12 and 20, beyond the 10 that exist, so zeros are
    // printed in their place instead of whatever follows the buffer.
    EXPECT_TRUE(trace.contains("kel[0000,0000]")) << trace.text();
}

}  // namespace
