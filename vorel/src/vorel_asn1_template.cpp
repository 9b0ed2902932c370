// The template scanner and formatter, element headers and lengths.
#include <cstring>

#include "vorel_asn1_internal.h"

namespace vorel {

// Indexed by -rc - 1, so the order is tied to the diagnostic numbers: -1 picks the first text, -10
// the last. A row holds 32 characters and the terminator, which the longest texts fill exactly.
const char errors[10][33] = {
    "Unexpected end of format string",  "Extra data beyond format string",  "Invalid tag definition character",
    "Tag index \"[...]\" not closed",   "Catch-all tag not last in format", "Tag/len field ends beyond buffer",
    "Data does not match expected tag", "Grouping parenthesis mismatch",    "Unexpected indefinite encoding",
    "Value field ends beyond buffer",
};

// A null end means the extent is unknown: the checks against it are skipped, and the caller must
// know that the bytes can be read. On kValuePastEnd the header is already filled in.
int32_t readHeader(const uint8_t* p, const uint8_t* end, Header* header) {
    if (end != nullptr && end - p < 2) return kHeaderPastEnd;
    header->tag = p[0];
    header->indefinite = false;
    uint32_t first = p[1];
    const uint8_t* content = p + 2;
    uint32_t length = first;
    if (first == 0x80) {
        header->indefinite = true;
        length = 0;
    } else if (first > 0x80) {
        // The rest of the byte counts the length bytes that follow, most significant first: 82 01
        // 00 gives count 2 and length 256.
        uint32_t count = first - 0x80;
        if (count > 4) return kHeaderPastEnd;
        if (end != nullptr && static_cast<size_t>(end - content) < count) return kHeaderPastEnd;
        length = 0;
        for (uint32_t i = 0; i < count; ++i) length = length << 8 | content[i];
        content += count;
    }
    header->content = content;
    header->length = length;
    if (header->indefinite) return 0;
    // Unsigned against what is left: a four-byte length cannot wrap the pointer.
    if (length > 0x7FFFFFFFu) return kValuePastEnd;
    if (end != nullptr && length > static_cast<size_t>(end - content)) return kValuePastEnd;
    return 0;
}

}  // namespace vorel

using vorel::Header;
using vorel::readHeader;

