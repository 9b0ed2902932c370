// Base64 and armour against RFC 4648, and UTF-8 text helpers (openssl:
// tests/interop).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "VorelTestSupport.h"
#include "vorel_asn1.h"

using vorel_test::Bytes;
using vorel_test::patternBytes;

namespace {

// Decodes in two passes: with a null output the call only returns a size estimate, which then
// sizes the buffer for the real decode. The tests go through here, so each decoded text also gets
// the bound and guard-byte checks.
Bytes decode(const std::string& text) {
    int32_t estimate = Vorel_decodeBase64(text.data(), static_cast<int32_t>(text.size()), nullptr);
    // One guard byte past the estimate shows nothing is written beyond it.
    Bytes out(static_cast<size_t>(estimate) + 1, 0xEE);
    int32_t n = Vorel_decodeBase64(text.data(), static_cast<int32_t>(text.size()), out.data());
    EXPECT_GE(n, 0);
    EXPECT_LE(n, estimate) << text;
    EXPECT_EQ(out[static_cast<size_t>(estimate)], 0xEE) << text;
    // The estimate counts characters that decoding skips, so it can be too large: "YW Jj\r\n" has
    // 7 characters, two started groups, estimate 6, but yields 3 bytes.
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, Rfc4648Section10) {
    const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"ab", "YWI="},
                                                         {"a", "YQ=="}};
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(vorel_test::base64Text(bytesOf(plain)), text);
        EXPECT_EQ(decode(text), bytesOf(plain)) << text;
    }
}

TEST(Base64, SkipsWhatIsOutsideTheAlphabet) {
    EXPECT_EQ(decode("YW Jj\r\n"), bytesOf("abc"));
    EXPECT_EQ(decode("YWI=\r\n!*~"), bytesOf("ab"));
    EXPECT_EQ(decode("YQ==#"), bytesOf("a"));
    // The estimate: 3 per started group of four, less the trailing "=", never below 0.
    for (auto [text, estimate] : std::vector<std::pair<std::string, int32_t>>{
             {"", 0}, {"YWJ", 0}, {"YWJj", 3}, {"YWI=", 2}, {"YQ==", 1}, {"====", 0}, {"=====", 1}, {"YWJjY", 6}})
        EXPECT_EQ(Vorel_decodeBase64(text.data(), static_cast<int32_t>(text.size()), nullptr), estimate) << text;
    // More characters than the estimate allows: cut at the estimate.
    EXPECT_EQ(decode("AB=="), Bytes{0x00});
    // A and B taken as neighbours give the twelve bits 000000 000001, whose first eight are the
    // expected zero byte.
    EXPECT_EQ(decode("A=B="), Bytes{0x00});
}

TEST(Base64, DecodedSizeNeverAboveTheEstimate) {
    // Lengths run from 0 to 36, so complete and broken groups of four both occur.
    for (uint32_t seed = 0; seed < 2000; ++seed) {
        Bytes noise = patternBytes(seed % 37, seed);
        std::string text;
        // Thirteen characters to pick from: eight of the alphabet, "=", and four that lie outside
        // it.
        for (uint8_t b : noise) text += "AZaz09+/= \n\r#"[b % 13];
        // The result is dropped on purpose; the expectations inside decode are the test.
        decode(text);
    }
}

// The first call has no buffer and returns the needed size as a negative number, terminating NUL
// included. The second gets exactly that size and must return it as a positive number.
std::string armour(const Bytes& data, const char* label) {
    int32_t size = Vorel_encodeASCIIArmor(data.data(), static_cast<int32_t>(data.size()), label, nullptr, 0);
    EXPECT_LT(size, 0);
    std::string text(static_cast<size_t>(-size), '?');
    EXPECT_EQ(Vorel_encodeASCIIArmor(data.data(), static_cast<int32_t>(data.size()), label, text.data(), -size),
              -size);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
}

