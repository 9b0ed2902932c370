// Certificates and revocation lists: openssl makes them once per program in a
// temporary folder; the decoded fields are compared with what openssl prints
// and with the names' DER as OpenSSL's library reads it; signatures are
// checked both ways; PKITS and the vector collection's files run whole.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KeyBuilder.h"
#include "VorelTestSupport.h"
#include "vorel.h"
#include "vorel_asn1.h"
#include "vorel_layout.h"

using vorel_test::Bytes;
using vorel_test::Handle;
using vorel_test::hex;
using vorel_test::sharedContext;
using vorel_test::unhex;
using vorel_test::vectorPath;

namespace {

// Keys, certificates (.der), lists and openssl's view of each certificate
// (.txt: serial, dates, both fingerprints; -ext for the key identifiers).
const char kPkiScript[] = R"SH(
cat > ext.cnf <<'X'
[req]
distinguished_name=dn
[dn]
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment,keyAgreement,decipherOnly
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[ca0]
basicConstraints=critical,CA:TRUE,pathlen:0
[ca300]
basicConstraints=CA:TRUE,pathlen:300
[caplain]
basicConstraints=critical,CA:TRUE
keyUsage=keyCertSign,cRLSign
subjectKeyIdentifier=hash
[emptyku]
2.5.29.15=DER:03:01:00
[none]
X
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key 2>/dev/null
$O req -x509 -new -key ca.key -subj "/C=US/O=Vorel Test/CN=Test CA" -days 3650 -sha1 -config ext.cnf \
   -extensions caplain -outform DER -out ca.der
$O x509 -inform DER -in ca.der -out ca.pem
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out r1024.key 2>/dev/null
$O req -new -key r1024.key -subj "/C=DE/O=Vorel Test/OU=Leaves/CN=leaf md5" -config ext.cnf -out r1024.csr
$O x509 -req -in r1024.csr -CA ca.pem -CAkey ca.key -md5 -set_serial 0x0123456789abcdef01 -days 30 \
   -extfile ext.cnf -extensions leaf -outform DER -out leaf_md5.der 2>/dev/null
$O x509 -req -in r1024.csr -CA ca.pem -CAkey ca.key -sha1 -set_serial 7 -days 30 -extfile ext.cnf \
   -extensions ca0 -outform DER -out ca0_sha1.der 2>/dev/null
$O x509 -req -in r1024.csr -CA ca.pem -CAkey ca.key -set_serial 8 -days 30 -extfile ext.cnf \
   -extensions ca300 -outform DER -out ca300_sha256.der 2>/dev/null
$O x509 -req -in r1024.csr -CA ca.pem -CAkey ca.key -sha1 -set_serial 9 -days 30 -outform DER \
   -out v1_sha1.der 2>/dev/null
$O x509 -req -in r1024.csr -CA ca.pem -CAkey ca.key -sha1 -set_serial 10 -days 30 -extfile ext.cnf \
   -extensions emptyku -outform DER -out emptyku.der 2>/dev/null
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out r2048.key 2>/dev/null
$O req -x509 -new -key r2048.key -md5 -subj "/CN=self md5" -days 10 -config ext.cnf -extensions none \
   -outform DER -out self2048_md5.der
$O genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 \
   -out dsa.par 2>/dev/null
$O genpkey -paramfile dsa.par -out dsa.key 2>/dev/null
$O req -x509 -new -key dsa.key -sha1 -subj "/CN=dsa self" -days 10 -config ext.cnf -extensions caplain \
   -outform DER -out dsa_self.der
mkdir db
: > db/index.txt
echo 1000 > db/serial
cat > ca.cnf <<'X'
[ca]
default_ca=test
[test]
database=db/index.txt
new_certs_dir=db
certificate=ca.pem
private_key=ca.key
default_md=sha1
policy=anything
serial=db/serial
unique_subject=no
[anything]
commonName=supplied
X
sed 's|^\[test\]$|[test]\ncrlnumber=db/crlnumber|' ca.cnf > ca2.cnf
$O ca -batch -config ca.cnf -in r1024.csr -startdate 991231235959Z -enddate 491231235959Z -notext \
   -out dates2049.pem 2>/dev/null
$O ca -batch -config ca.cnf -in r1024.csr -startdate 991231235959Z -enddate 20500101000000Z -notext \
   -out dates2050.pem 2>/dev/null
$O x509 -in dates2049.pem -outform DER -out dates2049.der
$O x509 -in dates2050.pem -outform DER -out dates2050.der
$O ca -config ca.cnf -revoke dates2049.pem 2>/dev/null
$O ca -config ca.cnf -gencrl -crldays 7 -out crl_v1.pem 2>/dev/null
echo 01 > db/crlnumber
$O ca -config ca2.cnf -revoke dates2050.pem 2>/dev/null
$O ca -config ca2.cnf -gencrl -crldays 7 -out crl_v2.pem 2>/dev/null
for c in crl_v1 crl_v2; do
  $O crl -in $c.pem -outform DER -out $c.der
  $O crl -in $c.der -inform DER -noout -lastupdate -nextupdate > $c.txt
done
for f in *.der; do
  case $f in crl_*) continue;; esac
  $O x509 -inform DER -in $f -noout -serial -startdate -enddate -fingerprint -sha1 > $f.txt
  $O x509 -inform DER -in $f -noout -fingerprint -md5 >> $f.txt
