// AES and Rijndael: the standard's examples, NIST's vector files, the
// key-schedule layout that objects built outside the library keep, and the
// larger Rijndael blocks against a second implementation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "VorelTestSupport.h"
#include "vorel.h"
#include "vorel_layout.h"
#include "vorel_seams.h"

namespace {

using vorel_test::Bytes;
using vorel_test::hex;
using vorel_test::unhex;

// Negative as a signed number, so the check for a positive result in run() catches it too.
const int32_t kBadArgument = static_cast<int32_t>(0x80000003u);

// Owns one library key object and disposes of it at the end of the scope. Copying is deleted
// because two owners would dispose of the same handle.
struct Key {
    void* handle = nullptr;
    Key() = default;
    Key(const Bytes& key, int32_t blockSize) {
        // The expectation does not stop the test, so a failed setup is reported here and again by
        // the calls that use the handle.
        EXPECT_EQ(Vorel_aesKey(&handle, nullptr, 0, key.data(), static_cast<int32_t>(key.size()), blockSize), 0);
    }
    ~Key() { Vorel_dispose(&handle); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // The handle points straight at the body; the header lies in front of it in memory.
    Vorel_aesBody* body() const { return static_cast<Vorel_aesBody*>(handle); }
};

// Direction 0 encrypts and 1 decrypts. A null chain gives ECB; otherwise the mode is CBC and the
// chain is moved on in place, so callers that reuse one must reset it. Success returns a positive
// number, the block size, and not a byte count.
Bytes run(const void* key, int32_t direction, Bytes* chain, const Bytes& in) {
    Bytes out(in.size());
    int32_t rc = Vorel_aes(key, direction, chain == nullptr ? nullptr : chain->data(), in.data(), out.data(),
                           static_cast<int32_t>(in.size()));
    EXPECT_GT(rc, 0);
    return out;
}

// FIPS-197 A.3: the expansion of 603deb10 ... 0914dff4.
const uint32_t kA3Words[60] = {
    0x603deb10, 0x15ca71be, 0x2b73aef0, 0x857d7781, 0x1f352c07, 0x3b6108d7,
    0x2d9810a3, 0x0914dff4, 0x9ba35411, 0x8e6925af, 0xa51a8b5f, 0x2067fcde,
    0xa8b09c1a, 0x93d194cd, 0xbe49846e, 0xb75d5b9a, 0xd59aecb8, 0x5bf3c917,
    0xfee94248, 0xde8ebe96, 0xb5a9328a, 0x2678a647, 0x98312229, 0x2f6c79b3,
    0x812c81ad, 0xdadf48ba, 0x24360af2, 0xfab8b464, 0x98c5bfc9, 0xbebd198e,
    0x268c3ba7, 0x09e04214, 0x68007bac, 0xb2df3316, 0x96e939e4, 0x6c518d80,
    0xc814e204, 0x76a9fb8a, 0x5025c02d, 0x59c58239, 0xde136967, 0x6ccc5a71,
    0xfa256395, 0x9674ee15, 0x5886ca5d, 0x2e2f31d7, 0x7e0af1fa, 0x27cf73c3,
    0x749c47ab, 0x18501dda, 0xe2757e4f, 0x7401905a, 0xcafaaae3, 0xe4d59b34,
    0x9adf6ace, 0xbd10190d, 0xfe4890d1, 0xe6188d0b, 0x046df344, 0x706c631e,
};

// FIPS-197 C.3: the expansion of 000102 ... 1f.
const uint32_t kC3Words[60] = {
    0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f, 0x10111213, 0x14151617,
    0x18191a1b, 0x1c1d1e1f, 0xa573c29f, 0xa176c498, 0xa97fce93, 0xa572c09c,
    0x1651a8cd, 0x0244beda, 0x1a5da4c1, 0x0640bade, 0xae87dff0, 0x0ff11b68,
    0xa68ed5fb, 0x03fc1567, 0x6de1f148, 0x6fa54f92, 0x75f8eb53, 0x73b8518d,
    0xc656827f, 0xc9a79917, 0x6f294cec, 0x6cd5598b, 0x3de23a75, 0x524775e7,
    0x27bf9eb4, 0x5407cf39, 0x0bdc905f, 0xc27b0948, 0xad5245a4, 0xc1871c2f,
    0x45f5a660, 0x17b2d387, 0x300d4d33, 0x640a820a, 0x7ccff71c, 0xbeb4fe54,
    0x13e6bbf0, 0xd261a7df, 0xf01afafe, 0xe7a82979, 0xd7a5644a, 0xb3afe640,
    0x2541fe71, 0x9bf50025, 0x8813bbd5, 0x5a721c0a, 0x4e5a6699, 0xa9f24fe0,
    0x7e572baa, 0xcdf8cdea, 0x24fc79cc, 0xbf0979e9, 0x371ac23c, 0x6d68de36,
};

// Multiplies in the AES field by shifting and adding: for each set bit of b the current multiple
// of a is XORed into p. gmul(0x80, 2) shifts the top bit out and reduces to 0x1B.
uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        // Read before the shift, because the cast back to eight bits loses the bit that decides on
        // the reduction.
        bool carry = (a & 0x80) != 0;
        a = static_cast<uint8_t>(a << 1);
        if (carry) a ^= 0x1B;
        b >>= 1;
    }
    return p;
}

