// DSA: parameters regenerated from the NIST seeds and counters, NIST and
// Wycheproof signatures, OpenSSL EVP both ways, the signature forms and the
// range of the nonces.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <sstream>

#include "KeyBuilder.h"
#include "VorelTestSupport.h"
#include "WycheproofReader.h"
#include "vorel.h"
#include "vorel_bn.h"
#include "vorel_pk.h"

namespace {

using vorel_test::Bytes;
using vorel_test::DlHex;
using vorel_test::Handle;
using vorel_test::hex;
using vorel_test::unhex;

// KeysFromParametersAndTheirChecks makes parameters and then a key from them in separate calls,
// and parameters of another context are refused, so repeated calls have to give the same context.
void* context() { return vorel_test::sharedContext(); }

std::string lower(std::string s) {
    // std::tolower is defined only for values of unsigned char and EOF; a negative char passed
    // without the cast would be undefined behaviour.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A number of an object as lower-case hexadecimal without leading zeros.
std::string hexOf(const uint32_t* w, int32_t n) {
    // n counts 32-bit words, not bytes: the callers pass 5 for q, which is 160 bits.
    return lower(vorel_test::bnToHex(vorel_test::bnFromWords(w, static_cast<size_t>(n)).get()));
}

// Vector text goes through the same conversion as hexOf, so leading zeros and letter case cannot
// make equal numbers look different: "00AB" and "ab" give the same string.
std::string normal(const std::string& h) { return lower(vorel_test::bnToHex(vorel_test::bnFromHex(h).get())); }

// Flag bit 1 lets the library hash data with SHA-1, and without it data must be the 20-byte
// digest. Flag bit 4 means the signature is DER instead of the 40 bytes r then s. The result is 1
// for a good signature, 0 for a bad or malformed one, and an error code for an object of the wrong
// type.
int32_t verify(void* key, int32_t flags, const Bytes& data, const Bytes& sig) {
    return Vorel_dsaVerify(key, flags, 0, data.data(), static_cast<int32_t>(data.size()), sig.data(),
                           static_cast<int32_t>(sig.size()), 0);
}

Bytes sign(void* key, int32_t flags, const Bytes& data) {
    // 48 bytes hold the longest DER form: 2 for the SEQUENCE header, then twice 2 + 21 for an
    // INTEGER of 20 bytes with a 00 in front. The raw form needs 40.
    Bytes out(48);
    int32_t rc = Vorel_dsaSign(key, flags, 0, data.data(), static_cast<int32_t>(data.size()), out.data());
    EXPECT_GT(rc, 0);
    // EXPECT_GT does not stop the test, so a negative error code must not reach resize, where it
    // would turn into a huge size. A failed call gives an empty vector.
    out.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
    return out;
}

// ---- Parameters from seed and counter ----

struct PqgRecord {
    std::string p, q, seed, result;
    // Vorel_dsaParamGen takes -1 as a request to search for a counter, so a record without a c
    // line would not run as a verification.
    int32_t counter = -1;
};

// PQGGen.txt: indented intermediate values, then P, Q, G, Seed, c, H.
std::vector<PqgRecord> readPqgGen() {
    std::istringstream in(vorel_test::readFile(vorel_test::vectorPath("asymmetric/DSA/FIPS_186-2/PQGGen.txt")));
    std::vector<PqgRecord> records;
    PqgRecord r;
    std::string line;
    while (std::getline(in, line)) {
        // Only unindented "name = value" lines count. Indentation is what tells the intermediate
        // values from the final ones.
        if (line.empty() || line[0] == '\t' || line[0] == ' ' || line.find(" = ") == std::string::npos) continue;
        std::string name = line.substr(0, line.find(" = "));
        std::string value = line.substr(line.find(" = ") + 3);
        // getline leaves the carriage return of a CRLF line end in place, and it is no part of the
        // hexadecimal value.
        if (!value.empty() && value.back() == '\r') value.pop_back();
        if (name == "P") r.p = value;
        if (name == "Q") r.q = value;
        if (name == "Seed") r.seed = value;
        if (name == "c") r.counter = std::stoi(value);
        // H is the last field of a record, so it completes the record. Its own value is not kept,
        // and the reset stops fields from carrying over into the next record.
        if (name == "H") {
            records.push_back(r);
            r = {};
        }
    }
    return records;
}

// Runs verification mode; the object's p and q on success.
int32_t regenerate(Handle& params, const std::string& seedHex, int32_t counter) {
    Bytes seed = unhex(seedHex);
    // The call takes the seed as a bare pointer without a length, so its 20 bytes are checked
    // here.
    EXPECT_EQ(seed.size(), 20u);
    // A counter of 0 or more selects verification: the seed must give its primes at just that
    // counter. The address is that of the by-value parameter, so nothing written to it reaches the
    // caller.
    return Vorel_dsaParamGen(params.out(), context(), 1024, seed.data(), &counter);
}

TEST(VorelDsaParameters, NistSeedsAndCountersReproduceTheirPrimes) {
    std::vector<PqgRecord> records = readPqgGen();
    // The exact count catches a file that was read wrongly, which would otherwise leave the loop
    // with little or nothing to check. It also keeps records[0] valid in the sampled build.
    ASSERT_EQ(records.size(), 5u);
    // The sampled build takes one of the five pairs.
    size_t count = vorel_test::sampled() ? 1 : records.size();
    for (size_t i = 0; i < count; ++i) {
        Handle params;
        ASSERT_EQ(regenerate(params, records[i].seed, records[i].counter), 0) << i;
        vorel::DlView v = vorel::dlView(params);
        EXPECT_EQ(hexOf(v.p, v.n), normal(records[i].p)) << i;
        EXPECT_EQ(hexOf(v.q, 5), normal(records[i].q)) << i;
        EXPECT_EQ(Vorel_getType(params), VOREL_TYPE_DSA_PARAMETERS);
        EXPECT_EQ(Vorel_getBitSize(params), 1024);
    }
}

TEST(VorelDsaParameters, NistVerificationRecords) {
    vorel_test::CavpFile file = vorel_test::readCavp(vorel_test::vectorPath("asymmetric/DSA/FIPS_186-2/PQGVer.rsp"),
                                                    vorel_test::Sampling::Full, "Seed");
    // The two counters are checked at the end, so that a file yielding no records of a kind cannot
    // pass unnoticed.
    size_t good = 0, badSeed = 0;
    for (const auto& group : file.groups) {
        for (const auto& record : group.records) {
            if (!record.has("Seed")) continue;
            const std::string result = record.text("Result");
            Handle params;
            int32_t rc = regenerate(params, record.text("Seed"), std::stoi(record.text("c")));
            // Result starts with P for a pass; the other records carry their reason as text, and
            // that reason selects the branch below.
            if (result[0] == 'P') {
                ASSERT_EQ(rc, 0) << record.line;
                vorel::DlView v = vorel::dlView(params);
                EXPECT_EQ(hexOf(v.p, v.n), normal(record.text("P"))) << record.line;
                EXPECT_EQ(hexOf(v.q, 5), normal(record.text("Q"))) << record.line;
                ++good;
            } else if (result.find("Seed doesn't produce Q") != std::string::npos) {
                // The counter plays no part in this failure: the seed does not lead to the
                // record's q, and the call reports it with the same code as a seed and counter
                // that do not match.
                EXPECT_EQ(rc, VOREL_ERR_BAD_PADDING) << record.line;
                ++badSeed;
            } else if (rc == 0 && result.find("G modified") == std::string::npos) {
                // The record's P or Q was changed: what the seed gives differs.
                vorel::DlView v = vorel::dlView(params);
                // One differing number is enough. Records with a modified G are left out because
                // the call is given no g: p and q would match the record there.
                EXPECT_TRUE(hexOf(v.p, v.n) != normal(record.text("P")) || hexOf(v.q, 5) != normal(record.text("Q")))
                    << record.line;
            }
        }
    }
    EXPECT_GT(good, 0u);
    EXPECT_GT(badSeed, 0u);
}

TEST(VorelDsaParameters, SeedAndCounterRoundTripAndBadArguments) {
    uint8_t seed[20] = {};
    // With -1 the call searches and leaves the counter it found here. The seed array as it stands
    // after the call and that counter together must give the same primes again.
    int32_t counter = -1;
    Handle params;
    ASSERT_EQ(Vorel_dsaParamGen(params.out(), context(), 1024, seed, &counter), 0);
    EXPECT_GE(counter, 0);
    // FIPS 186-2 gives up on a seed after 4096 counters, so the highest that can succeed is 4095.
    EXPECT_LE(counter, 4095);
    vorel::DlView v = vorel::dlView(params);
    const std::string p = hexOf(v.p, v.n), q = hexOf(v.q, 5);
    Handle again;
    // The call gets a pointer to the counter, so it works on a copy; the found value is needed
    // once more for the changed seed below.
    int32_t c = counter;
    ASSERT_EQ(Vorel_dsaParamGen(again.out(), context(), 1024, seed, &c), 0);
    vorel::DlView w = vorel::dlView(again);
    EXPECT_EQ(hexOf(w.p, w.n), p);
    EXPECT_EQ(hexOf(w.q, 5), q);
    // g generates the subgroup of order q.
    BN_CTX* ctx = BN_CTX_new();
    auto bp = vorel_test::bnFromWords(v.p, static_cast<size_t>(v.n)), bq = vorel_test::bnFromWords(v.q, 5),
         bg = vorel_test::bnFromWords(v.g, static_cast<size_t>(v.n));
    vorel_test::Bn r(BN_new());
    // g^q mod p = 1 says that the order of g divides q. As q is prime, the order is 1 or q, and g
    // not being 1 leaves only q.
    BN_mod_exp(r.get(), bg.get(), bq.get(), bp.get(), ctx);
    EXPECT_TRUE(BN_is_one(r.get()));
    EXPECT_FALSE(BN_is_one(bg.get()));
    // BN_check_prime returns 1 for a probable prime, 0 for a composite number and -1 for an error,
    // hence the comparison with 1 and not a plain truth test.
    EXPECT_EQ(BN_check_prime(bp.get(), ctx, nullptr), 1);
    EXPECT_EQ(BN_check_prime(bq.get(), ctx, nullptr), 1);
    BN_CTX_free(ctx);
    // One flipped bit is enough: with the old counter the changed seed must be refused, not
    // answered with other parameters.
    seed[19] ^= 1;
    c = counter;
    EXPECT_EQ(Vorel_dsaParamGen(again.out(), context(), 1024, seed, &c), VOREL_ERR_BAD_PADDING);
    // Back to -1, so that the next two calls are refused for their size and not because seed and
    // counter disagree.
    c = -1;
    // Neither 500 nor 520 is a multiple of 64. 10048 further down is 157 x 64, so there it is the
    // size itself that is refused.
    EXPECT_EQ(Vorel_dsaParamGen(again.out(), context(), 500, seed, &c), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_dsaParamGen(again.out(), context(), 520, seed, &c), VOREL_ERR_BAD_ARGUMENT);
    // Seed and counter go together: one without the other is refused, while both may be null, as
    // KeysFromParametersAndTheirChecks does.
    EXPECT_EQ(Vorel_dsaParamGen(again.out(), context(), 1024, seed, nullptr), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_dsaParamGen(again.out(), context(), 1024, nullptr, &c), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_dsaParamGen(again.out(), nullptr, 1024, nullptr, nullptr), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_dsaParamGen(again.out(), context(), 10048, nullptr, nullptr), VOREL_ERR_BAD_ARGUMENT);
}

// ---- NIST signatures ----

struct NistKeyCase {
    DlHex key;
    // r and s stay apart as the file gives them; raw() joins them into the form that verify()
    // takes without flag 4.
    Bytes msg, r, s;
    bool valid;
    size_t line;
};

// P, Q, G of the group, then per case Msg, X, Y, R, S (and Result).
std::vector<NistKeyCase> nistCases(const std::string& path, const std::string& section) {
    // An empty section takes the cases of all groups; otherwise only groups whose header contains
    // the text are used.
    vorel_test::CavpFile file = vorel_test::readCavp(vorel_test::vectorPath(path), vorel_test::Sampling::Full, "Msg");
    std::vector<NistKeyCase> cases;
    // Declared outside both loops, because P, Q and G apply to the cases that follow them until a
    // later record replaces them.
    DlHex params;
    for (const auto& group : file.groups) {
        if (!section.empty() && group.header.find(section) == std::string::npos) continue;
        for (const auto& record : group.records) {
            if (record.has("P")) params.p = record.text("P");
            if (record.has("Q")) params.q = record.text("Q");
            if (record.has("G")) params.g = record.text("G");
            // This test must come after the three above: a record may hold only parameters and no
            // case, and they have to be taken over before it is skipped.
            if (!record.has("Msg")) continue;
            NistKeyCase c;
            c.key = params;
            c.key.y = record.text("Y");
            c.key.x = record.text("X");
            c.msg = record.bytes("Msg");
            c.r = record.bytes("R");
            c.s = record.bytes("S");
            // Without a Result field the file lists generated signatures, which are to verify.
            // With one, only a value starting with P is a valid case.
            c.valid = !record.has("Result") || record.text("Result")[0] == 'P';
            c.line = record.line;
            cases.push_back(c);
        }
    }
    return cases;
}

// Right-aligns both numbers in fields of 20 bytes, padding with zeros on the left: an r of 19
// bytes starts at offset 1, an s of 19 bytes at offset 21. Neither may be longer than 20 bytes, or
// its offset would fall before its field.
Bytes raw(const Bytes& r, const Bytes& s) {
    Bytes out(40, 0);
    std::copy(r.begin(), r.end(), out.begin() + static_cast<long>(20 - r.size()));
    std::copy(s.begin(), s.end(), out.begin() + static_cast<long>(40 - s.size()));
    return out;
}

TEST(VorelDsaSignatures, NistFilesVerify) {
    struct File {
        // The section text picks the 1024-bit, SHA-1 group out of a file that is divided by sizes
        // and hashes; the empty ones take the whole file.
        const char* path;
        const char* section;
    };
    for (const File& f : {File{"asymmetric/DSA/FIPS_186-2/SigVer.rsp", ""},
                          File{"asymmetric/DSA/FIPS_186-3/SigVer.rsp", "L=1024, N=160, SHA-1"},
                          File{"asymmetric/DSA/FIPS_186-2/SigGen.txt", ""}}) {
        std::vector<NistKeyCase> cases = nistCases(f.path, f.section);
        // A path or section that matches too little fails here and does not pass with an empty
        // loop.
        ASSERT_GE(cases.size(), 15u) << f.path;
        for (const NistKeyCase& c : cases) {
            Handle pub, priv;
            DlHex publicPart = c.key;
            // Without x the same numbers make a public key. Both objects must give the same
            // verdict, so verification does not depend on the private part.
            publicPart.x.clear();
            ASSERT_EQ(vorel_test::buildDlKey(pub.out(), nullptr, VOREL_TYPE_DSA_PUBLIC, publicPart), 0);
            ASSERT_EQ(vorel_test::buildDlKey(priv.out(), nullptr, VOREL_TYPE_DSA_PRIVATE, c.key), 0);
            EXPECT_EQ(verify(pub, 1, c.msg, raw(c.r, c.s)), c.valid ? 1 : 0) << f.path << ":" << c.line;
            EXPECT_EQ(verify(priv, 1, c.msg, raw(c.r, c.s)), c.valid ? 1 : 0) << f.path << ":" << c.line;
        }
    }
}

// Wycheproof's DSA-1024/160 SHA-1 cases (tcId 1 to 302), DER: every
// "valid" and "invalid" outcome as given.
TEST(VorelDsaSignatures, Wycheproof) {
    // Full sampling, because the number of cases run is compared with exactly 302 below.
    vorel_test::WycheproofFile file = vorel_test::readWycheproof("dsa_test.json", vorel_test::Sampling::Full);
    size_t run = 0;
    std::vector<int> deviations;
    for (const auto& group : file.groups) {
        Handle key;
        const auto& k = group.attributes["key"];
        DlHex hexKey{k["p"], k["q"], k["g"], k["y"], ""};
        // The search runs over the dumped JSON text, so it works whether keySize is written as a
        // number or as a string.
        if (group.attributes["sha"] != "SHA-1" || k["keySize"].dump().find("1024") == std::string::npos) continue;
        ASSERT_EQ(vorel_test::buildDlKey(key.out(), nullptr, VOREL_TYPE_DSA_PUBLIC, hexKey), 0);
        for (const auto& t : group.tests) {
            const int tcId = t["tcId"];
            if (tcId > 302) continue;
            const std::string result = t["result"];
            // Flags 1 | 4: the library hashes the message itself and parses the signature as DER.
            int32_t got = verify(key, 1 | 4, unhex(t["msg"].get<std::string>()), unhex(t["sig"].get<std::string>()));
            ++run;
            // An "acceptable" case still counts as run, but either verdict is allowed.
            if (result == "acceptable") continue;
            // An error code equals neither 1 nor 0 and so counts as a deviation too. The ids are
            // collected so that one failure message names them together.
            if (got != (result == "valid" ? 1 : 0)) deviations.push_back(tcId);
        }
    }
    EXPECT_EQ(run, 302u);
    std::ostringstream list;
    for (int id : deviations) list << id << " ";
    EXPECT_TRUE(deviations.empty()) << list.str();
}

// ---- OpenSSL ----

using vorel_test::Pkey;

// Hands the numbers of the object to OpenSSL without x, so the resulting key can only verify. p, g
// and y have v.n words each, q has 5.
Pkey opensslPublicKey(void* key) {
    vorel::DlView v = vorel::dlView(key);
    auto n = static_cast<size_t>(v.n);
    auto p = vorel_test::bnFromWords(v.p, n), q = vorel_test::bnFromWords(v.q, 5), g = vorel_test::bnFromWords(v.g, n),
         y = vorel_test::bnFromWords(v.y, n);
    return vorel_test::evpKey("DSA", EVP_PKEY_PUBLIC_KEY,
                              {{OSSL_PKEY_PARAM_FFC_P, p.get()},
                               {OSSL_PKEY_PARAM_FFC_Q, q.get()},
                               {OSSL_PKEY_PARAM_FFC_G, g.get()},
                               {OSSL_PKEY_PARAM_PUB_KEY, y.get()}});
}

TEST(VorelDsaOpenssl, OurDerSignaturesVerifyWithEvp) {
    Handle key;
    // Without a parameter object the bit size decides, and the key comes with parameters of its
    // own. With one, as in KeysFromParametersAndTheirChecks, the size is passed as 0.
    ASSERT_EQ(Vorel_dsaKeyGen(key.out(), context(), nullptr, 1024), 0);
    EXPECT_EQ(Vorel_getType(key), VOREL_TYPE_DSA_PRIVATE);
    Pkey pkey = opensslPublicKey(key);
    for (uint32_t i = 0; i < 20; ++i) {
        // Twenty messages of 30 to 49 bytes, so that r and s of differing values pass through the
        // encoder.
        Bytes data = vorel_test::patternBytes(30 + i, i);
        Bytes sig = sign(key, 1 | 4, data);
        ASSERT_LE(sig.size(), 48u);
        EXPECT_EQ(sig[0], 0x30);
        // An INTEGER whose first content byte has its top bit set carries a 00 in front.
        size_t rLength = sig[3];
        EXPECT_FALSE(sig[4] & 0x80);
        EXPECT_FALSE(sig[6 + rLength] & 0x80);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // OpenSSL hashes the message here as the library does under flag 1, so the digest step is
        // compared along with the signature.
        ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, pkey.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()), 1) << i;
        EVP_MD_CTX_free(md);
        EXPECT_EQ(verify(key, 1 | 4, data, sig), 1);
    }
}

