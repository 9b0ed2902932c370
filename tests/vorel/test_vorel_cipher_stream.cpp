// The cipher stream: partial blocks held back, PKCS #7 padding, Wycheproof's
// CBC set and chunked input (openssl enc: tests/interop).
#include <gtest/gtest.h>

#include <cstring>

#include "VorelTestSupport.h"
#include "WycheproofReader.h"
#include "vorel.h"

namespace {

using vorel_test::Bytes;
using vorel_test::hex;
using vorel_test::unhex;

// The codes do not fit an int32_t as written, so they are cast: 0x80000003 becomes -2147483645.
// All of them are negative, which lets a caller tell them from byte counts.
const int32_t kBadArgument = static_cast<int32_t>(0x80000003u);
const int32_t kBadPadding = static_cast<int32_t>(0x80000005u);
const int32_t kIncomplete = static_cast<int32_t>(0x80000008u);

// Two blocks of text followed by the given last block.
Bytes withLastBlock(const char* lastBlock) {
    // 32 bytes in front of a last block of 16 give 48, so a test can tell the blocks that may be
    // released from the one that has to be held.
    Bytes out = vorel_test::patternBytes(32, 99);
    Bytes last = unhex(lastBlock);
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// Owns one cipher record from key to dispose. The key object made in the constructor is handed to
// the record and not disposed separately, so disposing the record in the destructor is its one
// release here.
class Stream {
public:
    // The order is fixed: make the key, bind it to the record with init, then set mode and chain
    // with reset. iv must hold a whole block, 16 bytes for AES and 8 for DES. The checks are
    // EXPECT because googletest's ASSERT cannot be used in a constructor.
    Stream(const Bytes& key, int32_t mode, const Bytes& iv, Vorel_cipherFunction cipher = Vorel_aes) {
        void* handle = nullptr;
        if (cipher == Vorel_des)
            EXPECT_EQ(Vorel_desKey(&handle, nullptr, 0, key.data(), static_cast<int32_t>(key.size())), 0);
        else
            EXPECT_EQ(Vorel_aesKey(&handle, nullptr, 0, key.data(), static_cast<int32_t>(key.size()), 16), 0);
        EXPECT_EQ(Vorel_cipherInit(&record, handle, cipher), 0);
        EXPECT_EQ(Vorel_cipherReset(&record, mode, iv.data()), 0);
    }
    ~Stream() { Vorel_cipherDispose(&record); }
    // A copy would dispose the same record a second time.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Feeds in in pieces of `chunk` bytes (0: one call) and finishes; a
    // failure code of update or finish comes back in *rc.
    Bytes all(const Bytes& in, size_t chunk, int32_t* rc) {
        // Padding adds at most one block, so 32 spare bytes are enough for each mode; the vector
        // is cut to the written size at the end.
        Bytes out(in.size() + 32);
        size_t written = 0;
        *rc = 0;
        size_t step = chunk == 0 ? in.size() : chunk;
        // The second half of the condition gives empty input one update call of zero bytes. For
        // the rest, 100 bytes in chunks of 33 go in as 33, 33, 33 and 1.
        for (size_t at = 0; at < in.size() || (at == 0 && in.empty()); at += step) {
            size_t n = std::min(step, in.size() - at);
            int32_t r = Vorel_cipherUpdate(&record, in.data() + at, static_cast<int32_t>(n), out.data() + written);
            if (r < 0) {
                *rc = r;
                return {};
            }
            written += static_cast<size_t>(r);
            // With empty input and chunk 0 the step is 0, so without this the loop would never
            // end.
            if (in.empty()) break;
        }
        int32_t r = Vorel_cipherFinish(&record, out.data() + written);
        // Unlike a failing update, a failing finish still returns what update had written, so the
        // caller can check how much came out before the error.
        if (r < 0) {
            *rc = r;
            out.resize(written);
            return out;
        }
        out.resize(written + static_cast<size_t>(r));
        return out;
    }

    Vorel_cipher record{};
};

TEST(VorelCipherStream, WycheproofCbcPkcs5) {
    vorel_test::WycheproofFile file = vorel_test::readWycheproof("aes_cbc_pkcs5_test.json", vorel_test::Sampling::Full);
    // Both the number of cases read and the number the file claims are compared, so a reader that
    // skipped some would be noticed.
    EXPECT_EQ(file.cases, 216u);
    EXPECT_EQ(file.header.at("numberOfTests").get<size_t>(), 216u);
    for (const auto& group : file.groups) {
        for (const auto& test : group.tests) {
            SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()));
            const Bytes key = unhex(test.at("key").get<std::string>());
            const Bytes iv = unhex(test.at("iv").get<std::string>());
            const Bytes msg = unhex(test.at("msg").get<std::string>());
            const std::string ct = test.at("ct").get<std::string>();
            const bool valid = test.at("result") == "valid";
            int32_t rc;
            {
                Stream encrypt(key, VOREL_CIPHER_PAD_ENCRYPT, iv);
                Bytes out = encrypt.all(msg, 0, &rc);
                EXPECT_EQ(rc, 0);
                // The cipher text of an invalid case must not be what encryption makes of its
                // message, so the comparison has to come out equal to valid in both directions.
                EXPECT_EQ(hex(out) == ct, valid);
            }
            Stream decrypt(key, VOREL_CIPHER_PAD_DECRYPT, iv);
            Bytes out = decrypt.all(unhex(ct), 0, &rc);
            if (valid) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(hex(out), hex(msg));
            } else {
                EXPECT_TRUE(rc == kBadPadding || rc == kIncomplete) << rc;
                // Update wrote all but the held last block; the failing finish nothing.
                size_t bytes = ct.size() / 2;
                // ct is hex, two characters to a byte. The formula fits cipher texts of whole
                // blocks or of fewer than 16 bytes: 32 bytes give 16 of output, an empty one gives
                // 0.
                EXPECT_EQ(out.size(), bytes >= 16 ? bytes - 16 : 0);
            }
        }
    }
}

