// DES and triple DES: the classic example, NIST's TDES files and the key
// compositions (openssl enc: tests/interop).
#include <gtest/gtest.h>

#include <cstring>

#include "VorelTestSupport.h"
#include "vorel.h"
#include "vorel_layout.h"

namespace {

using vorel_test::Bytes;
using vorel_test::hex;
using vorel_test::unhex;

// Puts fixed vectors, key pairs that must act alike and calls that must be refused through
// Vorel_desKey and Vorel_des. Key owns one key object and disposes it at scope end; run sends a
// buffer through Vorel_des and checks the returned 8. A null chain leaves the blocks independent,
// while an 8-byte chain is read as the IV and overwritten, so a test that starts a message again
// first sets it back.
const int32_t kBadArgument = static_cast<int32_t>(0x80000003u);

struct Key {
    void* handle = nullptr;
    explicit Key(const Bytes& key) {
        EXPECT_EQ(Vorel_desKey(&handle, nullptr, 0, key.data(), static_cast<int32_t>(key.size())), 0);
    }
    ~Key() { Vorel_dispose(&handle); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    const uint32_t* words() const { return static_cast<Vorel_desBody*>(handle)->words; }
};

Bytes run(const void* key, int32_t direction, Bytes* chain, const Bytes& in) {
    Bytes out(in.size());
    EXPECT_EQ(Vorel_des(key, direction, chain == nullptr ? nullptr : chain->data(), in.data(), out.data(),
                        static_cast<int32_t>(in.size())),
              8);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(VorelDes, ClassicExampleAndItsFirstRoundKey) {
    Key key(unhex("133457799BBCDFF1"));
    const Vorel_header* h = Vorel_headerOf(key.handle);
    EXPECT_EQ(h->type, VOREL_TYPE_DES_KEY);
    EXPECT_EQ(h->bodySize, sizeof(Vorel_desBody));
    // Word 0 counts the DES keys in the object: 1 here, 2 and 3 in KeyCompositions.
    EXPECT_EQ(key.words()[0], 1u);
    // The first round key in six-bit groups is 06 30 0B 2F 3F 07 01 32. Word 1 packs the
    // odd-placed groups 06 0B 3F 01, word 2 the even-placed 30 2F 07 32.
    EXPECT_EQ(key.words()[1], 0x060B3F01u);
    EXPECT_EQ(key.words()[2], 0x302F0732u);
    // Sixteen rounds of two words fill words 1 to 32; a single key must leave the rest zero.
    for (int i = 33; i < VOREL_DES_WORDS; ++i) EXPECT_EQ(key.words()[i], 0u) << i;
    EXPECT_EQ(hex(run(key.handle, 0, nullptr, unhex("0123456789ABCDEF"))), "85e813540f0ab405");
    EXPECT_EQ(hex(run(key.handle, 1, nullptr, unhex("85E813540F0AB405"))), "0123456789abcdef");
}

TEST(VorelDes, ParityBitsAreIgnored) {
    Key key(unhex("133457799BBCDFF1"));
    // The lowest bit of each byte is flipped: 13 becomes 12, 34 becomes 35.
    Key flipped(unhex("123556789ABDDEF0"));
    EXPECT_EQ(std::memcmp(key.words(), flipped.words(), sizeof(Vorel_desBody)), 0);
}

TEST(VorelDes, KeyCompositions) {
    const Bytes k1 = unhex("0123456789abcdef");
    const Bytes k2 = unhex("23456789abcdef01");
    const Bytes plain = vorel_test::patternBytes(64, 7);
    Key des(k1);
    // With one key three times, the middle decryption undoes the first encryption and single DES
    // is left. The count is still 3: equal parts are not folded into one.
    Key triple(concat({k1, k1, k1}));
    EXPECT_EQ(triple.words()[0], 3u);
    EXPECT_EQ(hex(run(triple.handle, 0, nullptr, plain)), hex(run(des.handle, 0, nullptr, plain)));
    Key twoKey(concat({k1, k2}));
    Key threeKey(concat({k1, k2, k1}));
    EXPECT_EQ(twoKey.words()[0], 2u);
    for (int direction : {0, 1}) {
        Bytes c1 = unhex("0001020304050607");
        Bytes c2 = c1;
        EXPECT_EQ(hex(run(twoKey.handle, direction, &c1, plain)), hex(run(threeKey.handle, direction, &c2, plain)));
        EXPECT_EQ(c1, c2);
    }
}

TEST(VorelDes, CbcChainingInPlaceAndBadArguments) {
    Key key(unhex("0123456789abcdeffedcba987654321089abcdef01234567"));
    const Bytes plain = vorel_test::patternBytes(40, 3);
    const Bytes iv = unhex("1122334455667788");
    Bytes chain = iv;
    Bytes cipher = run(key.handle, 0, &chain, plain);
    // After encryption the chain holds the last cipher block, ready as the IV of a following call.
    EXPECT_EQ(Bytes(cipher.end() - 8, cipher.end()), chain);
    Bytes buffer = cipher;
    chain = iv;
    // Input and output are the same buffer. Decryption must keep each cipher block before
    // overwriting it, since the next block is XORed with it and the last one goes into chain.
    ASSERT_EQ(Vorel_des(key.handle, 1, chain.data(), buffer.data(), buffer.data(), 40), 8);
    EXPECT_EQ(buffer, plain);
    EXPECT_EQ(Bytes(cipher.end() - 8, cipher.end()), chain);

    Bytes out(16, 9);
    EXPECT_EQ(Vorel_des(key.handle, 0, chain.data(), plain.data(), out.data(), 12), kBadArgument);
    // Zero bytes is a valid length: the call returns 8 and touches neither chain nor output, as
    // the next checks show.
    EXPECT_EQ(Vorel_des(key.handle, 0, chain.data(), plain.data(), out.data(), 0), 8);
    EXPECT_EQ(Bytes(cipher.end() - 8, cipher.end()), chain);
    EXPECT_EQ(out, Bytes(16, 9));
    void* aes = nullptr;
    ASSERT_EQ(Vorel_aesKey(&aes, nullptr, 0, plain.data(), 16, 16), 0);
    EXPECT_EQ(Vorel_des(aes, 0, nullptr, plain.data(), out.data(), 8), kBadArgument);
    Vorel_dispose(&aes);
    void* held = key.handle;
    // Keys of 8, 16 and 24 bytes are accepted above; these lengths are not, and the existing
    // object must stay in the handle.
    for (int32_t length : {0, 7, 9, 12, 32}) {
        EXPECT_EQ(Vorel_desKey(&key.handle, nullptr, 0, plain.data(), length), kBadArgument) << length;
        EXPECT_EQ(key.handle, held);
    }
}

// NIST's TDES ECB and CBC files: the known-answer and the multi-block
// message tests (the interleaved TCBCI files are another mode).
TEST(VorelDes, NistTripleDesFiles) {
    size_t files = 0;
    for (const char* folder : {"ciphers/3DES/ECB", "ciphers/3DES/CBC"}) {
        for (const std::string& path : vorel_test::vectorFiles(folder, ".rsp")) {
            if (path.find("/TCBCI") != std::string::npos) continue;
            SCOPED_TRACE(path);
            ++files;
            vorel_test::CavpFile file = vorel_test::readCavp(path, vorel_test::Sampling::Full);
            EXPECT_GT(file.cases, 0u);
            for (const auto& c : vorel_test::cipherCases(file)) {
                const vorel_test::CavpRecord& r = *c.record;
                SCOPED_TRACE(r.line);
                Key key(r.has("KEYs") ? concat({r.bytes("KEYs"), r.bytes("KEYs"), r.bytes("KEYs")})
                                      : concat({r.bytes("KEY1"), r.bytes("KEY2"), r.bytes("KEY3")}));
                Bytes chain = r.has("IV") ? r.bytes("IV") : Bytes{};
                EXPECT_EQ(hex(run(key.handle, c.decrypt, r.has("IV") ? &chain : nullptr, c.input)), c.expected);
            }
        }
    }
    // A fixed count makes the test fail when files are missing, instead of passing with nothing
    // checked.
    EXPECT_EQ(files, 16u);
}

}  // namespace