// InvMixColumns of one column, written from its definition.
uint32_t invMixColumn(uint32_t w) {
    uint8_t a[4] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                    static_cast<uint8_t>(w)};
    uint8_t r[4];
    // Row i uses the coefficients 14, 11, 13 and 9 starting from its own byte, with the index
    // wrapping at 4. A column of four 01 bytes maps to itself, since 14 ^ 11 ^ 13 ^ 9 is 1.
    for (int i = 0; i < 4; ++i)
        r[i] = gmul(a[i], 14) ^ gmul(a[(i + 1) % 4], 11) ^ gmul(a[(i + 2) % 4], 13) ^ gmul(a[(i + 3) % 4], 9);
    return static_cast<uint32_t>(r[0]) << 24 | static_cast<uint32_t>(r[1]) << 16 | static_cast<uint32_t>(r[2]) << 8 |
           r[3];
}

// The decryption words by the layout's rule: reversed word order, inverse
// mixing on all but the first and last block of words.
std::vector<uint32_t> decryptionWords(const uint32_t* enc, int r, int nb) {
    std::vector<uint32_t> d(static_cast<size_t>(r));
    // Single words are reversed, not just round keys. With r = 60 and nb = 4, d[0] is enc[59],
    // d[4] is the mixed enc[55] and d[59] is enc[0]. The outer round keys stay unmixed because the
    // inverse cipher with swapped steps needs mixing only for the inner ones.
    for (int j = 0; j < r; ++j) d[j] = j < nb || j >= r - nb ? enc[r - 1 - j] : invMixColumn(enc[r - 1 - j]);
    return d;
}

TEST(VorelAes, StandardExamplesC1ToC3) {
    const Bytes plain = unhex("00112233445566778899aabbccddeeff");
    const struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    // The keys have 16, 24 and 32 bytes, and each runs both ways on a single block, so an error in
    // one direction cannot be hidden by its counterpart in the other.
    for (const auto& c : cases) {
        Key key(unhex(c.key), 16);
        EXPECT_EQ(hex(run(key.handle, 0, nullptr, plain)), c.cipher) << c.key;
        EXPECT_EQ(hex(run(key.handle, 1, nullptr, unhex(c.cipher))), hex(plain)) << c.key;
    }
}

