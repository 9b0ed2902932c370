// Integers and object identifiers: the formatter's encoders, printing,
// hashing and small readers.
#include <cstring>

#include "vorel_asn1_internal.h"

namespace {

using vorel::putByte;

// Minimal INTEGER content of an unsigned value given byte by byte from the
// least significant. Without a buffer the first byte is not looked at, so a
// possible leading 00 is counted.
template <typename ByteAt>
int32_t putUnsigned(uint8_t* buffer, int32_t offset, int32_t count, ByteAt byteAt) {
    while (count > 0 && byteAt(count - 1) == 0) --count;
    for (int32_t i = 0; i < count; ++i) offset = putByte(buffer, offset, byteAt(i));
    // A set top bit would read as negative, so 80 becomes 00 80; zero has no bytes left and gets
    // its single 00 here.
    if (buffer == nullptr || count == 0 || (byteAt(count - 1) & 0x80) != 0) offset = putByte(buffer, offset, 0);
    return offset;
}

}  // namespace

namespace vorel {

// On failure the arcs appended so far stay in out; the caller has to drop them.
int32_t appendOid(Vorel_textBuffer* out, const uint8_t* content, uint32_t length) {
    uint64_t arc = 0;
    bool first = true;
    for (uint32_t i = 0; i < length; ++i) {
        // Seven bits a byte, most significant first: 86 F7 0D gives 6, 887, then 113549.
        arc = arc << 7 | (content[i] & 0x7F);
        if (arc > 0xFFFFFFFFu) return VOREL_ERR_TRUNCATED;
        if (content[i] & 0x80) {
            if (i + 1 == length) return VOREL_ERR_TRUNCATED;
            continue;
        }
        char digits[24];
        if (first) {
            // The first number packs two arcs as 40 * top + second. Under 2 the second may pass
            // 39: 42 is 1.2, and 180 is 2.100.
            uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            append_byte(out, static_cast<int32_t>('0' + top));
            arc -= 40 * top;
            first = false;
        }
        append_byte(out, '.');
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + arc % 10);
            arc /= 10;
        } while (arc != 0);
        while (n > 0) append_byte(out, digits[--n]);
        arc = 0;
    }
    return 0;
}

}  // namespace vorel

extern "C" {

// The pointer leads to 32-bit words, least significant word first, and length counts words. A null
// pointer or a negative length encodes 0.
int32_t asn1_encodeInt(uint8_t* buffer, int32_t offset, Vorel_asn1Item* item, Vorel_asn1Item*) {
    const uint32_t* words = reinterpret_cast<const uint32_t*>(item->pointer);
    int32_t count = words == nullptr || item->length < 0 ? 0 : item->length;
    if (count > 0x1FFFFFFF) return VOREL_ERR_BAD_ARGUMENT;
    return putUnsigned(buffer, offset, count * 4,
                       [words](int32_t i) { return static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4))); });
}

// The same for bytes given most significant first, hence the reversed index.
int32_t asn1_encodeIntFromBytes(uint8_t* buffer, int32_t offset, Vorel_asn1Item* item, Vorel_asn1Item*) {
    const uint8_t* bytes = item->pointer;
    int32_t count = bytes == nullptr || item->length < 0 ? 0 : item->length;
    return putUnsigned(buffer, offset, count, [bytes, count](int32_t i) { return bytes[count - 1 - i]; });
}

