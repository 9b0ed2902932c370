// Bounded text output and UTF-8.
#include <cstdlib>
#include <cstring>

#include "vorel_asn1_internal.h"

extern "C" {

// Length counts the bytes offered, not only those stored, so a caller learns the room it needs
// from a small or absent buffer. Six bytes into a capacity of 4 store four and leave length 6. The
// count stops at 0x7FFFFFFF instead of overflowing.
void append_byte(Vorel_textBuffer* out, int32_t byte) {
    if (out->length < out->capacity) out->buffer[out->length] = static_cast<char>(byte);
    if (out->length < 0x7FFFFFFF) ++out->length;
}

void append_string(Vorel_textBuffer* out, const char* text) {
    for (; *text != '\0'; ++text) append_byte(out, static_cast<unsigned char>(*text));
}

void append_utf8char(Vorel_textBuffer* out, uint32_t c) {
    if (c < 0x80) {
        append_byte(out, static_cast<int32_t>(c));
    } else if (c < 0x800) {
        // The lead byte carries the top five bits: 0xE9 becomes C3 A9.
        append_byte(out, static_cast<int32_t>(0xC0 | c >> 6));
        append_byte(out, static_cast<int32_t>(0x80 | (c & 0x3F)));
    } else if (c <= 0xFFFF) {
        append_byte(out, static_cast<int32_t>(0xE0 | c >> 12));
        append_byte(out, static_cast<int32_t>(0x80 | ((c >> 6) & 0x3F)));
        append_byte(out, static_cast<int32_t>(0x80 | (c & 0x3F)));
    }
}

// The terminator is not counted in length. Text that filled the buffer loses its last stored byte
// to it: capacity 4 and length 6 put the NUL at index 3.
void append_nul(Vorel_textBuffer* out) {
    if (out->capacity <= 0) return;
    out->buffer[out->length < out->capacity ? out->length : out->capacity - 1] = '\0';
}

void buf_reverse(Vorel_textBuffer* out, int32_t position) {
    // Length may exceed capacity, so the swap is limited to bytes really stored.
    int32_t last = (out->length < out->capacity ? out->length : out->capacity) - 1;
    for (int32_t first = position; first < last; ++first, --last) {
        char c = out->buffer[first];
        out->buffer[first] = out->buffer[last];
        out->buffer[last] = c;
    }
}

// Input is big-endian 16-bit units. A negative length means the text runs to a 00 00 pair, and
// null text gives an allocated empty string. The caller owns the result, which comes from malloc.
char* wc2utf8(const uint8_t* text, int32_t length) {
    size_t units = 0;
    if (text != nullptr) {
        if (length >= 0) units = static_cast<size_t>(length) / 2;
        else
            while (text[2 * units] != 0 || text[2 * units + 1] != 0) ++units;
    }
    // Three bytes at most per character.
    if (units > 0x7FFFFFFE / 3) return nullptr;
    // Worst case plus the terminator, so append_nul has a free byte and cuts nothing.
    char* result = static_cast<char*>(std::malloc(3 * units + 1));
    if (result == nullptr) return nullptr;
    Vorel_textBuffer out = {result, 0, static_cast<int32_t>(3 * units + 1)};
    for (size_t i = 0; i < units; ++i) append_utf8char(&out, static_cast<uint32_t>(text[2 * i] << 8 | text[2 * i + 1]));
    append_nul(&out);
    return result;
}

char* utf8dup(const char* text) {
    if (text == nullptr) return nullptr;
    size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

int32_t utf8len(const char* text) { return text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text)); }

}  // extern "C"