TEST(VorelAes, Aes256ScheduleFollowsTheLayout) {
    Key key(unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), 16);
    const Vorel_header* h = Vorel_headerOf(key.handle);
    EXPECT_EQ(h->type, VOREL_TYPE_AES_KEY);
    EXPECT_EQ(h->bodySize, sizeof(Vorel_aesBody));
    const uint32_t* w = key.body()->words;
    // Word 0 holds the block size in bytes and word 1 the number r of words per direction.
    // Encryption words start at 2 and decryption words at 2 + r, here 62.
    EXPECT_EQ(w[0], 16u);
    EXPECT_EQ(w[1], 60u);
    // The first word derived from the key, after its own eight. Fixed numbers here and below check
    // the positions apart from the table.
    EXPECT_EQ(w[2 + 8], 0x9ba35411u);
    EXPECT_EQ(w[2 + 59], 0x706c631eu);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(w[2 + i], kA3Words[i]) << "w" << i;
    std::vector<uint32_t> d = decryptionWords(kA3Words, 60, 4);
    for (int j = 0; j < 60; ++j) EXPECT_EQ(w[62 + j], d[j]) << "decryption word " << j;
    // Both schedules end at 2 + 2 * 60 = 122; the rest of the array must be zero for this
    // geometry.
    for (int i = 122; i < VOREL_AES_WORDS; ++i) EXPECT_EQ(w[i], 0u) << i;
    EXPECT_EQ(key.body()->options.options, nullptr);
    EXPECT_EQ(key.body()->options.count, 0);
}

TEST(VorelAes, RoundKeyCountsForEveryGeometry) {
    const struct {
        int32_t keyLength, blockSize;
        uint32_t r;
    } cases[] = {{16, 16, 44}, {24, 16, 52}, {32, 16, 60}, {16, 24, 78}, {24, 24, 78},
                 {32, 24, 90}, {16, 32, 120}, {24, 32, 120}, {32, 32, 120}};
    // The count is nb * (max(nk, nb) + 7) in 32-bit words, one round key more than there are
    // rounds. A 32-byte key with 24-byte blocks gives 6 * (8 + 7) = 90; a 16-byte key with 16-byte
    // blocks gives 4 * 11 = 44.
    for (const auto& c : cases) {
        // The key bytes do not matter here, only their number.
        Key key(Bytes(static_cast<size_t>(c.keyLength), 0x5A), c.blockSize);
        EXPECT_EQ(key.body()->words[0], static_cast<uint32_t>(c.blockSize));
        EXPECT_EQ(key.body()->words[1], c.r) << c.keyLength << "/" << c.blockSize;
    }
}

// SP 800-38A F.2.5 and F.2.6.
const char* kSpKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kSpIv = "000102030405060708090a0b0c0d0e0f";
const char* kSpPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kSpCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
// The end of kSpCipher. CBC chains on ciphertext, so this is the final chaining value whether the
// data was encrypted or decrypted.
const char* kSpLastBlock = "b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST(VorelAes, Cbc256BothWaysInPlaceAndSplit) {
    Key key(unhex(kSpKey), 16);
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction == 0 ? "encrypt" : "decrypt");
        const Bytes in = unhex(direction == 0 ? kSpPlain : kSpCipher);
        const std::string expected = direction == 0 ? kSpCipher : kSpPlain;
        Bytes chain = unhex(kSpIv);
        EXPECT_EQ(hex(run(key.handle, direction, &chain, in)), expected);
        EXPECT_EQ(hex(chain), kSpLastBlock);

        // With input and output in one buffer, decryption overwrites a ciphertext block that the
        // next block still needs for its chaining, so this catches a routine that saves it too
        // late.
        Bytes buffer = in;
        chain = unhex(kSpIv);
        ASSERT_EQ(Vorel_aes(key.handle, direction, chain.data(), buffer.data(), buffer.data(), 64), 16);
        EXPECT_EQ(hex(buffer), expected);
        EXPECT_EQ(hex(chain), kSpLastBlock);

        // One block and then three, carried on through the same chain, must equal the single
        // 64-byte call.
        buffer = in;
        chain = unhex(kSpIv);
        ASSERT_EQ(Vorel_aes(key.handle, direction, chain.data(), buffer.data(), buffer.data(), 16), 16);
        // Both arms are the same value, the first ciphertext block, written once as a literal and
        // once cut from kSpCipher.
        EXPECT_EQ(hex(chain), direction == 0 ? "f58c4c04d6e5f1ba779eabfb5f7bfbd6" : std::string(kSpCipher, 32));
        ASSERT_EQ(Vorel_aes(key.handle, direction, chain.data(), buffer.data() + 16, buffer.data() + 16, 48), 16);
        EXPECT_EQ(hex(buffer), expected);
        EXPECT_EQ(hex(chain), kSpLastBlock);

        // Without output only the chaining value moves.
        chain = unhex(kSpIv);
        ASSERT_EQ(Vorel_aes(key.handle, direction, chain.data(), in.data(), nullptr, 64), 16);
        EXPECT_EQ(hex(chain), kSpLastBlock);
    }
}

