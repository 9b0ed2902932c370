// HMAC over the five digests (RFC and Wycheproof files, OpenSSL), and the
// digest stream record.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "VorelTestSupport.h"
#include "WycheproofReader.h"
#include "vorel.h"
#include "vorel_layout.h"

namespace {

using vorel_test::Bytes;
using vorel_test::hex;
using vorel_test::unhex;

// The library returns its errors as negative int32_t values. The cast gives the constants that
// type, so they compare directly with a result.
const int32_t kBadArgument = static_cast<int32_t>(0x80000003u);
// Returned by Vorel_hmacInit for a kind outside 2 to 6.
const int32_t kHashKind = static_cast<int32_t>(0x80000018u);

// Ties the library's number for a hash to its one-shot digest function and to OpenSSL's
// counterpart, which serves as the reference. Block and length are in bytes.
struct Kind {
    int32_t kind;
    const char* name;
    size_t block;
    size_t length;
    const EVP_MD* (*evp)();
    Vorel_digestFunction digest;
};

// The rows cover the kinds that Vorel_hmacInit accepts. The type of an HMAC object is 38 plus its
// kind, so sha256 with kind 4 gives 42.
const Kind kKinds[] = {
    {2, "md5", 64, 16, EVP_md5, Vorel_md5},          {3, "sha1", 64, 20, EVP_sha1, Vorel_sha},
    {4, "sha256", 64, 32, EVP_sha256, Vorel_sha256}, {5, "sha384", 128, 48, EVP_sha384, Vorel_sha384},
    {6, "sha512", 128, 64, EVP_sha512, Vorel_sha512},
};

const Kind& kindNamed(const std::string& name) {
    for (const Kind& k : kKinds)
        if (name == k.name) return k;
    // A misspelt name ends the test with an exception instead of running it on another hash. The
    // reference returned above points into the constant table and stays valid.
    throw std::invalid_argument(name);
}

// Owns one HMAC object and disposes it at the end of the scope, also when an assertion leaves the
// test early.
struct Hmac {
    void* handle = nullptr;
    ~Hmac() { Vorel_dispose(&handle); }
    // Returns the digest length on success. Called again on a handle already in use, it sets up
    // the same object anew for the given kind and key.
    int32_t init(const Kind& k, const Bytes& key) {
        return Vorel_hmacInit(&handle, nullptr, k.kind, key.data(), static_cast<int32_t>(key.size()));
    }
    // The non-null output is what makes Vorel_hmac finish. It then returns the digest length and
    // accepts data of any size, not just whole blocks.
    Bytes finish(const Kind& k, const uint8_t* data, size_t size) {
        Bytes out(k.length);
        EXPECT_EQ(Vorel_hmac(handle, data, static_cast<int32_t>(size), out.data()), static_cast<int32_t>(k.length));
        return out;
    }
};

Bytes hmacOf(const Kind& k, const Bytes& key, const Bytes& data) {
    Hmac h;
    EXPECT_EQ(h.init(k, key), static_cast<int32_t>(k.length));
    return h.finish(k, data.data(), data.size());
}

Bytes opensslHmac(const Kind& k, const Bytes& key, const Bytes& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // data() of an empty vector may be null, and OpenSSL's HMAC functions can take a null key as
    // no key given. A pointer to a dummy byte with length 0 states an empty key.
    static const uint8_t none = 0;
    HMAC(k.evp(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out,
         &length);
    return Bytes(out, out + length);
}

// Key, Msg and MD; the MD is compared as a prefix where a file truncates it.
TEST(VorelHmac, RfcFiles) {
    const std::pair<const char*, const char*> files[] = {
        {"md5", "HMAC/rfc-2202-md5.txt"},         {"sha1", "HMAC/rfc-2202-sha1.txt"},
        {"sha256", "HMAC/rfc-4231-sha256.txt"},   {"sha384", "HMAC/rfc-4231-sha384.txt"},
        {"sha512", "HMAC/rfc-4231-sha512.txt"},
    };
    for (const auto& [name, path] : files) {
        const Kind& k = kindNamed(name);
        vorel_test::CavpFile file = vorel_test::readCavp(vorel_test::vectorPath(path), vorel_test::Sampling::Full, "Len");
        size_t checked = 0;
        for (const vorel_test::CavpGroup& group : file.groups) {
            // A comment line between the fields of a case splits it into
            // records: the fields gather until the MD line.
            vorel_test::CavpRecord gathered;
            for (const vorel_test::CavpRecord& record : group.records) {
                // Failures are reported with the line where the case starts, not with that of its
                // last piece.
                if (gathered.fields.empty()) gathered.line = record.line;
                for (const auto& field : record.fields) gathered.fields[field.first] = field.second;
                // MD closes a case, so nothing is computed until it has arrived.
                if (!record.has("MD")) continue;
                std::string expected = gathered.text("MD");
                std::string got = hex(hmacOf(k, gathered.bytes("Key"), gathered.bytes("Msg")));
                // The lengths are those of hexadecimal text: an MD cut to 16 bytes has 32
                // characters, and only that many of the result are compared.
                EXPECT_EQ(got.substr(0, expected.size()), expected) << path << ":" << gathered.line;
                ++checked;
                // Starting afresh keeps a field missing from the next case from being filled with
                // this one's value.
                gathered = vorel_test::CavpRecord();
            }
        }
        EXPECT_GE(checked, 6u) << path;
    }
}

TEST(VorelHmac, WycheproofFiles) {
    const std::pair<const char*, const char*> files[] = {
        {"sha1", "hmac_sha1_test.json"},     {"sha256", "hmac_sha256_test.json"},
        {"sha384", "hmac_sha384_test.json"}, {"sha512", "hmac_sha512_test.json"},
    };
    for (const auto& [name, file] : files) {
        const Kind& k = kindNamed(name);
        vorel_test::WycheproofFile w = vorel_test::readWycheproof(file);
        ASSERT_GT(w.cases, 0u) << file;
        for (const vorel_test::WycheproofGroup& group : w.groups) {
            // tagSize is in bits: 128 stands for the first 16 bytes of the MAC, to which the
            // result is cut below.
            size_t tagBytes = group.attributes.at("tagSize").get<size_t>() / 8;
            for (const nlohmann::json& test : group.tests) {
                Bytes tag = unhex(test.at("tag").get<std::string>());
                Bytes mac = hmacOf(k, unhex(test.at("key").get<std::string>()), unhex(test.at("msg").get<std::string>()));
                mac.resize(tagBytes);
                bool valid = test.at("result") == "valid";
                // Checked in both directions: a valid tag must match and an invalid one must
                // differ.
                EXPECT_EQ(mac == tag, valid) << file << " tcId " << test.at("tcId");
            }
        }
    }
}

// Keys around the block size, empty and long messages, against OpenSSL;
// a key longer than the block stands for its digest.
TEST(VorelHmac, AgreesWithOpensslAndHashesLongKeys) {
    for (const Kind& k : kKinds) {
        // The rule changes right above the block size: a key of exactly one block is used as it
        // is, while one byte more makes it be hashed first. 300 is above both block sizes.
        for (size_t keySize : {size_t{0}, size_t{1}, k.block - 1, k.block, k.block + 1, size_t{300}}) {
            Bytes key = vorel_test::patternBytes(keySize, static_cast<uint32_t>(keySize));
            // The last size spans several blocks and leaves a remainder: 135 bytes for a block of
            // 64, 263 for one of 128.
            for (size_t size : {size_t{0}, size_t{3}, k.block, 2 * k.block + 7}) {
                Bytes data = vorel_test::patternBytes(size, 77);
                EXPECT_EQ(hex(hmacOf(k, key, data)), hex(opensslHmac(k, key, data)))
                    << k.name << " key " << keySize << " data " << size;
            }
            if (keySize > k.block) {
                Bytes digest(k.length);
                // A null state makes the digest function run from start to finish in one call.
                ASSERT_EQ(k.digest(nullptr, key.data(), static_cast<int32_t>(key.size()), digest.data()),
                          static_cast<int32_t>(k.length));
                Bytes data = vorel_test::patternBytes(50, 3);
                EXPECT_EQ(hex(hmacOf(k, key, data)), hex(hmacOf(k, digest, data))) << k.name;
            }
        }
    }
}

TEST(VorelHmac, OnlyKindsTwoToSixAndNothingMadeOtherwise) {
    const Bytes key = vorel_test::patternBytes(16, 1);
    Hmac h;
    // 1 and 7 are the neighbours of the accepted range, and a refused call must leave the null
    // handle null.
    EXPECT_EQ(Vorel_hmacInit(&h.handle, nullptr, 1, key.data(), 16), kHashKind);
    EXPECT_EQ(Vorel_hmacInit(&h.handle, nullptr, 7, key.data(), 16), kHashKind);
    EXPECT_EQ(h.handle, nullptr);
    ASSERT_EQ(h.init(kindNamed("sha1"), key), 20);
    void* held = h.handle;
    // On a handle in use, a refused call must neither dispose nor replace the object: the pointer
    // and its type, 38 + 3 for sha1, stay.
    EXPECT_EQ(Vorel_hmacInit(&h.handle, nullptr, 0, key.data(), 16), kHashKind);
    EXPECT_EQ(h.handle, held);
    EXPECT_EQ(Vorel_getType(h.handle), 41);
    uint8_t out[64];
    EXPECT_EQ(Vorel_hmac(nullptr, key.data(), 0, out), kBadArgument);
    // A plain SHA-1 state is a library object too, but not an HMAC object, so Vorel_hmac has to
    // tell them apart by type. No Hmac owns it, hence the dispose below.
    void* sha = nullptr;
    ASSERT_EQ(Vorel_shaInit(&sha, nullptr), 20);
    EXPECT_EQ(Vorel_hmac(sha, key.data(), 0, out), kBadArgument);
    Vorel_dispose(&sha);
}

TEST(VorelHmac, AbsorbsBlocksAndGoesOnAfterAFinish) {
    const Bytes data = vorel_test::patternBytes(400, 12);
    const Bytes key = vorel_test::patternBytes(20, 13);
    for (const Kind& k : kKinds) {
        Hmac h;
        ASSERT_EQ(h.init(k, key), static_cast<int32_t>(k.length));
        // Without an output the call only absorbs, and it takes whole blocks only. The MAC
        // computed next shows that the refused 5 bytes left no trace.
        EXPECT_EQ(Vorel_hmac(h.handle, data.data(), 5, nullptr), kBadArgument);
        // An absorbing call returns the number of bytes taken, not the digest length: 64 for sha1,
        // where a finish returns 20.
        ASSERT_EQ(Vorel_hmac(h.handle, data.data(), static_cast<int32_t>(k.block), nullptr), static_cast<int32_t>(k.block));
        Bytes first = h.finish(k, data.data() + k.block, 9);
        EXPECT_EQ(hex(first), hex(opensslHmac(k, key, Bytes(data.begin(), data.begin() + k.block + 9)))) << k.name;
        // A finish leaves the running state alone: the same 9 bytes give the same MAC again and do
        // not count as absorbed, so the next block continues directly after the first.
        EXPECT_EQ(hex(h.finish(k, data.data() + k.block, 9)), hex(first)) << k.name;
        ASSERT_EQ(Vorel_hmac(h.handle, data.data() + k.block, static_cast<int32_t>(k.block), nullptr),
                  static_cast<int32_t>(k.block));
        EXPECT_EQ(hex(h.finish(k, data.data() + 2 * k.block, 1)),
                  hex(opensslHmac(k, key, Bytes(data.begin(), data.begin() + 2 * k.block + 1))))
            << k.name;
    }
}

// Reused for another kind, the object takes that kind's type.
TEST(VorelHmac, ReuseForAnotherKindTakesItsType) {
    const Bytes key = vorel_test::patternBytes(32, 14);
    const Bytes data = vorel_test::patternBytes(70, 15);
    Hmac h;
    ASSERT_EQ(h.init(kindNamed("sha256"), key), 32);
    EXPECT_EQ(Vorel_getType(h.handle), 42);
    void* address = h.handle;
    for (const Kind& k : kKinds) {
        ASSERT_EQ(h.init(k, key), static_cast<int32_t>(k.length));
        // The object is set up again in place, even when the new hash has larger blocks and a
        // longer digest than the old one.
        EXPECT_EQ(h.handle, address);
        EXPECT_EQ(Vorel_getType(h.handle), 38 + k.kind);
        // Vorel_isA answers the question about 38 with the object's own type, not with a plain 1.
        EXPECT_EQ(Vorel_isA(h.handle, 38), 38 + k.kind);
        EXPECT_EQ(hex(h.finish(k, data.data(), data.size())), hex(opensslHmac(k, key, data))) << k.name;
    }
}

// ---- The digest stream ----

struct StreamCase {
    const char* name;
    Vorel_digestStart start;
    Vorel_digestFunction digest;
    int32_t block;
    int32_t length;
};

// The last row joins two hashes: its 36 bytes are 16 of MD5 and 20 of SHA-1. It has no counterpart
// in kKinds.
const StreamCase kStreams[] = {
    {"md5", Vorel_md5Init, Vorel_md5, 64, 16},          {"sha1", Vorel_shaInit, Vorel_sha, 64, 20},
    {"sha256", Vorel_sha256Init, Vorel_sha256, 64, 32}, {"sha384", Vorel_sha384Init, Vorel_sha384, 128, 48},
    {"sha512", Vorel_sha512Init, Vorel_sha512, 128, 64}, {"md5+sha1", Vorel_md5shaInit, Vorel_md5sha, 64, 36},
};

Bytes streamOneShot(const StreamCase& s, const Bytes& data) {
    Bytes out(static_cast<size_t>(s.length));
    EXPECT_EQ(s.digest(nullptr, data.data(), static_cast<int32_t>(data.size()), out.data()), s.length);
    return out;
}

TEST(VorelDigestStream, PiecesOfAnyLengthGiveTheOneShotDigest) {
    // Lengths on and around both block sizes. 1 and 63 fill a block of 64 exactly, 65 starts from
    // an empty buffer and leaves one byte over, and 200 crosses several edges. The sum is 845.
    const size_t pieces[] = {1, 63, 64, 65, 127, 128, 129, 1, 200, 64, 3};
    size_t total = 0;
    for (size_t p : pieces) total += p;
    const Bytes data = vorel_test::patternBytes(total, 16);
    for (const StreamCase& s : kStreams) {
        Vorel_digest record;
        ASSERT_EQ(Vorel_digestInit(&record, nullptr, s.start, s.digest), 0) << s.name;
        EXPECT_EQ(record.blockSize, s.block);
        EXPECT_EQ(record.digestLength, s.length);
        size_t at = 0;
        Bytes out(static_cast<size_t>(s.length));
        for (size_t p : pieces) {
            ASSERT_EQ(Vorel_digestUpdate(&record, data.data() + at, static_cast<int32_t>(p)), 0);
            at += p;
            // A block is processed as soon as it is full, so fewer bytes than one block remain
            // held after an update.
            EXPECT_LT(record.held, s.block);
            // A finish is a look: the stream goes on after it.
            ASSERT_EQ(Vorel_digestFinish(&record, out.data()), s.length);
            EXPECT_EQ(hex(out), hex(streamOneShot(s, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at)))))
                << s.name << " after " << at << " bytes";
        }
        // 845 bytes reach 13 past the last edge of a 64-byte block and 77 past that of a 128-byte
        // one, so the reset has both a running state and a partial block to drop.
        ASSERT_EQ(Vorel_digestReset(&record), s.length);
        EXPECT_EQ(record.held, 0);
        // 65 bytes are a full block and one more for the 64-byte hashes, but only part of a block
        // for the 128-byte ones.
        ASSERT_EQ(Vorel_digestUpdate(&record, data.data(), 65), 0);
        ASSERT_EQ(Vorel_digestFinish(&record, out.data()), s.length);
        EXPECT_EQ(hex(out), hex(streamOneShot(s, Bytes(data.begin(), data.begin() + 65)))) << s.name << " after reset";
        Vorel_digestDispose(&record);
        // The record itself lives on the stack; dispose releases only the state it points to and
        // clears that pointer.
        EXPECT_EQ(record.state, nullptr);
    }
}

}  // namespace
