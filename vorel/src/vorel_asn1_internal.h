// Helpers shared by the ASN.1, base64 and name families.
#ifndef VOREL_ASN1_INTERNAL_H
#define VOREL_ASN1_INTERNAL_H

#include <cstdint>

#include "vorel_asn1.h"
#include "vorel_internal.h"

namespace vorel {

// Texts of the scanner's diagnostics -1 to -10, at index 0 to 9.
extern const char errors[10][33];

// Hostile nesting stops here rather than exhausting the stack.
constexpr int kMaxDepth = 64;

// Diagnostic numbers that readHeader gives.
constexpr int32_t kHeaderPastEnd = -6;
constexpr int32_t kValuePastEnd = -10;

struct Header {
    int32_t tag;
    const uint8_t* content;
    uint32_t length;  // content length; 0 for an indefinite one
    bool indefinite;
};

// Reads the header at p. 0, kHeaderPastEnd (header or its length bytes pass
// end, or length bytes 0x85 to 0xFF) or kValuePastEnd (definite content
// passes end). A null end checks nothing but the length's own range.
int32_t readHeader(const uint8_t* p, const uint8_t* end, Header* header);

inline bool isConstructed(int32_t tag) { return (tag & 0x20) != 0; }

// Writes one byte in front of offset (formatters write backwards, and only
// at positions >= 0 of a buffer that is given); the new offset.
inline int32_t putByte(uint8_t* buffer, int32_t offset, uint8_t byte) {
    --offset;
    if (buffer != nullptr && offset >= 0) buffer[offset] = byte;
    return offset;
}

// Formatter callbacks and formatter results that are failures, not offsets.
inline bool isFailure(int32_t result) {
    return result < 0 && static_cast<uint32_t>(result) <= 0x8000001Fu;
}

// Appends the dotted form of an identifier's content; 0 or
// VOREL_ERR_TRUNCATED (an arc above 32 bits or an unfinished arc).
int32_t appendOid(Vorel_textBuffer* out, const uint8_t* content, uint32_t length);

}  // namespace vorel

#endif