TEST(VorelAes, BadArgumentsChangeNothing) {
    Key key(unhex(kSpKey), 16);
    Bytes chain = unhex(kSpIv);
    Bytes in(32, 1);
    Bytes out(32, 7);
    // A length must be a non-negative multiple of the block size: 15 and -16 are refused, while 0
    // is accepted, returns 16 and does no work.
    EXPECT_EQ(Vorel_aes(key.handle, 0, chain.data(), in.data(), out.data(), 15), kBadArgument);
    EXPECT_EQ(Vorel_aes(key.handle, 0, chain.data(), in.data(), out.data(), -16), kBadArgument);
    EXPECT_EQ(Vorel_aes(key.handle, 0, chain.data(), in.data(), out.data(), 0), 16);
    // Checked after all three calls, so neither the refused lengths nor the empty one may touch
    // the chain or the output.
    EXPECT_EQ(hex(chain), kSpIv);
    EXPECT_EQ(out, Bytes(32, 7));
    void* des = nullptr;
    // A valid object of another type shows that the routine looks at what kind of key it is given,
    // and not only for null.
    ASSERT_EQ(Vorel_desKey(&des, nullptr, 0, in.data(), 8), 0);
    EXPECT_EQ(Vorel_aes(des, 0, nullptr, in.data(), out.data(), 16), kBadArgument);
    EXPECT_EQ(Vorel_aes(nullptr, 0, nullptr, in.data(), out.data(), 16), kBadArgument);
    Vorel_dispose(&des);

    // The schedule already in the handle is left as it was.
    void* handle = key.handle;
    // A byte copy of the whole body, so any word changed by a refused call shows up, not just
    // those in use.
    const Bytes before(reinterpret_cast<uint8_t*>(key.handle), reinterpret_cast<uint8_t*>(key.handle) + sizeof(Vorel_aesBody));
    // Each row spoils one value: key lengths 20, 0 and 33, block sizes 20 and 8, and a nonzero
    // flags argument.
    const struct {
        int32_t flags, keyLength, blockSize;
    } bad[] = {{0, 20, 16}, {0, 16, 20}, {1, 16, 16}, {0, 0, 16}, {0, 33, 32}, {0, 32, 8}};
    // Holds 33 bytes so that even the longest refused length describes memory that exists.
    Bytes keyBytes(33, 3);
    for (const auto& b : bad) {
        EXPECT_EQ(Vorel_aesKey(&key.handle, nullptr, b.flags, keyBytes.data(), b.keyLength, b.blockSize), kBadArgument);
        // A refused call must neither replace nor release the object already in the handle.
        EXPECT_EQ(key.handle, handle);
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(key.handle), reinterpret_cast<uint8_t*>(key.handle) + before.size()), before);
    }
}

TEST(VorelAes, KeyIsReusedInPlace) {
    Key key(Bytes(16, 1), 16);
    void* before = key.handle;
    Bytes second = unhex(kSpKey);
    // Goes from the smallest geometry, 44 words per direction, to the largest, 120. The same
    // object can take both because the body has one size for all geometries.
    ASSERT_EQ(Vorel_aesKey(&key.handle, nullptr, 0, second.data(), 32, 32), 0);
    EXPECT_EQ(key.handle, before);
    EXPECT_EQ(key.body()->words[1], 120u);
    EXPECT_EQ(Vorel_headerOf(key.handle)->bodySize, sizeof(Vorel_aesBody));
}

