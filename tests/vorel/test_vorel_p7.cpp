// PKCS #7: what verification makes of changed, unsigned, revoked and
// foreign messages, the vector collection's messages, content wrapping and
// extraction, and what signing refuses. The plain exchanges of signed
// messages with the openssl command are rows of tests/interop.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <string>

#include "KeyBuilder.h"
#include "PkcsMaterial.h"
#include "VorelTestSupport.h"
#include "vorel.h"
#include "vorel_asn1.h"

namespace {

using vorel_test::Bytes;
using vorel_test::Handle;

// Signing uses -binary, so these 29 bytes, with their bare line feed, stand unchanged inside the
// message, where the patching test searches for them.
const std::string kContent = "The content that was signed.\n";

void* context() { return vorel_test::sharedContext(); }

// The result has three ranges in these tests: 1 when the message's one signer checks out, 0 when
// the message was decoded but that signer did not, and a negative code when it could not be
// processed. With 0 a store is still handed out, so the reason can be read from the signer. Pass
// null for decoded when only the result matters.
int32_t verify(const Bytes& message, void* extra, void** decoded) {
    return Vorel_p7_verify(context(), message.data(), static_cast<int32_t>(message.size()), extra, decoded);
}

// The one signer's status of a decoded message.
int32_t onlyStatus(const void* token) {
    // EXPECT is used because ASSERT needs a function returning void. A status of 1 is a verified
    // signer; a negative one is the reason for its failure.
    void* signer = nullptr;
    EXPECT_EQ(Vorel_token_signerInfos(token, &signer, 1), 1);
    return Vorel_signerInfo_status(signer);
}

// A CA, an RSA signer and a DSA-1024/160 signer it issued, and messages
// signed by the openssl command.
class P7Test : public ::testing::Test {
protected:
    // The CA must come first, as both signers are issued by it. content.txt is written here
    // because signedIn reads it from the folder. The tests share all this, so one that changes the
    // CA's state needs a folder of its own.
    static void SetUpTestSuite() {
        folder = new vorel_test::OpensslFolder;
        vorel_test::makeCa(*folder, "ca");
        vorel_test::makeIssued(*folder, "rsa", "ca", "1234");
        vorel_test::makeIssued(*folder, "dsa", "ca", "5678", vorel_test::dsaKeyArgs(*folder));
        folder->put("content.txt", kContent);
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }

    static Bytes opensslSigned(const std::string& signer, const std::vector<std::string>& options) {
        return signedIn(*folder, signer, options);
    }

    static Bytes signedIn(const vorel_test::OpensslFolder& in, const std::string& signer,
                          const std::vector<std::string>& options) {
        // -nodetach embeds the content, which verification here reads from the message, and
        // -binary stops openssl from turning line feeds into CR LF. The folder must already hold
        // content.txt and the signer's .pem and .key files.
        std::vector<std::string> args{"smime", "-sign", "-in", "@content.txt", "-signer", "@" + signer + ".pem",
                                      "-inkey", "@" + signer + ".key", "-nodetach", "-binary", "-outform", "DER",
                                      "-out", "@signed.p7"};
        args.insert(args.end(), options.begin(), options.end());
        vorel_test::mustRun(in, args);
        return in.get("signed.p7");
    }

    static Bytes der(const std::string& command, const std::string& name) {
        return vorel_test::derOf(*folder, command, name);
    }

    // A store holding a certificate and its key, as signers are made from.
    static void signingStore(void** token, const std::string& signer, void** cert) {
        // Null input of length 0 makes an empty store to fill. A failed ASSERT returns from this
        // helper only, so the caller would go on with whatever was set until then.
        ASSERT_EQ(Vorel_p7(token, context(), nullptr, 0), 0);
        const Bytes certificate = der("x509", signer + ".pem");
        const Bytes key = vorel_test::pkcs8Of(*folder, signer + ".key");
        Handle made, privateKey;
        ASSERT_EQ(Vorel_cert(made.out(), context(), certificate.data()), 0);
        ASSERT_EQ(Vorel_importKey(privateKey.out(), context(), 2, key.data(), static_cast<int32_t>(key.size())), 0);
        // The certificate goes in before its key. The pointer given to the caller outlives the
        // local handle, so it is usable only while the store keeps that object: the token must
        // live as long as cert is used.
        ASSERT_EQ(Vorel_token_addCert(*token, made), 1);
        void* member = nullptr;
        ASSERT_EQ(Vorel_token_addKey(&member, *token, privateKey), 1);
        *cert = made.obj;
    }

