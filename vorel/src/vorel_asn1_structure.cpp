// The structure dumper and the attribute lookup.
#include "vorel_asn1_internal.h"

using vorel::Header;
using vorel::isConstructed;
using vorel::readHeader;

namespace {

const char kLowerHex[] = "0123456789abcdef";

// A big-endian number in decimal, or "x" and hexadecimal when the decimal
// text would pass 19 characters (then cut to 20 characters ending in "...").
void fmtInt(Vorel_textBuffer* out, const uint8_t* bytes, int32_t count) {
    // Leading zeros go first so that count means significant bytes in the tests below. A number of
    // zeros alone ends with count 0 and value 0.
    while (count > 0 && bytes[0] == 0) {
        ++bytes;
        --count;
    }
    uint64_t value = 0;
    for (int32_t i = 0; i < count && i < 8; ++i) value = value << 8 | bytes[i];
    // For more than eight bytes value holds just the leading part, so count is tested as well. The
    // limit is 10^19, the first number with 20 digits.
    if (count <= 8 && value < 10000000000000000000ull) {
        int32_t from = out->length;
        // Digits come out lowest first and are reversed from the noted offset. Testing at the end
        // of the loop makes zero print as "0".
        do {
            append_byte(out, static_cast<int32_t>('0' + value % 10));
            value /= 10;
        } while (value != 0);
        buf_reverse(out, from);
        return;
    }
    char text[24] = {'x'};
    int32_t n = 1;
    // Each pass adds two digits and n starts at 1, so n reaches 21 at most and text has room for
    // the terminator. Nine bytes give 19 characters and stay whole; ten give 21 and are cut to
    // "x", 16 digits and the dots.
    for (int32_t i = 0; i < count && n <= 20; ++i) {
        text[n++] = kLowerHex[bytes[i] >> 4];
        text[n++] = kLowerHex[bytes[i] & 15];
    }
    if (n > 20) {
        text[17] = text[18] = text[19] = '.';
        n = 20;
    }
    text[n] = '\0';
    append_string(out, text);
}

// Goes through fmtInt as four big-endian bytes: 300 becomes 00 00 01 2C, loses its zeros and
// prints as "300".
void fmtLength(Vorel_textBuffer* out, uint32_t length) {
    uint8_t bytes[4];
    vorel::storeBig32(bytes, length);
    fmtInt(out, bytes, 4);
}

// Describes the run; false once an element could not be read (the text then
// ends in "!"), a failure code for hostile nesting.
int32_t expandStructure(Vorel_textBuffer* out, const uint8_t** position, const uint8_t* end, bool untilMarker,
                        int32_t options, int depth) {
    if (depth > vorel::kMaxDepth) return VOREL_ERR_TRUNCATED;
    const uint8_t* p = *position;
    for (;;) {
        if (p >= end) {
            // Running out of bytes is the normal end of a definite run, but in an indefinite one
            // it means the marker is missing.
            if (!untilMarker) break;
            append_byte(out, '!');
            return 0;
        }
        // Two zero bytes close an indefinite run. In a definite run they have no place, so the
        // description stops there with "00!".
        if (end - p >= 2 && p[0] == 0 && p[1] == 0) {
            if (untilMarker) {
                p += 2;
                break;
            }
            append_string(out, "00!");
            return 0;
        }
        Header h;
        if (readHeader(p, end, &h) != 0) {
            append_byte(out, '!');
            return 0;
        }
        append_byte(out, kLowerHex[h.tag >> 4]);
        append_byte(out, kLowerHex[h.tag & 15]);
        if (h.indefinite) append_byte(out, '#');
        const uint8_t* q = h.content;
        if (isConstructed(h.tag)) {
            append_byte(out, '(');
            int32_t rc = expandStructure(out, &q, h.indefinite ? end : h.content + h.length, h.indefinite, options,
                                         depth + 1);
            // Zero and failure codes both go straight up, so after a "!" the open parentheses stay
            // unclosed. With lengths asked for, 30 03 02 01 05 reads "30(02[1])".
            if (rc <= 0) return rc;
            append_byte(out, ')');
        } else {
            uint32_t length = h.length;
            // The header gives no length here, so the content is walked: the length shown leaves
            // out the two marker bytes, while q steps over them.
            if (h.indefinite) {
                int32_t walked = ndefFieldLen(h.content, end);
                if (walked < 0) {
                    append_byte(out, '!');
                    return 0;
                }
                length = static_cast<uint32_t>(walked - 2);
                q += walked;
            } else {
                q += length;
            }
            append_byte(out, '[');
            if (options & 1) fmtLength(out, length);
            append_byte(out, ']');
        }
        p = q;
    }
    *position = p;
    return 1;
}

}  // namespace

