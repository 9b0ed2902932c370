// Distinguished names as text: literal edge cases, names openssl makes
// (cross-checked with its own RFC 2253 output) and real certificates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VorelTestSupport.h"
#include "vorel_asn1.h"

using vorel_test::Bytes;
using vorel_test::readFile;
using vorel_test::runOpenssl;
using vorel_test::unhex;
using vorel_test::vectorPath;

namespace {

// Builds one DER element. Content under 128 bytes gets a single length byte; anything longer gets
// 82 and two bytes, so 300 becomes 82 01 2C. Content must stay below 65536 bytes, since higher
// length bits would be lost.
Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One attribute: identifier content in hexadecimal, value tag and bytes.
Bytes attr(const char* oidHex, uint8_t tag, const Bytes& value) {
    return tlv(0x30, cat({tlv(0x06, unhex(oidHex)), tlv(tag, value)}));
}

// Identifier contents without tag and length. The first byte packs two arcs as 40 * 2 + 5 = 0x55,
// so 550403 is 2.5.4.3.
const char* const kCN = "550403";
const char* const kO = "55040A";
const char* const kOU = "55040B";
const char* const kC = "550406";

// The attributes go into the SET in the order given, without the sorting DER asks for, so a test
// can choose the order the renderer meets.
Bytes rdn(const std::vector<Bytes>& attributes) { return tlv(0x31, cat(attributes)); }
Bytes name(const std::vector<Bytes>& rdns) { return tlv(0x30, cat(rdns)); }

std::string render(const Bytes& der, int32_t* rc = nullptr) {
    char buffer[1024];
    // The buffer is not initialised, so returning it as a string relies on the call writing a
    // terminator on errors as well.
    int32_t r = Vorel_x500name_utf8(der.data(), buffer, sizeof buffer);
    if (rc != nullptr) *rc = r;
    if (r > 0) {
        // A positive result counts the terminator. It is also the full size needed, so a text that
        // did not fit in 1024 bytes would fail here instead of being compared cut short.
        EXPECT_EQ(r, static_cast<int32_t>(std::strlen(buffer) + 1));
    }
    return buffer;
}

TEST(X500Name, EdgeCases) {
    // RDNs come out last first, while attributes within one RDN keep their encoded order. Invalid
    // UTF-8 is reread as Latin-1: 41 E2 84 becomes A, U+00E2 and U+0084. Values that are not text
    // print as # and the whole element, so an octet string 0102FF gives #04030102FF. Literals are
    // split after some \x escapes because a following A or c would be taken as another hexadecimal
    // digit.
    const struct {
        const char* label;
        Bytes der;
        const char* expected;
    } cases[] = {
        {"order", name({rdn({attr(kC, 0x13, text("US"))}), rdn({attr(kO, 0x13, text("Example"))}),
                        rdn({attr(kCN, 0x0C, text("John Smith"))})}),
         "CN=John Smith,O=Example,C=US"},
        {"leading space", name({rdn({attr(kCN, 0x0C, text(" x"))})}), "CN=\\ x"},
        {"trailing space", name({rdn({attr(kCN, 0x0C, text("x "))})}), "CN=x\\ "},
        {"comma", name({rdn({attr(kO, 0x0C, text("A, B"))})}), "O=A\\, B"},
        {"quote set", name({rdn({attr(kO, 0x0C, text("a;b+c\"d\\e"))})}), "O=a\\;b\\+c\\\"d\\\\e"},
        {"hash first only", name({rdn({attr(kCN, 0x0C, text("#1#2"))})}), "CN=\\#1#2"},
        {"control", name({rdn({attr(kCN, 0x0C, text("a\x01\x1F"))})}), "CN=a\\01\\1F"},
        {"angle brackets kept", name({rdn({attr(kCN, 0x0C, text("<a>"))})}), "CN=<a>"},
        {"unknown 2.5.4.99", name({rdn({attr("550463", 0x0C, text("v"))})}), "2.5.4.99=v"},
        {"octet string", name({rdn({attr(kCN, 0x04, unhex("0102FF"))})}), "CN=#04030102FF"},
        {"two attributes", name({rdn({attr(kOU, 0x0C, text("a")), attr(kCN, 0x0C, text("b"))})}), "OU=a+CN=b"},
        {"bmp", name({rdn({attr(kCN, 0x1E, unhex("00E920AC0041"))})}), "CN=\xC3\xA9\xE2\x82\xAC" "A"},
        {"bmp odd byte", name({rdn({attr(kCN, 0x1E, unhex("004100"))})}), "CN=A"},
        {"latin-1", name({rdn({attr(kCN, 0x14, unhex("C9636F6C65"))})}), "CN=\xC3\x89" "cole"},
        {"utf8 cut short", name({rdn({attr(kCN, 0x0C, unhex("41E284"))})}), "CN=A\xC3\xA2\xC2\x84"},
        {"above U+FFFF dropped", name({rdn({attr(kCN, 0x0C, unhex("41F09F988042"))})}), "CN=AB"},
        {"hashed names", name({rdn({attr("2A864886F70D010901", 0x16, text("a@b"))}),
                               rdn({attr("0992268993F22C640101", 0x0C, text("u"))}),
                               rdn({attr("0992268993F22C640103", 0x16, text("m"))}),
                               rdn({attr("0992268993F22C640119", 0x16, text("d"))})}),
         "dc=d,mail=m,uid=u,EMAIL=a@b"},
        {"empty", name({}), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.der), c.expected) << c.label;
    }
}

