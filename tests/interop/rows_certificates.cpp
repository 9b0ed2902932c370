// Rows of the certificates and revocation lists openssl issues: leaf
// certificates from openssl x509 -req under an RSA CA (MD5, SHA-1) and a DSA
// CA, decoded and verified by their issuer's certificate; lists from
// openssl ca -gencrl without and with a list number (v1, v2), verified by
// the CA that wrote them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "InteropKit.h"
#include "vorel.h"
#include "vorel_asn1.h"

namespace interop {
namespace {

using vorel_test::Handle;
using vorel_test::hex;

// Two CAs (RSA and DSA, self-signed by openssl req -x509) and one leaf
// request; the CA files as DER too.
const char kCaScript[] = R"SH(
printf '[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\n' > req.cnf
$O req -x509 -new -key rsa.key -subj "/O=Interop/CN=RSA CA" -sha1 -days 2 -config req.cnf -extensions ca -out ca.pem
$O req -x509 -new -key dsa.key -subj "/O=Interop/CN=DSA CA" -sha1 -days 2 -config req.cnf -extensions ca \
   -out dsaca.pem
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out leaf.key 2>/dev/null
$O req -new -key leaf.key -subj "/C=DE/O=Interop/CN=leaf" -config req.cnf -out leaf.csr
$O pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.p8
for ca in ca dsaca; do $O x509 -in $ca.pem -outform DER -out $ca.der; done
)SH";

void makeCas(const OpensslFolder& folder) {
    folder.put("rsa.key", opensslRsaKey());
    folder.put("dsa.key", opensslDsaKey());
    vorel_test::ProgramResult r = folder.script(kCaScript);
    if (r.status != 0) throw std::runtime_error("openssl CA set-up failed: " + r.err);
}

void decoded(Handle& out, const Bytes& der) {
    ASSERT_EQ(Vorel_cert(out.out(), vorel_test::sharedContext(), der.data()), 0);
}

std::string nameBytes(const uint8_t* name) {
    int32_t size = Vorel_asn1_size(name);
    return size > 0 ? hex(name, static_cast<size_t>(size)) : "?";
}

// "SHA1 Fingerprint=AB:CD:..." as lower-case hexadecimal.
std::string fingerprintOf(const std::string& line) {
    std::string out;
    for (size_t i = line.find('=') + 1; i < line.size(); ++i)
        if (std::isxdigit(static_cast<unsigned char>(line[i])))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    return out;
}

}  // namespace

void certificateToUs(const OpensslFolder& folder) {
    makeCas(folder);
    Handle leafKey;
    {
        Bytes p8 = folder.get("leaf.p8");
        ASSERT_EQ(Vorel_importKey(leafKey.out(), vorel_test::sharedContext(), 2, p8.data(),
                                  static_cast<int32_t>(p8.size())),
                  0);
    }
    const struct {
        const char* ca;
        const char* digest;
    } cases[] = {{"ca", "-md5"}, {"ca", "-sha1"}, {"dsaca", "-sha1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ca) + " " + c.digest);
        std::string key = std::string(c.ca) == "ca" ? "@rsa.key" : "@dsa.key";
        mustRun(folder, {"x509", "-req", "-in", "@leaf.csr", "-CA", "@" + std::string(c.ca) + ".pem", "-CAkey", key,
                         c.digest, "-set_serial", "0x0102a0", "-days", "2", "-outform", "DER", "-out", "@leaf.der"});
        std::string printed =
            mustRun(folder, {"x509", "-inform", "DER", "-in", "@leaf.der", "-noout", "-fingerprint", "-sha1"});
        Handle issuer, leaf;
        decoded(issuer, folder.get(std::string(c.ca) + ".der"));
        decoded(leaf, folder.get("leaf.der"));
        EXPECT_EQ(Vorel_cert_isSignerOf(issuer, leaf), 1);
        EXPECT_EQ(Vorel_cert_signer(leaf), issuer.obj);
        EXPECT_EQ(nameBytes(Vorel_cert_issuerName(leaf)), nameBytes(Vorel_cert_subjectName(issuer)));
        const uint8_t* serial = nullptr;
        ASSERT_EQ(Vorel_cert_serialNumber(leaf, &serial), 3);
        EXPECT_EQ(hex(serial, 3), "0102a0");
        uint8_t sha1[20];
        ASSERT_EQ(Vorel_cert_fingerprint(leaf, 3, sha1), 20);
        EXPECT_EQ(hex(sha1, 20), fingerprintOf(printed));
        EXPECT_EQ(Vorel_cert_matchingKey(leaf, leafKey), 1);
    }
}

// Revocation lists of the RSA CA: a leaf revoked, then a list without a
// number (v1) and one with (v2).
const char kListScript[] = R"SH(
mkdir db
: > db/index.txt
echo 1000 > db/serial
printf '[ca]\ndefault_ca=t\n[t]\ndatabase=db/index.txt\nnew_certs_dir=db\ncertificate=ca.pem\nprivate_key=rsa.key\n\
default_md=sha1\npolicy=p\nserial=db/serial\nunique_subject=no\n[p]\ncommonName=supplied\n' > ca.cnf
$O ca -batch -config ca.cnf -in leaf.csr -days 2 -notext -out issued.pem 2>/dev/null
$O ca -config ca.cnf -revoke issued.pem 2>/dev/null
$O ca -config ca.cnf -gencrl -crldays 2 -out v1.pem 2>/dev/null
echo 01 > db/crlnumber
sed 's|^\[t\]$|[t]\ncrlnumber=db/crlnumber|' ca.cnf > ca2.cnf
$O ca -config ca2.cnf -gencrl -crldays 2 -out v2.pem 2>/dev/null
for v in v1 v2; do $O crl -in $v.pem -outform DER -out $v.der; done
)SH";

void revocationListToUs(const OpensslFolder& folder) {
    makeCas(folder);
    vorel_test::ProgramResult r = folder.script(kListScript);
    ASSERT_EQ(r.status, 0) << r.err;
    Handle ca;
    decoded(ca, folder.get("ca.der"));
    for (const char* name : {"v1.der", "v2.der"}) {
        SCOPED_TRACE(name);
        Bytes der = folder.get(name);
        ASSERT_FALSE(der.empty());
        // v2 carries the version field, v1 none.
        std::string version = mustRun(folder, {"crl", "-inform", "DER", "-in", "@" + std::string(name), "-noout",
                                               "-text"});
        EXPECT_NE(version.find(std::string(name) == "v1.der" ? "Version 1" : "Version 2"), std::string::npos);
        Handle list;
        ASSERT_EQ(Vorel_crl(list.out(), vorel_test::sharedContext(), der.data()), 0);
        EXPECT_EQ(nameBytes(Vorel_crl_issuerName(list)), nameBytes(Vorel_cert_subjectName(ca)));
        EXPECT_EQ(Vorel_x509_verify(ca, der.data()), 1);
        // One changed letter of the issuer's name in the signed part.
        const std::string cn = "RSA CA";
        auto at = std::search(der.begin(), der.end(), cn.begin(), cn.end());
        ASSERT_NE(at, der.end());
        Bytes changed = der;
        changed[static_cast<size_t>(at - der.begin())] = 'X';
        EXPECT_EQ(Vorel_x509_verify(ca, changed.data()), 0);
    }
}

}  // namespace interop