done
$O x509 -inform DER -in ca.der -noout -ext subjectKeyIdentifier > ca.ski.txt
)SH";

// The folder openssl made the files in. ctest runs every case as its own
// process: its set-up test makes the files once (VOREL_PKI_MAKE names the
// folder to fill) and the cases read them (VOREL_PKI_DIR); run alone, a
// program makes its own in a temporary folder.
class Pki {
public:
    // Takes the shared folder when its "ready" file exists and otherwise runs the whole script. A
    // VOREL_PKI_DIR that is set but lacks the marker is passed over, so a case never reads a
    // folder that is still being filled. In the shared case folder_ stays null and nothing is made
    // or removed here.
    Pki() {
        const char* shared = std::getenv("VOREL_PKI_DIR");
        if (shared != nullptr && std::filesystem::exists(std::string(shared) + "/ready")) {
            dir_ = shared;
            return;
        }
        folder_ = std::make_unique<vorel_test::OpensslFolder>();
        vorel_test::ProgramResult r = folder_->script(kPkiScript);
        // A throw here leaves the static in pki() uninitialised, so the next call runs the
        // constructor again and later cases fail with the same message instead of reading missing
        // files.
        if (r.status != 0) throw std::runtime_error("openssl set-up failed: " + r.err);
        dir_ = folder_->path("");
        const char* make = std::getenv("VOREL_PKI_MAKE");
        if (make != nullptr) {
            // The copy below is given no overwrite option and would throw on a file that already
            // exists, so what an earlier run left goes first, its "ready" marker included.
            std::filesystem::remove_all(make);
            std::filesystem::copy(dir_, make, std::filesystem::copy_options::recursive);
            // Written after the copy has ended, because the test at the top of the constructor
            // takes this file as proof that the folder is complete.
            std::ofstream(std::string(make) + "/ready") << "made\n";
        }
    }
    Bytes der(const std::string& name) const {
        std::string t = text(name);
        return Bytes(t.begin(), t.end());
    }
    std::string text(const std::string& name) const { return vorel_test::readFile(dir_ + "/" + name); }

private:
    // Held for as long as the Pki lives, since dir_ names the folder this object manages. Null
    // when the shared folder is used.
    std::unique_ptr<vorel_test::OpensslFolder> folder_;
    std::string dir_;
};

const Pki& pki() {
    // Built at the first call, so the slow key generation runs at most once in a program that
    // succeeds, and not at all when no case asks for a file.
    static Pki instance;
    return instance;
}

// "name=value" lines of openssl's output.
std::map<std::string, std::string> fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Split at the first '=', so a value may hold more of them. Lines without one are dropped,
        // and a name that comes twice keeps its last value. The key is the whole text before the
        // sign, as in "sha1 Fingerprint".
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// "Dec 31 23:59:59 1999 GMT" as YYYYMMDDHHMMSS.
std::string digits(const std::string& date) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Extraction skips runs of blanks, so the two spaces openssl puts before a one-digit day do no
    // harm; %02d adds the zero again.
    std::istringstream in(date);
    std::string month, time, zone;
    int day = 0, year = 0;
    in >> month >> day >> time >> year >> zone;
    // An unknown month name leaves m at 12 and prints as month 13, which matches no decoded date,
    // so the comparison fails instead of passing by chance.
    int m = 0;
    while (m < 12 && month != kMonths[m]) ++m;
    char out[32];
    // The time must be eight characters, hh:mm:ss: indexes 2 and 5 are the colons and are left
    // out. "Dec 31 23:59:59 1999 GMT" gives 1999, 12, 31 and then 2 3 5 9 5 9. The zone is read
    // but not compared.
    std::snprintf(out, sizeof out, "%04d%02d%02d%c%c%c%c%c%c", year, m + 1, day, time[0], time[1], time[3], time[4],
                  time[6], time[7]);
    return out;
}

// "AB:CD:..." as bytes.
Bytes colonHex(const std::string& text) {
    // Keeps whatever is a hex digit, wherever it stands. A label in front must be cut off by the
    // caller, since letters such as the "b" and "e" of "Subject" would be taken as digits.
    std::string plain;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) plain += c;
    return unhex(plain);
}

// Lets a unique_ptr release the X509 that d2i_X509 allocates, also when an ASSERT leaves the test
// early.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