TEST(VorelCipherStream, ChunkedInputEqualsOneCall) {
    const Bytes key = vorel_test::patternBytes(32, 1);
    const Bytes iv = vorel_test::patternBytes(16, 2);
    // Sizes on both sides of a block boundary, and zero. Padding is always added: 15 bytes become
    // 16, 16 become 32 and none become 16, which is what (size / 16 + 1) * 16 checks below.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 160u}) {
        const Bytes plain = vorel_test::patternBytes(size, 3 + static_cast<uint32_t>(size));
        int32_t rc;
        Bytes whole;
        {
            Stream s(key, VOREL_CIPHER_PAD_ENCRYPT, iv);
            whole = s.all(plain, 0, &rc);
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(whole.size(), (size / 16 + 1) * 16);
        }
        // Chunks just below, at and just above one and two blocks, so pieces end inside a block as
        // well as on its edge.
        for (size_t chunk : {1u, 15u, 16u, 17u, 31u, 32u, 33u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in chunks of " + std::to_string(chunk));
            Stream e(key, VOREL_CIPHER_PAD_ENCRYPT, iv);
            EXPECT_EQ(hex(e.all(plain, chunk, &rc)), hex(whole));
            EXPECT_EQ(rc, 0);
            Stream d(key, VOREL_CIPHER_PAD_DECRYPT, iv);
            EXPECT_EQ(hex(d.all(whole, chunk, &rc)), hex(plain));
            EXPECT_EQ(rc, 0);
        }
    }
}

TEST(VorelCipherStream, UnpaddedModesNeedWholeBlocks) {
    const Bytes key = vorel_test::patternBytes(16, 4);
    const Bytes iv(16, 0);
    const Bytes plain = vorel_test::patternBytes(48, 5);
    int32_t rc;
    Stream e(key, VOREL_CIPHER_ENCRYPT, iv);
    // Pieces of 7 bytes never line up with the blocks until all 48 bytes are in, so the record has
    // to carry a partial block from call to call.
    Bytes cipher = e.all(plain, 7, &rc);
    EXPECT_EQ(rc, 0);
    Bytes chain = iv;
    Bytes direct(48);
    // The cipher function returns its block size, 16, and not the 48 bytes it handled. It takes
    // the chain through a pointer that is not const, so it gets a copy and iv stays usable for the
    // streams.
    ASSERT_EQ(Vorel_aes(e.record.key, 0, chain.data(), plain.data(), direct.data(), 48), 16);
    EXPECT_EQ(cipher, direct);
    Stream d(key, VOREL_CIPHER_DECRYPT, iv);
    EXPECT_EQ(d.all(cipher, 5, &rc), plain);
    Stream partial(key, VOREL_CIPHER_ENCRYPT, iv);
    Bytes out(32);
    // Of 20 bytes one block of 16 comes out and 4 are held. An unpadded mode has no way to fill
    // them up, so finish reports them instead of dropping them.
    EXPECT_EQ(Vorel_cipherUpdate(&partial.record, plain.data(), 20, out.data()), 16);
    EXPECT_EQ(Vorel_cipherFinish(&partial.record, out.data()), kIncomplete);
}

