// PKCS #12: the key derivation against OpenSSL's, PFX files exported by the
// openssl command, and the vector collection's files (PKITS among them).
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "AllocationWatch.h"
#include "KeyBuilder.h"
#include "PkcsMaterial.h"
#include "VorelTestSupport.h"
#include "vorel.h"

namespace {

using vorel_test::Bytes;
using vorel_test::Handle;
using vorel_test::unhex;

// The BMPString form with its two-byte terminator that writers derive from.
Bytes bmp(const std::string& password) {
    // Each character becomes a big-endian 16-bit unit whose high byte is 0, so only characters up
    // to 0xFF can be expressed. "test" gives 00 74 00 65 00 73 00 74 00 00: 2 * 4 + 2 = 10 bytes.
    // An empty password still gives the two terminator bytes, which is not the same input as an
    // empty array.
    Bytes out;
    for (char c : password) {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(c));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Pins the derivation without running openssl. The password bytes are "smeg" in the two-byte form,
// terminator included, which makes 10. The fourth argument is the purpose: 1 derives the key and 2
// the IV, from the same password, salt and single iteration. The last two arguments are the data
// to authenticate, which only the purpose 3 calls in these tests supply.
TEST(P12Pbe, GivesTheFixedVector) {
    const Bytes password = unhex("0073006d006500670000");
    const Bytes salt = unhex("0A58CF64530D823F");
    uint8_t key[24];
    uint8_t iv[8];
    ASSERT_EQ(p12_pbe(key, 24, 1, 1, password.data(), 10, salt.data(), 8, nullptr, 0), 0);
    ASSERT_EQ(p12_pbe(iv, 8, 1, 2, password.data(), 10, salt.data(), 8, nullptr, 0), 0);
    EXPECT_EQ(vorel_test::hex(key, 24), "8aaae6297b6cb04642ab5b077851284eb7128f1a2a7fbca3");
    EXPECT_EQ(vorel_test::hex(iv, 8), "79993dfe048d3b76");
}

// The password and salt travel as hex because the BMPString form is full of zero bytes, which a
// command line argument cannot hold. The password must already be in that form, terminator
// included. A fresh folder per call keeps one derivation's output file from being taken for
// another's.
Bytes opensslKdf(int length, int iterations, int id, const Bytes& password, const Bytes& salt) {
    vorel_test::OpensslFolder folder;
    vorel_test::mustRun(folder, {"kdf", "-binary", "-out", "@key", "-keylen", std::to_string(length), "-kdfopt",
                                 "digest:SHA1", "-kdfopt", "hexpass:" + vorel_test::hex(password), "-kdfopt",
                                 "hexsalt:" + vorel_test::hex(salt), "-kdfopt", "iter:" + std::to_string(iterations),
                                 "-kdfopt", "id:" + std::to_string(id), "PKCS12KDF"});
    return folder.get("key");
}

// Each output block depends only on the ones before, so OpenSSL's 40 bytes
// hold every shorter length; lengths 21 and 8 are asked of it as well.
TEST(P12Pbe, EqualsOpensslsDerivationForEveryLengthAndPurpose) {
    const Bytes password = bmp("test");
    const Bytes salt = unhex("A1B2C3D4E5F60718293A");
    const Bytes data = vorel_test::patternBytes(100, 7);
    // With one iteration each block is hashed once, so a mistake in building the hash input shows
    // on its own; 2048 adds the repeated hashing.
    for (int iterations : {1, 2048}) {
        for (int id : {1, 2}) {
            SCOPED_TRACE("iterations " + std::to_string(iterations) + " id " + std::to_string(id));
            // 40 bytes are exactly two SHA-1 outputs of 20. The shorter requests test the prefix
            // rule itself: 21 needs one byte of the second block, and 8 ends inside the first.
            const Bytes full = opensslKdf(40, iterations, id, password, salt);
            ASSERT_EQ(full.size(), 40u);
            EXPECT_EQ(opensslKdf(21, iterations, id, password, salt), Bytes(full.begin(), full.begin() + 21));
            EXPECT_EQ(opensslKdf(8, iterations, id, password, salt), Bytes(full.begin(), full.begin() + 8));
            // The range crosses the block border between 20 and 21, where a wrong final copy would
            // show. The buffer has exactly the requested size, so there is no slack for a whole
            // block to be written past the end.
            for (int length = 8; length <= 40; ++length) {
                Bytes ours(static_cast<size_t>(length));
                ASSERT_EQ(p12_pbe(ours.data(), length, iterations, id, password.data(),
                                  static_cast<int32_t>(password.size()), salt.data(), static_cast<int32_t>(salt.size()),
                                  nullptr, 0),
                          0);
                EXPECT_EQ(ours, Bytes(full.begin(), full.begin() + length)) << "length " << length;
            }
        }
        // Purpose 3 is the HMAC-SHA-1 under the derived 20-byte MAC key.
        const Bytes macKey = opensslKdf(20, iterations, 3, password, salt);
        // The expected MAC is built in two steps, openssl deriving the key and HMAC using it.
        uint8_t expected[20];
        unsigned int expectedLength = 0;
        HMAC(EVP_sha1(), macKey.data(), 20, data.data(), data.size(), expected, &expectedLength);
        uint8_t mac[20];
        // For purpose 3 one call does both steps: the output is the MAC over the data, and the
        // derived key is not handed back.
        ASSERT_EQ(p12_pbe(mac, 20, iterations, 3, password.data(), static_cast<int32_t>(password.size()), salt.data(),
                          static_cast<int32_t>(salt.size()), data.data(), static_cast<int32_t>(data.size())),
                  0);
        EXPECT_EQ(vorel_test::hex(mac, 20), vorel_test::hex(expected, expectedLength));
    }
}

// The refused values, in order: no output buffer, zero iterations, a purpose outside 1 to 3, an
// oversized MAC, and a null password with a length.
TEST(P12Pbe, RefusesBadArguments) {
    uint8_t out[40];
    const uint8_t salt[8] = {};
    EXPECT_EQ(p12_pbe(nullptr, 8, 1, 1, nullptr, 0, salt, 8, nullptr, 0), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(p12_pbe(out, 8, 0, 1, nullptr, 0, salt, 8, nullptr, 0), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(p12_pbe(out, 8, 1, 4, nullptr, 0, salt, 8, nullptr, 0), VOREL_ERR_BAD_ARGUMENT);
    // The other purposes stretch their output over several blocks, as the 40-byte test shows, but
    // a purpose 3 result is a single HMAC-SHA-1 of 20 bytes, so 21 cannot be filled.
    EXPECT_EQ(p12_pbe(out, 21, 1, 3, nullptr, 0, salt, 8, nullptr, 0), VOREL_ERR_BAD_ARGUMENT);
    // A null password appears in the calls above too, but with length 0; here the length claims 4
    // bytes that do not exist.
    EXPECT_EQ(p12_pbe(out, 8, 1, 1, nullptr, 4, salt, 8, nullptr, 0), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(P12_ALGINFOS[2][0], 24);
    EXPECT_EQ(P12_ALGINFOS[3][0], 16);
    EXPECT_EQ(P12_ALGINFOS[3][1], 8);
}

// A self-signed RSA certificate and its key in a folder, exported as
// asked; what the decoder makes of the file.
class P12Export : public ::testing::Test {
protected:
    // The key and certificate are made once for the whole suite, since generating an RSA key is
    // slow. The key is written unencrypted, so the exports need no input password.
    static void SetUpTestSuite() {
        folder = new vorel_test::OpensslFolder;
        vorel_test::mustRun(*folder, {"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "@key.pem", "-out",
                                      "@cert.pem", "-subj", "/CN=Export", "-days", "30"});
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }

    // The extra options follow the fixed ones, and the output password is "test" for each export.
    // All exports write the same out.p12, so its bytes are read back before the next call
    // overwrites it.
    static Bytes exportWith(const std::vector<std::string>& options) {
        std::vector<std::string> args{"pkcs12", "-export", "-in", "@cert.pem", "-inkey", "@key.pem", "-passout",
                                      "pass:test", "-out", "@out.p12"};
        args.insert(args.end(), options.begin(), options.end());
        vorel_test::mustRun(*folder, args);
        return folder->get("out.p12");
    }

    // Vorel_p12 gets no length for the PFX, so its extent can only come from the DER headers: pass
    // a complete encoding, not a fragment. The password does carry a length, which counts the two
    // terminator bytes.
    static int32_t decode(const Bytes& pfx, const std::string& password, void** out) {
        const Bytes form = bmp(password);
        return Vorel_p12(out, vorel_test::sharedContext(), pfx.data(), form.data(), static_cast<int32_t>(form.size()));
    }

    static vorel_test::OpensslFolder* folder;
};

vorel_test::OpensslFolder* P12Export::folder = nullptr;

// The combination the tests below decode successfully: triple-DES for both parts and a SHA-1 MAC.
// The MAC is named explicitly because openssl's default is SHA-256.
const std::vector<std::string> kTripleDes{"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"};

// Separates two kinds of failure: a password that does not fit the MAC gives VOREL_ERR_INTEGRITY,
// while an algorithm that is not supported gives VOREL_ERR_INVALID even though the password is
// right.
TEST_F(P12Export, FailuresLeaveNoStore) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* password;
        int32_t expected;
    };
    // The wrong password differs from "test" only in the case of its last letter. The last two
    // rows keep a SHA-1 MAC and one triple-DES part, so the refusal can only come from the other
    // part. RC2 needs -legacy because OpenSSL 3 keeps that cipher in its legacy provider.
    const Case cases[] = {
        {"wrong password", kTripleDes, "tesT", VOREL_ERR_INTEGRITY},
        {"OpenSSL 3 defaults: AES parts, SHA-256 MAC", {}, "test", VOREL_ERR_INVALID},
        {"SHA-256 MAC over triple-DES parts", {"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES"}, "test",
         VOREL_ERR_INVALID},
        {"RC2-40 certificate part",
         {"-legacy", "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-RC2-40", "-macalg", "sha1"}, "test",
         VOREL_ERR_INVALID},
        {"AES key, 3DES certificate", {"-keypbe", "AES-256-CBC", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"}, "test",
         VOREL_ERR_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes pfx = exportWith(c.options);
        Handle token;
        EXPECT_EQ(decode(pfx, c.password, token.out()), c.expected);
        // The result must be null as well as the code negative, since a caller might otherwise use
        // or release a half-filled store.
        EXPECT_EQ(token.obj, nullptr);
    }
}

TEST_F(P12Export, AVersionOtherThanThreeIsRefused) {
    Bytes pfx = exportWith(kTripleDes);
    // 30 82 LL LL 02 01 03: the version's content byte.
    ASSERT_EQ(pfx[4], 0x02);
    // 30 82 is a SEQUENCE with two length bytes, so the INTEGER tag is at index 4, its length at 5
    // and its value at 6. The checks stop the test if an export had a shorter header, because the
    // patch would then hit another byte. The PFX's MAC covers the authenticated contents and not
    // the version, so the changed byte does not break it and the refusal is about the version.
    ASSERT_EQ(pfx[6], 0x03);
    pfx[6] = 0x02;
    Handle token;
    EXPECT_EQ(decode(pfx, "test", token.out()), VOREL_ERR_DECODE);
    EXPECT_EQ(token.obj, nullptr);
}

TEST_F(P12Export, EveryBlockTheDecoderFreesIsWiped) {
    const Bytes pfx = exportWith(kTripleDes);
    // The watch starts after the export, so the blocks used to run openssl and read its file are
    // not counted.
    vorel_test::FreeCheck check;
    {
        // The inner scopes matter: each handle must go out of scope, releasing its store, before
        // the counts are read. One scope covers a successful decode, the other the early exit on a
        // failed MAC.
        Handle token;
        ASSERT_EQ(decode(pfx, "test", token.out()), 0);
    }
    {
        Handle token;
        ASSERT_EQ(decode(pfx, "wrong", token.out()), VOREL_ERR_INTEGRITY);
    }
    // Without this lower bound a watch that saw no frees at all would also report zero dirty
    // blocks and pass.
    EXPECT_GT(check.checked(), 10u);
    EXPECT_EQ(check.dirty(), 0u);
}

// PKITS: every file holds one certificate and its key, except the two whose
// DSA keys lean on parameters they do not carry.
TEST(P12Vectors, PkitsFilesGiveTheirCertificateAndKey) {
    const std::vector<std::string> files = vorel_test::vectorFiles("x509/PKITS_data/pkcs12", ".p12");
    // An exact count makes an incomplete collection fail here instead of quietly testing less.
    ASSERT_EQ(files.size(), 405u);
    const Bytes password = bmp("password");
    size_t decoded = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        // The leading slash makes the match cover the whole file name, not the tail of a longer
        // one.
        const bool mustFail = file.find("/DSAParametersInheritedCACert.p12") != std::string::npos ||
                              file.find("/ValidDSAParameterInheritanceTest5EE.p12") != std::string::npos;
        // A sampled run takes each eighth file, but the two that must fail are run regardless.
        if (vorel_test::sampled() && i % 8 != 0 && !mustFail) continue;
        SCOPED_TRACE(file);
        const std::string der = vorel_test::readFile(file);
        Handle token;
        int32_t rc = Vorel_p12(token.out(), vorel_test::sharedContext(), reinterpret_cast<const uint8_t*>(der.data()),
                               password.data(), static_cast<int32_t>(password.size()));
        if (mustFail) {
            EXPECT_LT(rc, 0);
            EXPECT_EQ(token.obj, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        // A null array with capacity 0 asks only for the count.
        ASSERT_EQ(Vorel_token_certs(token, nullptr, 0), 1);
        void* cert = nullptr;
        Vorel_token_certs(token, &cert, 1);
        // The key is reached through its certificate, and the store's list of loose keys is empty:
        // a key that matches a certificate is attached to it and not listed a second time.
        EXPECT_NE(Vorel_cert_subjectPrivateKey(cert), nullptr);
        EXPECT_EQ(Vorel_token_keys(token, nullptr, 0), 0);
        ++decoded;
    }
    // A full run decodes 405 - 2 = 403. A sampled one visits the 51 indices 0, 8, ... 400, and 50
    // leaves room for one of the failing files to sit at such an index.
    EXPECT_GE(decoded, vorel_test::sampled() ? 50u : 403u);
}

// The collection's own files. Their key and the certificate of the
// "cryptography CA" are EC ones, which this library does not have: those
// two bags stay as blobs (with their names); the two RSA certificates are
// decoded.
TEST(P12Vectors, PasswordFilesGiveTheirCertificatesNamesAndBags) {
    struct Case {
        const char* file;
        std::vector<const char*> certLabels;  // null: none; "": a non-ASCII name
        std::vector<const char*> blobLabels;  // the CA's certificate bag, then the key bag
    };
    // U+263A in UTF-8. PKCS #12 stores names as BMPString, so the label has to be converted: 26 3A
    // becomes E2 98 BA.
    const char* smile = "\xE2\x98\xBA";
    // Labels are listed in the order the store returns its members. An empty blob list is a check
    // too: the store must then hold no blobs.
    const Case cases[] = {
        {"name-1-pwd.p12", {nullptr, nullptr}, {"name", "name"}},
        {"name-2-pwd.p12", {"name2", nullptr}, {nullptr, nullptr}},
        {"name-3-pwd.p12", {nullptr, "name3"}, {nullptr, nullptr}},
        {"name-2-3-pwd.p12", {"name2", "name3"}, {nullptr, nullptr}},
        {"name-all-pwd.p12", {"name2", "name3"}, {"name", "name"}},
        {"name-unicode-pwd.p12", {"", ""}, {smile, smile}},
        {"no-name-pwd.p12", {nullptr, nullptr}, {nullptr, nullptr}},
        {"no-cert-name-2-pwd.p12", {"name2", nullptr}, {}},
        {"no-cert-name-3-pwd.p12", {nullptr, "name3"}, {}},
        {"no-cert-name-all-pwd.p12", {"name2", "name3"}, {}},
        {"no-cert-name-unicode-pwd.p12", {"", ""}, {}},
        {"no-cert-no-name-pwd.p12", {nullptr, nullptr}, {}},
    };
    // The empty string serves as a marker for a name whose exact text is not pinned. The shortest
    // non-ASCII UTF-8 sequence has two bytes and its first byte has the top bit set, which is what
    // gets tested. A failed ASSERT in here leaves only the lambda, so the remaining members are
    // still checked.
    auto expectLabel = [](const void* member, const char* expected) {
        const char* label = Vorel_label_utf8(member);
        if (expected == nullptr) {
            EXPECT_EQ(label, nullptr);
        } else if (*expected == '\0') {
            ASSERT_NE(label, nullptr);
            EXPECT_GE(std::strlen(label), 2u);
            EXPECT_NE(static_cast<unsigned char>(label[0]) & 0x80, 0);
        } else {
            ASSERT_NE(label, nullptr);
            EXPECT_STREQ(label, expected);
        }
    };
    const Bytes password = bmp("password");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string der = vorel_test::readFile(vorel_test::vectorPath(std::string("pkcs12/") + c.file));
        Handle token;
        ASSERT_EQ(Vorel_p12(token.out(), vorel_test::sharedContext(), reinterpret_cast<const uint8_t*>(der.data()),
                            password.data(), static_cast<int32_t>(password.size())),
                  0);
        void* certs[4] = {};
        // The arrays have room for four, more than any row expects, and the count must match
        // before the loops index into them.
        ASSERT_EQ(Vorel_token_certs(token, certs, 4), 2);
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE("certificate " + std::to_string(i));
            EXPECT_EQ(Vorel_getType(Vorel_cert_subjectPublicKey(certs[i])), VOREL_TYPE_RSA_PUBLIC);
            expectLabel(certs[i], c.certLabels[i]);
        }
        EXPECT_EQ(Vorel_token_keys(token, nullptr, 0), 0);
        void* blobs[4] = {};
        ASSERT_EQ(Vorel_token_blobs(token, blobs, 4), static_cast<int32_t>(c.blobLabels.size()));
        // The DER contents of the bag type identifiers, without tag and length:
        // 1.2.840.113549.1.12.10.1.3 is a certificate bag and ...1.2 a shrouded key bag. They
        // differ only in the last byte, and their order must match that of blobLabels.
        const char* types[2] = {"2a864886f70d010c0a0103", "2a864886f70d010c0a0102"};
        for (size_t i = 0; i < c.blobLabels.size(); ++i) {
            SCOPED_TRACE("blob " + std::to_string(i));
            const uint8_t* type = nullptr;
            ASSERT_EQ(Vorel_blob_type(blobs[i], &type), 11);
            EXPECT_EQ(vorel_test::hex(type, 11), types[i]);
            expectLabel(blobs[i], c.blobLabels[i]);
        }
    }
}

// These files use another password than the ones above. It has to be the right one, since a wrong
// password is reported as VOREL_ERR_INTEGRITY and would hide the answer about the encryption.
TEST(P12Vectors, UnsupportedEncryptionFailsCleanly) {
    const Bytes password = bmp("cryptography");
    for (const char* file :
         {"cert-rc2-key-3des.p12", "cert-key-aes256cbc.p12", "cert-aes256cbc-no-key.p12", "no-cert-key-aes256cbc.p12"}) {
        SCOPED_TRACE(file);
        const std::string der = vorel_test::readFile(vorel_test::vectorPath(std::string("pkcs12/") + file));
        Handle token;
        EXPECT_EQ(Vorel_p12(token.out(), vorel_test::sharedContext(), reinterpret_cast<const uint8_t*>(der.data()),
                            password.data(), static_cast<int32_t>(password.size())),
                  VOREL_ERR_INVALID);
        EXPECT_EQ(token.obj, nullptr);
    }
}

}  // namespace