// Every CAVP file of the two modes, in full in both builds (they are small).
TEST(VorelAes, NistVectorFiles) {
    size_t files = 0;
    for (const char* folder : {"ciphers/AES/ECB", "ciphers/AES/CBC"}) {
        for (const std::string& path : vorel_test::vectorFiles(folder, ".rsp")) {
            SCOPED_TRACE(path);
            ++files;
            vorel_test::CavpFile file = vorel_test::readCavp(path, vorel_test::Sampling::Full);
            EXPECT_GT(file.cases, 0u);
            // Each case points into file, which therefore has to stay alive for the whole loop.
            for (const auto& c : vorel_test::cipherCases(file)) {
                SCOPED_TRACE(c.record->line);
                Key key(c.record->bytes("KEY"), 16);
                // The presence of an IV field tells CBC from ECB. The chain is a fresh copy for
                // each case, since run() changes it.
                Bytes chain = c.record->has("IV") ? c.record->bytes("IV") : Bytes{};
                EXPECT_EQ(hex(run(key.handle, c.decrypt, c.record->has("IV") ? &chain : nullptr, c.input)), c.expected);
            }
        }
    }
    // An incomplete vector collection would otherwise pass quietly with fewer files tested.
    EXPECT_EQ(files, 30u);
}

// An object made the way a platform key reader makes one: memory laid out
// from vorel_layout.h alone, no library call.
class HandBuiltSchedule {
public:
    // Takes the 60 encryption words of a 32-byte key and derives the decryption words itself, so
    // no library code has a part in the schedule.
    explicit HandBuiltSchedule(const uint32_t* words) {
        // aligned_alloc is given a multiple of its alignment, so the size is rounded up to 16:
        // 1000 bytes would become 1008.
        size_t size = (sizeof(Vorel_header) + sizeof(Vorel_aesBody) + 15) / 16 * 16;
        memory = static_cast<uint8_t*>(std::aligned_alloc(16, size));
        // Leaves the options and the words behind both schedules at zero, as in the library's own
        // objects.
        std::memset(memory, 0, size);
        auto* h = reinterpret_cast<Vorel_header*>(memory);
        // A literal and not VOREL_TYPE_AES_KEY, so a renumbered constant would not carry over to
        // this object.
        h->type = 56;
        h->context = nullptr;
        h->bodySize = sizeof(Vorel_aesBody);
        h->refCount = 1;
        h->hook = nullptr;
        auto* body = reinterpret_cast<Vorel_aesBody*>(memory + sizeof(Vorel_header));
        body->words[0] = 16;
        body->words[1] = 60;
        std::memcpy(body->words + 2, words, 60 * sizeof(uint32_t));
        std::vector<uint32_t> d = decryptionWords(words, 60, 4);
        // Starts at 2 + 60, directly behind the encryption words.
        std::memcpy(body->words + 62, d.data(), 60 * sizeof(uint32_t));
    }
    // The memory came from aligned_alloc and not from the library, so it goes back through free
    // and never through Vorel_dispose.
    ~HandBuiltSchedule() { std::free(memory); }
    HandBuiltSchedule(const HandBuiltSchedule&) = delete;
    HandBuiltSchedule& operator=(const HandBuiltSchedule&) = delete;
    // Callers get the address behind the header, the same form of handle that Vorel_aesKey
    // produces.
    const void* handle() const { return memory + sizeof(Vorel_header); }

private:
    uint8_t* memory;
};

TEST(VorelAesLayoutContract, HandBuiltScheduleDecryptsTheStandardsCbcExample) {
    // kA3Words expands the same key as kSpKey, which is why the CBC example applies to it.
    HandBuiltSchedule schedule(kA3Words);
    Bytes chain = unhex(kSpIv);
    EXPECT_EQ(hex(run(schedule.handle(), 1, &chain, unhex(kSpCipher))), kSpPlain);
    EXPECT_EQ(hex(chain), kSpLastBlock);
}

TEST(VorelAesLayoutContract, HandBuiltScheduleDecryptsAStoredPassword) {
    const std::string keyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    Bytes plain(16, 0);
    std::memcpy(plain.data(), "hello", 5);
    // openssl enc -aes-256-cbc -nopad of "hello" and zeros; the stored
    // form's chaining value is the first 16 key bytes.
    Bytes stored = unhex("8418c49b7dfe555c5a6eb34a9416acd1");

    HandBuiltSchedule schedule(kC3Words);
    // 32 hexadecimal digits are the first 16 bytes of the key.
    Bytes iv = unhex(keyHex.substr(0, 32));
    // The expected text ends in 11 zero bytes, so a nonzero filling makes sure that they were
    // really written.
    Bytes out(16, 0xEE);
    ASSERT_EQ(Vorel_aes(schedule.handle(), 1, iv.data(), stored.data(), out.data(), 16), 16);
    EXPECT_EQ(out, plain);
}