TEST(Armour, LinesAndSizes) {
    // 54 bytes are exactly one line of 72 characters.
    std::string one = armour(patternBytes(54, 1), "X");
    // "-----BEGIN X-----" is 17 characters and its line break 2, so the data starts at 19 and its
    // line must end at 91.
    EXPECT_EQ(one.find("\r\n", 19), 19u + 72u);
    EXPECT_EQ(one.substr(91), "\r\n-----END X-----\r\n");
    // 37 is the fixed part: 18 for the begin line without its label, 16 for the end line, 2 for
    // the break after the data and 1 for the NUL, which armour has removed.
    EXPECT_EQ(one.size(), 72u + 2 * 1 + 37 - 1);
    EXPECT_EQ(armour({}, "EMPTY"), "-----BEGIN EMPTY-----\r\n-----END EMPTY-----\r\n");
    EXPECT_EQ(armour(bytesOf("abc"), "T"), "-----BEGIN T-----\r\nYWJj\r\n-----END T-----\r\n");
    for (size_t n : {1u, 54u, 55u, 108u, 1000u}) {
        // For n = 55, b is 76 characters on two lines, so one inner break is added: 76 + 2 + 8 +
        // 37 = 123.
        int32_t b = static_cast<int32_t>(4 * ((n + 2) / 3));
        int32_t expected = b + 2 * ((b + 71) / 72 - 1) + 2 * 4 + 37;
        EXPECT_EQ(static_cast<int32_t>(armour(patternBytes(n, 2), "CERT").size()) + 1, expected) << n;
    }
    // A buffer that is too small gets the same answer as none, the negative size: here -43.
    char small[10];
    Bytes data = bytesOf("abc");
    EXPECT_EQ(Vorel_encodeASCIIArmor(data.data(), 3, "T", small, sizeof small), -(4 + 2 + 37));
}


TEST(Armour, FormatErrors) {
    const char* label;
    int32_t labelLength;
    const struct {
        const char* text;
        // The decoded byte count, which is returned even without an output buffer, or the error
        // code.
        int32_t result;
    } cases[] = {
        {"-----BEGIN T-----\nYWJj\n-----END T-----\n", 3},
        {"junk\r\n-----BEGIN T-----\r\nYWJj\r\n-----END T-----", 3},
        {"-----BEGIN T-----\nYWJj\n-----END T-----", 3},
        {"-----BEGINT-----\nYWJj\n-----END T-----\n", VOREL_ERR_ARMOUR},
        {"-----BEGIN T\x01-----\nYWJj\n-----END T\x01-----\n", VOREL_ERR_ARMOUR},
        {"-----BEGIN T----- \nYWJj\n-----END T-----\n", VOREL_ERR_ARMOUR},
        {"-----BEGIN T-----\rYWJj\n-----END T-----\n", VOREL_ERR_ARMOUR},
        {"-----BEGIN T-----\nYWJj\n", VOREL_ERR_ARMOUR},
        {"-----BEGIN T-----\nYWJj\n-----END U-----\n", VOREL_ERR_ARMOUR},
        {"-----BEGIN T-----\nYWJj\n-----END T---\n", VOREL_ERR_ARMOUR},
        {"-----BEGIN T", VOREL_ERR_ARMOUR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Vorel_decodeASCIIArmor(c.text, &label, &labelLength, nullptr, nullptr, 0), c.result) << c.text;
    // A different end label only matters when the label is asked for.
    EXPECT_EQ(Vorel_decodeASCIIArmor("-----BEGIN T-----\nYWJj\n-----END U-----\n", nullptr, nullptr, nullptr,
                                     nullptr, 0),
              3);
}

TEST(Utf8, BoundedTextAndConversions) {
    // Room for "ab", the two bytes of 0xE9 and the NUL, with nothing to spare.
    char buffer[5];
    Vorel_textBuffer out = {buffer, 0, sizeof buffer};
    append_string(&out, "ab");
    append_utf8char(&out, 0xE9);     // two bytes
    append_utf8char(&out, 0x10000);  // dropped
    append_utf8char(&out, 0x20AC);   // three bytes, past the end: only counted
    EXPECT_EQ(out.length, 7);
    // The length is already 7, beyond the 5 bytes, yet the NUL must land inside the buffer.
    append_nul(&out);
    EXPECT_STREQ(buffer, "ab\xC3\xA9");
    Vorel_textBuffer digits = {buffer, 0, sizeof buffer};
    append_string(&digits, "x123");
    // Reverses from index 1 on, so the "x" stays in front.
    buf_reverse(&digits, 1);
    append_nul(&digits);
    EXPECT_STREQ(buffer, "x321");
    // Big-endian 16-bit units. With length -1 the zero unit ends the text, so the 0x42 behind it
    // must not appear.
    const uint8_t ucs2[] = {0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC, 0x00, 0x00, 0x00, 0x42};
    char* text = wc2utf8(ucs2, -1);
    EXPECT_STREQ(text, "A\xC3\xA9\xE2\x82\xAC");
    // Counts bytes, 1 + 2 + 3, not the three characters.
    EXPECT_EQ(utf8len(text), 6);
    char* copy = utf8dup(text);
    EXPECT_STREQ(copy, text);
    // Both wc2utf8 and utf8dup hand over memory that the caller has to free.
    std::free(text);
    std::free(copy);
    text = wc2utf8(ucs2, 3);  // an odd byte count: the half character is dropped
    EXPECT_STREQ(text, "A");
    std::free(text);
}

}  // namespace
