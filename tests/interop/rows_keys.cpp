// Rows of keys, certificates and requests: the DER key forms openssl writes
// and reads (PKCS #1, PKCS #8, SubjectPublicKeyInfo, signed public key and
// challenge), certification requests both ways, and certificates we sign
// again or sign anew.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "InteropKit.h"
#include "vorel.h"
#include "vorel_asn1.h"

namespace interop {
namespace {

using vorel_test::Handle;
using vorel_test::hex;
using vorel_test::sharedContext;

// These flags must name the same digest as the openssl option they are paired with, since
// certificateSignatureToOpenssl compares whole certificates byte for byte.
constexpr int32_t kMd5V15 = 0x20 | 2;
constexpr int32_t kSha1V15 = 0x20 | 3;

// Asks for the size with a null buffer, which comes back negated, then exports into exactly that
// much room. For a 294-byte key the first call gives -294 and the second, given 294, must return
// 294. A first result of zero or more is taken as a refusal.
Bytes exported(const void* key, int32_t kind) {
    int32_t needed = Vorel_exportKey(key, kind, nullptr, 0);
    if (needed >= 0) throw std::runtime_error("export refused: " + std::to_string(needed));
    Bytes out(static_cast<size_t>(-needed));
    if (Vorel_exportKey(key, kind, out.data(), -needed) != -needed) throw std::runtime_error("export failed");
    return out;
}

// The kinds used in these rows are 1 for PKCS #1, 2 for PKCS #8, 3 for SubjectPublicKeyInfo, 4 for
// a signed public key and challenge, 5 for a certification request, 6 for a certificate and 7 for
// the parameters alone.
void import(Handle& key, int32_t kind, const Bytes& der) {
    ASSERT_EQ(Vorel_importKey(key.out(), sharedContext(), kind, der.data(), static_cast<int32_t>(der.size())), 0);
}

// A Diffie-Hellman key over parameters openssl generates, whose private
// value is as long as p.
const std::string& opensslGeneratedDhKey() {
    static const std::string key = [] {
        OpensslFolder folder;
        mustRun(folder, {"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "dh_paramgen_prime_len:512", "-out",
                         "@params"});
        mustRun(folder, {"genpkey", "-paramfile", "@params", "-out", "@key"});
        return folder.text("key");
    }();
    return key;
}

// The rows derive the other forms from privateType: one less is the public type, two less the
// parameters type. RSA has no parameters, so the rows that subtract two skip it first. pem is a
// function so that openssl runs when a row first needs the key, not while the table is
// initialised.
struct Family {
    const char* name;
    const std::string& (*pem)();
    int32_t privateType;
};

// Gives opensslDhKey the signature without arguments that Family::pem needs.
const std::string& dhGroupKey() { return opensslDhKey(0); }

const Family kFamilies[] = {
    {"RSA", opensslRsaKey, VOREL_TYPE_RSA_PRIVATE},
    {"DSA", opensslDsaKey, VOREL_TYPE_DSA_PRIVATE},
    {"DH group", dhGroupKey, VOREL_TYPE_DH_PRIVATE},
    {"DH generated", opensslGeneratedDhKey, VOREL_TYPE_DH_PRIVATE},
};

// openssl's DER of the key file "key" in the folder.
Bytes opensslDer(const OpensslFolder& folder, const std::vector<std::string>& args) {
    // args starts with the openssl subcommand, and the caller must have put "key" in the folder.
    // The result also stays there as "der", which publicKeyInfoToUs reads a second time.
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-in", "@key", "-outform", "DER", "-out", "@der"});
    mustRun(folder, all);
    return folder.get("der");
}

// Runs an encoder twice: with a null buffer it returns the negated bound, then it fills the end of
// the buffer and returns where the output starts. The bound may exceed the real size, as a DSA
// signature varies in length. With a bound of 300 and 296 bytes written, start is 4 and bytes 4 to
// 299 are kept.
Bytes formatted(const std::function<int32_t(uint8_t*, int32_t)>& format) {
    int32_t bound = format(nullptr, 0);
    if (bound >= 0) throw std::runtime_error("no size: " + std::to_string(bound));
    Bytes out(static_cast<size_t>(-bound));
    int32_t start = format(out.data(), -bound);
    if (start < 0) throw std::runtime_error("format failed: " + std::to_string(start));
    return Bytes(out.begin() + start, out.end());
}

// The to-be-signed part of a signed structure.
const uint8_t* toBeSigned(const Bytes& der) {
    // A signed structure is a SEQUENCE of the signed part, an algorithm and a BIT STRING. Only the
    // first is handed back, because Vorel_x509_sign produces the other two anew.
    Vorel_asn1Item items[1];
    if (Vorel_asn1_scan("30(30[0+]30:03:)", der.data(), static_cast<int32_t>(der.size()), items) < 0)
        throw std::runtime_error("not a signed structure");
    return items[0].pointer;
}

}  // namespace

void rsaPkcs1KeyToUs(const OpensslFolder& folder) {
    folder.put("key", opensslRsaKey());
    Handle ours, theirs;
    import(ours, 1, opensslDer(folder, {"rsa", "-traditional"}));
    ourKey(theirs, opensslRsaKey(), VOREL_TYPE_RSA_PRIVATE);
    // A result of 3 is expected when both objects hold the same key; publicKeyInfoToUs expects 2
    // where one side has the parameters only.
    EXPECT_EQ(Vorel_compare(ours, theirs), 3);
}

void rsaPkcs1KeyToOpenssl(const OpensslFolder& folder) {
    folder.put("key", opensslRsaKey());
    Handle key;
    ourKey(key, opensslRsaKey(), VOREL_TYPE_RSA_PRIVATE);
    // DER allows one encoding of the same numbers, so the bytes can be compared directly.
    EXPECT_EQ(hex(exported(key, 1)), hex(opensslDer(folder, {"rsa", "-traditional"})));
    // A key of our own making passes openssl's check.
    Handle generated;
    // The key above had openssl's numbers; here the library chooses them, so openssl's check tests
    // how they fit together.
    ASSERT_EQ(Vorel_rsaKeyGen(generated.out(), sharedContext(), 1024, Vorel_RSA_PUB_EXP_FERMAT4), 0);
    folder.put("ours", exported(generated, 1));
    EXPECT_NE(mustRun(folder, {"rsa", "-inform", "DER", "-in", "@ours", "-check", "-noout"}).find("RSA key ok"),
              std::string::npos);
}

void privateKeyInfoToUs(const OpensslFolder& folder) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        folder.put("key", f.pem());
        Handle ours, theirs;
        import(ours, 2, opensslDer(folder, {"pkcs8", "-topk8", "-nocrypt"}));
        ourKey(theirs, f.pem(), f.privateType);
        // Kind 2 serves all the families, so the type has to come from the algorithm named in the
        // data. This also shows that the private form was made.
        EXPECT_EQ(Vorel_getType(ours), f.privateType);
        EXPECT_EQ(Vorel_compare(ours, theirs), 3);
    }
}