TEST(VorelCipherStream, PaddedDecryptHoldsTheLastBlockForFinish) {
    const Bytes key = vorel_test::patternBytes(16, 6);
    const Bytes iv = vorel_test::patternBytes(16, 7);
    Bytes cipher;
    {
        int32_t rc;
        Stream e(key, VOREL_CIPHER_PAD_ENCRYPT, iv);
        cipher = e.all(Bytes{'a', 'b', 'c'}, 0, &rc);
        ASSERT_EQ(cipher.size(), 16u);
    }
    Stream d(key, VOREL_CIPHER_PAD_DECRYPT, iv);
    // Filled with 0xEE so that a byte written where none should be can be seen.
    Bytes out(16, 0xEE);
    // A full block arrived, but it may be the last one and carry the padding, so it is held and no
    // output is given yet.
    EXPECT_EQ(Vorel_cipherUpdate(&d.record, cipher.data(), 16, out.data()), 0);
    EXPECT_EQ(d.record.held, 16);
    // A call with no data must not push the held block out.
    EXPECT_EQ(Vorel_cipherUpdate(&d.record, cipher.data(), 0, out.data()), 0);
    EXPECT_EQ(d.record.held, 16);
    // The block holds 3 bytes of text and 13 of padding. Just the 3 are copied, and out[3] still
    // has its fill byte.
    EXPECT_EQ(Vorel_cipherFinish(&d.record, out.data()), 3);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(out[3], 0xEE);

    Stream empty(key, VOREL_CIPHER_PAD_ENCRYPT, iv);
    // A null input is accepted when the length is 0.
    EXPECT_EQ(Vorel_cipherUpdate(&empty.record, nullptr, 0, out.data()), 0);
    EXPECT_EQ(Vorel_cipherFinish(&empty.record, out.data()), 16);
    // Padding for empty text is a full block of 16 bytes, each with the value 16; encrypting that
    // directly must give what finish wrote.
    Bytes block(16, 16);
    Bytes chain = iv;
    Bytes expected(16);
    ASSERT_EQ(Vorel_aes(empty.record.key, 0, chain.data(), block.data(), expected.data(), 16), 16);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), expected);

    // Padded data has at least one block, so a decryption that received nothing is incomplete and
    // not an empty text.
    Stream none(key, VOREL_CIPHER_PAD_DECRYPT, iv);
    EXPECT_EQ(Vorel_cipherFinish(&none.record, out.data()), kIncomplete);
}

// Blocks whose plain text ends in a bad pad, encrypted raw and then fed to
// the padded decryption: nothing may reach the output.
TEST(VorelCipherStream, BadPaddingWritesNothing) {
    const Bytes key = vorel_test::patternBytes(16, 8);
    const Bytes iv = vorel_test::patternBytes(16, 9);
    const struct {
        const char* name;
        const char* lastBlock;
    } cases[] = {
        {"last byte 0", "000102030405060708090a0b0c0d0e00"},
        {"last byte 17", "000102030405060708090a0b0c0d0e11"},
        {"last byte 255", "000102030405060708090a0b0c0d0eff"},
        {"pad bytes differ", "00010203040506070809030303020303"},
        {"first of 16 differs", "0f101010101010101010101010101010"},
    };
    // A valid last byte is 1 to 16, so 0, 17 and 255 fail by themselves. In "pad bytes differ" the
    // last byte 3 asks for three equal bytes, but they are 02 03 03. In the last case 16 asks for
    // the whole block and its first byte is 0f.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plain = withLastBlock(c.lastBlock);
        Bytes cipher(plain.size());
        Bytes chain = iv;
        void* handle = nullptr;
        ASSERT_EQ(Vorel_aesKey(&handle, nullptr, 0, key.data(), 16, 16), 0);
        // The block function is called directly, since the padding stream would append a correct
        // pad of its own.
        ASSERT_EQ(Vorel_aes(handle, 0, chain.data(), plain.data(), cipher.data(), static_cast<int32_t>(plain.size())), 16);
        // This key object was never given to a record, so the test has to dispose it.
        Vorel_dispose(&handle);
        Stream d(key, VOREL_CIPHER_PAD_DECRYPT, iv);
        Bytes out(48, 0xEE);
        // 48 bytes go in and 32 come out: the two leading blocks are released and the third, with
        // the bad pad, waits for finish.
        ASSERT_EQ(Vorel_cipherUpdate(&d.record, cipher.data(), static_cast<int32_t>(cipher.size()), out.data()), 32);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Bytes(plain.begin(), plain.begin() + 32));
        EXPECT_EQ(Vorel_cipherFinish(&d.record, out.data() + 32), kBadPadding);
        EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(16, 0xEE));
    }
}

