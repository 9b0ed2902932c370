// RSA: known answers from the NIST, RSA Laboratories and Wycheproof files,
// OpenSSL as the second implementation both ways, the ISO/IEC 9796-1
// example, the edge cases and key generation.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

#include "KeyBuilder.h"
#include "VorelTestSupport.h"
#include "WycheproofReader.h"
#include "vorel.h"
#include "vorel_bn.h"
#include "vorel_pk.h"

namespace {

using vorel_test::Bytes;
using vorel_test::Handle;
using vorel_test::RsaHex;
using vorel_test::hex;
using vorel_test::unhex;

// The three formats exclude one another, and 0 means the raw operation. A hash number goes in the
// low bits. With kHashFirst the data is the message and gets hashed by the call; without it the
// data is already the digest. Thus 0x1000 | 0x20 | 3 = 0x1023 hashes with SHA-1 and pads as v1.5.
constexpr int32_t kV15 = 0x20, kIso = 0x40, kOaep = 0x60, kHashFirst = 0x1000;

void* context() { return vorel_test::sharedContext(); }

// Both spellings occur in the vector files. An unknown name gives -1, which callers must test
// before combining it with flags, as -1 has all bits set.
int32_t hashNumber(const std::string& name) {
    static const std::map<std::string, int32_t> numbers = {
        {"MD5", 2}, {"SHA1", 3}, {"SHA-1", 3}, {"SHA256", 4}, {"SHA-256", 4},
        {"SHA384", 5}, {"SHA-384", 5}, {"SHA512", 6}, {"SHA-512", 6}};
    auto it = numbers.find(name);
    return it == numbers.end() ? -1 : it->second;
}

Bytes sign(void* key, int32_t flags, const Bytes& data) {
    // A signature is as long as the modulus. An error becomes an empty result, which no expected
    // signature equals, so callers need no separate check of the return code.
    Bytes out(static_cast<size_t>(Vorel_getSize(key)));
    int32_t rc = Vorel_rsaSign(key, flags, 0, data.data(), static_cast<int32_t>(data.size()), out.data());
    if (rc < 0) return {};
    out.resize(static_cast<size_t>(rc));
    return out;
}

// Answers 1 for a good signature, 0 for a mismatch and a negative code for arguments that are
// refused.
int32_t verify(void* key, int32_t flags, const Bytes& data, const Bytes& sig) {
    return Vorel_rsaVerify(key, flags, 0, data.data(), static_cast<int32_t>(data.size()), sig.data(),
                           static_cast<int32_t>(sig.size()), 0);
}

// Result and plain text of a decryption.
std::pair<int32_t, Bytes> decrypt(void* key, int32_t format, const Bytes& in) {
    Bytes out(static_cast<size_t>(Vorel_getSize(key)) + 1);
    int32_t rc = Vorel_rsaDecrypt(key, format, 0, in.data(), static_cast<int32_t>(in.size()), out.data());
    // The code is handed back beside the text because the text alone is ambiguous: for v1.5, 0
    // stands both for bad padding and for a correctly padded empty message.
    out.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
    return {rc, out};
}

Bytes encrypt(void* key, int32_t format, const Bytes& in) {
    Bytes out(static_cast<size_t>(Vorel_getSize(key)));
    int32_t rc = Vorel_rsaEncrypt(key, format, 0, in.data(), static_cast<int32_t>(in.size()), out.data());
    // A ciphertext fills the whole modulus length, however short the input is.
    EXPECT_EQ(rc, static_cast<int32_t>(out.size()));
    return out;
}

// The files of RSA Laboratories: "# Label:" lines, each followed by lines
// of hexadecimal byte pairs.
struct LabelledItem {
    std::string label;
    Bytes bytes;
};

std::vector<LabelledItem> readLabelled(const std::string& path) {
    std::istringstream in(vorel_test::readFile(path));
    std::vector<LabelledItem> items;
    std::string line;
    // Tells whether hexadecimal lines belong to the item opened last. Lines that follow a blank
    // line, a comment or a rule of equals signs are dropped until the next label.
    bool inItem = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("# ", 0) == 0 && line.size() > 3 && line.find(':') != std::string::npos &&
            line.find("Example") == std::string::npos) {
            // The label is the text between "# " and the colon: "# Prime exponent 1:" gives "Prime
            // exponent 1".
            std::string label = line.substr(2, line.find(':') - 2);
            items.push_back({label, {}});
            inItem = true;
            continue;
        }
        if (line.empty() || line[0] == '#' || line[0] == '=') {
            inItem = false;
            continue;
        }
        if (!inItem) continue;
        // Spaces between the pairs are dropped, so "a8 b3 b2" becomes "a8b3b2". The cast is needed
        // because isxdigit is undefined for negative char values.
        std::string digits;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
        Bytes b = unhex(digits);
        // Appended, not assigned, since one number runs over several lines.
        items.back().bytes.insert(items.back().bytes.end(), b.begin(), b.end());
    }
    return items;
}

// Keys of those files and the cases under each: (first, second) pairs of
// the labels asked for.
struct LabelledKey {
    RsaHex key;
    std::vector<std::pair<Bytes, Bytes>> cases;
};

std::vector<LabelledKey> labelledKeys(const std::string& path, const std::string& input, const std::string& output) {
    std::vector<LabelledKey> keys;
    // "Exponent" has two meanings, told apart by this flag: after "Public exponent" it is the
    // private exponent d, otherwise the public e. Each modulus resets it, because a new key
    // section starts there.
    bool sawPublicExponent = false;
    Bytes pending;
    for (const LabelledItem& item : readLabelled(path)) {
        const std::string h = hex(item.bytes);
        if (item.label == "Modulus") {
            // A key may be given twice, first its public and then its private part, each with the
            // modulus. The second modulus finds d still empty and fills the same entry; once d is
            // known, the next modulus starts a new key.
            if (keys.empty() || !keys.back().key.d.empty()) keys.push_back({});
            keys.back().key.n = h;
            sawPublicExponent = false;
        } else if (item.label == "Public exponent") {
            keys.back().key.e = h;
            sawPublicExponent = true;
        } else if (item.label == "Exponent") {
            (sawPublicExponent ? keys.back().key.d : keys.back().key.e) = h;
        } else if (item.label == "Prime 1") {
            keys.back().key.p = h;
        } else if (item.label == "Prime 2") {
            keys.back().key.q = h;
        } else if (item.label == "Prime exponent 1") {
            keys.back().key.dp = h;
        } else if (item.label == "Prime exponent 2") {
            keys.back().key.dq = h;
        } else if (item.label == "Coefficient") {
            keys.back().key.qInv = h;
        } else if (item.label == input) {
            // The input is held until its output label follows, which completes the pair. Labels
            // must therefore come in that order, after the modulus of their key.
            pending = item.bytes;
        } else if (item.label == output) {
            keys.back().cases.push_back({pending, item.bytes});
        }
    }
    return keys;
}