namespace {

using vorel::putByte;

constexpr int32_t kAnyTag = -2;
constexpr int32_t kRestTag = -3;

// One template item as parseItem reads it. Its pointers lead into the template text, which must
// outlive it.
struct TemplateItem {
    const char* start;
    int32_t tag;  // a byte, kAnyTag or kRestTag
    bool optional = false;
    bool indefiniteAccepted = false;
    // True for tag, length and content; false for a single bare byte. A capture or a group sets it
    // without ':'.
    bool element = false;
    int32_t capture = -1;
    // The slot covers the header as well as the content.
    bool whole = false;
    // The slot's encoder writes the content; scanning ignores this flag.
    bool encoded = false;
    const char* groupBegin = nullptr;  // after "(", at the matching ")"
    const char* groupEnd = nullptr;
    const char* next = nullptr;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* skipSpaces(const char* f, const char* limit) {
    while (f < limit && *f == ' ') ++f;
    return f;
}

// Reads one item at f (not a space, not the level's end) up to limit.
// 0 or a diagnostic number.
int32_t parseItem(const char* f, const char* limit, TemplateItem* item) {
    item->start = f;
    if (*f == 'X') {
        item->tag = kAnyTag;
        ++f;
    } else if (*f == '*') {
        item->tag = kRestTag;
        ++f;
    } else {
        int high = hexValue(*f);
        if (high < 0) return -3;
        if (f + 1 >= limit || f[1] == '\0') return -1;
        int low = hexValue(f[1]);
        if (low < 0) return -3;
        item->tag = high << 4 | low;
        f += 2;
    }
    // Flags may come in any order but must stand before '[' and '(': a later '?' would be taken
    // for a new item and fail with -3.
    for (; f < limit; ++f) {
        if (*f == '?') item->optional = true;
        else if (*f == '@') item->indefiniteAccepted = true;
        else if (*f == ':') item->element = true;
        else break;
    }
    if (f < limit && *f == '[') {
        ++f;
        int32_t index = 0;
        bool digits = false;
        while (f < limit && *f >= '0' && *f <= '9') {
            if (index > 100000) return -4;
            index = index * 10 + (*f++ - '0');
            digits = true;
        }
        for (; f < limit; ++f) {
            if (*f == '+') item->whole = true;
            else if (*f == '&') item->encoded = true;
            else break;
        }
        if (!digits || f >= limit || *f != ']') return -4;
        ++f;
        // The index goes straight to the caller's array, which must reach past the highest index
        // in the template.
        item->capture = index;
        item->element = true;
    }
    if (f < limit && *f == '(') {
        // This finds the matching parenthesis and no more; the items inside are parsed when the
        // group itself is scanned or formatted, and their errors show up then.
        item->groupBegin = ++f;
        int depth = 1;
        for (; f < limit && *f != '\0'; ++f) {
            if (*f == '(') ++depth;
            if (*f == ')' && --depth == 0) break;
        }
        if (depth != 0) return -8;
        item->groupEnd = f++;
        item->element = true;
    }
    item->next = f;
    return 0;
}

// Absent differs from empty, which has length 0 and a pointer. The null pointer also makes the
// formatter leave out an optional item that has no encoder to use.
void recordAbsent(Vorel_asn1Item* slot) {
    slot->tag = -1;
    slot->length = -1;
    slot->pointer = nullptr;
}

// The captures of a skipped group are absent too, so no slot is left stale.
void recordGroupAbsent(const TemplateItem& item, Vorel_asn1Item* items) {
    if (item.groupBegin == nullptr) return;
    // Searches the plain text for '[', as the skipped items were not parsed. This reaches nested
    // groups without recursion.
    for (const char* f = item.groupBegin; f < item.groupEnd; ++f) {
        if (*f != '[') continue;
        int32_t index = 0;
        for (++f; f < item.groupEnd && *f >= '0' && *f <= '9'; ++f) index = index * 10 + (*f - '0');
        recordAbsent(&items[index]);
    }
}

int32_t scanLevel(char closing, const char** format, const uint8_t** data, const uint8_t* end,
                  Vorel_asn1Item* items);

// Matches one element item at p. 0 or a diagnostic (positions at the item).
int32_t scanElement(const TemplateItem& item, const uint8_t** data, const uint8_t* end, Vorel_asn1Item* items,
                    const char** format) {
    const uint8_t* p = *data;
    // The end of the data counts as absence too, so trailing optional items may be missing. X is
    // absent at the end of the data alone.
    bool absent = p >= end || (item.tag >= 0 && *p != item.tag);
    if (absent) {
        if (!item.optional) return p >= end ? -6 : -7;
        if (item.capture >= 0) recordAbsent(&items[item.capture]);
        recordGroupAbsent(item, items);
        return 0;
    }
    Header h;
    int32_t rc = readHeader(p, end, &h);
    if (rc != 0) return rc;
    if (h.indefinite && !item.indefiniteAccepted) return -9;
    const uint8_t* elementEnd;
    uint32_t contentLength = h.length;
    if (h.indefinite) {
        const uint8_t* q = h.content;
        int32_t walked = asn1_scanIndefinite(nullptr, &q, end);
        if (walked < 0) return -10;
        elementEnd = q;
        // Two bytes less, since the 00 00 end marker is no content.
        contentLength = static_cast<uint32_t>(walked - 2);
    } else {
        elementEnd = h.content + h.length;
    }
    if (item.capture >= 0) {
        // Filled before the group is scanned, so it is set even if the group then fails. For 02 01
        // 05 the slot gets the 05 and length 1, with '+' the 02 and length 3.
        Vorel_asn1Item* slot = &items[item.capture];
        slot->tag = h.tag;
        slot->pointer = item.whole ? p : h.content;
        slot->length = item.whole ? static_cast<int32_t>(elementEnd - p) : static_cast<int32_t>(contentLength);
    }
    if (item.groupBegin != nullptr) {
        const uint8_t* groupEnd = h.content + contentLength;
        if (h.indefinite) {
            // The group sees the primitive contents joined, written over the content.
            const uint8_t* q = h.content;
            // The joined bytes go into the caller's data, const or not, so it must be writable for
            // '@' with a group. elementEnd had to be found first: the element cannot be walked
            // again afterwards.
            int32_t joined = asn1_scanIndefinite(const_cast<uint8_t*>(h.content), &q, end);
            if (joined < 0) return -10;
            groupEnd = h.content + joined;
        }
        const char* f = item.groupBegin;
        const uint8_t* q = h.content;
        rc = scanLevel(')', &f, &q, groupEnd, items);
        if (rc != 0) {
            *format = f;
            *data = q;
            return rc;
        }
    }
    *data = elementEnd;
    return 0;
}

// Runs one level of the template, ended by closing, over the data up to end. Both positions are
// written back on success and on failure; on success the format position is on the closing
// character, not past it.
int32_t scanLevel(char closing, const char** format, const uint8_t** data, const uint8_t* end,
                  Vorel_asn1Item* items) {
    const char* f = *format;
    const uint8_t* p = *data;
    const char* limit = f + std::strlen(f);
    int32_t rc = 0;
    for (;;) {
        f = skipSpaces(f, limit);
        if (*f == closing) break;
        if (*f == '\0' || *f == ')') {
            rc = -8;
            break;
        }
        TemplateItem item;
        rc = parseItem(f, limit, &item);
        if (rc != 0) break;
        if (item.tag == kRestTag) {
            if (*skipSpaces(item.next, limit) != closing) {
                rc = -5;
                break;
            }
            if (item.capture >= 0) {
                Vorel_asn1Item* slot = &items[item.capture];
                slot->tag = p < end ? *p : -1;
                slot->pointer = p;
                slot->length = static_cast<int32_t>(end - p);
            }
            p = end;
        } else if (!item.element) {
            // Compares one byte and reads no length. A bare X holds a negative tag and matches
            // nothing here; it needs ':', a capture or a group.
            if (p >= end || *p != item.tag) {
                if (!item.optional) {
                    rc = p >= end ? -6 : -7;
                    break;
                }
            } else {
                ++p;
            }
        } else {
            // Stays at this item unless the failure lies inside a group, where scanElement moves
            // it, so the innermost position is reported.
            const char* at = f;
            rc = scanElement(item, &p, end, items, &at);
            if (rc != 0) {
                f = at;
                break;
            }
        }
        f = item.next;
    }
    // Each level must use up its data; a template passes over unknown trailing bytes with '*'.
    if (rc == 0 && p != end) rc = -2;
    *format = f;
    *data = p;
    return rc;
}

// Errors in the template become VOREL_ERR_ASN1, errors in the data VOREL_ERR_TRUNCATED.
int32_t diagnosticCode(int32_t diagnostic) {
    switch (diagnostic) {
    case -1:
    case -3:
    case -4:
    case -5:
    case -8:
        return VOREL_ERR_ASN1;
    default:
        return VOREL_ERR_TRUNCATED;
    }
}

// The buffer is filled from its end towards its start, hence last byte first. With length 0 bytes
// is not touched and may be null.
int32_t putBytes(uint8_t* buffer, int32_t offset, const uint8_t* bytes, int32_t length) {
    for (int32_t i = length - 1; i >= 0; --i) offset = putByte(buffer, offset, bytes[i]);
    return offset;
}

constexpr int kMaxLevelItems = 64;

// Writes the last item first: the content is then in place when its length and tag are put before
// it, and no length has to be worked out ahead. Returns the lowered offset or a failure code.
int32_t formatLevel(const char* begin, const char* limit, uint8_t* buffer, int32_t offset, Vorel_asn1Item* items,
                    int depth) {
    if (depth > vorel::kMaxDepth) return VOREL_ERR_ASN1;
    // Items differ in width, so the text is parsed forwards into this array before it can be
    // walked backwards.
    TemplateItem level[kMaxLevelItems];
    int count = 0;
    for (const char* f = skipSpaces(begin, limit); f < limit; f = skipSpaces(f, limit)) {
        if (count == kMaxLevelItems || *f == ')') return VOREL_ERR_ASN1;
        if (parseItem(f, limit, &level[count]) != 0) return VOREL_ERR_ASN1;
        f = level[count++].next;
    }
    for (int i = count - 1; i >= 0; --i) {
        const TemplateItem& item = level[i];
        if (item.tag == kRestTag) {
            if (item.capture < 0) continue;
            const Vorel_asn1Item& slot = items[item.capture];
            if (slot.pointer == nullptr) continue;
            if (slot.length < 0) return VOREL_ERR_BAD_ARGUMENT;
            offset = putBytes(buffer, offset, slot.pointer, slot.length);
            continue;
        }
        if (!item.element) {
            if (item.tag == kAnyTag) return VOREL_ERR_ASN1;
            offset = putByte(buffer, offset, static_cast<uint8_t>(item.tag));
            continue;
        }
        int32_t tag = item.tag;
        int32_t start = offset;
        if (item.groupBegin != nullptr) {
            offset = formatLevel(item.groupBegin, item.groupEnd, buffer, offset, items, depth + 1);
            if (vorel::isFailure(offset)) return offset;
            // Nothing inside was written, so no empty element is left behind. Without '?' it would
            // get a header with length 0.
            if (item.optional && offset == start) continue;
            // With a group the slot gives the tag alone; its pointer and length are not used.
            if (tag == kAnyTag) tag = item.capture >= 0 ? items[item.capture].tag & 0xFF : 0;
        } else if (item.capture >= 0) {
            Vorel_asn1Item* slot = &items[item.capture];
            // A null pointer does not mean absent when an encoder is there to write the value.
            if (item.optional && slot->pointer == nullptr && !(item.encoded && slot->encoder != nullptr)) continue;
            if (tag == kAnyTag) tag = slot->tag & 0xFF;
            if (item.encoded) {
                if (slot->encoder == nullptr) return VOREL_ERR_ASN1;
                offset = slot->encoder(buffer, offset, slot, items);
                if (vorel::isFailure(offset)) return offset;
            } else if (item.whole) {
                // The size comes from the element's own header, not from slot->length.
                int32_t size = slot->pointer == nullptr ? 0 : Vorel_asn1_size(slot->pointer);
                if (size < 0) return size;
                offset = putBytes(buffer, offset, slot->pointer, size);
            } else {
                if (slot->length < 0 || (slot->pointer == nullptr && slot->length > 0)) return VOREL_ERR_BAD_ARGUMENT;
                offset = putBytes(buffer, offset, slot->pointer, slot->length);
            }
            // These bytes already carry their tag and length.
            if (item.whole) continue;
        } else if (tag == kAnyTag) {
            return VOREL_ERR_ASN1;
        }
        // The offset falls as bytes are written, so start - offset is the content length. With
        // neither capture nor group it is 0: the template 05: gives 05 00.
        offset = asn1_prependTag(buffer, offset, start - offset, tag);
    }
    return offset;
}

}  // namespace

extern "C" {

int32_t asn1_scan(char closing, const char** format, const uint8_t** data, const uint8_t* end,
                  Vorel_asn1Item* items) {
    return scanLevel(closing, format, data, end, items);
}

// A negative length takes the extent from the data's own header. The three outputs may be null and
// are written on failure alone.
int32_t Vorel_asn1_scan_diags(const char* format, const uint8_t* data, int32_t length, Vorel_asn1Item* items,
                              const uint8_t** dataPosition, const char** formatPosition, const char** text) {
    const char* f = format;
    const uint8_t* p = data;
    int32_t rc = 0;
    const uint8_t* end = nullptr;
    if (format == nullptr) {
        rc = -1;
    } else if (data == nullptr) {
        rc = -6;
    } else if (length >= 0) {
        end = data + length;
    } else {
        Header h;
        rc = readHeader(data, nullptr, &h);
        if (rc == 0 && h.indefinite) rc = -9;
        if (rc == 0) end = h.content + h.length;
    }
    if (rc == 0) rc = scanLevel('\0', &f, &p, end, items);
    if (rc == 0) return static_cast<int32_t>(p - data);
    if (dataPosition != nullptr) *dataPosition = p;
    if (formatPosition != nullptr) *formatPosition = f;
    if (text != nullptr) *text = vorel::errors[-rc - 1];
    return rc;
}

int32_t Vorel_asn1_scan(const char* format, const uint8_t* data, int32_t length, Vorel_asn1Item* items) {
    int32_t rc = Vorel_asn1_scan_diags(format, data, length, items, nullptr, nullptr, nullptr);
    return rc >= 0 ? rc : diagnosticCode(rc);
}

// last is the index of the last template character, so -1 stands for an empty template and a
// longer text can be cut short.
int32_t asn1_format0(const char* format, int32_t last, uint8_t* buffer, int32_t offset, Vorel_asn1Item* items) {
    if (format == nullptr || last < -1) return VOREL_ERR_ASN1;
    return formatLevel(format, format + last + 1, buffer, offset, items, 0);
}

int32_t Vorel_asn1_format(const char* format, uint8_t* buffer, int32_t offset, Vorel_asn1Item* items) {
    if (format == nullptr) return VOREL_ERR_ASN1;
    return asn1_format0(format, static_cast<int32_t>(std::strlen(format)) - 1, buffer, offset, items);
}

int32_t Vorel_asn1_size(const uint8_t* element) {
    if (element == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    Header h;
    if (readHeader(element, nullptr, &h) != 0) return VOREL_ERR_TRUNCATED;
    if (h.indefinite) return VOREL_ERR_INDEFINITE;
    // Summed in 64 bits, as header and length together may exceed int32_t; 30 82 01 00 gives 4 +
    // 256 = 260.
    uint64_t size = static_cast<uint64_t>(h.content - element) + h.length;
    return size > 0x7FFFFFFFu ? VOREL_ERR_TRUNCATED : static_cast<int32_t>(size);
}

// The position moves past the header for an indefinite length too, but stays put when the header
// is refused.
int32_t asn1_rdLen(const uint8_t** position, const uint8_t* end) {
    Header h;
    if (readHeader(*position, end, &h) != 0) return VOREL_ERR_TRUNCATED;
    *position = h.content;
    return h.indefinite ? VOREL_ERR_INDEFINITE : static_cast<int32_t>(h.length);
}

// Counts the length field alone, without the tag: 200 is written 81 C8, so 2.
int32_t lenbytes(int32_t length) {
    uint32_t n = static_cast<uint32_t>(length);
    if (n < 0x80) return 1;
    if (n < 0x100) return 2;
    if (n < 0x10000) return 3;
    if (n < 0x1000000) return 4;
    return 5;
}

int32_t asn1_prependTag(uint8_t* buffer, int32_t offset, int32_t length, int32_t tag) {
    uint32_t n = static_cast<uint32_t>(length);
    if (n < 0x80) {
        offset = putByte(buffer, offset, static_cast<uint8_t>(n));
    } else {
        int32_t count = 0;
        // Low byte first, since the buffer fills backwards: 300 puts 2C, 01, then 82, which reads
        // 82 01 2C.
        for (; n != 0; n >>= 8, ++count) offset = putByte(buffer, offset, static_cast<uint8_t>(n));
        offset = putByte(buffer, offset, static_cast<uint8_t>(0x80 + count));
    }
    return putByte(buffer, offset, static_cast<uint8_t>(tag));
}

// Counts the elements of one level without entering them; an empty range gives 0, a broken element
// -1.
int32_t asn1_cntElements(const uint8_t* data, const uint8_t* end) {
    int32_t count = 0;
    for (const uint8_t* p = data; p < end; ++count) {
        Header h;
        if (readHeader(p, end, &h) != 0) return -1;
        if (h.indefinite) {
            int32_t walked = ndefFieldLen(h.content, end);
            if (walked < 0) return -1;
            p = h.content + walked;
        } else {
            p = h.content + h.length;
        }
    }
    return count;
}

}  // extern "C"
