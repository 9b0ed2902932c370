// The row of a chain across formats: a key we generate and export as
// PKCS #8; openssl signs a certification request and a certificate with it,
// which we verify, and bundles key and certificate into a PFX that we open.
#include <gtest/gtest.h>

#include <stdexcept>

#include "InteropKit.h"
#include "vorel.h"

namespace interop {
namespace {

using vorel_test::Handle;
using vorel_test::hex;

Bytes exported(const void* key, int32_t kind) {
    int32_t size = Vorel_exportKey(key, kind, nullptr, 0);
    if (size >= 0) throw std::runtime_error("no export size: " + std::to_string(size));
    Bytes out(static_cast<size_t>(-size));
    if (Vorel_exportKey(key, kind, out.data(), -size) != -size) throw std::runtime_error("export failed");
    return out;
}

}  // namespace

void chainToOpensslToUs(const OpensslFolder& folder) {
    void* context = vorel_test::sharedContext();
    Handle key;
    ASSERT_EQ(Vorel_rsaKeyGen(key.out(), context, 1024, Vorel_RSA_PUB_EXP_FERMAT4), 0);
    folder.put("ours.p8", exported(key, 2));
    mustRun(folder, {"pkey", "-inform", "DER", "-in", "@ours.p8", "-out", "@ours.pem"});
    const Bytes ourPublic = exported(key, 3);

    // The request openssl signs with our key.
    mustRun(folder, {"req", "-new", "-key", "@ours.pem", "-subj", "/O=Interop/CN=chain", "-sha1", "-outform", "DER",
                     "-out", "@req.der"});
    Bytes request = folder.get("req.der");
    Handle requested;
    const uint8_t* subject = nullptr;
    int32_t subjectLength = 0;
    ASSERT_EQ(Vorel_p10_decodeAndVerify(requested.out(), context, &subject, &subjectLength, request.data()), 1);
    EXPECT_EQ(hex(exported(requested, 3)), hex(ourPublic));
    ASSERT_GT(subjectLength, 0);

    // The certificate openssl signs with it, for the request's subject.
    mustRun(folder, {"x509", "-req", "-inform", "DER", "-in", "@req.der", "-signkey", "@ours.pem", "-sha1", "-days", "2",
                     "-outform", "DER", "-out", "@cert.der"});
    Bytes der = folder.get("cert.der");
    Handle cert;
    ASSERT_EQ(Vorel_cert(cert.out(), context, der.data()), 0);
    EXPECT_EQ(Vorel_x509_verify(key, der.data()), 1);
    EXPECT_EQ(Vorel_cert_isSignerOf(cert, cert), 1);
    EXPECT_EQ(hex(Vorel_cert_subjectName(cert), static_cast<size_t>(subjectLength)),
              hex(subject, static_cast<size_t>(subjectLength)));
    EXPECT_EQ(hex(exported(Vorel_cert_subjectPublicKey(cert), 3)), hex(ourPublic));

    // Both in a PFX of openssl's, opened by us.
    mustRun(folder, {"x509", "-inform", "DER", "-in", "@cert.der", "-out", "@cert.pem"});
    mustRun(folder, {"pkcs12", "-export", "-in", "@cert.pem", "-inkey", "@ours.pem", "-passout", "pass:chain",
                     "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1", "-out", "@bundle.p12"});
    Bytes pfx = folder.get("bundle.p12");
    // "chain" as a BMPString with its terminator.
    const Bytes password = vorel_test::unhex("0063006800610069006e0000");
    Handle token;
    ASSERT_EQ(Vorel_p12(token.out(), context, pfx.data(), password.data(), static_cast<int32_t>(password.size())), 0);
    void* opened = nullptr;
    ASSERT_EQ(Vorel_token_certs(token, &opened, 1), 1);
    EXPECT_EQ(hex(Vorel_cert_encoding(opened), der.size()), hex(der));
    void* privateKey = Vorel_cert_subjectPrivateKey(opened);
    ASSERT_NE(privateKey, nullptr);
    EXPECT_EQ(hex(exported(privateKey, 1)), hex(exported(key, 1)));
}

}  // namespace interop