TEST(X500Name, BufferAndErrors) {
    // "CN=" and 17 characters: a text of 20.
    Bytes der = name({rdn({attr(kCN, 0x0C, text("0123456789abcdefg"))})});
    char small[5] = "zzzz";
    // The result is the size needed, 20 characters and the terminator, whatever the buffer holds.
    // Four characters and the terminator fit in these five bytes.
    EXPECT_EQ(Vorel_x500name_utf8(der.data(), small, sizeof small), 21);
    EXPECT_STREQ(small, "CN=0");
    // A null buffer of size 0 only asks for the size.
    EXPECT_EQ(Vorel_x500name_utf8(der.data(), nullptr, 0), 21);
    char buffer[32] = "x";
    // A null name counts as empty, not as an error. The buffer starts as "x" so that an empty
    // string afterwards proves the call wrote it; the error cases below refill it for the same
    // reason.
    EXPECT_EQ(Vorel_x500name_utf8(nullptr, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    // Length byte 80 announces an indefinite length, closed by two zero bytes. That is BER but not
    // DER, and it has an error of its own.
    Bytes indefinite = unhex("30803100" "0000");
    strcpy(buffer, "x");
    EXPECT_EQ(Vorel_x500name_utf8(indefinite.data(), buffer, sizeof buffer), VOREL_ERR_INDEFINITE);
    EXPECT_STREQ(buffer, "");
    // The outer lengths agree with each other; the fault is innermost, where 06 03 promises three
    // identifier bytes and none follow. The test asks only for some negative result.
    Bytes broken = unhex("3006310430020603");
    strcpy(buffer, "x");
    EXPECT_LT(Vorel_x500name_utf8(broken.data(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(X500Name, Components) {
    Bytes der = name({rdn({attr(kOU, 0x0C, text("first"))}), rdn({attr(kCN, 0x0C, text("x"))}),
                      rdn({attr(kOU, 0x0C, text("second"))}), rdn({attr(kO, 0x0C, text("\xC3\xA9"))}),
                      rdn({attr(kC, 0x1E, unhex("00E9"))}), rdn({attr("550407", 0x14, unhex("E9"))})});
    char buffer[32];
    // The index counts the attributes of one type from 0 in encoded order. So "first" has index 0,
    // although the full text would print it after "second". The result 6 is five characters and
    // the terminator.
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), "2.5.4.11", 0, buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "first");
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), "2.5.4.11", 1, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "second");
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), "2.5.4.11", 2, buffer, sizeof buffer), VOREL_ERR_NOT_FOUND);
    // UTF8String é stays C3 A9; BMPString and Latin-1 é become C3 A9 too.
    for (const char* oid : {"2.5.4.10", "2.5.4.6", "2.5.4.7"}) {
        EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), oid, 0, buffer, sizeof buffer), 3) << oid;
        EXPECT_STREQ(buffer, "\xC3\xA9") << oid;
    }
    char two[2];
    // As with the whole name, the result is the size needed, 7, while the two-byte buffer gets one
    // character and its terminator.
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), "2.5.4.11", 1, two, sizeof two), 7);
    EXPECT_STREQ(two, "s");
    EXPECT_EQ(Vorel_x500name_component_utf8(nullptr, "2.5.4.3", 0, buffer, 8), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), nullptr, 0, buffer, 8), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), "2.5.4.3", -1, buffer, 8), VOREL_ERR_BAD_ARGUMENT);
    // Unlike the whole-name call, this one offers no size query: an empty or null buffer is an
    // argument error.
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), "2.5.4.3", 0, buffer, 0), VOREL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), "2.5.4.3", 0, nullptr, 8), VOREL_ERR_BAD_ARGUMENT);
    // The first arc of an object identifier can only be 0, 1 or 2, so 9.1 cannot be encoded.
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), "9.1", 0, buffer, 8), VOREL_ERR_INCOMPLETE);
    std::string huge = "1.2";
    // Each arc of 4294967295 needs five bytes of seven bits, so forty of them and the leading 1.2
    // come to 201 bytes. A valid but oversized identifier has to be refused, not cut or written
    // past a buffer.
    for (int i = 0; i < 40; ++i) huge += ".4294967295";
    EXPECT_EQ(Vorel_x500name_component_utf8(der.data(), huge.c_str(), 0, buffer, 8), VOREL_ERR_INCOMPLETE);
}