void privateKeyInfoToOpenssl(const OpensslFolder& folder) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        folder.put("key", f.pem());
        Handle key;
        ourKey(key, f.pem(), f.privateType);
        EXPECT_EQ(hex(exported(key, 2)), hex(opensslDer(folder, {"pkcs8", "-topk8", "-nocrypt"})));
    }
    Handle dsa;
    ASSERT_EQ(Vorel_dsaKeyGen(dsa.out(), sharedContext(), nullptr, 1024), 0);
    folder.put("ours", exported(dsa, 2));
    // The output is not looked at here; the verdict rests on mustRun.
    mustRun(folder, {"pkey", "-inform", "DER", "-in", "@ours", "-check", "-noout"});
}

void publicKeyInfoToUs(const OpensslFolder& folder) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        folder.put("key", f.pem());
        Handle ours, theirs;
        import(ours, 3, opensslDer(folder, {"pkey", "-pubout"}));
        // A SubjectPublicKeyInfo has no private value, so the expected key is built in its public
        // form.
        ourKey(theirs, f.pem(), f.privateType - 1);
        EXPECT_EQ(Vorel_compare(ours, theirs), 3);
        if (f.privateType == VOREL_TYPE_RSA_PRIVATE) continue;
        // The parameters alone: the AlgorithmIdentifier that opens the key info.
        Bytes spki = folder.get("der");
        const uint8_t* inner = spki.data();
        // Moves inner past the outer tag and length to the first element inside. With a header of
        // 30 82 01 b8, inner ends up 4 bytes into spki.
        asn1_rdLen(&inner, nullptr);
        Handle params;
        import(params, 7, Bytes(inner, inner + Vorel_asn1_size(inner)));
        EXPECT_EQ(Vorel_getType(params), f.privateType - 2);
        // The parameters agree but params has no public value, hence 2 and not 3.
        EXPECT_EQ(Vorel_compare(params, theirs), 2);
    }
}

