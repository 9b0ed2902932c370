// Name tables: one row and the fallback of each table, the documented edge
// cases and the size of every table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TraceCapture.h"
#include "hs_names.h"
#include "hs_util.h"

namespace {

// One expected mapping. The table word selects the function in name(); b matters for "minor" and
// "target" alone, where a is the major or the target, and is 0 elsewhere.
struct Row {
    const char* table;
    int a;
    int b;
    const char* expected;
};

// Returns a string so that results are compared by content and not by pointer. A mistyped table
// word yields a text that no row expects, so the row fails instead of being skipped.
std::string name(const Row& r) {
    std::string t = r.table;
    if (t == "client") return convertClientTypeToStr(r.a);
    if (t == "major") return convertMajorOpToStr(r.a);
    if (t == "minor") return convertMinorOpToStr(r.a, r.b);
    if (t == "power") return convertJnxPowerStateToStr(r.a);
    if (t == "run") return convertJnxRunStateToStr(r.a);
    if (t == "conn") return convertConnStateToStr(r.a);
    if (t == "target") return convertTargetOpToStr(r.a, r.b);
    if (t == "status") return convertResponseErrToStr(r.a);
    return "no such table";
}

const Row kRows[] = {
    {"client", 5, 0, "KEL_CLIENT"},
    {"client", 9, 0, "ZK_KVO_CLIENT"},
    {"client", 0, 0, "UNKNOWN_CLIENT_TYPE"},
    {"client", 10, 0, "UNKNOWN_CLIENT_TYPE"},
    {"major", 0x50, 0, "HS_KEL_PASSTHROUGH"},
    {"major", 0xB0, 0, "HS_ERROR"},
    {"major", 0x30, 0, "???"},
    {"power", 2, 0, "JNX_POWER_IN_TRANSITION"},
    {"power", 0xFFFF, 0, "JNX_POWER_STATE_UNKNOWN"},
    {"power", 3, 0, "UNRECOGNIZED POWER STATE"},
    {"run", 0, 0, "JNX_NOT_RUNNNING"},
    {"run", 15, 0, "JNX_QUIL_FUNCTIONAL"},
    {"run", 11, 0, "UNRECOGNIZED_RUN_STATE"},
    {"run", 14, 0, "UNRECOGNIZED_RUN_STATE"},
    {"conn", 0, 0, "LINE_UP"},
    {"conn", 0xFFFC, 0, "CONNETION_RESET_STATE"},
    {"conn", 0xFFFD, 0, "CONNECTOIN_PENDING"},
    {"conn", 2, 0, "UNRECOGNIZED_CONNECTION_STATE"},
    {"conn", 0x8009, 0, "UNRECOGNIZED_CONNECTION_STATE"},
    // One row and the fallback of every minor table.
    {"minor", 0x10, 0x1D, "QUERY_VERSION_REQUEST"},
    {"minor", 0x10, 0x3C, "QUERY_IB_SWITCHES_FAILURE"},
    {"minor", 0x10, 0x3D, "QUERY_IB_SWITCHES_RESPONSE"},
    {"minor", 0x10, 0x2F, "HS_QUERY_UNRECOGNIZED_MINOR"},
    {"minor", 0x20, 0x4E, "REG_SEND_TO_CLIENT_FAILURE"},
    {"minor", 0x20, 0x3D, "HS_REGISTER_UNRECOGNIZED_MINOR"},
    {"minor", 0x40, 0x58, "WTN_RESPONSE"},
    {"minor", 0x40, 0x60, "WTN_PASSTHROUGH_UNRECOGNIZED_MINOR"},
    {"minor", 0x50, 0x61, "KEL_PASSTHROUGH_RESPONSE"},
    {"minor", 0x50, 0x72, "TEMP_DISCONNECT_ALL_KELS/RLQS_FAILURE"},
    {"minor", 0x80, 0x73, "ZK_RLD_PASSTHROUGH_REQUEST"},
    {"minor", 0x80, 0x51, "PASSTHROUGH_UNRECOGNIZED_MINOR"},
    {"minor", 0x50, 0x79, "PASSTHROUGH_UNRECOGNIZED_MINOR"},
    {"minor", 0x60, 0x04, "IB_REMOVE_SWITCH_REQUEST"},
    {"minor", 0x60, 0x07, "HS_IB_SWITCHES_UNRECOGNIZED_MINOR"},
    {"minor", 0x90, 0x04, "VSERIAL_OPEN_REQUEST"},
    {"minor", 0x90, 0x0D, "VSERIAL_INBOUND"},
    {"minor", 0x90, 0x0E, "HS_VSERIAL_UNRECOGNIZED_MINOR"},
    {"minor", 0xA0, 0x84, "ZK_RLQ_ASYNC"},
    {"minor", 0xA0, 0xEE, "RM_HS_ASYNC"},
    {"minor", 0xA0, 0x76, "HS_ASYNC_UNRECOGNIZED_MINOR"},
    {"minor", 0xB0, 1002, "HS_INVALID_MINOR_OPCODE"},
    {"minor", 0xB0, 1015, "HS_MESSAGE_QUEUE_FLUSHED"},
    {"minor", 0xB0, 1016, "HS_ERROR_UNRECOGNIZED_MINOR"},
    // Command names.
    {"target", 5, 0x1D05, "Ack Platform Dump"},
    {"target", 5, 0x1D04, "..."},
    {"target", 7, 0x7412, "Platform Password"},
    {"target", 7, 0x8741, "Set Password V2"},
    {"target", 12, 0x8015, "WRITE_LID_PARTIAL"},
    {"target", 0x7000, 0xB0BF, "Outbound KVO Broadcast Msg V1"},
    {"target", 0x7000, 0x0B0B, "Outbound KVO Broadcast Msg V1"},
    {"target", 0x7000, 2, "..."},
    {"target", 8, 4, "..."},
    {"target", 18, 4, "..."},
    {"target", 9, 4, "???"},
    {"target", 0, 4, "???"},
    {"target", 19, 4, "???"},
    // Response status.
    {"status", 0, 0, "NO_ERROR"},
    {"status", 12, 0, "FUNCTION_DSIABLED"},
    {"status", 512, 0, "KVO_ALREADY_CONNECTED"},
    {"status", 514, 0, "INVALID NEW PASSWORD"},
    {"status", 5, 0, "???"},
    {"status", 515, 0, "???"},
};

class NameRowTest : public ::testing::TestWithParam<Row> {};

TEST_P(NameRowTest, MapsToItsText) {
    const Row& r = GetParam();
    EXPECT_EQ(name(r), r.expected) << r.table << " " << r.a << " " << r.b;
}

// A row is named after its table and its numbers, such as "target_7_8741".
INSTANTIATE_TEST_SUITE_P(Tables, NameRowTest, ::testing::ValuesIn(kRows), [](const ::testing::TestParamInfo<Row>& i) {
    // Test names must be unique and made of letters, digits and underscores, so a table and number
    // pair may appear in just one row. Two numbers of up to 8 hex digits with their underscores
    // take 18 characters, well within the buffer.
    char numbers[32];
    snprintf(numbers, sizeof numbers, "_%X_%X", static_cast<unsigned>(i.param.a), static_cast<unsigned>(i.param.b));
    return i.param.table + std::string(numbers);
});

// The warning prints major and minor in hexadecimal without a prefix, so 0x30 and 0x51 appear as
// "30, 51". The line count is asserted first because lines[0] is read next.
TEST(NameTables, UnknownMajorWarnsOnceAndGivesQuestionMarks) {
    TraceCapture capture;
    EXPECT_STREQ(convertMinorOpToStr(0x30, 0x51), "???");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(stripStamp(lines[0]), "WARNING: convertMinorOpToStr: Unrecognized opcode (30, 51)");
}

// The warning belongs to an unknown major. With a known one, a minor that finds no row must give
// its fallback silently.
TEST(NameTables, KnownMajorsDoNotWarn) {
    TraceCapture capture;
    for (int major : {0x10, 0x20, 0x40, 0x50, 0x60, 0x80, 0x90, 0xA0, 0xB0}) convertMinorOpToStr(major, 0xFF);
    EXPECT_EQ(capture.text(), "");
}

// Majors 0x50 and 0x80 must agree on every minor up to 0xFF, fallbacks included. This is why the
// row counts below list 0x50 and leave 0x80 out.
TEST(NameTables, PassThroughMajorsShareOneTable) {
    for (int minor = 0; minor < 0x100; ++minor)
        EXPECT_STREQ(convertMinorOpToStr(0x50, minor), convertMinorOpToStr(0x80, minor)) << minor;
}

// Counts the codes from lo to hi, both included, whose text differs from the fallback. A row whose
// text equalled the fallback would not be counted.
int countNamed(const char* (*fn)(int), int lo, int hi, const char* fallback) {
    int n = 0;
    for (int v = lo; v <= hi; ++v)
        if (std::string(fn(v)) != fallback) ++n;
    return n;
}

// The sampled rows above cannot notice a row that was added or lost; these totals do, so they must
// change together with the tables. The ranges begin at -1 and run past the largest code tested,
// 0xFFFF for the wide tables.
TEST(NameTables, RowCounts) {
    EXPECT_EQ(countNamed(convertResponseErrToStr, -1, 0x10000, "???"), 100);
    EXPECT_EQ(countNamed(convertClientTypeToStr, -1, 0x100, "UNKNOWN_CLIENT_TYPE"), 9);
    EXPECT_EQ(countNamed(convertMajorOpToStr, -1, 0x100, "???"), 9);
    EXPECT_EQ(countNamed(convertJnxPowerStateToStr, -1, 0x10000, "UNRECOGNIZED POWER STATE"), 4);
    EXPECT_EQ(countNamed(convertJnxRunStateToStr, -1, 0x10000, "UNRECOGNIZED_RUN_STATE"), 13);
    EXPECT_EQ(countNamed(convertConnStateToStr, -1, 0x10000, "UNRECOGNIZED_CONNECTION_STATE"), 19);

    struct TargetCount {
        int target;
        int rows;
    };
    // Counts command codes, not distinct texts: under 0x7000 the codes 0xB0BF and 0x0B0B share one
    // text and count twice.
    for (TargetCount tc : {TargetCount{5, 30}, TargetCount{7, 6}, TargetCount{12, 11}, TargetCount{0x7000, 5}}) {
        int n = 0;
        for (int op = 0; op <= 0xFFFF; ++op)
            if (std::string(convertTargetOpToStr(tc.target, op)) != "...") ++n;
        EXPECT_EQ(n, tc.rows) << "target " << tc.target;
    }

    struct MinorCount {
        int major;
        int rows;
        const char* fallback;
    };
    const MinorCount minors[] = {
        {0x10, 39, "HS_QUERY_UNRECOGNIZED_MINOR"},     {0x20, 27, "HS_REGISTER_UNRECOGNIZED_MINOR"},
        {0x40, 3, "WTN_PASSTHROUGH_UNRECOGNIZED_MINOR"}, {0x50, 30, "PASSTHROUGH_UNRECOGNIZED_MINOR"},
        {0x60, 6, "HS_IB_SWITCHES_UNRECOGNIZED_MINOR"}, {0x90, 13, "HS_VSERIAL_UNRECOGNIZED_MINOR"},
        {0xA0, 24, "HS_ASYNC_UNRECOGNIZED_MINOR"},     {0xB0, 16, "HS_ERROR_UNRECOGNIZED_MINOR"},
    };
    for (const MinorCount& mc : minors) {
        int n = 0;
        // Goes up to 0x1000 because the minors of 0xB0 are numbers such as 1002 and 1015, far
        // above the one-byte minors of the other majors.
        for (int minor = 0; minor <= 0x1000; ++minor)
            if (std::string(convertMinorOpToStr(mc.major, minor)) != mc.fallback) ++n;
        EXPECT_EQ(n, mc.rows) << "major " << mc.major;
    }
}

// These twelve minors lie in a gap of the query table and must give its fallback; a row slipped in
// here by mistake would be caught.
TEST(NameTables, QueryMinorsWithoutRows) {
    for (int minor = 0x26; minor <= 0x31; ++minor)
        EXPECT_STREQ(convertMinorOpToStr(0x10, minor), "HS_QUERY_UNRECOGNIZED_MINOR") << minor;
}

// Looks for the digits alone, leaving the surrounding text open. Target 0x7000 must appear in
// hexadecimal.
TEST(NameTables, TargetPrintsItsNumber) {
    EXPECT_NE(convertTargetToStr(0x7000).find("7000"), std::string::npos);
    EXPECT_NE(convertTargetToStr(5).find('5'), std::string::npos);
}

}  // namespace
