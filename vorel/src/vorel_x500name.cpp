// Distinguished names as RFC 2253 text, and single attribute values.
#include <cstring>

#include "vorel_asn1_internal.h"

using vorel::Header;
using vorel::readHeader;

namespace {

// X254iMAP holds indexes into this array, so reordering or inserting names means changing the map
// too. Arc 10, for instance, maps to 7, which is "O".
const char* const ATTR_254_NAMES[] = {
    "CN",   "SN",         "serialNumber", "C",        "L",
    "ST",   "STREET",     "O",            "OU",       "TITLE",
    "postalCode", "name", "givenName",    "initials", "generationQualifier",
    "x500UniqueIdentifier", "dnQualifier", "pseudonym",
};

// 2.5.4.n to ATTR_254_NAMES, -1 for the arcs without a name.
const int8_t X254iMAP[66] = {
    -1, -1, -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  -1, -1, -1, -1, 10, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 11, 12, 13,
    14, 15, 16, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 17,
};

// The first is not escaped anywhere: it is escaped only as a value's first character.
const char QUOTECHARS[] = "#;+,\"\\";
const char HEXDIGITS[] = "0123456789ABCDEF";

// Has to give the same value as asn1_oidcrc, since appendName compares the two. The bytes 2B 0E
// give 43, then 14 + 61 * 43 = 2637. Being constexpr, it lets the table below be filled at compile
// time.
constexpr uint32_t oidHash(const uint8_t* content, size_t length) {
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) h = content[i] + 61 * h + (h >> 16);
    return h;
}

