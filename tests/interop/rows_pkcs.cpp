// Rows of the message formats: PKCS #7 signedData both ways (openssl smime
// -sign and -verify), certificate bundles of openssl crl2pkcs7, and PFX
// files of openssl pkcs12 -export.
#include <gtest/gtest.h>

#include <stdexcept>

#include "InteropKit.h"
#include "PkcsMaterial.h"
#include "vorel.h"

namespace interop {
namespace {

using vorel_test::Handle;

// The length is 29 bytes with its trailing newline. The file content.txt, the digest in
// attributesFor and the comparisons after extraction share this one string, so a change here
// carries through both directions of the signedData rows.
const std::string kContent = "The content that was signed.\n";

void* context() { return vorel_test::sharedContext(); }

// A CA with an RSA and a DSA-1024/160 signer, and the content file.
void signers(const OpensslFolder& folder) {
    // The rows rely on the names used here: they read ca.pem, ca.cnf, rsa.pem, rsa.key, dsa.pem
    // and dsa.key from the folder afterwards. The CA is made before the two certificates that name
    // it as their issuer.
    vorel_test::makeCa(folder, "ca");
    vorel_test::makeIssued(folder, "rsa", "ca", "1234");
    vorel_test::makeIssued(folder, "dsa", "ca", "5678", vorel_test::dsaKeyArgs(folder));
    folder.put("content.txt", kContent);
}

// Authenticated attributes carrying contentType data and the content's
// messageDigest.
Bytes attributesFor(int32_t hash) {
    // A hash number other than VOREL_HASH_MD5 falls through to SHA-1, so a row with a third digest
    // would need a branch here.
    const Bytes digest = vorel_test::evpDigest(hash == VOREL_HASH_MD5 ? "md5" : "sha1", bytesOf(kContent));
    const auto n = static_cast<uint8_t>(digest.size());
    // The DER lengths are computed by hand. The inner set holds the octet string, 2 + n bytes. The
    // sequence adds the 11-byte object identifier and the set's own 2-byte header, which gives 15
    // + n. SHA-1 with n = 20 gives 35 and 22, MD5 with n = 16 gives 31 and 18. The one-byte form
    // holds for lengths below 128.
    Bytes messageDigest{0x30, static_cast<uint8_t>(15 + n), 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                        0x01, 0x09, 0x04, 0x31, static_cast<uint8_t>(2 + n), 0x04, n};
    messageDigest.insert(messageDigest.end(), digest.begin(), digest.end());
    const Bytes contentType = vorel_test::unhex("301806092a864886f70d010903310b06092a864886f70d010701");
    // The outer length is 26 + 37 = 63 for SHA-1 and 59 for MD5, still within the one-byte form.
    // contentType goes in first because DER sorts the members of a SET OF by their encodings, and
    // 30 18 comes before 30 23 or 30 1F.
    Bytes set{0x31, static_cast<uint8_t>(contentType.size() + messageDigest.size())};
    set.insert(set.end(), contentType.begin(), contentType.end());
    set.insert(set.end(), messageDigest.begin(), messageDigest.end());
    return set;
}

}  // namespace

// Signs content.txt with openssl once per table row, then has the library verify the message,
// count its signers and certificates, and take the content out again.
void pkcs7SignedToUs(const OpensslFolder& folder) {
    signers(folder);
    const struct {
        const char* signer;
        std::vector<std::string> options;
        // The number of certificates the message should carry: the signer's own, and one more
        // where -certfile adds the CA.
        int32_t certificates;
    } cases[] = {
        {"rsa", {"-md", "sha1"}, 1},
        {"rsa", {"-md", "md5"}, 1},
        {"rsa", {"-md", "sha1", "-noattr"}, 1},
        {"rsa", {"-md", "md5", "-noattr"}, 1},
        {"rsa", {"-md", "sha1", "-certfile", "@ca.pem"}, 2},
        {"dsa", {"-md", "sha1"}, 1},
        {"dsa", {"-md", "sha1", "-noattr"}, 1},
    };
    for (const auto& c : cases) {
        // -nodetach keeps the content inside the message, which Vorel_p7_extract needs below.
        // -binary stops openssl from turning line ends into CRLF, which would change both the
        // content and its digest.
        std::vector<std::string> args{"smime", "-sign", "-in", "@content.txt", "-signer", std::string("@") + c.signer + ".pem",
                                      "-inkey", std::string("@") + c.signer + ".key", "-nodetach", "-binary",
                                      "-outform", "DER", "-out", "@signed.p7"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        mustRun(folder, args);
        const Bytes message = folder.get("signed.p7");
        const auto length = static_cast<int32_t>(message.size());
        // Each row starts with -md and the digest's name, so options[1] exists. The third option
        // is looked at after a size check, as two of the rows have just two.
        SCOPED_TRACE(std::string(c.signer) + " " + c.options[1] + (c.options.size() > 2 ? " " + c.options[2] : ""));
        Handle token;
        EXPECT_EQ(Vorel_p7_verify(context(), message.data(), length, nullptr, token.out()), 1);
        void* signer = nullptr;
        // This is an assertion because the next line uses the signer it fetches.
        ASSERT_EQ(Vorel_token_signerInfos(token, &signer, 1), 1);
        EXPECT_EQ(Vorel_signerInfo_status(signer), 1);
        EXPECT_EQ(Vorel_token_certs(token, nullptr, 0), c.certificates);
        const uint8_t* content = nullptr;
        int32_t innerType = 0;
        // The size has to match before the next check runs, because that check reads
        // kContent.size() bytes through the returned pointer.
        ASSERT_EQ(Vorel_p7_extract(message.data(), length, &content, &innerType, 2),
                  static_cast<int32_t>(kContent.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(content), kContent.size()), kContent);
        EXPECT_EQ(innerType, 1);
    }
}

// Builds a token from openssl's certificate and key, signs with it, and lets openssl verify the
// result. The token must hold the certificate, the private key and the signer info before
// Vorel_p7_sign is called.
void pkcs7SignedToOpenssl(const OpensslFolder& folder) {
    signers(folder);
    const struct {
        const char* signer;
        int32_t flags;
        bool attributes;
    } cases[] = {
        {"rsa", 0x23, false}, {"rsa", 0x22, false}, {"rsa", 0x23, true},
        {"rsa", 0x22, true},  {"dsa", 0x03, false}, {"dsa", 0x03, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signer) + " flags " + std::to_string(c.flags) + (c.attributes ? " attributes" : ""));
        const Bytes certificate = vorel_test::derOf(folder, "x509", std::string(c.signer) + ".pem");
        const Bytes key = vorel_test::pkcs8Of(folder, std::string(c.signer) + ".key");
        Handle token, cert, privateKey, signer;
        ASSERT_EQ(Vorel_p7(token.out(), context(), nullptr, 0), 0);
        // No length goes with the certificate, so its extent has to come from its own DER header.
        // The same holds for the attributes handed to Vorel_signerInfo_params.
        ASSERT_EQ(Vorel_cert(cert.out(), context(), certificate.data()), 0);
        ASSERT_EQ(Vorel_importKey(privateKey.out(), context(), 2, key.data(), static_cast<int32_t>(key.size())), 0);
        ASSERT_EQ(Vorel_token_addCert(token, cert), 1);
        void* member = nullptr;
        ASSERT_EQ(Vorel_token_addKey(&member, token, privateKey), 1);
        // The low three bits of the flags pick the digest: 0x23 and 0x03 leave 3, 0x22 leaves 2.
        // These are the hash numbers that rows_public_key.cpp pairs with -sha1 and -md5. The set
        // is built for every row but passed on where the row asks for attributes.
        const Bytes attributes = attributesFor(c.flags & 7);
        ASSERT_EQ(Vorel_signerInfo_params(signer.out(), cert, nullptr, c.flags, nullptr, nullptr, 0,
                                          c.attributes ? attributes.data() : nullptr, nullptr),
                  0);
        ASSERT_EQ(Vorel_token_addSignerInfo(token, signer), 1);
        const auto* content = reinterpret_cast<const uint8_t*>(kContent.data());
        const auto contentLength = static_cast<int32_t>(kContent.size());
        // Raw content, wrapped as data (flags bit 4).
        const int32_t needed = Vorel_p7_sign(token, content, contentLength, nullptr, 0, 0x10);
        // With no buffer the call reports the space it needs as a negative number, so a result of
        // -900 would mean a buffer of 900 bytes.
        ASSERT_LT(needed, 0);
        Bytes message(static_cast<size_t>(-needed));
        const int32_t length = Vorel_p7_sign(token, content, contentLength, message.data(), -needed, 0x10);
        ASSERT_GT(length, 0);
        // The message is cut to the length the second call returned. The DER size of a DSA
        // signature varies from one signing to the next, so the first answer need not be exact.
        message.resize(static_cast<size_t>(length));
        folder.put("ours.p7", message);
        // -noverify leaves out the certificate chain, so this run tests the signature and the
        // content alone. The next run adds the chain up to ca.pem, which tells a bad signature
        // apart from a chain problem. There -purpose any lifts the check for an e-mail signing
        // certificate.
        mustRun(folder, {"smime", "-verify", "-inform", "DER", "-binary", "-noverify", "-in", "@ours.p7", "-out",
                         "@out.txt"});
        EXPECT_EQ(folder.text("out.txt"), kContent);
        mustRun(folder, {"smime", "-verify", "-inform", "DER", "-binary", "-CAfile", "@ca.pem", "-purpose", "any", "-in",
                         "@ours.p7", "-out", "@out.txt"});
        // The library also has to accept its own message, here without handing back a token.
        EXPECT_EQ(Vorel_p7_verify(context(), message.data(), length, nullptr, nullptr), 1);
    }
}

void pkcs7CertificatesToUs(const OpensslFolder& folder) {
    signers(folder);
    // crl2pkcs7 reads ca.crl in the next step, so the list has to be written first.
    mustRun(folder, {"ca", "-config", "@ca.cnf", "-gencrl", "-out", "@ca.crl"});
    mustRun(folder, {"crl2pkcs7", "-in", "@ca.crl", "-certfile", "@ca.pem", "-certfile", "@rsa.pem", "-certfile",
                     "@dsa.pem", "-outform", "DER", "-out", "@bundle.p7"});
    const Bytes bundle = folder.get("bundle.p7");
    Handle token;
    ASSERT_EQ(Vorel_p7(token.out(), context(), bundle.data(), static_cast<int32_t>(bundle.size())), 2);
    void* certs[3] = {};
    // The order matters: the certificates are expected as they were named to openssl, CA, RSA,
    // DSA, and certs[2] below is taken to be the DSA one.
    ASSERT_EQ(Vorel_token_certs(token, certs, 3), 3);
    EXPECT_EQ(Vorel_token_crls(token, nullptr, 0), 1);
    // crl2pkcs7 writes signedData without a signature, hence no signer infos. A null array with
    // capacity 0 asks for the count alone.
    EXPECT_EQ(Vorel_token_signerInfos(token, nullptr, 0), 0);
    EXPECT_EQ(Vorel_getType(Vorel_cert_subjectPublicKey(certs[2])), VOREL_TYPE_DSA_PUBLIC);
}

void pkcs12ToUs(const OpensslFolder& folder) {
    mustRun(folder, {"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "@key.pem", "-out", "@cert.pem",
                     "-subj", "/CN=Export", "-days", "30"});
    const struct {
        std::vector<std::string> options;
        const char* label;
        // The expected parts value from Vorel_p12_info: 1 where -certpbe names a cipher, 0 where
        // it is NONE and the certificate is stored unencrypted.
        int32_t parts;
    } cases[] = {
        {{"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1", "-name", "x"}, "x", 1},
        {{"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"}, nullptr, 1},
        {{"-keypbe", "PBE-SHA1-2DES", "-certpbe", "PBE-SHA1-2DES", "-macalg", "sha1", "-name", "x"}, "x", 1},
        {{"-keypbe", "PBE-SHA1-3DES", "-certpbe", "NONE", "-macalg", "sha1", "-name", "x"}, "x", 0},
        {{"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1", "-nomaciter"}, nullptr, 1},
    };
    // The password's BMPString form with its terminator: "test".
    const Bytes password = vorel_test::unhex("00740065007300740000");
    for (const auto& c : cases) {
        std::vector<std::string> args{"pkcs12", "-export", "-in", "@cert.pem", "-inkey", "@key.pem", "-passout",
                                      "pass:test", "-out", "@out.p12"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        mustRun(folder, args);
        const Bytes pfx = folder.get("out.p12");
        // The trace shows the key cipher, the certificate cipher and the last option, which tells
        // apart the rows that share both ciphers.
        SCOPED_TRACE(c.options[1] + " " + c.options[3] + " " + c.options.back());
        Handle token;
        ASSERT_EQ(Vorel_p12(token.out(), context(), pfx.data(), password.data(), static_cast<int32_t>(password.size())),
                  0);
        EXPECT_EQ(Vorel_getType(token), VOREL_TYPE_P12);
        void* cert = nullptr;
        ASSERT_EQ(Vorel_token_certs(token, &cert, 1), 1);
        // No loose keys are expected, because the private key is reached through its certificate
        // two lines below.
        EXPECT_EQ(Vorel_token_keys(token, nullptr, 0), 0);
        EXPECT_EQ(Vorel_token_blobs(token, nullptr, 0), 0);
        void* key = Vorel_cert_subjectPrivateKey(cert);
        EXPECT_EQ(Vorel_getType(key), VOREL_TYPE_RSA_PRIVATE);
        EXPECT_EQ(Vorel_isKeyPair(Vorel_cert_subjectPublicKey(cert), key), 1);
        if (c.label == nullptr) {
            // Without -name the file has no friendly name, and the label must then be null rather
            // than an empty string.
            EXPECT_EQ(Vorel_label_utf8(cert), nullptr);
        } else {
            ASSERT_NE(Vorel_label_utf8(cert), nullptr);
            EXPECT_STREQ(Vorel_label_utf8(cert), c.label);
        }
        // The values start at -1 so that an output the call leaves unwritten fails the checks
        // below.
        int32_t macIterations = -1, parts = -1, bags = -1;
        ASSERT_EQ(Vorel_p12_info(token, &macIterations, &parts, &bags), 0);
        // One is the lowest legal count and the one -nomaciter produces, so the bound admits that
        // row too.
        EXPECT_GE(macIterations, 1);
        EXPECT_EQ(parts, c.parts);
        // One bag for the certificate and one for the key, whatever the encryption.
        EXPECT_EQ(bags, 2);
    }
}

}  // namespace interop