TEST(VorelRsaVectors, Pkcs1v15SignaturesAreByteExactWithTheRemainderTheorem) {
    auto keys = labelledKeys(vorel_test::vectorPath("asymmetric/RSA/pkcs1v15sign-vectors.txt"),
                             "Message to be signed", "Signature");
    ASSERT_EQ(keys.size(), 15u);
    size_t cases = 0;
    for (const LabelledKey& k : keys) {
        Handle key;
        ASSERT_EQ(vorel_test::buildRsaKey(key.out(), context(), VOREL_TYPE_RSA_PRIVATE, k.key), 0);
        // h is the word count of the primes. Above zero, the key holds them and signing takes the
        // path through the remainder theorem that this test is about.
        ASSERT_GT(vorel::rsaView(key).h, 0);
        for (const auto& [message, signature] : k.cases) {
            // v1.5 signatures contain nothing random, so the bytes can be compared directly. On a
            // failure the number of hexadecimal digits of the modulus tells which size is
            // affected.
            EXPECT_EQ(hex(sign(key, kHashFirst | kV15 | 3, message)), hex(signature)) << k.key.n.size();
            EXPECT_EQ(verify(key, kHashFirst | kV15 | 3, message, signature), 1);
            ++cases;
        }
    }
    // 15 keys with 20 messages each. An exact count shows that no label was misread and no case
    // dropped.
    EXPECT_EQ(cases, 300u);
}

TEST(VorelRsaVectors, Pkcs1v15AndOaepCiphertextsDecrypt) {
    struct File {
        const char* path;
        int32_t format;
        // The number of cases the file must yield. Without it, a label that matches nothing would
        // leave the loops empty and the test green.
        size_t cases;
    };
    for (const File& f : {File{"asymmetric/RSA/pkcs1v15crypt-vectors.txt", kV15, 300},
                          File{"asymmetric/RSA/pkcs-1v2-1d2-vec/oaep-vect.txt", kOaep, 60}}) {
        auto keys = labelledKeys(vorel_test::vectorPath(f.path), "Message", "Encryption");
        size_t cases = 0;
        for (const LabelledKey& k : keys) {
            Handle key;
            ASSERT_EQ(vorel_test::buildRsaKey(key.out(), context(), VOREL_TYPE_RSA_PRIVATE, k.key), 0) << f.path;
            for (const auto& [message, ciphertext] : k.cases) {
                auto [rc, plain] = decrypt(key, f.format, ciphertext);
                EXPECT_EQ(rc, static_cast<int32_t>(message.size())) << f.path;
                EXPECT_EQ(hex(plain), hex(message)) << f.path;
                ++cases;
            }
        }
        EXPECT_EQ(cases, f.cases) << f.path;
    }
}

