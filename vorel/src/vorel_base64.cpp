// Base64 (standard alphabet) and the armour around it.
#include <cstring>

#include "vorel_asn1_internal.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int32_t sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr int32_t kLine = 72;
const char kBegin[] = "-----BEGIN ";
const char kEnd[] = "-----END ";
const char kDashes[] = "-----";

// Three bytes for each started group of four characters, less one per trailing '=': TQ== gives 3 -
// 2 = 1. Line breaks count as characters, so this is a limit and not the exact size.
int32_t estimate(const char* text, int32_t length) {
    if (length < 4) return 0;
    int32_t size = 3 * ((length - 1) / 4 + 1);
    for (int32_t i = length - 1; i >= 0 && text[i] == '='; --i) --size;
    return size < 0 ? 0 : size;
}

// Decodes up to limit bytes (output null: counts them).
int32_t decode(const char* text, int32_t length, uint8_t* output, int32_t limit) {
    uint32_t bits = 0;
    int32_t held = 0;
    int32_t written = 0;
    for (int32_t i = 0; i < length && written < limit; ++i) {
        int32_t v = sextet(static_cast<unsigned char>(text[i]));
        // Padding and line ends are skipped wherever they stand; a tail of fewer than eight bits
        // is dropped.
        if (v < 0) continue;
        bits = bits << 6 | static_cast<uint32_t>(v);
        held += 6;
        // T and Q are 19 and 16, twelve bits held; the upper eight give 4D and four stay.
        if (held >= 8) {
            held -= 8;
            if (output != nullptr) output[written] = static_cast<uint8_t>(bits >> held);
            ++written;
        }
    }
    return written;
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

extern "C" {

// Returns the number of characters and adds no terminator; a null text asks for the size.
int32_t Vorel_encodeBase64(const uint8_t* data, int32_t length, char* text) {
    // The largest length whose size fits int32_t: 4 * 536870911 = 2147483644.
    if (length < 0 || length > 0x5FFFFFFD || (data == nullptr && length > 0)) return VOREL_ERR_BAD_ARGUMENT;
    int32_t size = 4 * ((length + 2) / 3);
    if (text == nullptr) return size;
    char* out = text;
    for (int32_t i = 0; i < length; i += 3) {
        uint32_t left = static_cast<uint32_t>(length - i);
        uint32_t block = static_cast<uint32_t>(data[i]) << 16;
        // Missing bytes stay zero in the block and '=' takes their place: 4D alone gives TQ==.
        if (left > 1) block |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (left > 2) block |= data[i + 2];
        *out++ = kAlphabet[block >> 18];
        *out++ = kAlphabet[(block >> 12) & 63];
        *out++ = left > 1 ? kAlphabet[(block >> 6) & 63] : '=';
        *out++ = left > 2 ? kAlphabet[block & 63] : '=';
    }
    return size;
}

int32_t Vorel_decodeBase64(const char* text, int32_t length, uint8_t* output) {
    if (length == 0) return 0;
    if (text == nullptr || length < 0) return VOREL_ERR_BAD_ARGUMENT;
    int32_t limit = estimate(text, length);
    // This may be more than decoding then returns, so it suits the buffer size, and the later
    // result is the length.
    if (output == nullptr) return limit;
    return decode(text, length, output, limit);
}

// The count returned includes the terminator. Its negative comes back, with nothing written, when
// the buffer is null or too small.
int32_t Vorel_encodeASCIIArmor(const uint8_t* data, int32_t length, const char* label, char* buffer, int32_t size) {
    int32_t body = Vorel_encodeBase64(data, length, nullptr);
    if (body < 0) return body;
    if (label == nullptr) label = "";
    size_t labelLength = std::strlen(label);
    int64_t lines = (body + kLine - 1) / kLine;
    // 35 is the two marker lines without labels, 18 and 16 characters, and the terminator.
    int64_t needed = body + 2 * (lines > 0 ? lines - 1 : 0) + 2 * static_cast<int64_t>(labelLength) + 35 +
                     (body > 0 ? 2 : 0);
    if (needed > 0x7FFFFFFF) return VOREL_ERR_BAD_ARGUMENT;
    if (buffer == nullptr || size < needed) return static_cast<int32_t>(-needed);
    char* out = buffer;
    auto put = [&out](const char* s, size_t n) {
        std::memcpy(out, s, n);
        out += n;
    };
    put(kBegin, sizeof kBegin - 1);
    put(label, labelLength);
    put("-----\r\n", 7);
    // Encoded in place at the end of the buffer, then spread into lines.
    char* encoded = buffer + needed - body;
    Vorel_encodeBase64(data, length, encoded);
    for (int32_t at = 0; at < body; at += kLine) {
        if (at > 0) put("\r\n", 2);
        int32_t n = body - at < kLine ? body - at : kLine;
        // Source and target may overlap. The gap in front of the unread text holds all line
        // breaks, so writing does not overtake it.
        std::memmove(out, encoded + at, static_cast<size_t>(n));
        out += n;
    }
    if (body > 0) put("\r\n", 2);
    put(kEnd, sizeof kEnd - 1);
    put(label, labelLength);
    put("-----\r\n", 7);
    *out = '\0';
    return static_cast<int32_t>(needed);
}

// text must end in NUL. label points into it and is not terminated, so labelLength goes with it.
int32_t Vorel_decodeASCIIArmor(const char* text, const char** label, int32_t* labelLength, const char** after,
                               uint8_t* output, int32_t size) {
    if (text == nullptr) return VOREL_ERR_ARMOUR;
    const char* begin = std::strstr(text, kBegin);
    if (begin == nullptr) return VOREL_ERR_ARMOUR;
    const char* name = begin + sizeof kBegin - 1;
    const char* p = name;
    // The label ends at the first five dashes; a line break or other control character before them
    // fails.
    for (; *p != '\0' && !startsWith(p, kDashes); ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return VOREL_ERR_ARMOUR;
    if (*p == '\0') return VOREL_ERR_ARMOUR;
    size_t nameLength = static_cast<size_t>(p - name);
    p += sizeof kDashes - 1;
    if (*p == '\r') ++p;
    if (*p != '\n') return VOREL_ERR_ARMOUR;
    const char* body = ++p;
    const char* end = std::strstr(body, kEnd);
    if (end == nullptr) return VOREL_ERR_ARMOUR;
    const char* endName = end + sizeof kEnd - 1;
    const char* closing = std::strstr(endName, kDashes);
    if (closing == nullptr) return VOREL_ERR_ARMOUR;
    // The closing label is compared when the caller asks for the label.
    if (label != nullptr &&
        (static_cast<size_t>(closing - endName) != nameLength || std::memcmp(endName, name, nameLength) != 0))
        return VOREL_ERR_ARMOUR;
    const char* next = closing + sizeof kDashes - 1;
    // Steps over the line end, so after can start the search for a next armour.
    if (*next == '\r' && next[1] == '\n') next += 2;
    else if (*next == '\n') ++next;
    int32_t bodyLength = static_cast<int32_t>(end - body);
    // Counts without writing: estimate takes line breaks for characters, this gives the exact
    // size.
    int32_t decoded = decode(body, bodyLength, nullptr, estimate(body, bodyLength));
    if (label != nullptr) *label = name;
    if (labelLength != nullptr) *labelLength = static_cast<int32_t>(nameLength);
    if (after != nullptr) *after = next;
    if (output == nullptr) return decoded;
    // The label and after are already set here, and the caller can retry with a buffer of the size
    // given.
    if (size < decoded) return -decoded;
    return decode(body, bodyLength, output, decoded);
}

}  // extern "C"