// The subject Name of a DER certificate, with its header.
Bytes subjectOf(const Bytes& certificate) {
    Vorel_asn1Item items[8];
    // The pattern follows the certificate's fields in order: optional version, serial number [0],
    // algorithm, issuer [1+], the two validity dates, subject [2+], public key [5+]. The subject
    // is therefore item 2. The highest index is 7, which sets the array size.
    int32_t rc = Vorel_asn1_scan("30(30(A0?:02[0]30:30[1+]30(X[3+]X[4+])30[2+]30[5+]A1?:A2?:A3?[6])30:03[7])",
                                 certificate.data(), static_cast<int32_t>(certificate.size()), items);
    EXPECT_GT(rc, 0);
    // ASSERT_GT cannot be used in a function that returns a value, so the failure is recorded
    // above and the unfilled items are left unread.
    if (rc <= 0) return {};
    return Bytes(items[2].pointer, items[2].pointer + items[2].length);
}

Bytes pemToDer(const std::string& pem) {
    // The first call has no output buffer and only yields the size; the second decodes into a
    // buffer of that size. A negative result is turned into 0, as it would otherwise become a huge
    // size_t.
    int32_t size = Vorel_decodeASCIIArmor(pem.c_str(), nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_GT(size, 0);
    Bytes der(static_cast<size_t>(size > 0 ? size : 0));
    Vorel_decodeASCIIArmor(pem.c_str(), nullptr, nullptr, nullptr, der.data(), size);
    return der;
}

// openssl writes the attributes of an RDN last first; ours are in encoding order.
std::string reverseWithinRdns(const std::string& s) {
    std::string out, rdn;
    std::vector<std::string> parts(1);
    // The loop runs one step past the end so that the last RDN, which no comma follows, is written
    // by the same branch as the others.
    for (size_t i = 0; i <= s.size(); ++i) {
        // A backslash and the character after it are copied as a pair, so an escaped comma or plus
        // sign does not split the value. The i++ inside substr skips the second character.
        if (i < s.size() && s[i] == '\\' && i + 1 < s.size()) {
            parts.back() += s.substr(i++, 2);
        } else if (i == s.size() || s[i] == ',') {
            // Writes the collected attributes from last to first: OU=b+OU=a,CN=x becomes
            // OU=a+OU=b,CN=x. The order of the RDNs themselves stays.
            for (size_t k = parts.size(); k-- > 0;) out += parts[k] + (k > 0 ? "+" : "");
            if (i < s.size()) out += ',';
            parts.assign(1, "");
        } else if (s[i] == '+') {
            parts.emplace_back();
        } else {
            parts.back() += s[i];
        }
    }
    return out;
}

// openssl's RFC 2253 subject with its names mapped to ours.
std::string opensslSubject(const Bytes& certificate) {
    auto r = runOpenssl({"x509", "-inform", "DER", "-in", "@in", "-noout", "-subject", "-nameopt",
                         "RFC2253,-esc_msb,utf8", "-out", "@out"},
                        certificate);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string s(r.out.begin(), r.out.end());
    if (s.rfind("subject=", 0) == 0) s = s.substr(8);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    const std::pair<const char*, const char*> names[] = {
        {"emailAddress=", "EMAIL="}, {"UID=", "uid="},       {"DC=", "dc="},        {"street=", "STREET="},
        {"title=", "TITLE="},        {"GN=", "givenName="},  {"INN=", "1.2.643.3.131.1.1="},
        {"OGRN=", "1.2.643.100.1="}};
    for (const auto& [theirs, ours] : names) {
        for (size_t at = 0; (at = s.find(theirs, at)) != std::string::npos; at += std::strlen(ours)) {
            // Only a match at the start of an attribute is a type name. Without this test, a value
            // that happened to contain "DC=" would be altered too.
            bool starts = at == 0 || s[at - 1] == ',' || s[at - 1] == '+';
            if (starts) s.replace(at, std::strlen(theirs), ours);
            else at += 1;
        }
    }
    return reverseWithinRdns(s);
}

TEST(X500Name, NamesOpensslMakes) {
    // One key serves all the certificates, since only their subjects differ.
    auto key = runOpenssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "@out"}, {});
    ASSERT_EQ(key.status, 0) << key.err;
    // With -multivalue-rdn a bare plus sign joins two attributes in one RDN, while \+ keeps it in
    // the value. The second and fifth subjects cover one case each.
    const struct {
        const char* subject;
        const char* expected;
    } cases[] = {
        {"/C=US/O=Example/CN=John Smith", "CN=John Smith,O=Example,C=US"},
        {"/CN=Jürgen Groß/O=Straße \\, GmbH/OU=a+OU=b", "OU=a+OU=b,O=Straße \\, GmbH,CN=Jürgen Groß"},
        {"/CN= lead/O=trail /OU=#x#y", "OU=\\#x#y,O=trail\\ ,CN=\\ lead"},
        {"/emailAddress=a@b.c/UID=u1/DC=example/DC=com/street=Main 1/title=Dr/GN=Ann",
         "givenName=Ann,TITLE=Dr,STREET=Main 1,dc=com,dc=example,uid=u1,EMAIL=a@b.c"},
        {"/CN=semi;colon/O=plus\\+sign/OU=quote\"s", "OU=quote\\\"s,O=plus\\+sign,CN=semi\\;colon"},
        {"/CN=日本語 ελληνικά", "CN=日本語 ελληνικά"},
    };
    for (const auto& c : cases) {
        auto cert = runOpenssl({"req", "-new", "-x509", "-key", "@in", "-subj", c.subject, "-multivalue-rdn", "-utf8",
                                "-days", "1", "-outform", "DER", "-out", "@out"},
                               key.out);
        ASSERT_EQ(cert.status, 0) << c.subject << cert.err;
        std::string ours = render(subjectOf(cert.out));
        // Two separate checks: the literal fixes our format, and the comparison with openssl shows
        // that the literal is not merely our own misreading of the name.
        EXPECT_EQ(ours, c.expected) << c.subject;
        EXPECT_EQ(ours, opensslSubject(cert.out)) << c.subject;
    }
}