Bytes nameDer(const X509_NAME* name) {
    unsigned char* out = nullptr;
    // With out null, i2d_X509_NAME allocates the buffer itself and the caller has to free it. On
    // failure n is negative and out stays null, so the result is empty and OPENSSL_free gets a
    // null, which it ignores.
    int n = i2d_X509_NAME(name, &out);
    Bytes der(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return der;
}

Bytes elementBytes(const uint8_t* element) {
    // The size counts the tag and length bytes as well as the content, so the copy can be compared
    // with a complete DER encoding. A size of zero or below gives an empty result.
    int32_t size = Vorel_asn1_size(element);
    return size > 0 ? Bytes(element, element + size) : Bytes{};
}

// No length is passed: the decoder goes by the header of the element, so der must hold at least as
// many bytes as its header claims.
int32_t decode(Handle& cert, const Bytes& der) { return Vorel_cert(cert.out(), sharedContext(), der.data()); }

Bytes fileBytes(const std::string& path) {
    std::string text = vorel_test::readFile(path);
    // PEM is recognised by its marker and not by the file's suffix; anything else is taken as raw
    // DER.
    if (text.find("-----BEGIN") != std::string::npos) return vorel_test::pemBody(text);
    return Bytes(text.begin(), text.end());
}

// Replaces the first occurrence of from (which must be there) by to.
Bytes patched(Bytes der, const std::string& text, char from, char to) {
    // The length of the DER does not change, so its headers still fit and the element still
    // parses. What a caller sees afterwards is the signature check failing, not the decoder.
    auto at = std::search(der.begin(), der.end(), text.begin(), text.end());
    EXPECT_NE(at, der.end()) << text;
    // Changes the first from inside the text found, which must contain it: "leaf md5" with 'l' and
    // 'm' becomes "meaf md5".
    auto c = std::find(at, at + static_cast<long>(text.size()), from);
    *c = static_cast<uint8_t>(to);
    return der;
}

// Each name needs two files from the script, the .der and the .der.txt its last loop writes.
// emptyku.der is left out here and has a test of its own.
const char* const kMadeCertificates[] = {"ca.der",          "leaf_md5.der",  "ca0_sha1.der",  "ca300_sha256.der",
                                         "v1_sha1.der",     "self2048_md5.der", "dsa_self.der", "dates2049.der",
                                         "dates2050.der"};

TEST(VorelCert, DecodedFieldsMatchOpenssl) {
    for (const char* name : kMadeCertificates) {
        SCOPED_TRACE(name);
        Bytes der = pki().der(name);
        Handle cert;
        ASSERT_EQ(decode(cert, der), 0);
        EXPECT_EQ(Vorel_getType(cert), VOREL_TYPE_CERTIFICATE);
        auto seen = fields(pki().text(std::string(name) + ".txt"));

        const uint8_t* serial = nullptr;
        // Compared as text: hex of the DER content bytes, put in upper case because openssl prints
        // it so.
        int32_t serialLength = Vorel_cert_serialNumber(cert, &serial);
        std::string serialHex = hex(serial, static_cast<size_t>(serialLength));
        for (auto& c : serialHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // openssl prints the value without the sign byte.
        while (serialHex.size() > 2 && serialHex.compare(0, 2, "00") == 0) serialHex.erase(0, 2);
        // A serial stored as 00 9A is "009A" in hex and is compared as "9A". The loop stops at two
        // digits, so a serial of zero keeps its "00".
        EXPECT_EQ(serialHex, seen["serial"]);

        const char* notBefore = nullptr;
        const char* notAfter = nullptr;
        // An ASSERT, because the next lines build strings from both pointers and a null there
        // would be undefined behaviour.
        ASSERT_EQ(Vorel_cert_validity(cert, &notBefore, &notAfter), 0);
        EXPECT_EQ(std::string(notBefore), digits(seen["notBefore"]));
        EXPECT_EQ(std::string(notAfter), digits(seen["notAfter"]));

        // Sized for the longer digest. Algorithm 3 fills all 20 bytes (SHA-1), 2 fills the first
        // 16 (MD5), and 4 is refused although a buffer is given.
        uint8_t digest[20];
        EXPECT_EQ(Vorel_cert_fingerprint(cert, 3, digest), 20);
        EXPECT_EQ(Bytes(digest, digest + 20), colonHex(seen["sha1 Fingerprint"]));
        EXPECT_EQ(Vorel_cert_fingerprint(cert, 2, digest), 16);
        EXPECT_EQ(Bytes(digest, digest + 16), colonHex(seen["md5 Fingerprint"]));
        EXPECT_EQ(Vorel_cert_fingerprint(cert, 4, digest), VOREL_ERR_BAD_ARGUMENT);

        // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and not the
        // vector's own pointer.
        const uint8_t* p = der.data();
        std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(x);
        EXPECT_EQ(elementBytes(Vorel_cert_issuerName(cert)), nameDer(X509_get_issuer_name(x.get())));
        EXPECT_EQ(elementBytes(Vorel_cert_subjectName(cert)), nameDer(X509_get_subject_name(x.get())));
        EXPECT_EQ(elementBytes(Vorel_cert_encoding(cert)), der);
        // X509_get0_pubkey hands out a pointer that still belongs to x, so it is not freed here.
        EXPECT_EQ(Vorel_getBitSize(Vorel_cert_subjectPublicKey(cert)), EVP_PKEY_get_bits(X509_get0_pubkey(x.get())));
        // A freshly decoded certificate has neither link. They are set later by
        // Vorel_cert_matchingKey and Vorel_cert_isSignerOf, which have their own tests below.
        EXPECT_EQ(Vorel_cert_subjectPrivateKey(cert), nullptr);
        EXPECT_EQ(Vorel_cert_signer(cert), nullptr);
    }
}

TEST(VorelCert, TimesAreFourteenDigitsInUtc) {
    struct Case {
        const char* file;
        const char* notBefore;
        const char* notAfter;
    };
    // UTCTime 99 is 1999, 49 is 2049; 2050 needs a GeneralizedTime.
    const Case cases[] = {{"dates2049.der", "19991231235959", "20491231235959"},
                          {"dates2050.der", "19991231235959", "20500101000000"}};
    // These dates come from the -startdate and -enddate options in the script, so the expected
    // digits do not depend on the day the files were made.
    for (const Case& c : cases) {
        Handle cert;
        ASSERT_EQ(decode(cert, pki().der(c.file)), 0) << c.file;
        const char* notBefore = nullptr;
        const char* notAfter = nullptr;
        // The result is not checked: EXPECT_STREQ accepts a null pointer and reports it as a
        // mismatch.
        Vorel_cert_validity(cert, &notBefore, &notAfter);
        EXPECT_STREQ(notBefore, c.notBefore);
        EXPECT_STREQ(notAfter, c.notAfter);
    }
}

TEST(VorelCert, ExtensionReaders) {
    // basic is the reader's result, 1 when the extension is there and 0 when not. The critical and
    // cA flags are 255 for TRUE, the byte DER uses for it, and pathLength is -1 when the extension
    // names no limit, which keeps it apart from pathlen:0.
    struct Case {
        const char* file;
        int32_t basic, basicCritical, cA, pathLength;
        int32_t usage, usageCritical;
        int32_t keyIdLength, authKeyIdLength;
    };
    // Usage bits: 0x80 digitalSignature, 0x20 keyEncipherment, 0x08
    // keyAgreement, 0x04 keyCertSign, 0x02 cRLSign; 256 decipherOnly.
    const Case cases[] = {
        {"leaf_md5.der", 1, 0, 0, -1, 0xA8 + 256, 255, 20, 20},
        {"ca0_sha1.der", 1, 255, 255, 0, 0, 0, 20, 20},
        {"ca300_sha256.der", 1, 0, 255, 300, 0, 0, 20, 20},
        {"ca.der", 1, 255, 255, -1, 0x06, 0, 20, 0},
        {"v1_sha1.der", 0, 0, 0, 0, 0, 0, 0, 0},
        {"self2048_md5.der", 0, 0, 0, 0, 0, 0, 0, 0},
    };
    // The script's ca0 and ca300 sections ask for basicConstraints alone, yet 20-byte key
    // identifiers are expected: the table relies on openssl adding them when it signs. The two
    // certificates without extensions are expected to have none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Handle cert;
        ASSERT_EQ(decode(cert, pki().der(c.file)), 0);
        // -7 is expected nowhere in the table, so an output the reader forgot to write shows up as
        // a mismatch.
        int32_t critical = -7, cA = -7, path = -7, bits = -7;
        EXPECT_EQ(Vorel_cert_extnBasicConstraints(cert, &critical, &cA, &path), c.basic);
        // Without the extension the outputs are not looked at, and the zeros in those rows stand
        // for nothing.
        if (c.basic != 0) {
            EXPECT_EQ(critical, c.basicCritical);
            EXPECT_EQ(cA, c.cA);
            EXPECT_EQ(path, c.pathLength);
        }
        // The result is the usage value itself, the same number that goes to bits. For the leaf
        // 0x80 + 0x20 + 0x08 is 0xA8, and with 256 for decipherOnly the sum is 424. Zero means
        // that no usage was found.
        EXPECT_EQ(Vorel_cert_extnKeyUsage(cert, &critical, &bits), c.usage);
        if (c.usage != 0) {
            EXPECT_EQ(bits, c.usage);
            EXPECT_EQ(critical, c.usageCritical);
        }
        // With null outputs the readers just return the length, so a caller can ask for the size
        // before it supplies a buffer.
        EXPECT_EQ(Vorel_cert_extnSubjectKeyIdentifier(cert, nullptr, nullptr), c.keyIdLength);
        EXPECT_EQ(Vorel_cert_extnAuthKeyIdentifier(cert, nullptr, nullptr), c.authKeyIdLength);
    }
    // The leaf's authority key identifier is the CA's subject key identifier,
    // which openssl prints.
    Handle ca, leaf;
    ASSERT_EQ(decode(ca, pki().der("ca.der")), 0);
    ASSERT_EQ(decode(leaf, pki().der("leaf_md5.der")), 0);
    uint8_t caKeyId[20], leafAuthKeyId[20];
    ASSERT_EQ(Vorel_cert_extnSubjectKeyIdentifier(ca, nullptr, caKeyId), 20);
    ASSERT_EQ(Vorel_cert_extnAuthKeyIdentifier(leaf, nullptr, leafAuthKeyId), 20);
    std::string printed = pki().text("ca.ski.txt");
    // The first line of the output is a heading with hex letters in it, so the text is cut at the
    // first line break before colonHex gathers the digits.
    EXPECT_EQ(Bytes(caKeyId, caKeyId + 20), colonHex(printed.substr(printed.find('\n'))));
    EXPECT_EQ(Bytes(leafAuthKeyId, leafAuthKeyId + 20), Bytes(caKeyId, caKeyId + 20));
}

TEST(VorelCert, KeyUsageWithoutBitsReadsNothingMore) {
    // A key usage BIT STRING holding only its unused-bits count (03 01 00).
    Handle cert;
    ASSERT_EQ(decode(cert, pki().der("emptyku.der")), 0);
    // Starts at -1 so that the 0 expected below must have been written by the reader. The string's
    // length is 1 and that byte is the unused-bits count, so a reader that went on to a usage byte
    // would take it from whatever follows the extension.
    int32_t bits = -1;
    EXPECT_EQ(Vorel_cert_extnKeyUsage(cert, nullptr, &bits), 0);
    EXPECT_EQ(bits, 0);
}

TEST(VorelCert, VerificationByTheSignersKey) {
    Handle ca, dsa, md2;
    ASSERT_EQ(decode(ca, pki().der("ca.der")), 0);
    ASSERT_EQ(decode(dsa, pki().der("dsa_self.der")), 0);
    struct Case {
        const char* file;
        const void* signer;
        int32_t expected;
    };
    // The table copies the object pointers of ca and dsa, so both must be decoded before it is
    // built and must stay alive until the loop ends.
    const Case cases[] = {
        {"leaf_md5.der", ca, 1},
        {"ca0_sha1.der", ca, 1},
        {"ca.der", ca, 1},
        {"v1_sha1.der", ca, 1},
        {"dates2050.der", ca, 1},
        {"dsa_self.der", dsa, 1},
        {"ca300_sha256.der", ca, VOREL_ERR_INVALID},
        {"leaf_md5.der", dsa, VOREL_ERR_WRONG_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes der = pki().der(c.file);
        // The signed certificate is passed as raw DER and is not decoded first. 1 means the
        // signature fits and 0 that it does not. A SHA-256 signature gives VOREL_ERR_INVALID
        // although the CA did make it, and an RSA signature checked with a DSA key gives
        // VOREL_ERR_WRONG_TYPE.
        EXPECT_EQ(Vorel_x509_verify(c.signer, der.data()), c.expected);
        // By the certificate's key as well as by the key itself.
        EXPECT_EQ(Vorel_x509_verify(Vorel_cert_subjectPublicKey(c.signer), der.data()), c.expected);
    }
    // One changed byte of the signed part (a name's character).
    EXPECT_EQ(Vorel_x509_verify(ca, patched(pki().der("leaf_md5.der"), "leaf md5", 'l', 'm').data()), 0);
    EXPECT_EQ(Vorel_x509_verify(ca, patched(pki().der("ca0_sha1.der"), "Leaves", 'L', 'M').data()), 0);
    // The names are the same in a self-signed certificate and the issuer comes first in the
    // encoding, so this changes the issuer and leaves the subject as it was.
    EXPECT_EQ(Vorel_x509_verify(dsa, patched(pki().der("dsa_self.der"), "dsa self", 'd', 'e').data()), 0);

    Bytes md2Der = fileBytes(vectorPath("x509/verisign_md2_root.pem"));
    // Decoding does not depend on whether the signature can be checked: this root decodes with 0,
    // while verification with its own key is refused with an error code and not with 0.
    ASSERT_EQ(decode(md2, md2Der), 0);
    EXPECT_EQ(Vorel_x509_verify(md2, md2Der.data()), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_x509_verify(nullptr, md2Der.data()), VOREL_ERR_WRONG_TYPE);
}

TEST(VorelCert, SignerLinks) {
    // The first argument of Vorel_cert_isSignerOf is the supposed signer and the second the
    // certificate that receives the link. "other" has a different name from the leaf's issuer.
    Handle ca, leaf, other;
    ASSERT_EQ(decode(ca, pki().der("ca.der")), 0);
    ASSERT_EQ(decode(leaf, pki().der("leaf_md5.der")), 0);
    ASSERT_EQ(decode(other, pki().der("self2048_md5.der")), 0);
    // Another issuer name: no verification, no link.
    EXPECT_EQ(Vorel_cert_isSignerOf(other, leaf), 0);
    EXPECT_EQ(Vorel_cert_signer(leaf), nullptr);
    // The same pair with the roles exchanged: the CA was not issued by the leaf.
    EXPECT_EQ(Vorel_cert_isSignerOf(leaf, ca), 0);

    // A match does more than answer: it stores ca as the leaf's signer. The repeated call two
    // lines on must find the link in place and not count a second reference, which the dispose
    // below would show.
    EXPECT_EQ(Vorel_cert_isSignerOf(ca, leaf), 1);
    EXPECT_EQ(Vorel_cert_signer(leaf), ca.obj);
    EXPECT_EQ(Vorel_cert_isSignerOf(ca, leaf), 1);
    // The leaf holds one reference of its signer.
    Vorel_link(ca);
    // Three references exist at this point: the handle's own, the leaf's, and the one Vorel_link
    // just added. Dispose drops one and returns the 2 that are left; a link counted twice would
    // give 3.
    EXPECT_EQ(Vorel_dispose(ca.out()), 2);

    // Self-signed: its own signer without a reference to itself, so one
    // dispose frees it (the sanitizer build reports a leak otherwise).
    Handle self;
    ASSERT_EQ(decode(self, pki().der("self2048_md5.der")), 0);
    EXPECT_EQ(Vorel_cert_isSignerOf(self, self), 1);
    EXPECT_EQ(Vorel_cert_signer(self), self.obj);
    // 0 means that no reference was left and the object is gone. Had the link to itself been
    // counted, this would return 1.
    EXPECT_EQ(Vorel_dispose(self.out()), 0);
    EXPECT_EQ(self.obj, nullptr);
    // The second argument is a key and not a certificate, which gives an error code and not the
    // plain 0 of a failed match.
    EXPECT_EQ(Vorel_cert_isSignerOf(ca, Vorel_cert_subjectPublicKey(ca)), VOREL_ERR_WRONG_TYPE);
}

TEST(VorelCert, PrivateKeyLinksWhenItPairs) {
    Handle leaf, key, otherKey;
    ASSERT_EQ(decode(leaf, pki().der("leaf_md5.der")), 0);
    // r1024.key is the key behind the leaf's request, so it is the one that pairs. genpkey writes
    // PKCS #8 in PEM, and its DER body is what import format 2 is given here.
    Bytes pkcs8 = vorel_test::pemBody(pki().text("r1024.key"));
    ASSERT_EQ(Vorel_importKey(key.out(), sharedContext(), 2, pkcs8.data(), static_cast<int32_t>(pkcs8.size())), 0);
    Bytes other = vorel_test::pemBody(pki().text("r2048.key"));
    ASSERT_EQ(Vorel_importKey(otherKey.out(), sharedContext(), 2, other.data(), static_cast<int32_t>(other.size())), 0);
    // A key that does not pair gives 0 and must leave the certificate without a private key, so
    // the wrong one is tried first, while the link is still empty.
    EXPECT_EQ(Vorel_cert_matchingKey(leaf, otherKey), 0);
    EXPECT_EQ(Vorel_cert_subjectPrivateKey(leaf), nullptr);
    EXPECT_EQ(Vorel_cert_matchingKey(leaf, key), 1);
    EXPECT_EQ(Vorel_cert_subjectPrivateKey(leaf), key.obj);
    EXPECT_EQ(Vorel_cert_matchingKey(leaf, key), 1);
    // One reference taken, once.
    Vorel_link(key);
    // The handle, the certificate and Vorel_link hold one each, so 2 are left after the dispose.
    // The second successful matchingKey call must not have added a fourth.
    EXPECT_EQ(Vorel_dispose(key.out()), 2);
}

TEST(VorelCert, AccessorsOfOtherObjects) {
    Handle ca;
    ASSERT_EQ(decode(ca, pki().der("ca.der")), 0);
    // No reference is taken and none is disposed here, so key is used only while ca is alive.
    void* key = Vorel_cert_subjectPublicKey(ca);
    // What a wrong object gives depends on the kind of result: pointer readers return null, the
    // serial's length and the trust value are 0, and calls that return a status give
    // VOREL_ERR_WRONG_TYPE. The null outputs also show that the type is checked before anything is
    // written.
    EXPECT_EQ(Vorel_cert_subjectPublicKey(key), nullptr);
    EXPECT_EQ(Vorel_cert_issuerName(key), nullptr);
    EXPECT_EQ(Vorel_cert_encoding(nullptr), nullptr);
    EXPECT_EQ(Vorel_cert_serialNumber(key, nullptr), 0);
    EXPECT_EQ(Vorel_cert_validity(key, nullptr, nullptr), VOREL_ERR_WRONG_TYPE);
    EXPECT_EQ(Vorel_cert_setTrust(key, 5), VOREL_ERR_WRONG_TYPE);
    EXPECT_EQ(Vorel_cert_trust(key), 0);
    // The refused call above must not have counted: the value 5 is stored on the certificate and
    // read back from there.
    EXPECT_EQ(Vorel_cert_setTrust(ca, 5), 0);
    EXPECT_EQ(Vorel_cert_trust(ca), 5);
    EXPECT_EQ(Vorel_crl_issuerName(ca), nullptr);
    EXPECT_EQ(Vorel_cert_extnKeyUsage(key, nullptr, nullptr), VOREL_ERR_WRONG_TYPE);
    EXPECT_EQ(Vorel_cert_fingerprint(key, 3, nullptr), VOREL_ERR_WRONG_TYPE);
    // Exporting a certificate as a key has an error code of its own, not VOREL_ERR_WRONG_TYPE.
    EXPECT_EQ(Vorel_exportKey(ca, 3, nullptr, 0), VOREL_ERR_EXPORT);
}

TEST(VorelCert, RefusalsLeaveTheHandleNull) {
    Bytes der = pki().der("ca.der");
    Handle cert;
    ASSERT_EQ(decode(cert, der), 0);
    // A truncated copy whose header still claims the whole length: the
    // decoder reads the size from the header, so give it a consistent but
    // damaged element instead (the signature's tag changed).
    Bytes damaged = der;
    // The CA key has 2048 bits, so the DER ends in a BIT STRING of 257 content bytes (the
    // unused-bits count and 256 of signature) behind the 4-byte header 03 82 01 01. Its tag is
    // therefore 261 bytes from the end. It turns from 03 into 04 while all lengths still fit.
    // Another CA key size in the script would move this offset.
    damaged[damaged.size() - 257 - 4] = 0x04;
    EXPECT_EQ(decode(cert, damaged), VOREL_ERR_TRUNCATED);
    // The handle held a good certificate before the call. A failed decode must not leave that old
    // object behind, where a caller could take it for the new one.
    EXPECT_EQ(cert.obj, nullptr);
    EXPECT_EQ(Vorel_cert(cert.out(), nullptr, der.data()), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_cert(cert.out(), sharedContext(), nullptr), VOREL_ERR_BAD_ARGUMENT);
    // An elliptic-curve key fails the whole certificate.
    Bytes ec = fileBytes(vectorPath("x509/ecdsa_root.pem"));
    // The failure comes from the key inside and not from the outer structure, and still no
    // half-decoded object is handed out.
    EXPECT_EQ(decode(cert, ec), VOREL_ERR_INVALID);
    EXPECT_EQ(cert.obj, nullptr);
    // A reused handle decodes in place.
    ASSERT_EQ(decode(cert, der), 0);
    void* first = cert.obj;
    ASSERT_EQ(decode(cert, der), 0);
    EXPECT_EQ(cert.obj, first);
}

TEST(VorelCert, EqualsComparesEncodings) {
    Handle a, b, c;
    ASSERT_EQ(decode(a, pki().der("ca.der")), 0);
    // a and b are separate objects made from the same DER, so a result of 1 cannot come from
    // comparing addresses.
    ASSERT_EQ(decode(b, pki().der("ca.der")), 0);
    ASSERT_EQ(decode(c, pki().der("leaf_md5.der")), 0);
    EXPECT_EQ(Vorel_equals(a, b), 1);
    EXPECT_EQ(Vorel_equals(a, c), 0);
    // Objects of different types are simply unequal: the result is 0 and not an error code.
    EXPECT_EQ(Vorel_equals(a, Vorel_cert_subjectPublicKey(a)), 0);
}

// Like decode for certificates, this passes no length, so the header of der must be true to its
// size.
int32_t decodeCrl(Handle& crl, const Bytes& der) { return Vorel_crl(crl.out(), sharedContext(), der.data()); }

TEST(VorelCrl, ListsOpensslMakes) {
    Handle ca;
    ASSERT_EQ(decode(ca, pki().der("ca.der")), 0);
    for (const char* name : {"crl_v1", "crl_v2"}) {
        SCOPED_TRACE(name);
        Bytes der = pki().der(std::string(name) + ".der");
        Handle crl;
        ASSERT_EQ(decodeCrl(crl, der), 0);
        EXPECT_EQ(Vorel_getType(crl), VOREL_TYPE_CRL);
        // The list is tied to its CA by name: the issuer must equal the CA's subject byte for
        // byte.
        EXPECT_EQ(elementBytes(Vorel_crl_issuerName(crl)), elementBytes(Vorel_cert_subjectName(ca)));
        auto seen = fields(pki().text(std::string(name) + ".txt"));
        // The dates and the size of the revoked part are read straight from the object's struct,
        // so this test has to follow any change of that layout.
        auto* body = static_cast<const Vorel_crlBody*>(crl.obj);
        EXPECT_EQ(std::string(body->thisUpdate), digits(seen["lastUpdate"]));
        EXPECT_EQ(std::string(body->nextUpdate), digits(seen["nextUpdate"]));
        // The script revokes one certificate before it makes the first list and a second one
        // before the other, so neither list is empty.
        EXPECT_GT(body->revokedLength, 0);
        // The same function checks lists and certificates, as both are a signed part followed by
        // an algorithm and a signature.
        EXPECT_EQ(Vorel_x509_verify(ca, der.data()), 1);
        Handle again;
        ASSERT_EQ(decodeCrl(again, der), 0);
        EXPECT_EQ(Vorel_equals(crl, again), 1);
    }
    // v1 has no version field, v2 the INTEGER 1.
    auto firstOfSignedPart = [](const Bytes& der) {
        // Each asn1_rdLen call moves p past one header, first that of the outer SEQUENCE and then
        // that of the signed part, so p ends on the first element inside. In the v1 list that is
        // the algorithm's SEQUENCE (30), in the v2 list the version 02 01 01.
        const uint8_t* p = der.data();
        asn1_rdLen(&p, nullptr);
        asn1_rdLen(&p, nullptr);
        return Bytes(p, p + 3);
    };
    EXPECT_EQ(firstOfSignedPart(pki().der("crl_v1.der"))[0], 0x30);
    EXPECT_EQ(firstOfSignedPart(pki().der("crl_v2.der")), unhex("020101"));
    Handle v1, v2;
    ASSERT_EQ(decodeCrl(v1, pki().der("crl_v1.der")), 0);
    ASSERT_EQ(decodeCrl(v2, pki().der("crl_v2.der")), 0);
    EXPECT_EQ(Vorel_equals(v1, v2), 0);
}

TEST(VorelCrl, VectorFiles) {
    struct Case {
        const char* file;
        int32_t expected;
    };
    const Case cases[] = {
        {"x509/custom/crl_bad_version.pem", VOREL_ERR_DECODE},
        {"x509/custom/crl_no_next_update.pem", 0},
        {"x509/custom/crl_empty.pem", 0},
        {"x509/custom/crl_almost_10k.pem", 0},
        {"x509/custom/crl_all_reasons.pem", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Handle crl;
        EXPECT_EQ(decodeCrl(crl, fileBytes(vectorPath(c.file))), c.expected);
        // The handle is null exactly when decoding failed; a file that decodes must leave an
        // object.
        EXPECT_EQ(crl.obj == nullptr, c.expected != 0);
    }
    Handle crl;
    // nextUpdate is optional in a list. When it is absent the field is an empty string, so it can
    // be read like any other date text.
    ASSERT_EQ(decodeCrl(crl, fileBytes(vectorPath("x509/custom/crl_no_next_update.pem"))), 0);
    auto* body = static_cast<const Vorel_crlBody*>(crl.obj);
    EXPECT_STREQ(body->thisUpdate, "20151220234447");
    EXPECT_STREQ(body->nextUpdate, "");
}

TEST(VorelCrl, InnerAndOuterAlgorithmsMustAgree) {
    // One byte: the outer sha1WithRSAEncryption (..01 01 05) becomes
    // md5WithRSAEncryption (..01 01 04).
    Bytes der = pki().der("crl_v2.der");
    // The nine content bytes of the algorithm's OID, without tag and length, so the search finds
    // it in both places.
    const Bytes oid = unhex("2a864886f70d010105");
    auto inner = std::search(der.begin(), der.end(), oid.begin(), oid.end());
    ASSERT_NE(inner, der.end());
    // Starting one byte after the first hit skips the copy inside the signed part and finds the
    // one between that part and the signature.
    auto outer = std::search(inner + 1, der.end(), oid.begin(), oid.end());
    ASSERT_NE(outer, der.end());
    // Index 8 is the last of the nine bytes. Changing it keeps every length as it was, so the list
    // still parses and the disagreement itself is what gets refused. No key is involved: the error
    // comes from decoding, not from a signature check.
    outer[8] = 0x04;
    Handle crl;
    EXPECT_EQ(decodeCrl(crl, der), VOREL_ERR_REVOCATION);
    EXPECT_EQ(crl.obj, nullptr);
}

std::vector<std::string> pkitsFiles(const std::string& folder) {
    // The folder name decides the suffix: .crt for "certs", .crl for anything else.
    return vorel_test::vectorFiles("x509/PKITS_data/" + folder, folder == "certs" ? ".crt" : ".crl");
}

TEST(VorelPkits, EveryCertificateDecodes) {
    std::vector<std::string> files = pkitsFiles("certs");
    // Without this a missing or empty folder would let the test pass, as the loop would have
    // nothing to check.
    ASSERT_GT(files.size(), 400u);
    for (const std::string& path : files) {
        Handle cert;
        Bytes der = fileBytes(path);
        int32_t rc = decode(cert, der);
        // The bare name, without folder and suffix, is what the two exceptions below are compared
        // with.
        std::string name = std::filesystem::path(path).stem().string();
        // Two DSA keys inherit their parameters: no parameters in the key.
        if (name == "DSAParametersInheritedCACert" || name == "ValidDSAParameterInheritanceTest5EE")
            EXPECT_EQ(rc, VOREL_ERR_TRUNCATED) << name;
        else
            EXPECT_EQ(rc, 0) << name;
    }
}

TEST(VorelPkits, EveryListDecodes) {
    std::vector<std::string> files = pkitsFiles("crls");
    // As for the certificates, a folder that was not found must fail here and not pass with an
    // empty loop.
    ASSERT_GT(files.size(), 100u);
    for (const std::string& path : files) {
        Handle crl;
        EXPECT_EQ(decodeCrl(crl, fileBytes(path)), 0) << path;
    }
}

TEST(VorelPkits, DsaSignatures) {
    auto cert = [](Handle& h, const char* name) {
        return decode(h, fileBytes(vectorPath(std::string("x509/PKITS_data/certs/") + name + ".crt")));
    };
    Handle ca, valid, invalid;
    ASSERT_EQ(cert(ca, "DSACACert"), 0);
    ASSERT_EQ(cert(valid, "ValidDSASignaturesTest4EE"), 0);
    ASSERT_EQ(cert(invalid, "InvalidDSASignatureTest6EE"), 0);
    // The encoding kept by a decoded certificate can be given to the verifier directly, without
    // going back to the file.
    EXPECT_EQ(Vorel_x509_verify(ca, Vorel_cert_encoding(valid)), 1);
    EXPECT_EQ(Vorel_x509_verify(ca, Vorel_cert_encoding(invalid)), 0);
    EXPECT_EQ(Vorel_cert_isSignerOf(ca, valid), 1);
    // The link test must agree with the verifier: a signature that does not fit gives 0 here too,
    // and not an error code.
    EXPECT_EQ(Vorel_cert_isSignerOf(ca, invalid), 0);
}

TEST(VorelCertVectors, EveryCertificateFileDecodesOrFailsCleanly) {
    // Counts the files that decoded, because the loop below skips a good many and would otherwise
    // pass with none left.
    size_t decoded = 0;
    for (const char* folder : {"x509", "x509/custom"}) {
        for (const char* suffix : {".pem", ".der"}) {
            for (const std::string& path : vorel_test::vectorFiles(folder, suffix)) {
                std::string text = vorel_test::readFile(path);
                // The folders also hold PEM files of other kinds, which are skipped by their
                // marker. suffix[1] is 'p' for ".pem" alone; .der files have no marker and are all
                // tried.
                if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos && suffix[1] == 'p') continue;
                Bytes der = fileBytes(path);
                // A tag and a length byte are the least an element has, and Vorel_asn1_size reads
                // the header without being told how much data there is.
                if (der.size() < 2) continue;
                // The decoder trusts the header's length: give it only whole elements.
                int32_t size = Vorel_asn1_size(der.data());
                if (size <= 0 || static_cast<size_t>(size) > der.size()) continue;
                Handle cert;
                int32_t rc = decode(cert, der);
                if (rc != 0) {
                    // Error codes are negative as int32_t, so they are compared as unsigned
                    // numbers. A positive result or a stray negative one falls outside 0x80000001
                    // to 0x8000001F and fails the test.
                    EXPECT_GE(static_cast<uint32_t>(rc), 0x80000001u) << path;
                    EXPECT_LE(static_cast<uint32_t>(rc), 0x8000001Fu) << path;
                    EXPECT_EQ(cert.obj, nullptr);
                    continue;
                }
                ++decoded;
                const uint8_t* p = der.data();
                std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, size));
                // OpenSSL may refuse a file that decoded here. Such a file still counts as
                // decoded, but there is no name to compare it with.
                if (!x) continue;
                EXPECT_EQ(elementBytes(Vorel_cert_subjectName(cert)), nameDer(X509_get_subject_name(x.get())))
                    << path;
            }
        }
    }
    // A lower bound and not the exact number, so the collection may grow without a change here.
    EXPECT_GT(decoded, 40u);
}

}  // namespace