// These arrays hold the content bytes of an OID only, without tag and length, because that is what
// oidHash runs over.
constexpr uint8_t kEmail[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
constexpr uint8_t kUid[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01};
constexpr uint8_t kMail[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x03};
constexpr uint8_t kDc[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};

struct HashedName {
    uint32_t hash;
    const char* name;
};
// Searched from the top by appendName, on the hash alone, after the 2.5.4 names have been tried.
constexpr HashedName kHashedNames[] = {
    {oidHash(kEmail, sizeof kEmail), "EMAIL"},
    {oidHash(kUid, sizeof kUid), "uid"},
    {oidHash(kMail, sizeof kMail), "mail"},
    {oidHash(kDc, sizeof kDc), "dc"},
};

// Latin1 stands for one byte per character. Other marks values that appendValue writes as hex,
// while Vorel_x500name_component_utf8 reads them as Latin1.
enum class Charset { Utf8, Bmp, Latin1, Other };

// The cases are the universal ASN.1 string tags, such as 0x0C for UTF8String, 0x1E for BMPString
// and 0x13 for PrintableString. The one-byte string types share the Latin1 reading.
Charset charsetOf(int32_t tag) {
    switch (tag) {
    case 0x0C:
        return Charset::Utf8;
    case 0x1E:
        return Charset::Bmp;
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x1A:
    case 0x1B:
        return Charset::Latin1;
    default:
        return Charset::Other;
    }
}

// Characters of a value, never reading past its end: a UTF-8 sequence cut
// short or malformed gives its first byte as Latin-1, an odd BMP byte is
// dropped.
struct Characters {
    const uint8_t* p;
    const uint8_t* end;
    Charset charset;

    // Gives one character and moves p past it. At the end it returns false and leaves *c alone.
    bool next(uint32_t* c) {
        if (charset == Charset::Bmp) {
            if (end - p < 2) return false;
            *c = static_cast<uint32_t>(p[0] << 8 | p[1]);
            p += 2;
            return true;
        }
        if (p >= end) return false;
        // The first byte is consumed and stored as the answer at once, so each early return below
        // yields it as Latin-1 and the bytes after it are read afresh by the next call.
        uint32_t b = *p++;
        *c = b;
        if (charset != Charset::Utf8 || b < 0x80) return true;
        // Number of continuation bytes the lead byte announces. A stray continuation byte (0x80 to
        // 0xBF) gives 0. Bytes from 0xF8 up fall into the second case and get 2, which is why the
        // next line tests for them separately.
        int follow = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        if (b >= 0xF8 || follow == 0 || end - p < follow) return true;
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 1, 2 or 3
        // following bytes. For C3 A9 this leaves 3, and the loop makes it 3 << 6 | 0x29 = 0xE9.
        uint32_t value = b & (0x3F >> follow);
        for (int i = 0; i < follow; ++i) {
            if ((p[i] & 0xC0) != 0x80) return true;
            value = value << 6 | (p[i] & 0x3F);
        }
        // Moved only after all following bytes have passed the check, so a malformed sequence
        // costs one byte and not the whole group.
        p += follow;
        *c = value;
        return true;
    }
    // Has to agree with next(): a lone trailing BMP byte counts as the end, so the character
    // before it is still recognised as the last.
    bool done() const { return charset == Charset::Bmp ? end - p < 2 : p >= end; }
};

void appendHexByte(Vorel_textBuffer* out, uint8_t b) {
    append_byte(out, HEXDIGITS[b >> 4]);
    append_byte(out, HEXDIGITS[b & 15]);
}

// Tries the 2.5.4 table, then the hashed names, and leaves any other OID to appendOid, whose
// result it passes on. Here oid points at the tag, while h describes the content.
int32_t appendName(Vorel_textBuffer* out, const uint8_t* oid, const Header& h) {
    // The limit of 66 is the size of X254iMAP and has to be tested before the lookup in it.
    if (h.length == 3 && h.content[0] == 0x55 && h.content[1] == 0x04 && h.content[2] < 66 &&
        X254iMAP[h.content[2]] >= 0) {
        append_string(out, ATTR_254_NAMES[X254iMAP[h.content[2]]]);
        return 0;
    }
    uint32_t hash = asn1_oidcrc(oid);
    for (const HashedName& known : kHashedNames) {
        if (known.hash == hash) {
            append_string(out, known.name);
            return 0;
        }
    }
    return vorel::appendOid(out, h.content, h.length);
}

void appendValue(Vorel_textBuffer* out, const uint8_t* element, const uint8_t* elementEnd, const Header& h) {
    Charset charset = charsetOf(h.tag);
    if (charset == Charset::Other) {
        // A value that is no known string is written as '#' and the hex of its whole element, tag
        // and length included: 02 01 05 becomes #020105.
        append_byte(out, '#');
        for (const uint8_t* b = element; b < elementEnd; ++b) appendHexByte(out, *b);
        return;
    }
    Characters chars = {h.content, h.content + h.length, charset};
    bool first = true;
    uint32_t c;
    while (chars.next(&c)) {
        // Asked after next() has moved on, so it tells whether c itself was the final character.
        bool last = chars.done();
        // strchr also finds the terminating NUL, so c != 0 sends a zero character to the hex
        // branch instead. A space needs escaping only at either end and '#' only at the start:
        // "#1, x" becomes "\#1\, x".
        if ((c < 0x80 && std::strchr(QUOTECHARS + 1, static_cast<int>(c)) != nullptr && c != 0) ||
            (first && (c == '#' || c == ' ')) || (last && c == ' ')) {
            append_byte(out, '\\');
            append_byte(out, static_cast<int32_t>(c));
        } else if (c < 0x20) {
            // Other control characters become a backslash and two hex digits, so a line feed is
            // written as \0A.
            append_byte(out, '\\');
            appendHexByte(out, static_cast<uint8_t>(c));
        } else {
            append_utf8char(out, c);
        }
        first = false;
    }
}

// One attribute "30(06[0+]X[1+])" of [p, end).
int32_t appendAttribute(Vorel_textBuffer* out, const uint8_t* p, const uint8_t* end) {
    Vorel_asn1Item items[2];
    int32_t rc = Vorel_asn1_scan("30(06[0+]X[1+])", p, static_cast<int32_t>(end - p), items);
    if (rc < 0) return rc;
    // The "+" items span the whole element, header included, so the headers are read again to get
    // at tag and content.
    Header oid, value;
    if (readHeader(items[0].pointer, nullptr, &oid) != 0 || readHeader(items[1].pointer, nullptr, &value) != 0)
        return VOREL_ERR_TRUNCATED;
    rc = appendName(out, items[0].pointer, oid);
    if (rc < 0) return rc;
    append_byte(out, '=');
    appendValue(out, items[1].pointer, items[1].pointer + items[1].length, value);
    return 0;
}

// The element at *p within end: its end in *next. 0 or a failure code.
int32_t nextElement(const uint8_t* p, const uint8_t* end, Header* h, const uint8_t** next) {
    int32_t rc = readHeader(p, end, h);
    if (rc != 0) return VOREL_ERR_TRUNCATED;
    // Without a definite length the end cannot be computed from the header, and the callers step
    // from element to element by that end.
    if (h->indefinite) return VOREL_ERR_INDEFINITE;
    *next = h->content + h->length;
    return 0;
}

// Writes one SET of attributes, joined by '+' when there are several, as in CN=a+OU=b. On failure
// the text written so far stays in out, and Vorel_x500name_utf8 blanks it.
int32_t appendRdn(Vorel_textBuffer* out, const uint8_t* rdn, const uint8_t* end) {
    Header h;
    const uint8_t* next;
    int32_t rc = nextElement(rdn, end, &h, &next);
    if (rc < 0) return rc;
    if (h.tag != 0x31) return VOREL_ERR_TRUNCATED;
    bool first = true;
    for (const uint8_t* p = h.content; p < next; first = false) {
        Header attribute;
        const uint8_t* after;
        rc = nextElement(p, next, &attribute, &after);
        if (rc < 0) return rc;
        if (!first) append_byte(out, '+');
        rc = appendAttribute(out, p, after);
        if (rc < 0) return rc;
        p = after;
    }
    return 0;
}

int32_t writeName(Vorel_textBuffer* out, const uint8_t* name) {
    Header h;
    if (readHeader(name, nullptr, &h) != 0) return VOREL_ERR_TRUNCATED;
    if (h.indefinite) return VOREL_ERR_INDEFINITE;
    if (h.tag != 0x30) return VOREL_ERR_TRUNCATED;
    const uint8_t* end = h.content + h.length;
    int32_t count = asn1_cntElements(h.content, end);
    if (count < 0) return VOREL_ERR_TRUNCATED;
    // Last RDN first: each is found again from the start, so nothing is kept.
    for (int32_t k = count - 1; k >= 0; --k) {
        const uint8_t* p = h.content;
        for (int32_t i = 0; i < k; ++i) {
            Header rdn;
            int32_t rc = nextElement(p, end, &rdn, &p);
            if (rc < 0) return rc;
        }
        if (k != count - 1) append_byte(out, ',');
        int32_t rc = appendRdn(out, p, end);
        if (rc < 0) return rc;
    }
    return 0;
}

}  // namespace