    static vorel_test::OpensslFolder* folder;
};

vorel_test::OpensslFolder* P7Test::folder = nullptr;

// Covers the two ways a signature is tied to the content. With attributes the signature covers the
// attributes, and only the messageDigest among them depends on the content; with -noattr it covers
// the content's digest directly. A verifier that checked just the signature would accept the first
// kind after the change.
TEST_F(P7Test, ContentPatchedInPlaceFailsTheCheck) {
    for (bool attributes : {true, false}) {
        SCOPED_TRACE(attributes ? "messageDigest attribute" : "signature over the digest");
        std::vector<std::string> options{"-md", "sha1"};
        if (!attributes) options.push_back("-noattr");
        Bytes message = opensslSigned("rsa", options);
        // Flipping 0x20 turns the leading "T" (0x54) into "t" (0x74). The length stays the same,
        // so the DER remains valid and the message still decodes: the failure must come from the
        // digest or signature.
        auto at = std::search(message.begin(), message.end(), kContent.begin(), kContent.end());
        ASSERT_NE(at, message.end());
        *at ^= 0x20;
        Handle token;
        EXPECT_EQ(verify(message, nullptr, token.out()), 0);
        EXPECT_EQ(onlyStatus(token), VOREL_ERR_SIGNATURE);
    }
}

TEST_F(P7Test, ASignerWithoutCertificateVerifiesThroughTheAdditionalStore) {
    // -nocerts leaves only the signer's issuer and serial number in the message, so verification
    // has a name to look up but no public key.
    const Bytes message = opensslSigned("rsa", {"-md", "sha1", "-nocerts"});
    Handle token;
    EXPECT_EQ(verify(message, nullptr, token.out()), 0);
    EXPECT_EQ(onlyStatus(token), VOREL_ERR_NOT_FOUND);
    // -nocrl makes a signedData that only carries certificates, the form in which extra
    // certificates are handed over.
    vorel_test::mustRun(*folder, {"crl2pkcs7", "-nocrl", "-certfile", "@rsa.pem", "-outform", "DER", "-out", "@certs.p7"});
    const Bytes certs = folder->get("certs.p7");
    Handle extra;
    // A decode returns the content type number, 2 being signedData.
    ASSERT_EQ(Vorel_p7(extra.out(), context(), certs.data(), static_cast<int32_t>(certs.size())), 2);
    ASSERT_EQ(Vorel_token_certs(extra, nullptr, 0), 1);
    EXPECT_EQ(verify(message, extra, token.out()), 1);
    EXPECT_EQ(onlyStatus(token), 1);
}

TEST_F(P7Test, ASignerRevokedByItsIssuerIsRefused) {
    // A separate CA, because a revocation is recorded in the CA's database and would otherwise
    // reach the other tests' folder.
    vorel_test::OpensslFolder own;
    vorel_test::makeCa(own, "ca");
    vorel_test::makeIssued(own, "signer", "ca", "77");
    own.put("content.txt", kContent);
    // The order matters: a list generated before the revocation would not name serial number 77.
    vorel_test::mustRun(own, {"ca", "-config", "@ca.cnf", "-revoke", "@signer.pem"});
    vorel_test::mustRun(own, {"ca", "-config", "@ca.cnf", "-gencrl", "-out", "@ca.crl"});
    vorel_test::mustRun(own, {"crl2pkcs7", "-in", "@ca.crl", "-certfile", "@ca.pem", "-outform", "DER", "-out", "@crl.p7"});
    const Bytes message = signedIn(own, "signer", {"-md", "sha1"});
    const Bytes lists = own.get("crl.p7");
    Handle extra, token;
    ASSERT_EQ(Vorel_p7(extra.out(), context(), lists.data(), static_cast<int32_t>(lists.size())), 2);
    EXPECT_EQ(Vorel_token_crls(extra, nullptr, 0), 1);
    EXPECT_EQ(Vorel_token_certs(extra, nullptr, 0), 1);
    // The same message passes when no list is supplied, which shows that the refusal below is due
    // to the list and not to the signature.
    EXPECT_EQ(verify(message, nullptr, nullptr), 1);
    EXPECT_EQ(verify(message, extra, token.out()), 0);
    EXPECT_EQ(onlyStatus(token), VOREL_ERR_REVOKED);
}

// PKITS signs detached MIME parts; the part signed is put into the
// signedData as its content, which this library's verification reads.
Bytes attachedPkitsMessage(const std::string& name) {
    const std::string eml = vorel_test::readFile(vorel_test::vectorPath("x509/PKITS_data/smime/" + name));
    BIO* in = BIO_new_mem_buf(eml.data(), static_cast<int>(eml.size()));
    BIO* part = nullptr;
    // For a multipart message the signed part comes back in a BIO of its own, which is why the
    // input can be freed at once. An opaque message would leave part null and is rejected below.
    PKCS7* p7 = SMIME_read_PKCS7(in, &part);
    BIO_free(in);
    if (p7 == nullptr || part == nullptr) throw std::runtime_error("cannot read " + name);
    std::string signedPart;
    char chunk[4096];
    // BIO_read returns 0 or less at the end of the data, which ends the loop.
    for (int n; (n = BIO_read(part, chunk, sizeof chunk)) > 0;) signedPart.append(chunk, static_cast<size_t>(n));
    BIO_free(part);
    // The signer hashed the part with CR LF line ends.
    std::string canonical;
    for (size_t i = 0; i < signedPart.size(); ++i) {
        // Only a line feed that lacks its carriage return gets one: "a\nb\r\n" becomes
        // "a\r\nb\r\n". The test for index 0 keeps a leading line feed from reading before the
        // string.
        if (signedPart[i] == '\n' && (i == 0 || signedPart[i - 1] != '\r')) canonical += '\r';
        canonical += signedPart[i];
    }
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    // The set call copies the bytes. The string then belongs to the PKCS7 structure, and
    // PKCS7_free releases it, so it must not be freed here. Embedding the content does not disturb
    // the signature, which covers the content's digest or the signed attributes and not the outer
    // structure.
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(canonical.data()),
                          static_cast<int>(canonical.size()));
    p7->d.sign->contents->d.data = data;
    p7->detached = 0;
    // A null pointer makes i2d_PKCS7 allocate the buffer. It is independent of the structure, and
    // it is copied into the result before OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_PKCS7(p7, &der);
    PKCS7_free(p7);
    if (length <= 0) throw std::runtime_error("cannot encode " + name);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

TEST(P7Pkits, DsaSignedMessagesVerifyAndSha256OnesAreRefused) {
    const Bytes valid = attachedPkitsMessage("SignedValidDSASignaturesTest4.eml");
    EXPECT_EQ(verify(valid, nullptr, nullptr), 1);
    // Test 6's invalid signature is the signer's certificate's, made by the
    // DSA CA; the message's own signature is sound.
    const Bytes invalid = attachedPkitsMessage("SignedInvalidDSASignatureTest6.eml");
    Handle token;
    EXPECT_EQ(verify(invalid, nullptr, token.out()), 1);
    void* certs[4] = {};
    // The loop below looks at exactly two certificates, one of which must be the signer's.
    ASSERT_EQ(Vorel_token_certs(token, certs, 4), 2);
    void* signer = nullptr;
    Vorel_token_signerInfos(token, &signer, 1);
    const uint8_t* serial = nullptr;
    const int32_t serialLength = Vorel_signerInfo_serialNumber(signer, &serial);
    void* ee = nullptr;
    void* ca = nullptr;
    for (void* cert : {certs[0], certs[1]}) {
        const uint8_t* own = nullptr;
        // Lengths are compared first, so std::equal reads only when both serial numbers have the
        // same size. The two non-null checks after the loop show that exactly one certificate
        // matched: two matches would leave ca null, none would leave ee null.
        const bool isSigner = Vorel_cert_serialNumber(cert, &own) == serialLength &&
                              std::equal(own, own + serialLength, serial);
        (isSigner ? ee : ca) = cert;
    }
    ASSERT_NE(ee, nullptr);
    ASSERT_NE(ca, nullptr);
    // This is where the invalid signature shows. Message verification returned 1 above although
    // the signer's certificate does not verify under its CA, so a caller who needs the chain
    // checked has to do that separately.
    EXPECT_EQ(Vorel_x509_verify(ca, Vorel_cert_encoding(ee)), 0);

    for (const char* name : {"SignedAllCertificatesSamePolicyTest1.eml", "SignedAllCertificatesNoPoliciesTest2.eml"}) {
        SCOPED_TRACE(name);
        Handle none;
        // An unsupported digest refuses the whole message and gives no store, unlike a bad
        // signature, which gives 0 and a store with a status.
        EXPECT_EQ(verify(attachedPkitsMessage(name), nullptr, none.out()), VOREL_ERR_HASH_KIND);
        EXPECT_EQ(none.obj, nullptr);
    }
}

Bytes armoured(const std::string& relative) {
    const std::string text = vorel_test::readFile(vorel_test::vectorPath(relative));
    // The first pass has no output buffer and only asks for the size; the second decodes into it.
    const int32_t size = Vorel_decodeASCIIArmor(text.c_str(), nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_GT(size, 0);
    Bytes out(static_cast<size_t>(size));
    const int32_t n = Vorel_decodeASCIIArmor(text.c_str(), nullptr, nullptr, nullptr, out.data(), size);
    EXPECT_GT(n, 0);
    // The size of the first pass may exceed what is written, so the result is cut to the second
    // pass's count. EXPECT does not stop the function, hence the clamp that keeps a negative code
    // from becoming a huge size.
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
}

TEST(P7Vectors, CertificateBundlesDecode) {
    const std::string amazon = vorel_test::readFile(vorel_test::vectorPath("pkcs7/amazon-roots.der"));
    // Amazon Root CA 3 has an EC key, which this library does not have: it
    // is kept as a blob of the certificate type.
    struct Case {
        const char* what;
        Bytes message;
        int32_t certificates;
        int32_t blobs;
    };
    // The DER file is used as it is, while the PEM one goes through armoured() first.
    const Case cases[] = {
        {"amazon-roots.der", Bytes(amazon.begin(), amazon.end()), 1, 1},
        {"isrg.pem", armoured("pkcs7/isrg.pem"), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handle token;
        // A bundle is a signedData without signers, so the type is 2 and the signer count below is
        // 0.
        ASSERT_EQ(Vorel_p7(token.out(), context(), c.message.data(), static_cast<int32_t>(c.message.size())), 2);
        EXPECT_EQ(Vorel_token_certs(token, nullptr, 0), c.certificates);
        EXPECT_EQ(Vorel_token_signerInfos(token, nullptr, 0), 0);
        void* blob = nullptr;
        ASSERT_EQ(Vorel_token_blobs(token, &blob, 1), c.blobs);
        // Without a blob the pointer is still null and there is nothing more to inspect.
        if (c.blobs == 0) continue;
        const uint8_t* type = nullptr;
        ASSERT_EQ(Vorel_blob_type(blob, &type), 10);
        // The contents of identifier 1.2.840.113549.1.9.22.1, an X.509 certificate.
        EXPECT_EQ(vorel_test::hex(type, 10), "2a864886f70d01091601");
        const uint8_t* data = nullptr;
        const int32_t length = Vorel_blob_data(blob, &data);
        ASSERT_GT(length, 0);
        // The size according to the DER header equals the stored length, so the blob is one whole
        // certificate with nothing cut off or appended.
        EXPECT_EQ(Vorel_asn1_size(data), length);
    }
}

TEST(P7Content, EnvelopedContentIsNotExtracted) {
    const Bytes message = armoured("pkcs7/enveloped.pem");
    const int32_t length = static_cast<int32_t>(message.size());
    // Type 3 is envelopedData. It is recognised here and by the decode at the end, which returns
    // the same number, but extracting and verifying both refuse it.
    EXPECT_EQ(Vorel_p7_contentType(message.data(), length), 3);
    const uint8_t* content = nullptr;
    EXPECT_EQ(Vorel_p7_extract(message.data(), length, &content, nullptr, 0), VOREL_ERR_PKCS7);
    EXPECT_EQ(Vorel_p7_verify(context(), message.data(), length, nullptr, nullptr), VOREL_ERR_PKCS7);
    Handle token;
    EXPECT_EQ(Vorel_p7(token.out(), context(), message.data(), length), 3);
}

TEST(P7Content, DataContentInfos) {
    uint8_t out[64];
    // With null content the optional [0] part is left out: 2 header bytes and an 11-byte
    // identifier make 13.
    ASSERT_EQ(Vorel_p7_data(nullptr, 0, out, sizeof out), 13);
    EXPECT_EQ(vorel_test::hex(out, 13), "300b06092a864886f70d010701");
    // A buffer that is too small gives minus the number of missing bytes: 13 - 0 here, and 22 - 21
    // = 1 in the case further down.
    EXPECT_EQ(Vorel_p7_data(nullptr, 0, nullptr, 0), -13);
    const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    // 22 is 2 for the SEQUENCE header, 11 for the identifier, 2 for the [0] header, 2 for the
    // OCTET STRING header and 5 for the text.
    ASSERT_EQ(Vorel_p7_data(hello, 5, out, sizeof out), 22);
    EXPECT_EQ(vorel_test::hex(out, 22), "301406092a864886f70d010701a007040568656c6c6f");
    EXPECT_EQ(Vorel_p7_data(hello, 5, out, 21), -1);
    EXPECT_EQ(Vorel_p7_data(hello, -1, out, sizeof out), VOREL_ERR_BAD_ARGUMENT);
    const uint8_t* content = nullptr;
    int32_t type = 0;
    // This reads the 22 bytes written before the two refused calls, so those must not have spoiled
    // the buffer. The last argument is the content type the caller insists on: 0 takes what is
    // there, and 2 refuses this data content.
    EXPECT_EQ(Vorel_p7_extract(out, 22, &content, &type, 0), 5);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(Vorel_p7_extract(out, 22, &content, &type, 2), VOREL_ERR_WRONG_TYPE);
    // Read as DER, "h" is a tag and "e" (0x65) a length of 101, but only 3 bytes follow.
    EXPECT_EQ(Vorel_p7_contentType(hello, 5), VOREL_ERR_TRUNCATED);
    EXPECT_EQ(Vorel_p7_contentType(nullptr, 0), VOREL_ERR_BAD_ARGUMENT);
    // Well-formed DER whose identifier ends in 7.7, while the PKCS #7 content types are numbered
    // 7.1 to 7.6. The refusal is therefore about the type and not the encoding.
    const uint8_t other[] = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x07};
    EXPECT_EQ(Vorel_p7_contentType(other, sizeof other), VOREL_ERR_INVALID);
}

TEST_F(P7Test, SigningRefusesWhatItCannotSign) {
    Handle token, empty;
    void* cert = nullptr;
    signingStore(token.out(), "dsa", &cert);
    ASSERT_EQ(Vorel_p7(empty.out(), context(), nullptr, 0), 0);
    const auto* content = reinterpret_cast<const uint8_t*>(kContent.data());
    const auto length = static_cast<int32_t>(kContent.size());
    // Neither store has a signerInfo yet. The second holds a certificate and key, which shows that
    // having them is not enough: a signer has to be added explicitly.
    EXPECT_EQ(Vorel_p7_sign(empty, content, length, nullptr, 0, 0x10), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_p7_sign(token, content, length, nullptr, 0, 0x10), VOREL_ERR_BAD_ARGUMENT);
    struct Case {
        const char* what;
        int32_t flags;
        bool withCert;
        int32_t expected;
    };
    // 0x03 is the value that signs successfully with this DSA key further down, so the first row
    // fails only for want of a key. 0x23 adds 0x20 to it, which asks for RSA.
    const Case cases[] = {
        {"no key", 0x03, false, VOREL_ERR_NOT_FOUND},
        {"SHA-256", 0x04, true, VOREL_ERR_ARMOUR},
        {"DSA with MD5", 0x02, true, VOREL_ERR_HASH_KIND},
        {"DSA key as RSA", 0x23, true, VOREL_ERR_HASH_KIND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh store per row keeps an earlier row's signer from deciding the result.
        Handle store, signer;
        ASSERT_EQ(Vorel_p7(store.out(), context(), nullptr, 0), 0);
        const uint8_t* serial = nullptr;
        int32_t serialLength = Vorel_cert_serialNumber(cert, &serial);
        // A signer can be described by issuer and serial number alone; the context then takes the
        // certificate's place and no key is attached. Creating and adding the signer succeeds in
        // all rows, so the refusal comes only when signing.
        ASSERT_EQ(Vorel_signerInfo_params(signer.out(), c.withCert ? cert : context(), nullptr, c.flags,
                                          Vorel_cert_issuerName(cert), serial, serialLength, nullptr, nullptr),
                  0);
        ASSERT_EQ(Vorel_token_addSignerInfo(store, signer), 1);
        EXPECT_EQ(Vorel_p7_sign(store, content, length, nullptr, 0, 0x10), c.expected);
    }
    // Without flag bit 4 the content must be a ContentInfo.
    Handle store, signer;
    ASSERT_EQ(Vorel_p7(store.out(), context(), nullptr, 0), 0);
    // With a certificate given, issuer and serial number may be null.
    ASSERT_EQ(Vorel_signerInfo_params(signer.out(), cert, nullptr, 0x03, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(Vorel_token_addSignerInfo(store, signer), 1);
    // The plain text starts with "T" and is not a ContentInfo. Wrapped by Vorel_p7_data, its 29
    // bytes become 29 + 17 = 46, which fit into info.
    EXPECT_EQ(Vorel_p7_sign(store, content, length, nullptr, 0, 0), VOREL_ERR_BAD_ARGUMENT);
    uint8_t info[64];
    const int32_t infoLength = Vorel_p7_data(content, length, info, sizeof info);
    ASSERT_GT(infoLength, 0);
    // No buffer is given, so the negative result, negated, is the size to allocate. The call with
    // 10 bytes then checks that a buffer that is present but too small is refused as well.
    const int32_t needed = Vorel_p7_sign(store, info, infoLength, nullptr, 0, 0);
    ASSERT_LT(needed, 0);
    Bytes message(static_cast<size_t>(-needed));
    EXPECT_LT(Vorel_p7_sign(store, info, infoLength, message.data(), 10, 0), 0);
    // The r and s of a DSA signature are DER INTEGERs whose length varies from one signature to
    // the next, so fewer bytes may be written than were asked for, and the message is cut to the
    // actual count.
    const int32_t written = Vorel_p7_sign(store, info, infoLength, message.data(), -needed, 0);
    ASSERT_GT(written, 0);
    message.resize(static_cast<size_t>(written));
    // That store holds no certificate: the signing one brings it.
    EXPECT_EQ(verify(message, nullptr, nullptr), 0);
    EXPECT_EQ(verify(message, token, nullptr), 1);
}

TEST(P7Decode, BadInputGivesCleanErrors) {
    EXPECT_EQ(Vorel_p7_verify(context(), nullptr, 0, nullptr, nullptr), VOREL_ERR_BAD_ARGUMENT);
    Handle token;
    // The same null input that verification refuses is valid here and makes an empty store.
    EXPECT_EQ(Vorel_p7(token.out(), context(), nullptr, 0), 0);
    EXPECT_EQ(Vorel_getType(token), VOREL_TYPE_P7);
    // signedData of version 2.
    const Bytes version2 = vorel_test::unhex("301a06092a864886f70d010702a00d300b0201023100300206003100");
    // The lengths add up: 3 for the version, 2 for the empty digest set, 4 for the inner content
    // and 2 for the empty signer set make 0x0B. The refusal is therefore not caused by truncation.
    EXPECT_EQ(Vorel_p7(token.out(), context(), version2.data(), static_cast<int32_t>(version2.size())),
              VOREL_ERR_DECODE);
    // The handle held the empty store before this call; after the failure it must be null, not
    // still point to the earlier one.
    EXPECT_EQ(token.obj, nullptr);
}

}  // namespace