void publicKeyInfoToOpenssl(const OpensslFolder& folder) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        folder.put("key", f.pem());
        Handle key;
        ourKey(key, f.pem(), f.privateType);
        Bytes spki = opensslDer(folder, {"pkey", "-pubout"});
        // The key object is the private one: exporting kind 3 from it must give the public part
        // alone, byte for byte as openssl writes it.
        EXPECT_EQ(hex(exported(key, 3)), hex(spki));
        if (f.privateType == VOREL_TYPE_RSA_PRIVATE) continue;
        // The parameters: the AlgorithmIdentifier that opens the key info.
        const uint8_t* inner = spki.data();
        asn1_rdLen(&inner, nullptr);
        EXPECT_EQ(hex(exported(key, 7)), hex(inner, static_cast<size_t>(Vorel_asn1_size(inner))));
    }
}

void spkacToUs(const OpensslFolder& folder) {
    folder.put("key", opensslRsaKey());
    std::string out = mustRun(folder, {"spkac", "-key", "@key", "-challenge", "hello"});
    ASSERT_EQ(out.rfind("SPKAC=", 0), 0u) << out;
    // Drops the six characters of "SPKAC=".
    std::string text = out.substr(6);
    // The call with a null output gives the room to reserve, and the second call returns the count
    // really decoded, to which the buffer is then cut.
    Bytes der(static_cast<size_t>(Vorel_decodeBase64(text.data(), static_cast<int32_t>(text.size()), nullptr)));
    der.resize(static_cast<size_t>(Vorel_decodeBase64(text.data(), static_cast<int32_t>(text.size()), der.data())));
    Handle ours, theirs;
    import(ours, 4, der);
    ourKey(theirs, opensslRsaKey(), VOREL_TYPE_RSA_PUBLIC);
    EXPECT_EQ(Vorel_compare(ours, theirs), 3);
}

void certRequestToUs(const OpensslFolder& folder) {
    for (const Family& f : kFamilies) {
        // A request is signed with the key it carries, which a Diffie-Hellman key cannot do.
        if (f.privateType == VOREL_TYPE_DH_PRIVATE) continue;
        SCOPED_TRACE(f.name);
        folder.put("key", f.pem());
        mustRun(folder, {"req", "-new", "-key", "@key", "-subj", "/C=US/O=Vorel/CN=requested", "-sha1", "-outform",
                         "DER", "-out", "@req"});
        Bytes der = folder.get("req");
        Handle key, kind5, theirs;
        const uint8_t* subject = nullptr;
        int32_t subjectLength = 0;
        // The result is 1 when the signature verifies under the request's own key, which is
        // returned along with the subject.
        EXPECT_EQ(Vorel_p10_decodeAndVerify(key.out(), sharedContext(), &subject, &subjectLength, der.data()), 1);
        ourKey(theirs, f.pem(), f.privateType - 1);
        EXPECT_EQ(Vorel_compare(key, theirs), 3);
        import(kind5, 5, der);
        EXPECT_EQ(Vorel_compare(kind5, theirs), 3);
        char text[128];
        Vorel_x500name_utf8(subject, text, sizeof text);
        // The text form starts from the last part of the name, so /C=US/O=Vorel/CN=requested comes
        // out with CN first.
        EXPECT_STREQ(text, "CN=requested,O=Vorel,C=US");
    }
}

void certRequestToOpenssl(const OpensslFolder& folder) {
    // C=US, CN=ours as a Name.
    const Bytes name = vorel_test::unhex("301c310b3009060355040613025553310d300b06035504030c046f757273");
    for (const Family& f : kFamilies) {
        if (f.privateType == VOREL_TYPE_DH_PRIVATE) continue;
        // DSA keys go through both flag values too, and each request has to verify.
        for (int32_t flags : {kMd5V15, kSha1V15}) {
            SCOPED_TRACE(testing::Message() << f.name << " " << flags);
            Handle key;
            ourKey(key, f.pem(), f.privateType);
            folder.put("req", formatted([&](uint8_t* buffer, int32_t offset) {
                return Vorel_p10_encodeAndSign(key, flags, 0, name.data(), nullptr, buffer, offset);
            }));
            // Uses run and not mustRun, so that a rejected request reports openssl's error text
            // together with the family and flags.
            vorel_test::ProgramResult r = folder.run({"req", "-inform", "DER", "-in", "@req", "-verify", "-noout",
                                                      "-subject", "-nameopt", "RFC2253"});
            EXPECT_EQ(r.status, 0) << r.err;
            // Both streams are searched, so it does not matter which of them openssl prints the
            // verdict to.
            EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.out << r.err;
            // RFC2253 order reverses the encoded name, which holds C=US before CN=ours.
            EXPECT_NE(r.out.find("CN=ours,C=US"), std::string::npos) << r.out;
        }
    }
}