extern "C" {

// Returns the size of the full text with its terminator, even when the buffer was too small and
// the text was cut. A null buffer therefore serves as a sizing call. A null name gives 0 and an
// empty string.
int32_t Vorel_x500name_utf8(const uint8_t* name, char* buffer, int32_t size) {
    Vorel_textBuffer out = {buffer, 0, buffer == nullptr || size < 0 ? 0 : size};
    int32_t rc = name == nullptr ? 0 : writeName(&out, name);
    if (rc < 0 || name == nullptr) {
        // Discards text written before the failure, so the caller never sees part of a name.
        if (out.capacity > 0) buffer[0] = '\0';
        return rc;
    }
    append_nul(&out);
    return out.length + 1;
}

// Gives the value of the attribute with this OID as plain UTF-8, without the escaping that
// appendValue does. Index counts the matches from 0 in encoding order, not in the reversed order
// of the RFC 2253 text. The result is the full size with terminator, as in Vorel_x500name_utf8.
int32_t Vorel_x500name_component_utf8(const uint8_t* name, const char* oid, int32_t index, char* buffer,
                                      int32_t size) {
    if (name == nullptr || oid == nullptr || buffer == nullptr || index < 0 || size <= 0)
        return VOREL_ERR_BAD_ARGUMENT;
    // From here on, each failure and a missing attribute leave an empty string behind.
    buffer[0] = '\0';
    uint8_t wanted[129];
    Vorel_asn1Item oidItem[1] = {{0, -1, reinterpret_cast<const uint8_t*>(oid), 0, Vorel_asn1_encodeOID}};
    // The first call only measures and answers with the negated size. The second writes the
    // encoding so that it ends at that size and returns the index where it starts.
    int32_t bound = Vorel_asn1_format("06(X[0&+])", nullptr, 0, oidItem);
    if (bound < 0 && vorel::isFailure(bound)) return VOREL_ERR_INCOMPLETE;
    if (-bound > static_cast<int32_t>(sizeof wanted)) return VOREL_ERR_INCOMPLETE;
    int32_t start = Vorel_asn1_format("06(X[0&+])", wanted, -bound, oidItem);
    if (vorel::isFailure(start)) return VOREL_ERR_INCOMPLETE;
    // The encoding starts at start and not at the front of wanted. It includes tag and length, as
    // does the "06[3+]" item it is compared with.
    const uint8_t* wantedOid = wanted + start;
    int32_t wantedLength = -bound - start;

    Vorel_asn1Item items[5];
    int32_t rc = Vorel_asn1_scan("30[1]", name, -1, items);
    if (rc < 0) return rc;
    const uint8_t* end = items[1].pointer + items[1].length;
    for (const uint8_t* p = items[1].pointer; p < end;) {
        Header rdn;
        const uint8_t* next;
        rc = nextElement(p, end, &rdn, &next);
        if (rc < 0) return rc;
        rc = Vorel_asn1_scan("31[2]", p, static_cast<int32_t>(next - p), items);
        if (rc < 0) return rc;
        const uint8_t* rdnEnd = items[2].pointer + items[2].length;
        for (const uint8_t* a = items[2].pointer; a < rdnEnd;) {
            Header attribute;
            const uint8_t* after;
            rc = nextElement(a, rdnEnd, &attribute, &after);
            if (rc < 0) return rc;
            rc = Vorel_asn1_scan("30(06[3+]X[4])", a, static_cast<int32_t>(after - a), items);
            if (rc < 0) return rc;
            // Advanced before the comparisons, so that both continue statements go on to the next
            // attribute.
            a = after;
            if (items[3].length != wantedLength ||
                std::memcmp(items[3].pointer, wantedOid, static_cast<size_t>(wantedLength)) != 0)
                continue;
            // Counts down over matches only: index 1 passes over the first match and takes the
            // second.
            if (index-- > 0) continue;
            Charset charset = charsetOf(items[4].tag);
            if (charset == Charset::Other) charset = Charset::Latin1;
            Characters chars = {items[4].pointer, items[4].pointer + items[4].length, charset};
            Vorel_textBuffer out = {buffer, 0, size};
            uint32_t c;
            while (chars.next(&c)) append_utf8char(&out, c);
            append_nul(&out);
            return out.length + 1;
        }
        p = next;
    }
    // Also the answer when the attribute occurs, but not more than index times.
    return VOREL_ERR_NOT_FOUND;
}

}  // extern "C"
