// Key import and export, key material: the forms our own keys take in both
// directions, the refusals, and the vector files' keys. The exchanges with
// the openssl command are rows of the interoperability table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KeyBuilder.h"
#include "VorelTestSupport.h"
#include "WycheproofReader.h"
#include "vorel.h"
#include "vorel_asn1.h"

using vorel_test::Bytes;
using vorel_test::Handle;
using vorel_test::sharedContext;
using vorel_test::unhex;

namespace {

constexpr int32_t kSha1V15 = 0x1000 | 0x20 | 3;

// With no buffer the export returns the needed length negated, so a 140-byte form comes back as
// -140, and the second call must return 140 exactly. The checks are EXPECT because ASSERT needs a
// function returning void; a zero or positive first answer therefore ends in an empty result.
Bytes exported(const void* key, int32_t kind) {
    int32_t needed = Vorel_exportKey(key, kind, nullptr, 0);
    EXPECT_LT(needed, 0) << "kind " << kind;
    if (needed >= 0) return {};
    Bytes out(static_cast<size_t>(-needed));
    EXPECT_EQ(Vorel_exportKey(key, kind, out.data(), -needed), -needed);
    return out;
}

// The handle may already hold a key. The refusal tests rely on that: a failed import has to leave
// it null, not holding the earlier key.
int32_t import(Handle& key, int32_t kind, const Bytes& der) {
    return Vorel_importKey(key.out(), sharedContext(), kind, der.data(), static_cast<int32_t>(der.size()));
}

// The buffer takes its length from the key, 128 bytes for the 1024-bit key here, and the call must
// report the same length. Callers compare results byte for byte to show that two keys hold the
// same numbers.
Bytes rsaSignature(const void* key, const Bytes& data) {
    Bytes sig(static_cast<size_t>(Vorel_getSize(key)));
    EXPECT_EQ(Vorel_rsaSign(key, kSha1V15, 0, data.data(), static_cast<int32_t>(data.size()), sig.data()),
              static_cast<int32_t>(sig.size()));
    return sig;
}

// One RSA key made by the library for the whole program.
const void* rsaKey() {
    // Made on the first call and then shared, since generating a key is slow. Tests must treat it
    // as read-only. If generation fails, obj stays null and the next call tries again.
    static Handle key;
    if (key.obj == nullptr) {
        EXPECT_EQ(Vorel_rsaKeyGen(key.out(), sharedContext(), 1024, Vorel_RSA_PUB_EXP_FERMAT4), 0);
    }
    return key;
}

// The first key pair of the FIPS 186-2 DSA file, and its y.
struct DsaVector {
    // Hexadecimal text as it stands in the file; unhex or buildDlKey turns it into numbers.
    std::string p, q, g, x, y;
};

// P, Q and G stay in `current` from pair to pair, so one set of parameters serves all the pairs
// that follow it. Y closes a pair, which means X has to come before it. A file that cannot be
// opened gives an empty list.
std::vector<DsaVector> dsaKeyPairs() {
    std::ifstream in(vorel_test::vectorPath("asymmetric/DSA/FIPS_186-2/KeyPair.rsp"));
    std::vector<DsaVector> out;
    DsaVector current;
    std::string line;
    while (std::getline(in, line)) {
        // getline removes the line feed but leaves the carriage return of a CRLF file, which would
        // otherwise end up in the hexadecimal value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        // For "X = 1A" the separator is found at 1, so the name is "X" and the value starts at 4.
        std::string name = line.substr(0, eq), value = line.substr(eq + 3);
        if (name == "P") current.p = value;
        if (name == "Q") current.q = value;
        if (name == "G") current.g = value;
        if (name == "X") current.x = value;
        if (name == "Y") {
            current.y = value;
            out.push_back(current);
        }
    }
    return out;
}

// Builds the first pair of the file as the type asked for: parameters get neither y nor x, a
// public key gets y, a private key both. A failed ASSERT leaves this function only, so the caller
// goes on with whatever the handle then holds.
void dsaKey(Handle& key, int32_t type) {
    DsaVector v = dsaKeyPairs().at(0);
    ASSERT_EQ(vorel_test::buildDlKey(key.out(), sharedContext(), type,
                                     {v.p, v.q, v.g, type == VOREL_TYPE_DSA_PARAMETERS ? "" : v.y,
                                      type == VOREL_TYPE_DSA_PRIVATE ? v.x : ""}),
              0);
}

// Material integers as one hexadecimal text each.
std::vector<std::string> integers(const Bytes& der, int32_t* kind) {
    // The loop below reads all slots, so the decoder is relied on to set the ones its form has no
    // integer for. Their null bytes turn into "-", as in the third slot of a public RSA key.
    Vorel_keyInteger material[VOREL_MATERIAL_MAX_INTEGERS];
    *kind = Vorel_key_decodeMaterial(der.data(), static_cast<int32_t>(der.size()), material);
    std::vector<std::string> out;
    for (const Vorel_keyInteger& i : material)
        out.push_back(i.bytes == nullptr ? "-" : vorel_test::hex(i.bytes, static_cast<size_t>(i.length)));
    return out;
}

// Two passes: the first gives an upper bound, negated, and the second fills the buffer from its
// end and returns where the encoding starts. With a bound of 200 and a start of 3, the result is
// the last 197 bytes.
Bytes encodeMaterial(int32_t kind, const std::vector<Bytes>& values) {
    // Zeroed so that slots beyond `values` count as absent. The slots point into `values`, which
    // therefore has to outlive both encoding calls.
    Vorel_keyInteger material[VOREL_MATERIAL_MAX_INTEGERS] = {};
    for (size_t i = 0; i < values.size(); ++i) {
        material[i].bytes = values[i].data();
        material[i].length = static_cast<int32_t>(values[i].size());
    }
    int32_t bound = Vorel_key_encodeMaterial(kind, nullptr, 0, material);
    EXPECT_LT(bound, 0);
    Bytes out(static_cast<size_t>(-bound));
    int32_t start = Vorel_key_encodeMaterial(kind, out.data(), -bound, material);
    EXPECT_GE(start, 0);
    return Bytes(out.begin() + start, out.end());
}

TEST(VorelKeyExport, SizesAndKinds) {
    const void* key = rsaKey();
    int32_t needed = Vorel_exportKey(key, 1, nullptr, 0);
    ASSERT_LT(needed, 0);
    // The 8 spare bytes of 0xEE show a write past the reported length: the first of them must
    // still be 0xEE after the export.
    Bytes out(static_cast<size_t>(-needed) + 8, 0xEE);
    // The negative answer is the shortfall: with no room it is the whole length, with one byte too
    // few it is -1.
    EXPECT_EQ(Vorel_exportKey(key, 1, out.data(), -needed - 1), -1);
    EXPECT_EQ(Vorel_exportKey(key, 1, out.data(), -needed), -needed);
    // 0x30 is the DER tag of a SEQUENCE, so the output starts at the front of the buffer.
    EXPECT_EQ(out[0], 0x30);
    EXPECT_EQ(out[static_cast<size_t>(-needed)], 0xEE);
    // A negative capacity is a bad argument and is not answered with a shortfall.
    EXPECT_EQ(Vorel_exportKey(key, 1, out.data(), -5), VOREL_ERR_BAD_ARGUMENT);

    Handle pub, params, cert;
    ASSERT_EQ(import(pub, 3, exported(key, 3)), 0);
    EXPECT_EQ(Vorel_getType(pub), VOREL_TYPE_RSA_PUBLIC);
    // A form needs the values it is made of: a public key has nothing for the private kinds 1 and
    // 2, and DSA parameters have no public value for kind 3. Kind 8 on parameters is refused with
    // a different code, as are a context and null, which share one.
    EXPECT_EQ(Vorel_exportKey(pub, 2, nullptr, 0), VOREL_ERR_ARMOUR);
    EXPECT_EQ(Vorel_exportKey(pub, 1, nullptr, 0), VOREL_ERR_ARMOUR);
    EXPECT_EQ(Vorel_exportKey(key, 7, nullptr, 0), VOREL_ERR_ARMOUR);
    EXPECT_EQ(Vorel_exportKey(key, 5, nullptr, 0), VOREL_ERR_ARMOUR);
    dsaKey(params, VOREL_TYPE_DSA_PARAMETERS);
    EXPECT_EQ(Vorel_exportKey(params, 3, nullptr, 0), VOREL_ERR_ARMOUR);
    EXPECT_EQ(Vorel_exportKey(params, 8, nullptr, 0), VOREL_ERR_WRONG_TYPE);
    EXPECT_EQ(Vorel_exportKey(sharedContext(), 3, nullptr, 0), VOREL_ERR_EXPORT);
    EXPECT_EQ(Vorel_exportKey(nullptr, 3, nullptr, 0), VOREL_ERR_EXPORT);
}

TEST(VorelKeyExport, EveryFormReadsBackAsTheSameKey) {
    Handle dsaPrivate, dhPrivate;
    dsaKey(dsaPrivate, VOREL_TYPE_DSA_PRIVATE);
    ASSERT_EQ(Vorel_dhKeyGen(dhPrivate.out(), sharedContext(), nullptr, -1), 0);
    struct Case {
        const void* key;
        int32_t kind;
        int32_t type;      // of the import
        // 3 when the import holds everything the key does, 2 when it is just the public part or
        // the parameters of it.
        int32_t compared;  // Vorel_compare(import, key)
    };
    const Case cases[] = {
        {rsaKey(), 1, VOREL_TYPE_RSA_PRIVATE, 3},       {rsaKey(), 2, VOREL_TYPE_RSA_PRIVATE, 3},
        {rsaKey(), 3, VOREL_TYPE_RSA_PUBLIC, 2},        {rsaKey(), 8, VOREL_TYPE_RSA_PUBLIC, 2},
        {dsaPrivate, 2, VOREL_TYPE_DSA_PRIVATE, 3},     {dsaPrivate, 3, VOREL_TYPE_DSA_PUBLIC, 2},
        {dsaPrivate, 7, VOREL_TYPE_DSA_PARAMETERS, 2},  {dhPrivate, 2, VOREL_TYPE_DH_PRIVATE, 3},
        {dhPrivate, 3, VOREL_TYPE_DH_PUBLIC, 2},        {dhPrivate, 7, VOREL_TYPE_DH_PARAMETERS, 2},
        {dhPrivate, 8, VOREL_TYPE_DH_PUBLIC, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << Vorel_getType(c.key) << " kind " << c.kind);
        Bytes der = exported(c.key, c.kind);
        Handle back;
        ASSERT_EQ(import(back, c.kind, der), 0);
        EXPECT_EQ(Vorel_getType(back), c.type);
        // The import goes first because the comparison has a direction: a private key followed by
        // a public one gives 0.
        EXPECT_EQ(Vorel_compare(back, c.key), c.compared);
        // Exporting again must give the same bytes, which also catches a value that was changed on
        // import but that the comparison does not look at.
        EXPECT_EQ(exported(back, c.kind), der);
    }
}

TEST(VorelKeyImport, DsaPrivateKeyGetsItsPublicValue) {
    // p, q, g and x through material kind 16; y computed on import.
    std::vector<DsaVector> pairs = dsaKeyPairs();
    // An exact count, because with a missing file the loop would run zero times and the test would
    // pass.
    ASSERT_EQ(pairs.size(), 10u);
    for (const DsaVector& v : pairs) {
        // Kind 16 is the material number of a DSA private key; the import knows the same form as
        // kind 2.
        Bytes der = encodeMaterial(16, {unhex(v.p), unhex(v.q), unhex(v.g), unhex(v.x)});
        Handle key;
        ASSERT_EQ(import(key, 2, der), 0);
        Handle expected;
        ASSERT_EQ(vorel_test::buildDlKey(expected.out(), sharedContext(), VOREL_TYPE_DSA_PUBLIC,
                                         {v.p, v.q, v.g, v.y, ""}),
                  0);
        // The private key holds the computed y and `expected` the file's y, so they form a pair
        // only if the computation is right.
        EXPECT_EQ(Vorel_isKeyPair(key, expected), 1) << v.x;
    }
}

TEST(VorelKeyMaterial, TheFormsAndTheirIntegers) {
    int32_t kind = -1;
    std::vector<std::string> bare = integers(exported(rsaKey(), 1), &kind);
    EXPECT_EQ(kind, 0);
    std::vector<std::string> wrapped = integers(exported(rsaKey(), 2), &kind);
    EXPECT_EQ(kind, 0);
    // Both private forms, bare and wrapped, decode to kind 0 with the same eight integers, in the
    // order n e d p q dp dq qInv. A public key has the first two.
    EXPECT_EQ(bare, wrapped);
    for (const std::string& i : bare) EXPECT_NE(i, "-");
    std::vector<std::string> pub = integers(exported(rsaKey(), 3), &kind);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(pub[0], bare[0]);
    EXPECT_EQ(pub[1], bare[1]);
    EXPECT_EQ(pub[2], "-");

    Handle dsa;
    dsaKey(dsa, VOREL_TYPE_DSA_PRIVATE);
    // The comma operator runs the decoding first and then yields `kind`, so the fresh value is
    // compared. The outer parentheses keep the macro from taking the comma as an argument
    // separator.
    EXPECT_EQ((integers(exported(dsa, 2), &kind), kind), 16);
    EXPECT_EQ((integers(exported(dsa, 3), &kind), kind), 17);
    EXPECT_EQ((integers(exported(dsa, 7), &kind), kind), 18);
    Handle dh;
    ASSERT_EQ(Vorel_dhKeyGen(dh.out(), sharedContext(), nullptr, -1), 0);
    EXPECT_EQ((integers(exported(dh, 2), &kind), kind), 32);
    EXPECT_EQ((integers(exported(dh, 3), &kind), kind), 33);
    EXPECT_EQ((integers(exported(dh, 7), &kind), kind), 34);

    // Encoding gives back the forms export writes.
    std::vector<Bytes> eight;
    for (const std::string& i : bare) eight.push_back(unhex(i));
    // Kind 4 asks the encoder for the bare form and kind 0 for the wrapped one, although decoding
    // reports 0 for both. A decoded kind therefore does not tell which form was read.
    EXPECT_EQ(encodeMaterial(4, eight), exported(rsaKey(), 1));
    EXPECT_EQ(encodeMaterial(0, eight), exported(rsaKey(), 2));
    EXPECT_EQ(encodeMaterial(1, {eight[0], eight[1]}), exported(rsaKey(), 3));
    Vorel_keyInteger material[VOREL_MATERIAL_MAX_INTEGERS] = {};
    // For DSA and DH the parameters are 18 and 34, two above the private kinds 16 and 32. RSA has
    // no such form, so 2 is refused already when the size is asked for.
    EXPECT_EQ(Vorel_key_encodeMaterial(2, nullptr, 0, material), VOREL_ERR_BAD_ARGUMENT);

    Bytes noise = vorel_test::patternBytes(300, 7);
    EXPECT_EQ(Vorel_key_decodeMaterial(noise.data(), static_cast<int32_t>(noise.size()), material),
              VOREL_ERR_BAD_PADDING);
}

TEST(VorelKeyImport, RsaPrivateKeysWithMissingOrSwappedValues) {
    int32_t kind;
    std::vector<std::string> v = integers(exported(rsaKey(), 1), &kind);
    std::vector<Bytes> x;
    for (const std::string& i : v) x.push_back(unhex(i));
    const Bytes empty;
    const Bytes data = vorel_test::patternBytes(50, 3);
    // The signature of the intact key is the yardstick: a key rebuilt from fewer values must sign
    // identically.
    const Bytes expected = rsaSignature(rsaKey(), data);
    struct Case {
        const char* what;
        std::vector<Bytes> integers;  // n e d p q dp dq qInv
        bool primes;
    };
    // In the swapped case dp and dq change places with their primes but qInv stays, and it fits
    // only the first order. Import has to restore that order, since the re-export must equal `v`.
    // An empty value stands for a missing integer, {0} for one that is present and zero.
    const Case cases[] = {
        {"swapped primes (p < q)", {x[0], x[1], x[2], x[4], x[3], x[6], x[5], x[7]}, true},
        {"modulus and CRT values computed", {empty, x[1], x[2], x[3], x[4], empty, empty, empty}, true},
        {"d computed", {x[0], x[1], empty, x[3], x[4], x[5], x[6], x[7]}, true},
        {"no primes", {x[0], x[1], x[2], empty, empty, empty, empty, empty}, false},
        {"zero primes", {x[0], x[1], x[2], {0}, {0}, {0}, {0}, {0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handle key;
        ASSERT_EQ(import(key, 1, encodeMaterial(4, c.integers)), 0);
        EXPECT_EQ(rsaSignature(key, data), expected);
        Bytes again = exported(key, 1);
        std::vector<std::string> read = integers(again, &kind);
        EXPECT_EQ(read[0], v[0]);
        if (c.primes) {
            // With primes, all eight integers come back, the computed ones included. Without them
            // the exported p is a single zero byte, whether it was missing or zero on input.
            EXPECT_EQ(read, v);
        } else {
            EXPECT_EQ(read[3], "00");
        }
    }
    // Primes that do not multiply to the modulus are refused, nothing made.
    Handle key;
    // A valid key is put in the handle first, so the null check after the refusal shows that the
    // old key was let go.
    ASSERT_EQ(import(key, 1, exported(rsaKey(), 1)), 0);
    // p is given twice, and p times p is not n.
    EXPECT_EQ(import(key, 1, encodeMaterial(4, {x[0], x[1], x[2], x[3], x[3], x[5], x[6], x[7]})),
              VOREL_ERR_BAD_PADDING);
    EXPECT_EQ(key.obj, nullptr);
}

TEST(VorelKeyImport, Refusals) {
    Bytes pkcs8 = exported(rsaKey(), 2);
    Bytes version1 = pkcs8;
    // 30 82 LL LL 02 01 00: the version's content byte.
    ASSERT_EQ(version1[4], 0x02);
    version1[6] = 1;
    // 2052 bytes are 16416 bits, 125 bytes are 1000 and the 1256 below are 10048. The top bit of
    // 0xC5 and 0xD3 is set, so the numbers really have these bit lengths.
    Bytes bigModulus(2052, 0xC5);
    Bytes smallPrime(125, 0xD3);
    // q has 160 bits and g is 2, the same in both DSA rows, so the rows differ in the size of p
    // alone.
    Bytes dsaParts[3] = {smallPrime, unhex("B8AF6C52D2600385CBED1861614E090EDAAE4FED"), Bytes{0x02}};
    const struct {
        const char* what;
        int32_t kind;
        Bytes der;
        int32_t expected;
    } cases[] = {
        {"PKCS #8 version 1", 2, version1, VOREL_ERR_DECODE},
        {"modulus of 16416 bits", 3, encodeMaterial(1, {bigModulus, {0x01, 0x00, 0x01}}), VOREL_ERR_BAD_ARGUMENT},
        {"exponent longer than the modulus", 3, encodeMaterial(1, {Bytes(128, 0xC5), Bytes(129, 0x03)}),
         VOREL_ERR_BAD_ARGUMENT},
        {"DSA p of 1000 bits", 7, encodeMaterial(18, {dsaParts[0], dsaParts[1], dsaParts[2]}), VOREL_ERR_INCOMPLETE},
        {"DSA p above 10000 bits", 7, encodeMaterial(18, {Bytes(1256, 0xD3), dsaParts[1], dsaParts[2]}),
         VOREL_ERR_INCOMPLETE},
        {"RSA parameters", 7, Bytes(AlgId_rsaEncryption, AlgId_rsaEncryption + 15), VOREL_ERR_BAD_ARGUMENT},
        {"kind 0", 0, pkcs8, VOREL_ERR_BAD_ARGUMENT},
        {"kind 9", 9, pkcs8, VOREL_ERR_BAD_ARGUMENT},
        {"no data", 2, {}, VOREL_ERR_BAD_ARGUMENT},
        {"length-prefixed, four fields", 8, unhex("00010300010500010700010B"), VOREL_ERR_BAD_ARGUMENT},
        {"length-prefixed, field past the end", 8, unhex("0080C5C5"), VOREL_ERR_INCOMPLETE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Handle key;
        // Each row starts from a handle with a valid key, so the null check after the refusal
        // means something. In the last row the prefix 0080 announces 128 bytes and two follow.
        ASSERT_EQ(import(key, 1, exported(rsaKey(), 1)), 0);
        EXPECT_EQ(import(key, c.kind, c.der), c.expected);
        EXPECT_EQ(key.obj, nullptr);
    }
    Handle key;
    // A missing context and a missing place for the result are both refused before a key is made.
    EXPECT_EQ(Vorel_importKey(key.out(), nullptr, 2, pkcs8.data(), static_cast<int32_t>(pkcs8.size())),
              VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_importKey(nullptr, sharedContext(), 2, pkcs8.data(), static_cast<int32_t>(pkcs8.size())),
              VOREL_ERR_BAD_ARGUMENT);
    // A negative length is read from the header.
    EXPECT_EQ(Vorel_importKey(key.out(), sharedContext(), 2, pkcs8.data(), -1), 0);
}

TEST(VorelKeyImport, VectorFileKeys) {
    // The multi-prime keys' extra prime list fails the nine-integer scan
    // before their version is read.
    vorel_test::WycheproofFile file =
        vorel_test::readWycheproof("rsa_three_primes_oaep_2048_sha1_mgf1sha1_test.json");
    // Without groups the loop would check nothing.
    ASSERT_FALSE(file.groups.empty());
    for (const auto& group : file.groups) {
        Bytes der = unhex(group.attributes.at("privateKeyPkcs8").get<std::string>());
        Handle key;
        EXPECT_EQ(import(key, 2, der), VOREL_ERR_TRUNCATED);
        EXPECT_EQ(key.obj, nullptr);
    }
    // Kind 6 passes over the unique identifiers (tags 81 and 82).
    std::string uid = vorel_test::readFile(vorel_test::vectorPath("x509/PKITS_data/certs/UIDCACert.crt"));
    Bytes uidCert(uid.begin(), uid.end());
    Handle fromKind6, uidObject;
    EXPECT_EQ(import(fromKind6, 6, uidCert), 0);
    // This call gets no length, so the certificate's end has to come from its own DER header.
    ASSERT_EQ(Vorel_cert(uidObject.out(), sharedContext(), uidCert.data()), 0);
    // The key taken straight from the certificate must match the one the certificate parser finds.
    EXPECT_EQ(Vorel_compare(fromKind6, Vorel_cert_subjectPublicKey(uidObject)), 3);
    // An elliptic-curve key in a certificate.
    std::string pem = vorel_test::readFile(vorel_test::vectorPath("x509/ecdsa_root.pem"));
    // Kind 6 takes the binary certificate, so the PEM armour is removed first.
    Bytes cert = vorel_test::pemBody(pem);
    Handle key;
    EXPECT_EQ(import(key, 6, cert), VOREL_ERR_INVALID);
}

}  // namespace