void certificateKeyToUs(const OpensslFolder& folder) {
    for (const Family& f : kFamilies) {
        if (f.privateType == VOREL_TYPE_DH_PRIVATE) continue;
        SCOPED_TRACE(f.name);
        folder.put("key", f.pem());
        mustRun(folder, {"req", "-x509", "-new", "-key", "@key", "-subj", "/CN=self", "-sha1", "-days", "2",
                         "-outform", "DER", "-out", "@cert"});
        Bytes der = folder.get("cert");
        Handle key, theirs, cert;
        import(key, 6, der);
        ourKey(theirs, f.pem(), f.privateType - 1);
        EXPECT_EQ(Vorel_compare(key, theirs), 3);
        ASSERT_EQ(Vorel_cert(cert.out(), sharedContext(), der.data()), 0);
        // The certificate is self-signed, so it serves as its own issuer here.
        EXPECT_EQ(Vorel_x509_verify(cert, der.data()), 1);
    }
}

void certificateSignatureToOpenssl(const OpensslFolder& folder) {
    // RSA with MD5 and SHA-1: the signed part signed again gives openssl's bytes.
    folder.put("key", opensslRsaKey());
    Handle rsa;
    ourKey(rsa, opensslRsaKey(), VOREL_TYPE_RSA_PRIVATE);
    for (const char* digest : {"-md5", "-sha1"}) {
        SCOPED_TRACE(digest);
        mustRun(folder, {"req", "-x509", "-new", "-key", "@key", "-subj", "/CN=again", digest, "-days", "2",
                         "-outform", "DER", "-out", "@cert"});
        Bytes der = folder.get("cert");
        // The second character tells the options apart: 'm' in "-md5", 's' in "-sha1". The signed
        // part already names its algorithm, so the flags must agree with it.
        int32_t flags = digest[1] == 'm' ? kMd5V15 : kSha1V15;
        Bytes again = formatted([&](uint8_t* buffer, int32_t offset) {
            return Vorel_x509_sign(rsa, flags, 0, toBeSigned(der), buffer, offset);
        });
        // PKCS #1 v1.5 signatures use no random input, so the same key, digest and signed part
        // give the same bytes.
        EXPECT_EQ(hex(again), hex(der));
    }
    // DSA: openssl's certificate signed anew by us (a new nonce) still
    // verifies as its own issuer.
    folder.put("key", opensslDsaKey());
    Handle dsa, cert;
    ourKey(dsa, opensslDsaKey(), VOREL_TYPE_DSA_PRIVATE);
    mustRun(folder, {"req", "-x509", "-new", "-key", "@key", "-subj", "/CN=dsa", "-sha1", "-days", "2", "-outform",
                     "DER", "-out", "@cert"});
    Bytes der = folder.get("cert");
    ASSERT_EQ(Vorel_cert(cert.out(), sharedContext(), der.data()), 0);
    // Vorel_x509_sign below is given cert and not dsa, so the private key has to be matched to the
    // certificate first.
    ASSERT_EQ(Vorel_cert_matchingKey(cert, dsa), 1);
    Bytes ours = formatted([&](uint8_t* buffer, int32_t offset) {
        return Vorel_x509_sign(cert, 0, 0, toBeSigned(der), buffer, offset);
    });
    // Each DSA signature takes a fresh nonce. Equal bytes would mean that openssl's signature had
    // been copied and not made again.
    EXPECT_NE(hex(ours), hex(der));
    folder.put("ours", ours);
    mustRun(folder, {"x509", "-inform", "DER", "-in", "@ours", "-out", "@ours.pem"});
    // The certificate is both the trusted CA and the one checked, so openssl must verify our
    // signature with the public key inside it.
    std::string verified = mustRun(folder, {"verify", "-CAfile", "@ours.pem", "@ours.pem"});
    EXPECT_NE(verified.find("OK"), std::string::npos) << verified;
}

}  // namespace interop
