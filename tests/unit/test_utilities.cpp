// Small shared utilities: pointer guard, wall clock, SLIP frame decoding,
// dotted quads, hexadecimal text and host-name resolution.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <sys/time.h>
#include <vector>

#include "CaseName.h"
#include "HsException.h"
#include "PrivateNetwork.h"
#include "TraceCapture.h"
#include "hs_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both outcomes are pinned: a valid pointer gives false, and null raises BadPointerException with
// an exact message. FAIL() is reached when the null call returns normally, so a guard that merely
// returned true would not pass.
TEST(NullPtrCheck, ThrowsOnlyOnNull) {
    int x = 0;
    EXPECT_FALSE(nullPtrCheck(&x));
    try {
        nullPtrCheck(nullptr);
        FAIL() << "no exception";
    } catch (BadPointerException& e) {
        EXPECT_EQ(e.getErrorMessage(), "An unexpected NULL pointer has been found.");
    }
}

// The call is bracketed by two gettimeofday() readings, so the test needs no tolerance for a slow
// machine. It relies on the wall clock not being set back in between.
TEST(MilliSecSinceEpoch, FollowsTheWallClockIn64Bits) {
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    uint64_t ms = getMilliSecSinceEpoch();
    gettimeofday(&after, nullptr);
    // Integer division drops the part below a millisecond, so 1999 microseconds count as 1. Both
    // bounds are truncated this way, and a result taken within the same millisecond still
    // satisfies them. Widening tv_sec before multiplying keeps the product in 64 bits.
    uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 1000 + static_cast<uint64_t>(before.tv_usec) / 1000;
    uint64_t hi = static_cast<uint64_t>(after.tv_sec) * 1000 + static_cast<uint64_t>(after.tv_usec) / 1000;
    EXPECT_GE(ms, lo);
    EXPECT_LE(ms, hi);
    EXPECT_GT(ms, UINT64_C(0xFFFFFFFF));  // would wrap in 32 bits
}

// One decoder vector. The size of expected doubles as the return value wanted from vSlipDecode(),
// and capacity is the limit passed to it, not the size of the buffer really allocated.
struct SlipCase {
    const char* name;
    Bytes input;
    uint32_t capacity;
    Bytes expected;
};

class SlipDecodeTest : public ::testing::TestWithParam<SlipCase> {};

TEST_P(SlipDecodeTest, DecodesOneFrame) {
    const SlipCase& c = GetParam();
    // Exactly sized input, so a read past its end shows under the sanitizer;
    // guard bytes after the capacity catch a write past it.
    std::vector<uint8_t> input(c.input);
    std::vector<uint8_t> output(c.capacity + 8, 0xEE);
    // An empty vector may return any pointer from data(), so the empty case passes null
    // explicitly, together with length 0.
    uint32_t n = vSlipDecode(input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()),
                             output.data(), c.capacity);
    // This has to be an ASSERT: the next line builds a range from n, which would run past the
    // buffer if n were too large.
    ASSERT_EQ(n, c.expected.size());
    EXPECT_EQ(Bytes(output.begin(), output.begin() + n), c.expected);
    for (size_t i = c.capacity; i < output.size(); ++i) EXPECT_EQ(output[i], 0xEE) << "byte " << i;
}

// In SLIP, 0xC0 ends a frame, DB DC stands for C0 and DB DD for DB. In the first vector the
// leading ends are skipped, 41 C0 42 comes out, and the next C0 stops decoding before 43. An
// escape before another byte is dropped and that byte kept. An escaped pair uses one byte of
// capacity, so 41 DB DC fills a capacity of 2.
const SlipCase kSlipCases[] = {
    {"doubleEndEscEnd", {0xC0, 0xC0, 0x41, 0xDB, 0xDC, 0x42, 0xC0, 0x43}, 16, {0x41, 0xC0, 0x42}},
    {"escEsc", {0xDB, 0xDD}, 16, {0xDB}},
    {"trailingEsc", {0x41, 0xDB}, 16, {0x41}},
    {"capacity2", {0x41, 0x42, 0x43}, 2, {0x41, 0x42}},
    {"escOther", {0xDB, 0x41, 0x42}, 16, {0x41, 0x42}},
    {"onlyEnds", {0xC0, 0xC0, 0xC0}, 16, {}},
    {"empty", {}, 16, {}},
    {"capacity0", {0x41}, 0, {}},
    {"noTerminator", {0x01, 0x02, 0x03}, 16, {0x01, 0x02, 0x03}},
    {"secondFrameIgnored", {0x41, 0xC0, 0x42, 0x43}, 16, {0x41}},
    {"escapedAtCapacity", {0x41, 0xDB, 0xDC, 0x42}, 2, {0x41, 0xC0}},
};

INSTANTIATE_TEST_SUITE_P(Vectors, SlipDecodeTest, ::testing::ValuesIn(kSlipCases), CaseName());