// The NIST files: n, e and d fill the key as they come, SHAAlg, Msg and S
// (and Result for verification) make a case. SHA-224 has no hash number.
// A test name from the file part of a path: letters and digits only.
std::string testName(const std::string& path) {
    // Test names may not contain dots, slashes or hyphens: "SigGen15_186-2.txt" becomes
    // "SigGen15_186_2_txt". For a path without a slash rfind gives npos, and npos + 1 is 0, so the
    // whole string is used.
    std::string name;
    for (char c : path.substr(path.rfind('/') + 1)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

struct NistFile {
    const char* path;
    // True for files with private exponents, whose signatures are made and verified; false for
    // those where only verification with a public key is run.
    bool sign;
};

class VorelRsaNist : public ::testing::TestWithParam<NistFile> {};

TEST_P(VorelRsaNist, SignaturesWithKeysWithoutPrimes) {
    const NistFile& f = GetParam();
    vorel_test::CavpFile file = vorel_test::readCavp(vorel_test::vectorPath(f.path),
                                                    vorel_test::Sampling::PresetRule, "Msg");
    // Declared outside the loops on purpose: a record often gives only a message, and then the n,
    // e and d read last still apply.
    RsaHex k;
    size_t run = 0;
    for (const auto& group : file.groups) {
        for (const auto& record : group.records) {
            if (record.has("n")) k.n = record.text("n");
            if (record.has("e")) k.e = record.text("e");
            if (record.has("d")) k.d = record.text("d");
            // Such a record only brought parts of a key, which have been stored by now.
            if (!record.has("Msg")) continue;
            int32_t number = hashNumber(record.text("SHAAlg"));
            if (number < 0) continue;
            Handle key;
            const int32_t type = f.sign ? VOREL_TYPE_RSA_PRIVATE : VOREL_TYPE_RSA_PUBLIC;
            // No context is needed, since v1.5 signing and verification draw no random bytes. The
            // key has no primes, so signing works with d itself.
            ASSERT_EQ(vorel_test::buildRsaKey(key.out(), nullptr, type, k), 0) << record.line;
            Bytes msg = record.bytes("Msg");
            Bytes sig = record.bytes("S");
            const int32_t flags = kHashFirst | kV15 | number;
            if (f.sign) {
                EXPECT_EQ(hex(sign(key, flags, msg)), hex(sig)) << f.path << ":" << record.line;
            }
            // Records without a result come from the signature generation files, and their
            // signatures are all good. Otherwise the text starts with P for one that must pass.
            bool valid = !record.has("Result") || record.text("Result")[0] == 'P';
            EXPECT_EQ(verify(key, flags, msg, sig), valid ? 1 : 0) << f.path << ":" << record.line;
            ++run;
        }
    }
    EXPECT_GT(run, 40u) << f.path;
}

INSTANTIATE_TEST_SUITE_P(Files, VorelRsaNist,
                         ::testing::Values(NistFile{"asymmetric/RSA/FIPS_186-2/SigGen15_186-2.txt", true},
                                           NistFile{"asymmetric/RSA/FIPS_186-2/SigGen15_186-3.rsp", false},
                                           NistFile{"asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp", false}),
                         [](const ::testing::TestParamInfo<NistFile>& info) { return testName(info.param.path); });

RsaHex wycheproofKey(const nlohmann::json& key) {
    // A missing member becomes an empty string, so the same function serves public keys, with only
    // the first two fields filled, and private keys with or without primes. The order below is
    // that of RsaHex: n, e, d, p, q, dp, dq, qInv.
    auto field = [&](const char* name) { return key.contains(name) ? key[name].get<std::string>() : std::string(); };
    return RsaHex{field("modulus"), field("publicExponent"), field("privateExponent"), field("prime1"),
                  field("prime2"), field("exponent1"), field("exponent2"), field("coefficient")};
}

TEST(VorelRsaWycheproof, SignatureVerification) {
    // Three sizes with three hashes give nine names such as rsa_signature_2048_sha256_test.json;
    // the 8192-bit file is the tenth.
    std::vector<std::string> names;
    for (int bits : {2048, 3072, 4096})
        for (const char* sha : {"sha256", "sha384", "sha512"})
            names.push_back("rsa_signature_" + std::to_string(bits) + "_" + sha + "_test.json");
    names.push_back("rsa_signature_8192_sha256_test.json");
    for (const std::string& name : names) {
        vorel_test::WycheproofFile file = vorel_test::readWycheproof(name);
        size_t groups = 0;
        for (const auto& group : file.groups) {
            // RSA-8192 costs: its first group only where vector sets are sampled.
            if (vorel_test::sampled() && name.find("8192") != std::string::npos && groups > 0) break;
            ++groups;
            Handle key;
            ASSERT_EQ(vorel_test::buildRsaKey(key.out(), nullptr, VOREL_TYPE_RSA_PUBLIC,
                                              wycheproofKey(group.attributes["publicKey"])),
                      0);
            // The -1 of hashNumber is not tested for here, because the files named above use only
            // hashes that it knows.
            const int32_t flags = kHashFirst | kV15 | hashNumber(group.attributes["sha"]);
            for (const auto& t : group.tests) {
                const int tcId = t["tcId"];
                const std::string result = t["result"];
                int32_t got = verify(key, flags, unhex(t["msg"].get<std::string>()), unhex(t["sig"].get<std::string>()));
                // The collection leaves these cases to the implementation, so both answers are
                // right, but an error code is not.
                if (result == "acceptable") {
                    EXPECT_TRUE(got == 0 || got == 1) << name << " " << tcId;
                } else {
                    // An invalid signature must give 0 whatever is wrong with it, including its
                    // length, and not a negative code.
                    EXPECT_EQ(got, result == "valid" ? 1 : 0) << name << " tcId " << tcId << " " << t["comment"];
                }
            }
        }
    }
}

class VorelRsaSigGen : public ::testing::TestWithParam<int> {};

TEST_P(VorelRsaSigGen, ByteExactWithoutTheRemainderTheorem) {
    const int bits = GetParam();
    const std::string name = "rsa_pkcs1_" + std::to_string(bits) + "_sig_gen_test.json";
    vorel_test::WycheproofFile file = vorel_test::readWycheproof(name);
    size_t run = 0;
    for (const auto& group : file.groups) {
        int32_t number = hashNumber(group.attributes["sha"]);
        if (number < 0) continue;
        Handle key;
        ASSERT_EQ(vorel_test::buildRsaKey(key.out(), nullptr, VOREL_TYPE_RSA_PRIVATE,
                                          wycheproofKey(group.attributes["privateKey"])),
                  0);
        // These keys come without primes, so this checks the plain exponentiation with d, the
        // counterpart of the test above that requires h above zero.
        ASSERT_EQ(vorel::rsaView(key).h, 0);
        for (const auto& t : group.tests) {
            Bytes msg = unhex(t["msg"].get<std::string>());
            EXPECT_EQ(hex(sign(key, kHashFirst | kV15 | number, msg)), t["sig"].get<std::string>())
                << name << " " << t["tcId"];
            ++run;
        }
    }
    EXPECT_GT(run, 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(Sizes, VorelRsaSigGen, ::testing::Values(1024, 1536, 2048, 3072, 4096));

struct DecryptionFile {
    std::string name;
    int32_t format;
    // What decryption answers to bad padding: v1.5 gives 0, OAEP an error code.
    int32_t failure;
};

class VorelRsaDecryption : public ::testing::TestWithParam<DecryptionFile> {};

TEST_P(VorelRsaDecryption, Wycheproof) {
    const DecryptionFile& f = GetParam();
    vorel_test::WycheproofFile file = vorel_test::readWycheproof(f.name);
    size_t run = 0;
    for (const auto& group : file.groups) {
        // Only SHA-1 is run for OAEP, both as the hash and inside the mask function; other groups
        // are passed over.
        if (f.format == kOaep && (group.attributes["sha"] != "SHA-1" || group.attributes["mgfSha"] != "SHA-1"))
            continue;
        Handle key;
        ASSERT_EQ(vorel_test::buildRsaKey(key.out(), context(), VOREL_TYPE_RSA_PRIVATE,
                                          wycheproofKey(group.attributes["privateKey"])),
                  0)
            << f.name;
        ASSERT_GT(vorel::rsaView(key).h, 0) << f.name;
        for (const auto& t : group.tests) {
            // Decryption takes no label, so cases with a non-empty one are left out. The v1.5
            // files have no such member, hence the test for its presence first.
            if (t.contains("label") && !t["label"].get<std::string>().empty()) continue;
            const std::string result = t["result"];
            auto [rc, plain] = decrypt(key, f.format, unhex(t["ct"].get<std::string>()));
            Bytes ct = unhex(t["ct"].get<std::string>());
            if (result == "invalid" && ct.size() != static_cast<size_t>(Vorel_getSize(key))) {
                // Allowed: an input that is not k bytes long is refused as a bad length
                // before any padding is looked at.
                EXPECT_EQ(rc, VOREL_ERR_OPERATION) << f.name << " " << t["tcId"] << " " << t["comment"];
            } else if (result == "invalid") {
                EXPECT_EQ(rc, f.failure) << f.name << " " << t["tcId"] << " " << t["comment"];
            } else {
                // The code need not be compared as well: a refusal leaves the text empty, which
                // differs from any message that has bytes.
                EXPECT_EQ(hex(plain), t["msg"].get<std::string>()) << f.name << " " << t["tcId"];
            }
            ++run;
        }
    }
    EXPECT_GT(run, 0u) << f.name;
}

INSTANTIATE_TEST_SUITE_P(Files, VorelRsaDecryption,
                         ::testing::Values(DecryptionFile{"rsa_pkcs1_2048_test.json", kV15, 0},
                                           DecryptionFile{"rsa_pkcs1_3072_test.json", kV15, 0},
                                           DecryptionFile{"rsa_pkcs1_4096_test.json", kV15, 0},
                                           DecryptionFile{"rsa_oaep_2048_sha1_mgf1sha1_test.json", kOaep,
                                                          VOREL_ERR_BAD_PADDING},
                                           DecryptionFile{"rsa_oaep_misc_test.json", kOaep, VOREL_ERR_BAD_PADDING}),
                         [](const ::testing::TestParamInfo<DecryptionFile>& info) { return testName(info.param.name); });

// ---- OpenSSL with the same key ----

using vorel_test::Pkey;

vorel_test::Bn bnOf(const uint32_t* words, int32_t n) { return vorel_test::bnFromWords(words, static_cast<size_t>(n)); }

// The OpenSSL key pair of one of ours (with primes).
Pkey opensslKey(void* key) {
    // The view gives word pointers into the key and their lengths: n words for the modulus and d,
    // h words for the primes and the three values derived from them, ew words for e.
    vorel::RsaView v = vorel::rsaView(key);
    auto n = bnOf(v.modulus, v.n), e = bnOf(v.e, v.ew), d = bnOf(v.d, v.n), p = bnOf(v.p, v.h), q = bnOf(v.q, v.h),
         dp = bnOf(v.dp, v.h), dq = bnOf(v.dq, v.h), qInv = bnOf(v.qInv, v.h);
    return vorel_test::evpKey("RSA", EVP_PKEY_KEYPAIR,
                              {{OSSL_PKEY_PARAM_RSA_N, n.get()},
                               {OSSL_PKEY_PARAM_RSA_E, e.get()},
                               {OSSL_PKEY_PARAM_RSA_D, d.get()},
                               {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
                               {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},
                               {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
                               {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()},
                               {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get()}});
}

using EvpInit = int (*)(EVP_PKEY_CTX*);
using EvpRun = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// One EVP operation with a padding and, for signatures, a digest.
Bytes evp(EVP_PKEY* pkey, EvpInit init, EvpRun run, int padding, const EVP_MD* md, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EXPECT_EQ(init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, padding), 1);
    if (md != nullptr) {
        EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, md), 1);
    }
    size_t size = 0;
    EXPECT_EQ(run(ctx, nullptr, &size, in.data(), in.size()), 1);
    Bytes out(size);
    EXPECT_EQ(run(ctx, out.data(), &size, in.data(), in.size()), 1);
    out.resize(size);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

class VorelRsaOpenssl : public ::testing::Test {
protected:
    // One 1024-bit key serves all tests of this fixture, since generation is slow and none of them
    // changes it.
    static void SetUpTestSuite() {
        ASSERT_EQ(Vorel_rsaKeyGen(key_.out(), context(), 1024, Vorel_RSA_PUB_EXP_FERMAT4), 0);
        // Released from its owner, because a plain pointer is kept; the suite's tear-down frees
        // it.
        pkey_ = opensslKey(key_).release();
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(pkey_);
        Vorel_dispose(key_.out());
    }
    static Handle key_;
    static EVP_PKEY* pkey_;
};
Handle VorelRsaOpenssl::key_;
EVP_PKEY* VorelRsaOpenssl::pkey_ = nullptr;

TEST_F(VorelRsaOpenssl, V15SignaturesAreByteIdenticalForEveryHash) {
    const Bytes data = vorel_test::patternBytes(100, 7);
    struct Hash {
        int32_t number;
        const char* name;
        const EVP_MD* (*md)();
    };
    for (const Hash& h : {Hash{2, "md5", EVP_md5}, Hash{3, "sha1", EVP_sha1}, Hash{4, "sha256", EVP_sha256},
                          Hash{5, "sha384", EVP_sha384}, Hash{6, "sha512", EVP_sha512}}) {
        // EVP_PKEY_sign expects a digest, not a message. Our side is tried both ways, with the
        // digest and with the data to be hashed, and as v1.5 is deterministic all three results
        // must be the same bytes.
        Bytes digest = vorel_test::evpDigest(h.name, data);
        Bytes theirs = evp(pkey_, EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PADDING, h.md(), digest);
        EXPECT_EQ(hex(sign(key_, kV15 | h.number, digest)), hex(theirs)) << h.name;
        EXPECT_EQ(hex(sign(key_, kHashFirst | kV15 | h.number, data)), hex(theirs)) << h.name;
        EXPECT_EQ(verify(key_, kV15 | h.number, digest, theirs), 1) << h.name;
    }
}

// Hash 7 has no DigestInfo prefix: verification takes the bare 36 bytes,
// signing refuses it.
TEST_F(VorelRsaOpenssl, Md5Sha1VerifiesButIsNotSigned) {
    const Bytes data = vorel_test::patternBytes(50, 9);
    Bytes digest = vorel_test::evpDigest("md5", data);
    Bytes sha1 = vorel_test::evpDigest("sha1", data);
    // MD5 comes first: 16 + 20 = 36 bytes.
    digest.insert(digest.end(), sha1.begin(), sha1.end());
    Bytes theirs = evp(pkey_, EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_PKCS1_PADDING, EVP_md5_sha1(), digest);
    EXPECT_EQ(verify(key_, kV15 | 7, digest, theirs), 1);
    EXPECT_EQ(verify(key_, kHashFirst | kV15 | 7, data, theirs), 1);
    Bytes out(128);
    // The lengths, 36 for the digest and 50 for the message, are right, so it is the hash number
    // that is refused.
    EXPECT_EQ(Vorel_rsaSign(key_, kV15 | 7, 0, digest.data(), 36, out.data()), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_rsaSign(key_, kHashFirst | kV15 | 7, 0, data.data(), 50, out.data()), VOREL_ERR_BAD_ARGUMENT);
}

TEST_F(VorelRsaOpenssl, CiphertextsDecryptAcrossBothWays) {
    for (int32_t format : {kV15, kOaep}) {
        const int padding = format == kV15 ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING;
        // 86 is the longest OAEP message for this key: 128 bytes less two SHA-1 lengths and 2.
        // Size 0 checks that an empty message survives both directions.
        for (size_t size : {size_t{0}, size_t{1}, size_t{50}, size_t{86}}) {
            Bytes message = vorel_test::patternBytes(size, static_cast<uint32_t>(size));
            // Padding is random, so the two ciphertexts differ and cannot be compared. Each side
            // has to open what the other made instead.
            Bytes ours = encrypt(key_, format, message);
            EXPECT_EQ(hex(evp(pkey_, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, padding, nullptr, ours)), hex(message));
            Bytes theirs = evp(pkey_, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, padding, nullptr, message);
            auto [rc, plain] = decrypt(key_, format, theirs);
            EXPECT_EQ(rc, static_cast<int32_t>(size));
            EXPECT_EQ(hex(plain), hex(message));
        }
    }
}

TEST_F(VorelRsaOpenssl, RawOperationsEqualNoPadding) {
    // The raw operation pads nothing, so the value has the full 128 bytes of the modulus. With no
    // random part, results can be compared byte by byte in both directions.
    Bytes value = vorel_test::patternBytes(128, 3);
    value[0] = 0x5A;  // below the modulus, whose top bit is set
    Bytes theirs = evp(pkey_, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, RSA_NO_PADDING, nullptr, value);
    EXPECT_EQ(hex(encrypt(key_, 0, value)), hex(theirs));
    auto [rc, plain] = decrypt(key_, 0, theirs);
    EXPECT_EQ(rc, 128);
    EXPECT_EQ(hex(plain), hex(value));
    Bytes signature = evp(pkey_, EVP_PKEY_sign_init, EVP_PKEY_sign, RSA_NO_PADDING, nullptr, value);
    EXPECT_EQ(hex(sign(key_, 0, value)), hex(signature));
    EXPECT_EQ(verify(key_, 0, value, signature), 1);
}

// ---- ISO/IEC 9796-1 ----

TEST(VorelRsaIso9796, TheStandardsExampleSignsAndVerifiesEitherWay) {
    Handle key;
    RsaHex k;
    k.n = "0100000000000000000000000000000000bba2d15dbb303c8a21c5ebbcbae52b7125087920dd7cdf358ea119fd66fb064012ec8ce692"
          "f0a0b8e8321b041acd40b7";
    k.e = "03";
    k.d = "2aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac9f0783a49dd5f6c5af651f4c9d0dc9281c96a3f16a85f9572d7cc3f2d0f25a9dbf1149e4cdc32"
          "273faadd3fda5dcda7";
    ASSERT_EQ(vorel_test::buildRsaKey(key.out(), nullptr, VOREL_TYPE_RSA_PRIVATE, k), 0);
    // A one bit followed by 64 bytes: 1 + 512 = 513 bits. Signatures therefore take 65 bytes, not
    // 64.
    EXPECT_EQ(Vorel_getBitSize(key), 513);
    const Bytes data = unhex("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
    const std::string expected =
        "00319bb9becb49f3ed1bca26d0fcf09b0b0a508e4d0bd43b350f959b72cd25b3af47d608fdcd248eada74fbe19990dbeb9bf0da4b4e12"
        "00243a14e5cab3f7e610c";
    Bytes sig = sign(key, kIso, data);
    EXPECT_EQ(hex(sig), expected);
    EXPECT_EQ(verify(key, kIso, data, sig), 1);
    // n - s: the public rule turns its result back.
    vorel_test::Bn n = vorel_test::bnFromHex(k.n);
    vorel_test::Bn s = vorel_test::bnFromHex(hex(sig));
    // With the odd exponent 3, (n - s)^3 is -(s^3) modulo n. The verifier has to accept either
    // sign, so both s and n - s count as signatures of the same data.
    BN_sub(s.get(), n.get(), s.get());
    Bytes other(65);
    // Padded to 65 bytes, because the number itself may be shorter and verification expects the
    // full length.
    BN_bn2binpad(s.get(), other.data(), 65);
    EXPECT_EQ(verify(key, kIso, data, other), 1);
    Bytes changed = data;
    changed[5] ^= 1;
    EXPECT_EQ(verify(key, kIso, changed, sig), 0);
    // 16 L may not pass the modulus length + 4.
    Bytes tooLong(33, 0x11);
    // 16 * 33 = 528 is above 513 + 4 = 517, whereas the 32 bytes used before give 512. Signing and
    // verification apply the same limit.
    EXPECT_EQ(Vorel_rsaSign(key, kIso, 0, tooLong.data(), 33, other.data()), VOREL_ERR_OPERATION);
    EXPECT_EQ(verify(key, kIso, tooLong, sig), VOREL_ERR_OPERATION);
}

// ---- Edge cases ----

// 00 02, pad non-zero bytes, 00 and a message filling the rest, raw-encrypted.
Bytes v15Block(void* key, size_t pad) {
    const size_t k = static_cast<size_t>(Vorel_getSize(key));
    // The filler 0x77 serves as padding and as message. It is not zero, so the zero byte placed
    // below is the first one after the block type and marks where the message starts.
    Bytes block(k, 0x77);
    block[0] = 0;
    block[1] = 2;
    // For 128 bytes and a pad of 8 the zero stands at offset 10 and the message takes the other
    // 117 = k - 11. A pad of 7 would leave 118, but padding needs at least eight bytes.
    block[2 + pad] = 0;
    // The leading zero byte keeps the block below the modulus, as the raw operation requires.
    return encrypt(key, 0, block);
}

TEST_F(VorelRsaOpenssl, EdgeCases) {
    const int32_t k = Vorel_getSize(key_);
    ASSERT_EQ(k, 128);
    Bytes out(static_cast<size_t>(k) + 1);
    // Returns only the code, since these cases are about the permitted lengths. The ciphertexts
    // all land in the shared buffer, one over the other.
    auto encryptLength = [&](int32_t format, int32_t length) {
        Bytes in(static_cast<size_t>(length), 0x33);
        return Vorel_rsaEncrypt(key_, format, 0, in.data(), length, out.data());
    };
    struct Case {
        const char* what;
        int32_t got;
        int32_t expected;
    };
    Bytes digest = vorel_test::evpDigest("sha1", Bytes{1, 2, 3});
    Bytes sig = sign(key_, kV15 | 3, digest);
    // One byte short. Verification must treat this as a mismatch, unlike decryption, which reports
    // a wrong input length as an error.
    Bytes shortSig(sig.begin(), sig.end() - 1);
    Bytes changed = digest;
    changed[0] ^= 0x80;
    Bytes data = vorel_test::patternBytes(77, 5);
    Bytes sha256 = vorel_test::evpDigest("sha256", data);
    Bytes oaep = encrypt(key_, kOaep, Bytes{1, 2, 3});
    // Flip a bit of the label hash: unmask, flip, mask again through the raw operations.
    Bytes em(static_cast<size_t>(k));
    ASSERT_EQ(Vorel_rsaDecrypt(key_, 0, 0, oaep.data(), k, em.data()), k);
    // The 128 bytes split into 1 + 20 + 107: the leading byte, a part as long as a SHA-1 value and
    // the rest.
    Bytes seed(em.begin() + 1, em.begin() + 21);
    Bytes block(em.begin() + 21, em.end());
    _Vorel_MGF1(seed.data(), 20, block.data(), static_cast<int32_t>(block.size()));
    _Vorel_MGF1(block.data(), static_cast<int32_t>(block.size()), seed.data(), 20);
    block[7] ^= 0x04;
    _Vorel_MGF1(block.data(), static_cast<int32_t>(block.size()), seed.data(), 20);
    _Vorel_MGF1(seed.data(), 20, block.data(), static_cast<int32_t>(block.size()));
    std::copy(seed.begin(), seed.end(), em.begin() + 1);
    std::copy(block.begin(), block.end(), em.begin() + 21);
    Bytes flipped = encrypt(key_, 0, em);
    // The initialisers run the operations from top to bottom, and the loop after them only
    // compares. With k = 128, OAEP takes up to 86 bytes and refuses 87. The 20-byte digest is
    // refused with hash number 4, as SHA-256 needs 32 bytes. A null output buffer merely asks for
    // the size.
    const Case cases[] = {
        {"v1.5 k - 12 bytes", encryptLength(kV15, k - 12), k},
        {"v1.5 k - 11 bytes", encryptLength(kV15, k - 11), VOREL_ERR_OPERATION},
        {"OAEP k - 42 bytes", encryptLength(kOaep, k - 42), k},
        {"OAEP k - 41 bytes", encryptLength(kOaep, k - 41), VOREL_ERR_INCOMPLETE},
        {"8 padding bytes", decrypt(key_, kV15, v15Block(key_, 8)).first, k - 11},
        {"7 padding bytes", decrypt(key_, kV15, v15Block(key_, 7)).first, 0},
        {"flipped label hash", decrypt(key_, kOaep, flipped).first, VOREL_ERR_BAD_PADDING},
        {"SHA-1 signature", verify(key_, kV15 | 3, digest, sig), 1},
        {"changed digest", verify(key_, kV15 | 3, changed, sig), 0},
        {"short signature", verify(key_, kV15 | 3, digest, shortSig), 0},
        {"0x1000|0x20|4 signs SHA-256", verify(key_, kV15 | 4, sha256, sign(key_, kHashFirst | kV15 | 4, data)), 1},
        {"hash 1 with 0x20", Vorel_rsaSign(key_, kV15 | 1, 0, digest.data(), 20, out.data()), VOREL_ERR_BAD_ARGUMENT},
        {"hash 1 with 0x20, verify", verify(key_, kV15 | 1, digest, sig), VOREL_ERR_BAD_ARGUMENT},
        {"OAEP signature format", Vorel_rsaSign(key_, kOaep, 0, digest.data(), 20, out.data()), VOREL_ERR_BAD_ARGUMENT},
        {"ISO encryption", encryptLength(kIso, 10), VOREL_ERR_BAD_ARGUMENT},
        {"stray flag bit", Vorel_rsaSign(key_, kV15 | 3 | 0x100, 0, digest.data(), 20, out.data()),
         VOREL_ERR_BAD_ARGUMENT},
        {"digest of the wrong length", Vorel_rsaSign(key_, kV15 | 4, 0, digest.data(), 20, out.data()),
         VOREL_ERR_BAD_ARGUMENT},
        {"decrypt length k - 1", Vorel_rsaDecrypt(key_, kV15, 0, sig.data(), k - 1, out.data()), VOREL_ERR_OPERATION},
        {"size query", Vorel_rsaSign(key_, kV15 | 3, 0, digest.data(), 20, nullptr), k},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Values at or above the modulus: s + n would verify, and inputs that the
// raw operation cannot take give each format's failure.
TEST_F(VorelRsaOpenssl, ValuesNotBelowTheModulusAreRefused) {
    vorel::RsaView v = vorel::rsaView(key_);
    const int32_t k = v.k;
    vorel_test::Bn n = bnOf(v.modulus, v.n);
    Bytes digest = vorel_test::evpDigest("sha1", Bytes{4});
    Bytes sig = sign(key_, kV15 | 3, digest);
    vorel_test::Bn s = vorel_test::bnFromHex(hex(sig));
    // s + n is the same as s modulo n, so the exponentiation alone would turn it back into the
    // right block. Only a comparison with the modulus beforehand can refuse it.
    BN_add(s.get(), s.get(), n.get());
    Bytes bigger(static_cast<size_t>(k));
    // The modulus has its top bit set, so the sum often needs one more byte than a signature has.
    // Then there is nothing to test and this check is skipped.
    if (BN_num_bytes(s.get()) <= k) {
        BN_bn2binpad(s.get(), bigger.data(), k);
        EXPECT_EQ(verify(key_, kV15 | 3, digest, bigger), 0);
    }
    Bytes modulus(static_cast<size_t>(k));
    // The modulus itself is the smallest value that has to be refused.
    BN_bn2binpad(n.get(), modulus.data(), k);
    Bytes out(static_cast<size_t>(k));
    // For v1.5 and OAEP the answer equals that for bad padding, so a caller cannot tell the two
    // cases apart; the raw format reports a bad argument.
    EXPECT_EQ(decrypt(key_, kV15, modulus).first, 0);
    EXPECT_EQ(decrypt(key_, kOaep, modulus).first, VOREL_ERR_BAD_PADDING);
    EXPECT_EQ(decrypt(key_, 0, modulus).first, VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_rsaEncrypt(key_, 0, 0, modulus.data(), k, out.data()), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_rsaSign(key_, 0, 0, modulus.data(), k, out.data()), VOREL_ERR_BAD_ARGUMENT);
    // All zero, so the value is well below the modulus and the refusal can come only from the
    // extra byte.
    Bytes longer(static_cast<size_t>(k) + 1, 0);
    EXPECT_EQ(Vorel_rsaEncrypt(key_, 0, 0, longer.data(), k + 1, out.data()), VOREL_ERR_BAD_ARGUMENT);
}

TEST(VorelRsaKeys, WrongTypesAndContexts) {
    Handle pub;
    RsaHex k{"c5", "03", "", "", "", "", "", ""};
    // 63 hexadecimal digits with the top bit set make 252 bits, hence the 32-byte lengths used
    // below.
    k.n = "bb" + std::string(60, '1') + "3";
    ASSERT_EQ(vorel_test::buildRsaKey(pub.out(), nullptr, VOREL_TYPE_RSA_PUBLIC, k), 0);
    uint8_t buf[64] = {};
    EXPECT_EQ(Vorel_rsaSign(pub, 0x20 | 3, 0, buf, 20, buf), VOREL_ERR_WRONG_TYPE);
    EXPECT_EQ(Vorel_rsaDecrypt(pub, 0x20, 0, buf, 32, buf), VOREL_ERR_WRONG_TYPE);
    // A context is a valid object but not a key, so it is refused by its type.
    EXPECT_EQ(Vorel_rsaVerify(context(), 0x20 | 3, 0, buf, 20, buf, 32, 0), VOREL_ERR_WRONG_TYPE);
    // Padding needs the generator of a software context.
    EXPECT_EQ(Vorel_rsaEncrypt(pub, 0x20, 0, buf, 3, buf), VOREL_ERR_WRONG_TYPE);
    // Asking for the size draws no random bytes, so it works even for a key without a context.
    EXPECT_EQ(Vorel_rsaEncrypt(pub, 0x20, 0, buf, 3, nullptr), 32);
}

// ---- Key generation ----

vorel_test::Bn bnField(const uint32_t* w, int32_t n) { return bnOf(w, n); }

void checkGeneratedKey(void* key, int bits, uint32_t e) {
    vorel::RsaView v = vorel::rsaView(key);
    // Inside a helper, ASSERT_EQ leaves only the helper: the calling test goes on with its next
    // key.
    ASSERT_EQ(Vorel_getType(key), VOREL_TYPE_RSA_PRIVATE);
    EXPECT_EQ(Vorel_getBitSize(key), bits);
    EXPECT_EQ(Vorel_getSize(key), bits / 8);
    EXPECT_EQ(v.ew, 1);
    EXPECT_EQ(v.e[0], e);
    BN_CTX* ctx = BN_CTX_new();
    auto n = bnField(v.modulus, v.n), d = bnField(v.d, v.n), p = bnField(v.p, v.h), q = bnField(v.q, v.h);
    auto dp = bnField(v.dp, v.h), dq = bnField(v.dq, v.h), qInv = bnField(v.qInv, v.h), ee = bnField(v.e, v.ew);
    // The larger prime has to come first, because qInv is the inverse of q modulo p.
    EXPECT_GT(BN_cmp(p.get(), q.get()), 0);
    EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1);
    EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
    vorel_test::Bn t(BN_new()), p1(BN_new()), q1(BN_new()), g(BN_new()), lcm(BN_new()), r(BN_new());
    BN_mul(t.get(), p.get(), q.get(), ctx);
    EXPECT_EQ(BN_cmp(t.get(), n.get()), 0);
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_gcd(g.get(), p1.get(), q1.get(), ctx);
    BN_mul(lcm.get(), p1.get(), q1.get(), ctx);
    // The least common multiple is the product divided by the greatest common divisor. Testing d
    // modulo this value accepts either usual choice of d: for p = 11, q = 5 and e = 3, both 7
    // (from 20) and 27 (from 40) give 1 modulo 20.
    BN_div(lcm.get(), nullptr, lcm.get(), g.get(), ctx);
    BN_mod_mul(r.get(), ee.get(), d.get(), lcm.get(), ctx);
    EXPECT_TRUE(BN_is_one(r.get()));
    // The shortened exponents must be d modulo p - 1 and modulo q - 1; otherwise signing through
    // the primes would give a different result from d.
    BN_mod(r.get(), d.get(), p1.get(), ctx);
    EXPECT_EQ(BN_cmp(r.get(), dp.get()), 0);
    BN_mod(r.get(), d.get(), q1.get(), ctx);
    EXPECT_EQ(BN_cmp(r.get(), dq.get()), 0);
    BN_mod_mul(r.get(), qInv.get(), q.get(), p.get(), ctx);
    EXPECT_TRUE(BN_is_one(r.get()));
    BN_CTX_free(ctx);
    // The operations invert each other.
    Bytes m = vorel_test::patternBytes(20, static_cast<uint32_t>(bits));
    // The hash-first flag is absent, so the 20 bytes of m stand for a finished SHA-1 digest.
    // Another length would be refused.
    Bytes sig = sign(key, 0x20 | 3, m);
    EXPECT_EQ(verify(key, 0x20 | 3, m, sig), 1);
}

TEST(VorelRsaKeys, GeneratedKeysAreConsistent) {
    std::vector<int> sizes = {512, 1024};
    if (!vorel_test::sampled()) sizes.push_back(2048);
    for (int bits : sizes) {
        for (const uint8_t* e : {Vorel_RSA_PUB_EXP_3, Vorel_RSA_PUB_EXP_FERMAT4}) {
            Handle key;
            ASSERT_EQ(Vorel_rsaKeyGen(key.out(), context(), bits, e), 0) << bits;
            // This compares addresses, not contents, which is enough because the loop runs over
            // these same two arrays.
            checkGeneratedKey(key, bits, e == Vorel_RSA_PUB_EXP_3 ? 3u : 65537u);
        }
    }
}

TEST(VorelRsaKeys, BadSizesAndContextsAreRefused) {
    Handle key;
    // 31 and 1023 are odd, and 16386 is the first even size above 16384.
    for (int bits : {32, 31, 1023, 0, -2, 16386})
        EXPECT_EQ(Vorel_rsaKeyGen(key.out(), context(), bits, Vorel_RSA_PUB_EXP_3), VOREL_ERR_BAD_ARGUMENT) << bits;
    EXPECT_EQ(Vorel_rsaKeyGen(key.out(), nullptr, 512, Vorel_RSA_PUB_EXP_3), VOREL_ERR_BAD_ARGUMENT);
    // A DER integer with the value 4. An even exponent shares the factor 2 with p - 1 and so has
    // no inverse that could serve as d.
    const uint8_t even[] = {0x02, 0x01, 0x04};
    EXPECT_EQ(Vorel_rsaKeyGen(key.out(), context(), 512, even), VOREL_ERR_BAD_ARGUMENT);
    // All the refusals so far must have left the handle empty.
    EXPECT_EQ(key.obj, nullptr);
    Handle unseeded;
    ASSERT_EQ(Vorel_getUnseededSwContext(unseeded.out()), 0);
    // The generator of this context refuses to give bytes. Key generation has to pass that code on
    // instead of returning a key.
    EXPECT_EQ(Vorel_rsaKeyGen(key.out(), unseeded, 512, Vorel_RSA_PUB_EXP_3), VOREL_ERR_NO_RANDOMNESS);
    // The builder's cap: a modulus above 16384 bits.
    RsaHex big{"1" + std::string(4096, '0') + "1", "03", "", "", "", "", "", ""};
    // 4098 digits with a leading 1 make 4097 * 4 + 1 = 16389 bits.
    EXPECT_EQ(vorel_test::buildRsaKey(key.out(), nullptr, VOREL_TYPE_RSA_PUBLIC, big), VOREL_ERR_BAD_ARGUMENT);
}

// PKCS #1 does not order the primes: given p < q the key still signs right.
TEST(VorelRsaKeys, PrimesGivenTheOtherWayAreSwapped) {
    auto keys = labelledKeys(vorel_test::vectorPath("asymmetric/RSA/pkcs1v15sign-vectors.txt"),
                             "Message to be signed", "Signature");
    ASSERT_FALSE(keys.empty());
    RsaHex k = keys[0].key;
    std::swap(k.p, k.q);
    // dp belongs to p and dq to q, so they have to change places together with the primes.
    std::swap(k.dp, k.dq);
    k.qInv = "01";  // wrong for either order: the swap recomputes it
    Handle key;
    ASSERT_EQ(vorel_test::buildRsaKey(key.out(), nullptr, VOREL_TYPE_RSA_PRIVATE, k), 0);
    vorel::RsaView v = vorel::rsaView(key);
    // After loading, p must be the larger again, whatever order was given.
    EXPECT_GT(bn_cmp(v.p, v.q, v.h), 0);
    const auto& [message, signature] = keys[0].cases[0];
    // n and d are the same as before the exchange, so the signature has to be the one in the file.
    // A stale qInv or unmatched exponents would show here.
    EXPECT_EQ(hex(sign(key, kHashFirst | kV15 | 3, message)), hex(signature));
}

TEST(VorelRsaKeys, SizesComparisonsAndPairs) {
    Handle a, b;
    ASSERT_EQ(Vorel_rsaKeyGen(a.out(), context(), 512, Vorel_RSA_PUB_EXP_3), 0);
    ASSERT_EQ(Vorel_rsaKeyGen(b.out(), context(), 512, Vorel_RSA_PUB_EXP_3), 0);
    vorel::RsaView v = vorel::rsaView(a);
    // The public half of key a, with the exponent 3 it was generated with.
    RsaHex pubHex{vorel_test::bnToHex(bnOf(v.modulus, v.n).get()), "03", "", "", "", "", "", ""};
    Handle pub;
    ASSERT_EQ(vorel_test::buildRsaKey(pub.out(), nullptr, VOREL_TYPE_RSA_PUBLIC, pubHex), 0);
    // The four answers: 2 when the first is the public key of the second, 0 the other way round, 3
    // for the same private key and 1 for two unrelated private keys. Swapping the arguments
    // therefore changes the result.
    EXPECT_EQ(Vorel_compare(pub, a), 2);
    EXPECT_EQ(Vorel_compare(a, pub), 0);
    EXPECT_EQ(Vorel_compare(a, a), 3);
    EXPECT_EQ(Vorel_compare(a, b), 1);
    // Unlike the comparison, this gives the same answer in either order.
    EXPECT_EQ(Vorel_isKeyPair(pub, a), 1);
    EXPECT_EQ(Vorel_isKeyPair(a, pub), 1);
    EXPECT_EQ(Vorel_isKeyPair(pub, b), 0);
    EXPECT_EQ(Vorel_equals(a, b), 0);
    EXPECT_EQ(Vorel_equals(pub, a), 0);  // types differ
    Handle pub2;
    ASSERT_EQ(vorel_test::buildRsaKey(pub2.out(), nullptr, VOREL_TYPE_RSA_PUBLIC, pubHex), 0);
    // Equality goes by content: the two public keys are separate objects built from the same
    // numbers.
    EXPECT_EQ(Vorel_equals(pub, pub2), 1);
    EXPECT_EQ(Vorel_getSize(pub), 64);
    EXPECT_EQ(Vorel_isA(pub, 7), 8);
}

}  // namespace