TEST(VorelRijndael, LargerBlocksMatchTheSecondImplementation) {
    uint32_t seed = 1;
    for (size_t blockSize : {24u, 32u}) {
        for (size_t keyLength : {16u, 24u, 32u}) {
            SCOPED_TRACE(std::to_string(blockSize) + "-byte blocks, " + std::to_string(keyLength) + "-byte key");
            Bytes keyBytes = vorel_test::patternBytes(keyLength, seed++);
            // Five blocks, so the loop over blocks is exercised and not just one transformation.
            Bytes plain = vorel_test::patternBytes(blockSize * 5, seed++);
            Key key(keyBytes, static_cast<int32_t>(blockSize));
            Bytes cipher = run(key.handle, 0, nullptr, plain);
            EXPECT_EQ(hex(cipher), hex(vorel_test::rijndaelOracle(blockSize, true, keyBytes, plain)));
            EXPECT_EQ(hex(run(key.handle, 1, nullptr, cipher)), hex(plain));
            // CBC is the oracle's ECB over blocks XORed with the chain.
            Bytes iv = vorel_test::patternBytes(blockSize, seed++);
            Bytes chain = iv;
            Bytes cbc = run(key.handle, 0, &chain, plain);
            Bytes previous = iv;
            for (size_t b = 0; b < plain.size(); b += blockSize) {
                Bytes block(plain.begin() + b, plain.begin() + b + blockSize);
                for (size_t i = 0; i < blockSize; ++i) block[i] ^= previous[i];
                // The oracle's result is both the expected ciphertext of this block and the
                // chaining value for the next, so after the loop it must equal the chain the
                // library left.
                previous = vorel_test::rijndaelOracle(blockSize, true, keyBytes, block);
                EXPECT_EQ(hex(Bytes(cbc.begin() + b, cbc.begin() + b + blockSize)), hex(previous)) << "block " << b;
            }
            EXPECT_EQ(chain, previous);
            // Encryption has moved the chain to the last ciphertext block; decryption must start
            // again from iv.
            chain = iv;
            EXPECT_EQ(hex(run(key.handle, 1, &chain, cbc)), hex(plain));
        }
    }
}

TEST(VorelRijndael, GeneralRoundsAgreeWithTheSixteenByteRoutine) {
    uint32_t seed = 100;
    for (size_t keyLength : {16u, 24u, 32u}) {
        SCOPED_TRACE(keyLength);
        Bytes keyBytes = vorel_test::patternBytes(keyLength, seed++);
        // The same nine blocks serve as plaintext and as ciphertext: without padding, any whole
        // blocks can be decrypted.
        Bytes data = vorel_test::patternBytes(16 * 9, seed++);
        Bytes iv = vorel_test::patternBytes(16, seed++);
        Key key(keyBytes, 16);
        for (int direction : {0, 1}) {
            for (bool cbc : {false, true}) {
                // Separate chains and outputs keep the first call from feeding the second. In ECB
                // neither chain is passed on, so comparing them tells something only for CBC.
                Bytes fastChain = iv, generalChain = iv;
                Bytes fast(data.size()), general(data.size());
                ASSERT_EQ(Vorel_aes(key.handle, direction, cbc ? fastChain.data() : nullptr, data.data(), fast.data(),
                                    static_cast<int32_t>(data.size())),
                          16);
                // Runs the general round code on the key object that Vorel_aes has just used, so a
                // difference lies in the rounds and not in the key schedule.
                ASSERT_EQ(vorel::seams::aesGeneralRounds(key.handle, direction, cbc ? generalChain.data() : nullptr,
                                                         data.data(), general.data(), static_cast<int32_t>(data.size())),
                          16);
                EXPECT_EQ(hex(fast), hex(general)) << direction << cbc;
                EXPECT_EQ(fastChain, generalChain);
            }
        }
    }
}

}  // namespace