// ---- Forms, ranges and nonces ----

// The key of FIPS 186-2 SigGen.txt's first case: q is above 1.5 x 2^159.
DlHex nistKey() { return nistCases("asymmetric/DSA/FIPS_186-2/SigGen.txt", "")[0].key; }

TEST(VorelDsaSignatures, FormsAndRanges) {
    Handle key;
    ASSERT_EQ(vorel_test::buildDlKey(key.out(), context(), VOREL_TYPE_DSA_PRIVATE, nistKey()), 0);
    vorel::DlView v = vorel::dlView(key);
    // The digest belongs to the message 1, 2, 3, so one raw signature can be checked both with
    // flags 0 over the digest and with flag 1 over the message.
    Bytes digest = vorel_test::evpDigest("sha1", Bytes{1, 2, 3});
    Bytes rawSig = sign(key, 0, digest);
    ASSERT_EQ(rawSig.size(), 40u);
    EXPECT_EQ(verify(key, 0, digest, rawSig), 1);
    EXPECT_EQ(verify(key, 1, Bytes{1, 2, 3}, rawSig), 1);
    Bytes q(20);
    // Padded to the full 20 bytes, since raw() and the range cases work on fixed-width fields.
    BN_bn2binpad(vorel_test::bnFromWords(v.q, 5).get(), q.data(), 20);
    Bytes q1 = q;
    // Adds 1 to the big-endian number: the loop moves one byte to the left only when the byte just
    // raised wrapped to 0. An end of 01 FF becomes 02 00, while 01 0B becomes 01 0C at once.
    for (int i = 19; i >= 0 && ++q1[static_cast<size_t>(i)] == 0; --i) {
    }
    Bytes zero(20, 0), one(20, 0);
    one[19] = 1;
    Bytes r(rawSig.begin(), rawSig.begin() + 20), s(rawSig.begin() + 20, rawSig.end());
    uint8_t out[48];
    struct Case {
        const char* what;
        int32_t got;
        int32_t expected;
    };
    // The calls run while the array is built, and the loop below only compares. Verification
    // answers malformed input with 0, signing answers it with an error code, and a null output
    // asks signing for the size: exactly 40 raw, at most 48 for DER.
    const Case cases[] = {
        {"39-byte raw signature", verify(key, 0, digest, Bytes(rawSig.begin(), rawSig.end() - 1)), 0},
        {"flags 2", verify(key, 2, digest, rawSig), 0},
        {"stray flag bit", verify(key, 0x10, digest, rawSig), 0},
        {"digest of 19 bytes", verify(key, 0, Bytes(19, 1), rawSig), 0},
        {"r = 0", verify(key, 0, digest, raw(zero, s)), 0},
        {"s = 0", verify(key, 0, digest, raw(r, zero)), 0},
        {"r = q", verify(key, 0, digest, raw(q, s)), 0},
        {"s = q", verify(key, 0, digest, raw(r, q)), 0},
        {"r = q + 1", verify(key, 0, digest, raw(q1, s)), 0},
        {"s = q + 1", verify(key, 0, digest, raw(r, q1)), 0},
        {"r = 1, s = 0", verify(key, 0, digest, raw(one, zero)), 0},
        {"sign flags 2", Vorel_dsaSign(key, 2, 0, digest.data(), 20, out), VOREL_ERR_BAD_ARGUMENT},
        {"sign flags 3", Vorel_dsaSign(key, 3, 0, digest.data(), 20, out), VOREL_ERR_BAD_ARGUMENT},
        {"sign a 19-byte digest", Vorel_dsaSign(key, 0, 0, digest.data(), 19, out), VOREL_ERR_BAD_ARGUMENT},
        {"size raw", Vorel_dsaSign(key, 0, 0, digest.data(), 20, nullptr), 40},
        {"size DER", Vorel_dsaSign(key, 4, 0, digest.data(), 20, nullptr), 48},
        {"verify with a context", Vorel_dsaVerify(context(), 0, 0, digest.data(), 20, rawSig.data(), 40, 0),
         VOREL_ERR_WRONG_TYPE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // A DER signature whose integers carry a leading 00.
    bool sawLeadingZero = false;
    // A 00 appears when r or s is 2^159 or more. With q above 1.5 x 2^159 that holds for over a
    // third of evenly spread values, so both miss with a chance below 4/9, and 64 misses in a row
    // are below 10^-22.
    for (int i = 0; i < 64 && !sawLeadingZero; ++i) {
        Bytes der = sign(key, 4, digest);
        EXPECT_LE(der.size(), 48u);
        EXPECT_EQ(der[0], 0x30);
        // The content is at most 46 bytes, so its length fits in the single byte der[1], and the
        // header adds 2.
        EXPECT_EQ(der.size(), static_cast<size_t>(der[1]) + 2);
        // der[4] is the first byte of r; der[3] is the length of r, which places the first byte of
        // s at 6 + der[3].
        sawLeadingZero = der[4] == 0 || der[6 + der[3]] == 0;
        EXPECT_EQ(verify(key, 4, digest, der), 1);
    }
    EXPECT_TRUE(sawLeadingZero);
    // A public key cannot sign.
    Handle pub;
    DlHex p = nistKey();
    p.x.clear();
    ASSERT_EQ(vorel_test::buildDlKey(pub.out(), context(), VOREL_TYPE_DSA_PUBLIC, p), 0);
    EXPECT_EQ(Vorel_dsaSign(pub, 0, 0, digest.data(), 20, out), VOREL_ERR_WRONG_TYPE);
    // A public object and its private counterpart compare as 2 and form a pair, yet they do not
    // count as equal.
    EXPECT_EQ(Vorel_compare(pub, key), 2);
    EXPECT_EQ(Vorel_isKeyPair(pub, key), 1);
    EXPECT_EQ(Vorel_equals(pub, key), 0);
}

// k = s^-1 (H + x r) mod q lies in [1, q - 1], and values from 2^159 up occur.
TEST(VorelDsaSignatures, NoncesCoverTheWholeRange) {
    Handle key;
    DlHex hexKey = nistKey();
    ASSERT_EQ(vorel_test::buildDlKey(key.out(), context(), VOREL_TYPE_DSA_PRIVATE, hexKey), 0);
    BN_CTX* ctx = BN_CTX_new();
    auto q = vorel_test::bnFromHex(hexKey.q), x = vorel_test::bnFromHex(hexKey.x);
    vorel_test::Bn half(BN_new()), k(BN_new()), t(BN_new());
    BN_set_bit(half.get(), 159);
    // The high half being counted exists only if q is above 2^159, so the test depends on the
    // chosen key.
    ASSERT_GT(BN_cmp(q.get(), half.get()), 0);
    Bytes digest = vorel_test::evpDigest("sha1", Bytes{7});
    // The digest has 160 bits and may exceed q; BN_mod_add reduces the sum, so it needs no
    // reduction here.
    auto h = vorel_test::bnFromHex(hex(digest));
    const int count = vorel_test::sampled() ? 100 : 1000;
    int high = 0;
    for (int i = 0; i < count; ++i) {
        // Key and digest stay the same, so signatures differ only through their nonces.
        Bytes sig = sign(key, 0, digest);
        auto r = vorel_test::bnFromHex(hex(sig.data(), 20)), s = vorel_test::bnFromHex(hex(sig.data() + 20, 20));
        // Signing computes s = k^-1 (H + x r) mod q. Knowing x, these four steps solve it for k:
        // first x r, then H added, then the inverse of s, then their product.
        BN_mod_mul(t.get(), x.get(), r.get(), q.get(), ctx);
        BN_mod_add(t.get(), t.get(), h.get(), q.get(), ctx);
        BN_mod_inverse(k.get(), s.get(), q.get(), ctx);
        BN_mod_mul(k.get(), k.get(), t.get(), q.get(), ctx);
        ASSERT_FALSE(BN_is_zero(k.get()));
        ASSERT_LT(BN_cmp(k.get(), q.get()), 0);
        if (BN_cmp(k.get(), half.get()) >= 0) ++high;
    }
    BN_CTX_free(ctx);
    // For nonces spread evenly below a q above 1.5 x 2^159, over a third are 2^159 or more; even
    // 100 draws all miss with a chance below 10^-17. Nonces cut to 159 bits would give none.
    EXPECT_GT(high, 0);
}

TEST(VorelDsaKeys, KeysFromParametersAndTheirChecks) {
    Handle params, key, other;
    ASSERT_EQ(Vorel_dsaParamGen(params.out(), context(), 512 | 0x8000, nullptr, nullptr), 0);
    // The size reads 512, so the bit 0x8000 passed along with it is not part of the size.
    EXPECT_EQ(Vorel_getBitSize(params), 512);
    ASSERT_EQ(Vorel_dsaKeyGen(key.out(), context(), params, 0), 0);
    EXPECT_EQ(Vorel_compare(params, key), 2);
    vorel::DlView v = vorel::dlView(key);
    // x lies in [1, q - 1].
    EXPECT_LT(bn_cmp(v.x, v.q, 5), 0);
    EXPECT_GT(bn_trimDigits(v.x, 5), 0);
    Bytes digest(20, 0x42);
    EXPECT_EQ(verify(key, 0, digest, sign(key, 0, digest)), 1);
    // Parameters of another context, or the output's own object, are refused.
    Handle otherContext;
    ASSERT_EQ(Vorel_getDefaultContext(otherContext.out()), 0);
    // The objects themselves are in order here; only the context differs from the one the
    // parameters were made with.
    EXPECT_EQ(Vorel_dsaKeyGen(other.out(), otherContext, params, 0), VOREL_ERR_BAD_ARGUMENT);
    // The link is a second hold on the object, so the output slot already contains the very object
    // passed as parameters. The dispose gives this hold back, while params keeps its own.
    void* same = Vorel_link(params);
    EXPECT_EQ(Vorel_dsaKeyGen(&same, context(), params, 0), VOREL_ERR_BAD_ARGUMENT);
    Vorel_dispose(&same);
}

}  // namespace