TEST(X500Name, GenconfNamesInACertificateOpensslReads) {
    auto key = runOpenssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "@out"}, {});
    ASSERT_EQ(key.status, 0);
    auto cert = runOpenssl({"req", "-new", "-x509", "-key", "@in", "-subj", "/CN=x", "-days", "1", "-outform", "DER",
                            "-out", "@out"},
                           key.out);
    ASSERT_EQ(cert.status, 0);
    // asn1parse -genconf of a Name with the value types openssl's -subj cannot make.
    auto genconfName = [](const std::string& unitValue) {
        std::string config =
            "asn1=SEQUENCE:name\n[name]\nr1=SET:r1\nr2=SET:r2\nr3=SET:r3\nr4=SET:r4\nr5=SET:r5\nr6=SET:r6\n"
            "[r1]\na=SEQUENCE:a1\n[a1]\nt=OID:commonName\nv=FORMAT:UTF8,BMPSTRING:Grüße €\n"
            "[r2]\na=SEQUENCE:a2\n[a2]\nt=OID:organizationName\nv=T61STRING:\xC9" "cole\n"
            "[r3]\na=SEQUENCE:a3\n[a3]\nt=OID:organizationalUnitName\nv=" + unitValue + "\n"
            "[r4]\na=SEQUENCE:a4\n[a4]\nt=OID:1.2.840.113549.1.9.1\nv=IA5STRING:x@y.z\n"
            "[r5]\na=SEQUENCE:a5\nb=SEQUENCE:b5\n[a5]\nt=OID:0.9.2342.19200300.100.1.1\nv=UTF8String:uid1\n"
            "[b5]\nt=OID:0.9.2342.19200300.100.1.25\nv=IA5STRING:dc1\n"
            "[r6]\na=SEQUENCE:a6\n[a6]\nt=OID:countryName\nv=PRINTABLESTRING:DE\n";
        auto made = runOpenssl({"asn1parse", "-genconf", "@in", "-noout", "-out", "@out"},
                               Bytes(config.begin(), config.end()));
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out;
    };
    // The configuration lists uid before dc in r5, yet dc comes first. DER sorts the members of a
    // SET by their bytes, and the dc attribute, 17 bytes long (30 11), sorts before the 18 bytes
    // of uid (30 12).
    EXPECT_EQ(render(genconfName("FORMAT:HEX,OCTETSTRING:0102AB")),
              "C=DE,dc=dc1+uid=uid1,EMAIL=x@y.z,OU=#04030102AB,O=\xC3\x89" "cole,CN=Grüße €");
    // openssl takes no OCTET STRING in a name; a BIT STRING shows the same hexadecimal form.
    Bytes subject = genconfName("FORMAT:HEX,BITSTRING:0102AB");
    // The extra 00 is the count of unused bits that opens the content of a BIT STRING, so its
    // length is 4 where the octet string had 3.
    EXPECT_EQ(render(subject), "C=DE,dc=dc1+uid=uid1,EMAIL=x@y.z,OU=#0304000102AB,O=\xC3\x89" "cole,CN=Grüße €");
    // The certificate openssl made, its subject replaced by this Name.
    Vorel_asn1Item items[12] = {};
    // This pattern keeps each field of the certificate as an item, numbered 0 to 8, with the old
    // subject in 5. Slot 9 stays free for the replacement.
    ASSERT_GT(Vorel_asn1_scan("30(30(A0?[0+]02[1+]30[2+]30[3+]30[4+]30[5+]*[6])30[7+]03[8+])", cert.out.data(),
                              static_cast<int32_t>(cert.out.size()), items),
              0);
    // The item covers the whole Name, header included, because the rebuild pattern copies it as it
    // stands. It points into subject, which must live until the formatting is done.
    items[9] = {0x30, static_cast<int32_t>(subject.size()), subject.data(), 0, nullptr};
    // The same fields in the same order, with item 9 in place of 5. The old signature is copied
    // unchanged and no longer matches, which does not matter here because openssl only prints the
    // subject.
    const char* rebuild = "30(30(A0?[0+]X[1+]X[2+]X[3+]X[4+]X[9+]*[6])X[7+]X[8+])";
    // Without a buffer the call returns the size needed as a negative number, hence the sign
    // changes here and below.
    int32_t bound = Vorel_asn1_format(rebuild, nullptr, 0, items);
    Bytes forged(static_cast<size_t>(-bound));
    int32_t start = Vorel_asn1_format(rebuild, forged.data(), -bound, items);
    // The second call returns the offset where the encoding starts. Zero means it fills the buffer
    // exactly, so forged can be read from its first byte.
    ASSERT_EQ(start, 0);
    EXPECT_EQ(render(subjectOf(forged)), opensslSubject(forged));
}

