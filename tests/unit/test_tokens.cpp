/*
 * Checks the password tokens from the bottom up: the DES block, the token's own block cipher,
 * checksum and bit order, then encode and decode, and last the key derivation and tokens of
 * HsMain. A token is the version digits "00" and 144 hex digits, which are 72 cipher bytes: a
 * 64-byte password block and 8 bytes that encode adds. The key comes from the console MTMS and the
 * hostname, so a token can be read back under a matching pair. A failed encAuthtok or decAuthtok
 * returns an empty string and traces the reason, which is why the failure tests look at both.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <random>
#include <string>

#include "HsDes.h"
#include "HsException.h"
#include "HsMain.h"
#include "TraceCapture.h"

namespace {

// Writes the high half of each byte first and uses capital digits. The expected strings in this
// file are capital too, since they are compared as text.
std::string hexOf(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 15]);
    }
    return s;
}

// The caller's buffer must hold half as many bytes as hex has digits; 16 digits fill 8 bytes. An
// odd last digit is ignored, and std::stoul throws if a pair does not start with a hex digit.
void bytesOf(uint8_t* out, const std::string& hex) {
    for (size_t i = 0; i < hex.size() / 2; ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

const std::string kTokenPlainMtms =
    "00F79E747F9DD6729BED38940E8CE1E4F30B8668FEA3D9483C2B095FF9EAE611795DA3AAAFA8E0346EB648C64DCF2A0FFE75A3C9"
    "8153497CFAAEC3510E1F56E6DEDE7E5BC871C87401";
const std::string kTokenLongMtms =
    "001B0BD4F7D9B758292BC7AF9ABA7D6C8B9A81BE1732212FD68B1B8AEA1A6039BDC0DA902C0EC6A989F580AAD8D243ECDC80C5"
    "90165DFAF46566D02964A2CC20A84D176BB19538E170";

// The instance and the console MTMS are shared by the whole process, so each test starts from a
// reset and an empty MTMS, under which the hostname decides the key. The pointer is fetched after
// the reset, and the fixture does not own it.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        HsMain::resetForTest();
        HsMain::setKvoMTMS("");
        main_ = HsMain::getInstance();
    }
    void TearDown() override { HsMain::resetForTest(); }
    HsMain* main_ = nullptr;
};

}  // namespace

// Plain DES with the usual bit order. Decryption is fed the computed block, not the expected one,
// so a wrong encryption can still pass the way back; the comparison with c.cipher is what fixes
// the result.
TEST(Des, StandardKnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
        {"0123456789ABCDEF", "1111111111111111", "17668DFC7292532D"},
        {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    };
    for (const Case& c : cases) {
        uint8_t key[8], plain[8], out[8], back[8];
        bytesOf(key, c.key);
        bytesOf(plain, c.plain);
        HsDes des(key);
        des.encryptBlock(out, plain);
        EXPECT_EQ(hexOf(out, 8), c.cipher) << c.key;
        des.decryptBlock(back, out);
        EXPECT_EQ(hexOf(back, 8), c.plain) << c.key;
    }
}

// This cipher is DES with the bits of each byte mirrored in key, input and output. The second row
// shows it: it is the first row of the DES test with each byte reversed, 0x01 becoming 0x80, 0x13
// becoming 0xC8, and the result's 0x85 becoming 0xA1.
TEST(TokenCipher, BlockKnownAnswers) {
    struct Case {
        std::string in, key, out;
    };
    const Case cases[] = {
        {"0000000000000000", "0000000000000000", "3165B297838DC4E5"},
        {"80C4A2E691D5B3F7", "C82CEA9ED93DFB8F", "A117C82AF0502DA0"},
        {hexOf(reinterpret_cast<const uint8_t*>("abcdefgh"), 8), hexOf(reinterpret_cast<const uint8_t*>("wzDpnmJ8"), 8),
         "35120CBE91A0D98D"},
    };
    for (const Case& c : cases) {
        uint8_t in[8], key[8], out[8], back[8];
        bytesOf(in, c.in);
        bytesOf(key, c.key);
        enc8bytes(out, in, key);
        EXPECT_EQ(hexOf(out, 8), c.out) << c.in;
        dec8bytes(back, out, key);
        EXPECT_EQ(hexOf(back, 8), c.in) << c.in;
    }
}

TEST(TokenCipher, Checksum) {
    // The final inversion of the common CRC-32 is left out: zlib gives 0x352441C2 for "abc", and
    // this is its complement. Hence empty input yields the start value, all ones. Swapping in a
    // library routine unchanged would alter the checksums.
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>("abc"), 3), 0xCADBBE3Du);
    uint8_t block[64] = {};
    memcpy(block, "passw0rd", 8);
    EXPECT_EQ(crc32(block, sizeof block), 0x52A68565u);
    EXPECT_EQ(crc32(nullptr, 0), 0xFFFFFFFFu);
}

// Each bit becomes one char of value 0 or 1, lowest bit first, so 0x01 sets bits[0] and 0x80 in
// the second byte sets bits[15]. These two bytes prove the direction; 0xA5 reads the same both
// ways.
TEST(TokenCipher, BitSpreadingIsLeastSignificantFirst) {
    const uint8_t bytes[8] = {0x01, 0x80, 0xA5, 0, 0xFF, 0x10, 0x02, 0x7E};
    char bits[64];
    explode(bits, bytes);
    EXPECT_EQ(bits[0], 1);
    EXPECT_EQ(bits[7], 0);
    EXPECT_EQ(bits[8], 0);
    EXPECT_EQ(bits[15], 1);
    // The explicit length is needed because the expected text contains zero bytes, at which a
    // plain literal would end.
    EXPECT_EQ(std::string(bits + 16, 8), std::string("\1\0\1\0\0\1\0\1", 8));
    uint8_t back[8];
    collapse(back, bits);
    EXPECT_EQ(memcmp(back, bytes, 8), 0);
}

TEST(TokenCipher, SizeChecks) {
    struct Case {
        bool enc;
        size_t out_size, in_size;
        const char* text;
    };
    // The output of encode needs 8 bytes more than its input, so 71 is one too few for 64, and
    // decode gives those 8 back, so 63 is one too few for 72. Zero bytes pass the multiple-of-8
    // check and fail later, at the header.
    const Case cases[] = {
        {true, 80, 63, "Length not a multiple of 8"},
        {true, 71, 64, "Encoding buffer too small"},
        {false, 64, 71, "Length not a multiple of 8"},
        {false, 63, 72, "Decoding buffer too small"},
        {false, 64, 0, "Header not valid"},
    };
    uint8_t key[8] = {};
    uint8_t in[80] = {};
    uint8_t out[80];
    for (const Case& c : cases) {
        try {
            if (c.enc)
                encode(out, c.out_size, in, c.in_size, key);
            else
                decode(out, c.out_size, in, c.in_size, key);
            // Reached when the call did not throw, which would otherwise pass unnoticed.
            ADD_FAILURE() << c.text;
        } catch (IoException& e) {
            EXPECT_EQ(e.getErrorMessage(), c.text);
        }
    }
}

// The key is eight characters without a terminator, hence the explicit length. An MTMS of eight or
// more characters fills the key alone, so the host, even an empty one, makes no difference.
TEST_F(TokenTest, KeyDerivation) {
    uint8_t key[8];
    main_->genkey(key, "10.0.0.5");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 8), "wzDpnmJ8");
    HsMain::setKvoMTMS("9999XY1*ABC1234");
    for (const char* host : {"10.0.0.5", "anything", ""}) {
        main_->genkey(key, host);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 8), "3uE.cdjU") << host;
    }
}

TEST_F(TokenTest, KnownTokens) {
    EXPECT_EQ(main_->encAuthtok("10.0.0.5", "passw0rd"), kTokenPlainMtms);
    EXPECT_EQ(main_->encAuthtok("10.0.0.50", "passw0rd"), kTokenPlainMtms);  // only 8 characters count
    EXPECT_EQ(main_->decAuthtok("10.0.0.5", kTokenPlainMtms), "passw0rd");
    HsMain::setKvoMTMS("9999XY1*ABC1234");
    for (const char* host : {"10.0.0.5", "192.168.1.1", "sp-a"}) {
        EXPECT_EQ(main_->encAuthtok(host, "passw0rd"), kTokenLongMtms) << host;
        EXPECT_EQ(main_->decAuthtok(host, kTokenLongMtms), "passw0rd") << host;
    }
}

TEST_F(TokenTest, RoundTripLengths) {
    // 63 is the longest password that fits, because the 64-byte block also holds a terminating
    // null. The generated characters stay within '!' to 'z', codes 33 to 122.
    for (size_t length : {0, 1, 7, 8, 62, 63}) {
        std::string password;
        for (size_t i = 0; i < length; ++i) password.push_back(static_cast<char>('!' + (i * 7) % 90));
        std::string token = main_->encAuthtok("10.1.2.3", password);
        // Two version digits and two hex digits for each of 72 bytes make 146, whatever the
        // password's length, so the token does not show how long it is.
        ASSERT_EQ(token.size(), 146u) << length;
        EXPECT_EQ(token.substr(0, 2), "00");
        EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF", 2), std::string::npos);
        EXPECT_EQ(main_->decAuthtok("10.1.2.3", token), password) << length;
    }
    TraceCapture trace;
    EXPECT_EQ(main_->encAuthtok("10.1.2.3", std::string(64, 'x')), "");
    EXPECT_TRUE(trace.contains("ERROR(EXT): KZTVHSMF: <~ Password is too long\n"));
}

TEST_F(TokenTest, LowerCaseDigitsAreRead) {
    std::string lower = kTokenPlainMtms;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    EXPECT_EQ(main_->decAuthtok("10.0.0.5", lower), "passw0rd");
}

TEST_F(TokenTest, UnreadableTokens) {
    // Returns a copy of the good token with one hex digit changed, counted from behind the two
    // version digits. Digit 3 lies in the first 8-byte block and breaks the header, while 70 and
    // 143 lie in later blocks and show up in the checksum.
    auto flipped = [](size_t digit) {
        std::string t = kTokenPlainMtms;
        char& c = t[2 + digit];
        c = c == '0' ? '1' : '0';
        return t;
    };
    struct Case {
        std::string token;
        std::string hostname;
        std::string trace;
    };
    // The reported length leaves out the version digits once both are present: 145 characters give
    // 143, but a single "0" gives 1. The row ending in "G" has the right length, so it gets as far
    // as the hex check.
    const Case cases[] = {
        {"", "10.0.0.5", "ERROR: KZTVHSMF: <~ Authtok wrong length: 0\n"},
        {"0", "10.0.0.5", "ERROR: KZTVHSMF: <~ Authtok wrong length: 1\n"},
        {"01" + kTokenPlainMtms.substr(2), "10.0.0.5", "ERROR: KZTVHSMF: <~ Unsupported authtok version\n"},
        {kTokenPlainMtms.substr(0, 145), "10.0.0.5", "ERROR: KZTVHSMF: <~ Authtok wrong length: 143\n"},
        {kTokenPlainMtms + "0", "10.0.0.5", "ERROR: KZTVHSMF: <~ Authtok wrong length: 145\n"},
        {kTokenPlainMtms.substr(0, 145) + "G", "10.0.0.5", "ERROR: KZTVHSMF: <~ Not a valid hexstring\n"},
        {flipped(3), "10.0.0.5", "ERROR: KZTVHSMF: <~ Decoding failed: Header not valid\n"},
        {flipped(70), "10.0.0.5", "ERROR: KZTVHSMF: <~ Decoding failed: Checksum failed\n"},
        {flipped(143), "10.0.0.5", "ERROR: KZTVHSMF: <~ Decoding failed: Checksum failed\n"},
        {kTokenPlainMtms, "10.0.0.6", "ERROR: KZTVHSMF: <~ Decoding failed: Header not valid\n"},
    };
    for (const Case& c : cases) {
        TraceCapture trace;
        EXPECT_EQ(main_->decAuthtok(c.hostname, c.token), "") << c.trace;
        EXPECT_TRUE(trace.contains(c.trace)) << c.trace << trace.text();
    }
    // The same token under another console MTMS.
    HsMain::setKvoMTMS("9999XY1*ABC1234");
    TraceCapture trace;
    EXPECT_EQ(main_->decAuthtok("10.0.0.5", kTokenPlainMtms), "");
    EXPECT_TRUE(trace.contains("ERROR: KZTVHSMF: <~ Decoding failed: Header not valid\n"));
}

// Builds a token that encAuthtok would refuse to make: 64 characters and no null. It is encoded
// under the right key, so header and checksum hold, and the missing terminator is what decAuthtok
// has to notice.
TEST_F(TokenTest, UnterminatedPlainBlockIsRefused) {
    uint8_t key[8];
    main_->genkey(key, "10.0.0.5");
    uint8_t plain[64];
    memset(plain, 'p', sizeof plain);
    uint8_t cipher[72];
    encode(cipher, sizeof cipher, plain, sizeof plain, key);
    TraceCapture trace;
    EXPECT_EQ(main_->decAuthtok("10.0.0.5", "00" + hexOf(cipher, sizeof cipher)), "");
    EXPECT_TRUE(trace.contains("ERROR: KZTVHSMF: <~ Doesn't end with null\n"));
}

TEST_F(TokenTest, OnlyTheFirstEightCharactersOfMtmsAndHostnameCount) {
    struct Case {
        const char* mtms;
        const char* a;
        const char* b;
        bool equal;
    };
    // The key uses the MTMS followed by the hostname, cut to eight characters. "7040" leaves room
    // for four, so "sp11a" and "sp11b" both end in "sp11" and give equal tokens, while "sp1" and
    // "sp2" still differ.
    const Case cases[] = {
        {"", "10.0.0.5", "10.0.0.6", false},
        {"", "10.0.0.5", "10.0.0.50", true},
        {"7040", "sp1", "sp2", false},
        {"7040", "sp11a", "sp11b", true},
        {"9999XY1*ABC1234", "10.0.0.5", "10.0.0.6", true},
    };
    for (const Case& c : cases) {
        HsMain::setKvoMTMS(c.mtms);
        EXPECT_EQ(main_->encAuthtok(c.a, "pw") == main_->encAuthtok(c.b, "pw"), c.equal) << c.mtms << c.a << c.b;
    }
}

// The C library's old bit-array interface, where it still exists, gives the same blocks.
TEST(TokenCipher, EqualsTheCompatibilityInterface) {
    void* lib = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) GTEST_SKIP() << "no libcrypt.so.1";
    using SetkeyFn = void (*)(const char*);
    using EncryptFn = void (*)(char*, int);
    // Asks for the symbols by version, since a current library may keep them just for old
    // programs. Where either one is absent the test is skipped, not failed.
    auto setkey_fn = reinterpret_cast<SetkeyFn>(dlvsym(lib, "setkey", "GLIBC_2.2.5"));
    auto encrypt_fn = reinterpret_cast<EncryptFn>(dlvsym(lib, "encrypt", "GLIBC_2.2.5"));
    if (setkey_fn == nullptr || encrypt_fn == nullptr) {
        // Has to come first, because GTEST_SKIP returns from the test.
        dlclose(lib);
        GTEST_SKIP() << "no compatibility setkey/encrypt";
    }
    // A fixed seed, so a failing round number leads to the same key and block on the next run.
    std::mt19937_64 random(12345);
    for (int round = 0; round < 500; ++round) {
        uint8_t key[8], in[8], ours[8], theirs[8];
        uint64_t k = random(), v = random();
        memcpy(key, &k, 8);
        memcpy(in, &v, 8);
        char key_bits[64], block[64];
        explode(key_bits, key);
        explode(block, in);
        setkey_fn(key_bits);
        // The old interface encrypts on 0 and decrypts on 1, so the 500 rounds split evenly
        // between enc8bytes and dec8bytes. It takes one char per bit, which is the form explode
        // produces.
        int edflag = round % 2;
        encrypt_fn(block, edflag);
        collapse(theirs, block);
        if (edflag == 0)
            enc8bytes(ours, in, key);
        else
            dec8bytes(ours, in, key);
        ASSERT_EQ(hexOf(ours, 8), hexOf(theirs, 8)) << round;
    }
    dlclose(lib);
}