// Turns dotted text into content bytes; a negative length means the text is terminated by NUL.
int32_t Vorel_asn1_encodeOID(uint8_t* buffer, int32_t offset, Vorel_asn1Item* item, Vorel_asn1Item*) {
    const char* text = reinterpret_cast<const char*>(item->pointer);
    if (text == nullptr) return VOREL_ERR_INCOMPLETE;
    size_t length = item->length < 0 ? std::strlen(text) : static_cast<size_t>(item->length);
    // A DER identifier of the sizes names use has far fewer arcs.
    constexpr int kMaxArcs = 256;
    uint32_t arcs[kMaxArcs];
    int count = 0;
    size_t i = 0;
    while (i < length) {
        if (count == kMaxArcs || text[i] < '0' || text[i] > '9') return VOREL_ERR_INCOMPLETE;
        uint64_t arc = 0;
        for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
            arc = arc * 10 + static_cast<uint64_t>(text[i] - '0');
            if (arc > 0xFFFFFFFFu) return VOREL_ERR_INCOMPLETE;
        }
        arcs[count++] = static_cast<uint32_t>(arc);
        if (i < length) {
            if (text[i] != '.' || i + 1 == length) return VOREL_ERR_INCOMPLETE;
            ++i;
        }
    }
    // Below 2 the second arc must stay under 40, or two texts would share an encoding: 1.40 and
    // 2.0 both give 80.
    if (count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return VOREL_ERR_INCOMPLETE;
    uint64_t head = 40ull * arcs[0] + arcs[1];
    if (head > 0xFFFFFFFFu) return VOREL_ERR_INCOMPLETE;
    // The first two arcs now share arcs[1], so the loop stops there and arcs[0] is not written.
    arcs[1] = static_cast<uint32_t>(head);
    for (int a = count - 1; a >= 1; --a) {
        uint32_t value = arcs[a];
        // The lowest seven bits go in first and without the top bit, which marks the last byte:
        // 840 puts 48, then 86.
        offset = putByte(buffer, offset, static_cast<uint8_t>(value & 0x7F));
        for (value >>= 7; value != 0; value >>= 7)
            offset = putByte(buffer, offset, static_cast<uint8_t>(0x80 | (value & 0x7F)));
    }
    return offset;
}

int32_t asn1_oid2str(const uint8_t* element, char* text, int32_t size) {
    const uint8_t* content = element;
    int32_t length = element == nullptr ? VOREL_ERR_BAD_ARGUMENT : asn1_rdLen(&content, nullptr);
    if (length < 0) return length;
    Vorel_textBuffer out = {text, 0, text == nullptr || size < 0 ? 0 : size};
    int32_t rc = vorel::appendOid(&out, content, static_cast<uint32_t>(length));
    if (rc < 0) out.length = 0;
    if (out.capacity > 0) append_nul(&out);
    return rc < 0 ? rc : out.length;
}

// Hashes the content without tag and length, in wrapping 32-bit arithmetic; 2A 03 gives 61 * 42 +
// 3 = 2565. An unreadable header gives 0.
uint32_t asn1_oidcrc(const uint8_t* element) {
    const uint8_t* content = element;
    int32_t length = asn1_rdLen(&content, nullptr);
    uint32_t h = 0;
    for (int32_t i = 0; i < length; ++i) h = content[i] + 61 * h + (h >> 16);
    return h;
}

// Strips leading zero bytes from the slot itself, then returns the 32-bit words needed: five bytes
// left take 2, zero takes 0.
int32_t asn1_ckInt(Vorel_asn1Item* item) {
    while (item->length > 0 && item->pointer[0] == 0) {
        ++item->pointer;
        --item->length;
    }
    return item->length <= 0 ? 0 : (item->length + 3) / 4;
}

// 1 when content and tag agree, 0 when the tag alone differs, -1 otherwise. The element must have
// a one-byte length, as its content is taken to start at element + 2.
int32_t asn1_cmp(const Vorel_asn1Item* item, const uint8_t* element) {
    if (item->length != element[1]) return -1;
    if (item->length > 0 && std::memcmp(item->pointer, element + 2, static_cast<size_t>(item->length)) != 0)
        return -1;
    return item->tag == element[0] ? 1 : 0;
}

int32_t asn1_rdInt(const uint8_t* element) {
    const uint8_t* content = element;
    int32_t length = asn1_rdLen(&content, nullptr);
    if (length <= 0) return 0;
    // Starting with all ones carries the sign: 80 gives FFFFFF80, or -128. Of a longer value the
    // last four bytes remain.
    uint32_t value = (content[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (int32_t i = 0; i < length; ++i) value = value << 8 | content[i];
    return static_cast<int32_t>(value);
}

}  // extern "C"