TEST(X500Name, CertificatesOfTheVectorCollection) {
    // The result column holds 0 for success or the exact error expected. A case that fails expects
    // an empty text as well.
    const struct {
        const char* file;
        bool pem;
        int32_t result;
        const char* expected;
    } cases[] = {
        {"x509/custom/all_supported_names.pem", true, 0,
         "EMAIL=test3@test.local,EMAIL=test2@test.local,dc=dc3,dc=dc2,generationQualifier=Dreamcast,"
         "generationQualifier=32X,pseudonym=Guy Incognito 1,pseudonym=Guy Incognito 0,givenName=First 1,"
         "givenName=First 0,SN=Last 1,SN=Last 0,TITLE=Title X,TITLE=Title IX,serialNumber=012,serialNumber=789,"
         "dnQualifier=qualified1,dnQualifier=qualified0,OU=Engineering 1,OU=Engineering 0,CN=CN 1,CN=CN 0,"
         "O=Org One\\, LLC,O=Org Zero\\, LLC,L=Ithaca,L=San Francisco,ST=New York,ST=California,C=DE,C=AU"},
        {"x509/custom/utf8_common_name.pem", true, 0, "CN=We heart UTF8!\xE2\x84\xA2"},
        {"x509/custom/invalid_utf8_common_name.pem", true, 0, "CN=We heart UTF8!\xC3\xA2\xC2\x84"},
        // Its value has a two-byte tag, which the library does not read.
        {"x509/custom/long-form-name-attribute.pem", true, VOREL_ERR_TRUNCATED, ""},
        {"x509/scottishpower-bitstring-dn.pem", true, 0,
         "x500UniqueIdentifier=#03090070B3D51F305F0001,OU=02,CN=ScottishPower"},
        {"x509/e-trust.ru.der", false, 0,
         "CN=Головной удостоверяющий центр,1.2.643.3.131.1.1=#120C303037373130343734333735,"
         "1.2.643.100.1=#120D31303437373032303236373031,"
         "O=Минкомсвязь России,STREET=125375 г. Москва\\, ул. Тверская\\, д. 7,L=Москва,ST=77 г. Москва,C=RU,"
         "EMAIL=dit@minsvyaz.ru"},
    };
    for (const auto& c : cases) {
        std::string content = readFile(vectorPath(c.file));
        Bytes der = c.pem ? pemToDer(content) : Bytes(content.begin(), content.end());
        int32_t rc = 0;
        EXPECT_EQ(render(subjectOf(der), &rc), c.expected) << c.file;
        // Positive results are sizes that render has already checked, so they are folded to 0 to
        // match the table.
        EXPECT_EQ(rc > 0 ? 0 : rc, c.result) << c.file;
        // openssl reads no certificate with bad UTF-8, and prints NumericString
        // values as text where ours are hexadecimal.
        if (c.result == 0 && std::string(c.file).find("utf8") == std::string::npos &&
            std::string(c.file).find("e-trust") == std::string::npos) {
            // The exclusions go by file name, so utf8_common_name.pem is checked against its
            // literal only, although its text is valid. A new file whose name contains "utf8"
            // would skip this comparison too.
            EXPECT_EQ(render(subjectOf(der)), opensslSubject(der)) << c.file;
        }
    }
}

}  // namespace