extern "C" {

int32_t Vorel_asn1_structure(const uint8_t* data, int32_t length, char* text, int32_t* textSize, int32_t options) {
    if (data == nullptr) return VOREL_ERR_NULL_OBJECT;
    if (length < 0) return VOREL_ERR_BAD_ARGUMENT;
    // A missing buffer, missing size or size not above zero gives capacity 0, and no terminator is
    // then written.
    int32_t capacity = text != nullptr && textSize != nullptr && *textSize > 0 ? *textSize : 0;
    Vorel_textBuffer out = {text, 0, capacity};
    const uint8_t* p = data;
    int32_t rc = expandStructure(&out, &p, data + length, false, options, 0);
    // Just a negative rc is a failure. Zero means an unreadable element, and the text up to its
    // "!" is still returned with its size.
    if (rc < 0) {
        if (capacity > 0) text[0] = '\0';
        return rc;
    }
    if (capacity > 0) append_nul(&out);
    int32_t size = out.length + 1;
    if (textSize != nullptr) *textSize = size;
    return size;
}

// A negative index returns the whole attribute, header included; otherwise index counts the values
// from 0. type is compared with the identifier's content, so it must come without tag and length
// bytes.
int32_t Vorel_asn1_findAttribute(const uint8_t* attributes, const uint8_t* type, int32_t index,
                                 const uint8_t** result) {
    if (attributes == nullptr || type == nullptr || result == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    const uint8_t* p = attributes;
    int32_t length = asn1_rdLen(&p, nullptr);
    if (length < 0) return length;
    const uint8_t* end = p + length;
    while (p < end) {
        Vorel_asn1Item items[3];
        // items[0] is the identifier with its header, items[1] the values inside the set, and
        // items[2] marks where the next attribute starts.
        int32_t rc = Vorel_asn1_scan("30(06[0+]31(*[1]))*[2]", p, static_cast<int32_t>(end - p), items);
        if (rc < 0) return rc;
        const uint8_t* oid = items[0].pointer;
        int32_t oidLength = asn1_rdLen(&oid, nullptr);
        bool match = oidLength >= 0;
        for (int32_t i = 0; match && i < oidLength; ++i) match = oid[i] == type[i];
        if (match) {
            if (index < 0) {
                *result = p;
                return static_cast<int32_t>(items[2].pointer - p);
            }
            const uint8_t* value = items[1].pointer;
            const uint8_t* valuesEnd = value + items[1].length;
            for (int32_t i = 0; value < valuesEnd; ++i) {
                Vorel_asn1Item v[2];
                rc = Vorel_asn1_scan("X[0+]*[1]", value, static_cast<int32_t>(valuesEnd - value), v);
                if (rc < 0) return rc;
                if (i == index) {
                    *result = v[0].pointer;
                    return v[0].length;
                }
                // v[1] stands just behind the value scanned, where the next one begins.
                value = v[1].pointer;
            }
            // The type was found but has no value at this index. Later attributes of the same type
            // are not tried; -2 below means that the type did not occur.
            return -1;
        }
        p = items[2].pointer;
    }
    return -2;
}

}  // extern "C"