// A cipher function that refuses every key.
int32_t refusing(const void*, int32_t, uint8_t*, const uint8_t*, uint8_t*, int32_t) {
    return static_cast<int32_t>(0x80000004u);
}

TEST(VorelCipherStream, ARefusedKeyIsKeptAndReturned) {
    Vorel_cipher record{};
    EXPECT_EQ(Vorel_cipherInit(&record, nullptr, refusing), static_cast<int32_t>(0x80000004u));
    // The refusal is kept in blockSize, where a block length would otherwise be. That is how the
    // three calls below can return it without asking the cipher function again.
    EXPECT_EQ(record.blockSize, static_cast<int32_t>(0x80000004u));
    uint8_t in[40] = {};
    uint8_t out[80] = {};
    EXPECT_EQ(Vorel_cipherReset(&record, VOREL_CIPHER_PAD_ENCRYPT, in), static_cast<int32_t>(0x80000004u));
    EXPECT_EQ(Vorel_cipherUpdate(&record, in, 40, out), static_cast<int32_t>(0x80000004u));
    EXPECT_EQ(Vorel_cipherFinish(&record, out), static_cast<int32_t>(0x80000004u));
    Vorel_cipherDispose(&record);

    // Vorel_aes refuses an object of another type with its own code.
    void* des = nullptr;
    ASSERT_EQ(Vorel_desKey(&des, nullptr, 0, in, 8), 0);
    // The record is used again after its dispose, now with a DES key under the AES function. Here
    // the code comes from Vorel_aes itself, and update returns it although no reset was made.
    EXPECT_EQ(Vorel_cipherInit(&record, des, Vorel_aes), kBadArgument);
    EXPECT_EQ(Vorel_cipherUpdate(&record, in, 16, out), kBadArgument);
    Vorel_cipherDispose(&record);
    // The test does not dispose des itself: the record takes the key even when init refuses it,
    // and its dispose clears the pointer.
    EXPECT_EQ(record.key, nullptr);
}

TEST(VorelCipherStream, ResetRefusesUnknownModes) {
    const Bytes key = vorel_test::patternBytes(8, 10);
    const Bytes iv = vorel_test::patternBytes(8, 11);
    Stream s(key, VOREL_CIPHER_PAD_DECRYPT, iv, Vorel_des);
    EXPECT_EQ(s.record.blockSize, 8);
    for (int32_t mode : {2, 0x12, 0x20, 0x100, -1})
        EXPECT_EQ(Vorel_cipherReset(&s.record, mode, iv.data()), kBadArgument) << mode;
    // A refused reset must change nothing: the mode and the chain set by the constructor are still
    // there, so the stream could go on.
    EXPECT_EQ(s.record.mode, VOREL_CIPHER_PAD_DECRYPT);
    EXPECT_EQ(Bytes(s.record.chain, s.record.chain + 8), iv);
}

TEST(VorelCipherStream, TripleDesThroughTheStream) {
    const Bytes key = vorel_test::patternBytes(24, 12);
    const Bytes iv = vorel_test::patternBytes(8, 13);
    // 21 bytes need a pad of 3 to reach 24, three DES blocks. Chunks of 3 and 5 do not match the
    // 8-byte block, and OpenSSL's own des-ede3-cbc with padding gives the expected cipher text.
    const Bytes plain = vorel_test::patternBytes(21, 14);
    int32_t rc;
    Stream e(key, VOREL_CIPHER_PAD_ENCRYPT, iv, Vorel_des);
    Bytes cipher = e.all(plain, 3, &rc);
    EXPECT_EQ(cipher.size(), 24u);
    EXPECT_EQ(hex(cipher), hex(vorel_test::evpCipher("des-ede3-cbc", true, true, key, iv, plain)));
    Stream d(key, VOREL_CIPHER_PAD_DECRYPT, iv, Vorel_des);
    EXPECT_EQ(d.all(cipher, 5, &rc), plain);
}

}  // namespace