TEST(Ipv4AddrToString, DottedQuadOfNetworkOrder) {
    struct Case {
        uint8_t bytes[4];
        const char* expected;
    };
    const Case cases[] = {
        {{10, 253, 0, 1}, "10.253.0.1"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{200, 128, 7, 254}, "200.128.7.254"},
    };
    for (const Case& c : cases) {
        uint32_t address;
        // Copying the bytes keeps their memory order, so the first octet comes first on hosts of
        // either endianness.
        memcpy(&address, c.bytes, 4);
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(ipv4addrToString(buffer, address), buffer);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(HexText, BytesToHexstring) {
    // The count passed below is in bytes, so 2 yields four digits. 0x0A checks that a leading zero
    // is kept, and 0x00 that a zero byte does not end the text.
    const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x5C};
    EXPECT_EQ(bytesToHexstring(bytes, 2), "0AFF");
    EXPECT_EQ(bytesToHexstring(bytes, 4), "0AFF005C");
    EXPECT_EQ(bytesToHexstring(bytes, 0), "");
}

// The table also fixes what a failed conversion leaves behind. For "12x4" the byte 12 is written
// before the x is rejected. "0G" leaves 00, as the high digit is stored before the low one fails,
// while "G0" writes nothing. An odd digit count is accepted: the c of "abc" becomes the high half
// of C0.
TEST(HexText, HexstringToBytes) {
    struct Case {
        const char* text;
        bool ok;
        Bytes written;  // bytes expected at the start of the output
    };
    const Case cases[] = {
        {"0aff", true, {0x0A, 0xFF}},
        {"0AFF", true, {0x0A, 0xFF}},
        {"", true, {}},
        {"0G", false, {0x00}},
        {"G0", false, {}},
        {"12x4", false, {0x12}},
        {"abc", true, {0xAB, 0xC0}},
        {"00C3a5", true, {0x00, 0xC3, 0xA5}},
    };
    for (const Case& c : cases) {
        uint8_t out[8];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(hexstringToBytes(out, c.text), c.ok) << c.text;
        EXPECT_EQ(Bytes(out, out + c.written.size()), c.written) << c.text;
        for (size_t i = c.written.size(); i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << c.text << " byte " << i;
    }
}

TEST(HexText, RoundTrip) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    std::string text = bytesToHexstring(all.data(), 256);
    // hexstringToBytes() is given no output size, so the length is asserted first: 512 digits fill
    // exactly the 256 bytes of back.
    ASSERT_EQ(text.size(), 512u);
    Bytes back(256);
    ASSERT_TRUE(hexstringToBytes(back.data(), text));
    EXPECT_EQ(back, all);
}

TEST(ResolveIPAddress, DottedAddress) {
    // The capture has to exist before the call whose trace lines it is to collect.
    TraceCapture capture;
    uint32_t address = resolveIPAddress("127.0.0.1");
    uint8_t b[4];
    memcpy(b, &address, 4);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{127, 0, 0, 1}));
    std::vector<std::string> lines;
    for (const std::string& l : capture.lines()) lines.push_back(stripStamp(l));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "->>: resolveIPAddress(127.0.0.1)");
    // The trace shows the address as a number, 0x7f000001, whereas the returned value holds 127,
    // 0, 0, 1 in memory order.
    EXPECT_EQ(lines[1], "<<-: resolveIPAddress(127.0.0.1) - returned 0x7f000001");
}

// Names are looked up in a private network with its own hosts file, so no
// query leaves this machine and the host's /etc/hosts plays no part.
TEST(ResolveIPAddress, NameFromTheHostsFile) {
    int status = runInPrivateNetwork(
        [] {
            try {
                // htonl() turns 0x0A010203 into the bytes 10, 1, 2, 3 in network order, matching
                // the hosts line passed below.
                return resolveIPAddress("sp-one.test") == htonl(0x0A010203) ? 0 : 1;
            } catch (IoException&) {
                return 2;
            }
        },
        "10.1.2.3 sp-one.test\n");
    SKIP_WITHOUT_PRIVATE_NETWORK(status);
    EXPECT_EQ(status, 0) << "1 wrong address, 2 not resolved";
}

// Each check inside the lambda returns its own number, so the status alone tells which one failed.
// The .invalid domain is reserved and never resolves.
TEST(ResolveIPAddress, UnresolvableNameThrowsWithCodesZero) {
    int status = runInPrivateNetwork([] {
        TraceCapture capture;
        try {
            resolveIPAddress("no-such-host.invalid");
            return 1;
        } catch (IoException& e) {
            if (e.getErrorMessage() != "Unable to resolve the hostname") return 2;
            if (e.getExternalReasonCode() != 0 || e.getInternalReasonCategory() != 0 || e.getInternalReasonCode() != 0)
                return 3;
        }
        // The match stops before the error value, so the test does not depend on which number the
        // resolver reports.
        if (!capture.contains("ERROR: resolveIPAddress() ERROR gethostbyname(no-such-host.invalid) error = ")) return 4;
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_NETWORK(status);
    EXPECT_EQ(status, 0) << "1 no exception, 2 message, 3 codes, 4 trace line";
}

}  // namespace
