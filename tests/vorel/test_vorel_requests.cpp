// Signing X.509 structures and PKCS #10 requests: our requests read back,
// the vector collection's requests, and the signing refusals. The exchanges
// with the openssl command are rows of the interoperability table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyBuilder.h"
#include "VorelTestSupport.h"
#include "vorel.h"
#include "vorel_asn1.h"

using vorel_test::Bytes;
using vorel_test::Handle;
using vorel_test::sharedContext;
using vorel_test::unhex;

namespace {

// Flags combine a padding format, here 0x20 for PKCS #1 v1.5, with a hash number in the low bits:
// 2 is MD5 and 3 is SHA-1.
constexpr int32_t kMd5V15 = 0x20 | 2;
constexpr int32_t kSha1V15 = 0x20 | 3;

Bytes fileBytes(const std::string& relative) {
    // The content decides, not the file's extension: text with a PEM header line is decoded, and
    // other bytes are taken as DER as they are.
    std::string text = vorel_test::readFile(vorel_test::vectorPath(relative));
    if (text.find("-----BEGIN") != std::string::npos) return vorel_test::pemBody(text);
    return Bytes(text.begin(), text.end());
}

// Vorel_asn1_size counts the header as well as the content, so the copy is a complete element. The
// pointer must stand on a tag byte.
Bytes element(const uint8_t* p) { return Bytes(p, p + Vorel_asn1_size(p)); }

// A Name: C=US, O=Vorel Test, CN=request (each a PrintableString).
Bytes testName() {
    // The outer length 0x35 is 53 = 13 + 21 + 19, the sizes of the three sets with their headers.
    // Whoever changes a string must change the lengths around it too.
    return unhex("3035310b3009060355040613025553"
                 "31133011060355040a130a566f72656c2054657374"
                 "3111300f06035504031308726571756573742e");
}

// Formats with the sizing call first, as callers do.
template <typename Format>
Bytes formatted(Format format) {
    // Without a buffer the call answers minus an upper bound of the size. With one, it takes the
    // end offset and fills the buffer from the back, returning where the result starts: a bound of
    // 300 and a start of 4 mean 296 bytes, from offset 4 to the end.
    int32_t bound = format(nullptr, 0);
    EXPECT_LT(bound, 0);
    if (bound >= 0) return {};
    Bytes out(static_cast<size_t>(-bound));
    int32_t start = format(out.data(), -bound);
    EXPECT_GE(start, 0) << start;
    if (start < 0) return {};
    return Bytes(out.begin() + start, out.end());
}

Bytes request(const void* key, int32_t flags, const uint8_t* attributes = nullptr) {
    // The name is a local because the lambda uses its bytes in both calls that formatted makes,
    // the sizing one and the writing one.
    Bytes name = testName();
    return formatted([&](uint8_t* buffer, int32_t offset) {
        return Vorel_p10_encodeAndSign(key, flags, 0, name.data(), attributes, buffer, offset);
    });
}

struct Keys {
    Handle rsa, dsa, dh;
    Keys() {
        EXPECT_EQ(Vorel_rsaKeyGen(rsa.out(), sharedContext(), 1024, Vorel_RSA_PUB_EXP_FERMAT4), 0);
        EXPECT_EQ(Vorel_dsaKeyGen(dsa.out(), sharedContext(), nullptr, 512), 0);
        EXPECT_EQ(Vorel_dhKeyGen(dh.out(), sharedContext(), nullptr, -1), 0);
    }
};

// The keys are made at the first call and then shared, since generating them is the slow part. A
// failed generation is reported in the test that happens to ask first.
const Keys& keys() {
    static Keys k;
    return k;
}

TEST(VorelRequest, OursReadBackWithTheirKeyAndSubject) {
    // The DSA key gets the same two flag values as the RSA key, and its requests have to verify as
    // well.
    for (const void* key : {static_cast<const void*>(keys().rsa), static_cast<const void*>(keys().dsa)}) {
        for (int32_t flags : {kMd5V15, kSha1V15}) {
            SCOPED_TRACE(testing::Message() << Vorel_getType(key) << " " << flags);
            Bytes der = request(key, flags);
            ASSERT_FALSE(der.empty());
            Handle pub;
            const uint8_t* subject = nullptr;
            int32_t subjectLength = 0;
            EXPECT_EQ(Vorel_p10_decodeAndVerify(pub.out(), sharedContext(), &subject, &subjectLength, der.data()), 1);
            ASSERT_NE(subject, nullptr);
            EXPECT_EQ(Bytes(subject, subject + subjectLength), testName());
            // The order of the arguments matters: 2 is the answer for a public key followed by the
            // private key it belongs to.
            EXPECT_EQ(Vorel_compare(pub, key), 2);
            // The key of kind 5 is the same public key.
            Handle kind5;
            EXPECT_EQ(Vorel_importKey(kind5.out(), sharedContext(), 5, der.data(), -1), 0);
            EXPECT_EQ(Vorel_compare(kind5, key), 2);
            // One changed byte of the signed part.
            Bytes changed = der;
            // A third of the way in lies within the signed information. The byte may belong to a
            // length or tag as well as to a value, so either a decoding error or a mismatch is
            // accepted, only not success.
            changed[changed.size() / 3] ^= 0x01;
            Handle again;
            int32_t rc = Vorel_p10_decodeAndVerify(again.out(), sharedContext(), &subject, &subjectLength,
                                                   changed.data());
            EXPECT_NE(rc, 1);
            // A changed signature byte is a mismatch, not an error.
            changed = der;
            // The last byte belongs to the signature value, so the structure still decodes and the
            // answer must be exactly 0. Null for both subject outputs is accepted here.
            changed.back() ^= 0x01;
            EXPECT_EQ(Vorel_p10_decodeAndVerify(again.out(), sharedContext(), nullptr, nullptr, changed.data()), 0);
        }
    }
    // Attributes: the content of the given element becomes the [0] field.
    Bytes attributes = unhex("a015301306092a864886f70d01090e3106300430020500");
    Bytes der = request(keys().rsa, kSha1V15, attributes.data());
    // The given element already has the tag a0 of the [0] field, so its bytes, header included,
    // must appear unbroken in the request.
    EXPECT_NE(std::search(der.begin(), der.end(), attributes.begin(), attributes.end()), der.end());
    Handle pub;
    EXPECT_EQ(Vorel_p10_decodeAndVerify(pub.out(), sharedContext(), nullptr, nullptr, der.data()), 1);
}

TEST(VorelRequest, VectorFiles) {
    const struct {
        const char* file;
        int32_t expected;
    } cases[] = {
        {"x509/requests/rsa_sha1.der", 1},
        {"x509/requests/dsa_sha1.der", 1},
        {"x509/requests/rsa_sha1.pem", 1},
        {"x509/requests/rsa_md4.der", VOREL_ERR_INVALID},
        {"x509/requests/rsa_sha256.der", VOREL_ERR_INVALID},
        // Its signature is sha256WithRSAEncryption, which is not verified here.
        {"x509/requests/invalid_signature.pem", VOREL_ERR_INVALID},
        {"x509/requests/bad-version.pem", VOREL_ERR_DECODE},
        {"x509/requests/ec_sha256.der", VOREL_ERR_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes der = fileBytes(c.file);
        Handle key;
        const uint8_t* subject = nullptr;
        // The length is preset to -1, so the comparison in the success branch cannot pass by
        // chance if the call leaves it alone.
        int32_t subjectLength = -1;
        EXPECT_EQ(Vorel_p10_decodeAndVerify(key.out(), sharedContext(), &subject, &subjectLength, der.data()),
                  c.expected);
        if (c.expected == 1) {
            ASSERT_NE(subject, nullptr);
            EXPECT_EQ(subjectLength, Vorel_asn1_size(subject));
            char text[256];
            EXPECT_GT(Vorel_x500name_utf8(subject, text, sizeof text), 1);
        } else {
            // A refused request must leave the subject pointer null, even where the failure lies
            // in the algorithm and not in the structure.
            EXPECT_EQ(subject, nullptr);
        }
    }
}

TEST(VorelX509Sign, SignedStructuresVerify) {
    // Any to-be-signed element: here a request's information.
    Bytes der = request(keys().rsa, kSha1V15);
    Vorel_asn1Item items[1];
    // In these scan patterns [0+] stores a pointer to the whole element, header included, whereas
    // a plain [1] stores the content alone. The pointer leads into der, which therefore has to
    // outlive the loop below.
    ASSERT_GT(Vorel_asn1_scan("30(30[0+]30:03:)", der.data(), static_cast<int32_t>(der.size()), items), 0);
    const uint8_t* tbs = items[0].pointer;
    struct Case {
        const void* key;
        int32_t flags;
        const char* algorithm;  // the identifier's content
    };
    // The flag 0x1000 in the third case must not change the algorithm written, and the DSA key is
    // used with no format or hash at all.
    const Case cases[] = {
        {keys().rsa, kMd5V15, "2a864886f70d010104"},
        {keys().rsa, kSha1V15, "2a864886f70d010105"},
        {keys().rsa, kSha1V15 | 0x1000, "2a864886f70d010105"},
        {keys().dsa, 0, "2a8648ce380403"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        Bytes signedDer = formatted([&](uint8_t* buffer, int32_t offset) {
            return Vorel_x509_sign(c.key, c.flags, 0, tbs, buffer, offset);
        });
        ASSERT_FALSE(signedDer.empty());
        EXPECT_EQ(Vorel_x509_verify(c.key, signedDer.data()), 1);
        Vorel_asn1Item parts[3];
        ASSERT_GT(Vorel_asn1_scan("30(30[0+]30(06[1]X?[2+])03:)", signedDer.data(),
                                  static_cast<int32_t>(signedDer.size()), parts),
                  0);
        EXPECT_EQ(element(parts[0].pointer), element(tbs));
        EXPECT_EQ(vorel_test::hex(parts[1].pointer, static_cast<size_t>(parts[1].length)), c.algorithm);
        // NULL parameters for DSA too.
        ASSERT_NE(parts[2].pointer, nullptr);
        EXPECT_EQ(element(parts[2].pointer), unhex("0500"));
    }
}

TEST(VorelX509Sign, SecondIdentifiersOfTheAlgorithms) {
    // Our signatures rewrapped with 1.3.14.3.2.27 (DSA with SHA-1) and
    // 1.3.14.3.2.29 (sha1WithRSA).
    Bytes tbs = unhex("3003020105");
    const struct {
        const void* key;
        int32_t flags;
        // *[0] copies the stored element, and 03(00*[1]) builds a bit string with its count of
        // unused bits, 0, before the signature. In the identifier 2b is 1 * 40 + 3, then 0e, 03,
        // 02 and 1b are 14, 3, 2 and 27.
        const char* format;
    } cases[] = {{keys().dsa, 0, "30(*[0]30(06(2b0e03021b)0500)03(00*[1]))"},
                 {keys().rsa, kSha1V15, "30(*[0]30(06(2b0e03021d)0500)03(00*[1]))"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Bytes signedDer = formatted([&](uint8_t* buffer, int32_t offset) {
            return Vorel_x509_sign(c.key, c.flags, 0, tbs.data(), buffer, offset);
        });
        Vorel_asn1Item items[3];
        ASSERT_GT(Vorel_asn1_scan("30(30[0+]30:03(00*[1]))", signedDer.data(), static_cast<int32_t>(signedDer.size()),
                                  items),
                  0);
        // The signature covers only the to-be-signed element, so exchanging the identifier outside
        // it leaves the signature valid.
        Bytes second = formatted([&](uint8_t* buffer, int32_t offset) {
            return Vorel_asn1_format(c.format, buffer, offset, items);
        });
        EXPECT_EQ(Vorel_x509_verify(c.key, second.data()), 1);
        second.back() ^= 1;
        EXPECT_EQ(Vorel_x509_verify(c.key, second.data()), 0);
    }
    // The collection's certificate with 1.3.14.3.2.29 carries a signature
    // that does not match (openssl -check_ss_sig refuses it too): the
    // algorithm is known, the signature simply fails.
    Bytes cert = fileBytes("x509/custom/alternate-rsa-sha1-oid.der");
    Handle c;
    ASSERT_EQ(Vorel_cert(c.out(), sharedContext(), cert.data()), 0);
    EXPECT_EQ(Vorel_x509_verify(c, cert.data()), 0);
}

TEST(VorelX509Sign, Refusals) {
    Bytes tbs = unhex("3003020105");
    uint8_t buffer[512];
    // In order: SHA-256, which the RSA signing call does take; hash 1; the ISO 9796-1 format; a
    // hash without a format; and a stray bit 0x100.
    for (int32_t flags : {0x20 | 4, 0x20 | 1, 0x40 | 3, 0x00 | 3, 0x20 | 3 | 0x100}) {
        EXPECT_EQ(Vorel_x509_sign(keys().rsa, flags, 0, tbs.data(), buffer, sizeof buffer), VOREL_ERR_BAD_ARGUMENT)
            << flags;
    }
    EXPECT_EQ(Vorel_x509_sign(keys().dh, kSha1V15, 0, tbs.data(), buffer, sizeof buffer), VOREL_ERR_WRONG_TYPE);
    Handle pub;
    // The temporary request lives until the end of the whole statement, so its data pointer holds
    // during the import. The result is a public key, which cannot sign.
    ASSERT_EQ(Vorel_importKey(pub.out(), sharedContext(), 5, request(keys().rsa, kSha1V15).data(), -1), 0);
    EXPECT_EQ(Vorel_x509_sign(pub, kSha1V15, 0, tbs.data(), buffer, sizeof buffer), VOREL_ERR_WRONG_TYPE);
    EXPECT_EQ(Vorel_x509_sign(nullptr, kSha1V15, 0, tbs.data(), buffer, sizeof buffer), VOREL_ERR_WRONG_TYPE);
    EXPECT_EQ(Vorel_p10_encodeAndSign(keys().dh, kSha1V15, 0, testName().data(), nullptr, buffer, sizeof buffer),
              VOREL_ERR_WRONG_TYPE);
    // A missing structure is a bad argument, while a missing key, as above for signing, counts as
    // a key of the wrong type.
    EXPECT_EQ(Vorel_x509_verify(keys().rsa, nullptr), VOREL_ERR_BAD_ARGUMENT);
}

}  // namespace
