// Bodies of the key store and its members, and the helpers the store, the
// PKCS #7 and the PKCS #12 code share. Internal: C++ linkage, namespace vorel.
#ifndef VOREL_TOKEN_H
#define VOREL_TOKEN_H

#include <cstdint>

#include "vorel_internal.h"

namespace vorel {

struct MemberList {
    int32_t count;
    int32_t capacity;
    void** handles;  // capacity slots, grown by kListStep
};

constexpr int32_t kListStep = 32;

// Key store (types 80 and 81), followed by its own copy of the content.
struct TokenBody {
    MemberList certs;
    MemberList crls;
    MemberList keys;
    MemberList signers;
    MemberList blobs;
    const uint8_t* content;  // the inner content (PKCS #7), or null
    int32_t contentLength;
    int32_t contentType;  // 1-6, or VOREL_ERR_INVALID when not recognised
    int32_t info[3];      // PKCS #12: MAC iterations, encrypted parts, bags
};

using KeyEntryBody = Vorel_keyEntryBody;

// Blob (75), followed by the type bytes and the data bytes.
struct BlobBody {
    char* label;
    void* token;
    uint8_t* data;
    uint8_t* type;
    int32_t dataLength;
    int32_t typeLength;
};

// A byte range inside an object's own copy.
struct Span {
    const uint8_t* bytes;
    int32_t length;
};

// Signer information (77), followed by its own copies of the encoding (or,
// when made for signing, of the issuer, serial number and attributes). The
// attribute SETs start with 0x31 in the copy, so that they hash as a SET.
struct SignerInfoBody {
    void* token;
    Span encoding;     // the whole SignerInfo; empty when made for signing
    Span issuer;       // the Name with its header
    Span serial;       // the INTEGER's content
    Span auth;         // the whole SET, or empty
    Span unauth;       // the whole SET, or empty
    Span signature;    // the encrypted digest's content
    int32_t flags;     // hash number, 0x20 for RSA with PKCS #1 v1.5
    void* cert;        // the signer's certificate once found; no reference
    void* key;         // the caller's private key, or null; no reference
    int32_t status;    // 1 verified, 0 unchecked, else the last check's code
};

inline bool isToken(const void* obj) {
    return obj != nullptr && (typeOf(obj) == VOREL_TYPE_P12 || typeOf(obj) == VOREL_TYPE_P7);
}

inline TokenBody* tokenBody(const void* obj) { return static_cast<TokenBody*>(const_cast<void*>(obj)); }

// Makes an empty store of the given type (80 or 81) with room for
// contentLength bytes of content after the body. 0 or VOREL_ERR_NO_MEMORY.
int32_t makeToken(void** out, void* context, int32_t type, int32_t contentLength);

// The store word of a member (second body word of 73-75, first of 76, 77),
// or null for other types.
void** storeWord(void* member);

// The issuer Name and serial number of a certificate; false when it has none.
bool certIssuerSerial(const void* cert, Span* issuer, Span* serial);
// A revocation list's revoked-certificates content and its whole encoding:
// their lengths (0 for none), the pointer set.
int32_t crlRevoked(const void* crl, const uint8_t** content);
int32_t crlEncoding(const void* crl, const uint8_t** encoding);
// Issuer and serial number equal (lengths and bytes).
bool sameSpan(const Span& a, const Span& b);

// A software context: the object itself, or the context a key entry (or any
// other object) was made in; null when there is none.
void* contextFrom(void* obj);

// An element at p that lies whole before end: its total size, else -1.
int32_t wholeElement(const uint8_t* p, const uint8_t* end);

// Walks the elements of content, handing each whole one to visit (start,
// size); the first failure, or 0.
template <typename Visit>
int32_t eachElement(const uint8_t* content, int32_t length, Visit visit) {
    if (content == nullptr || length <= 0) return 0;
    const uint8_t* end = content + length;
    for (const uint8_t* p = content; p < end;) {
        int32_t size = wholeElement(p, end);
        if (size < 0) return VOREL_ERR_TRUNCATED;
        int32_t rc = visit(p, size);
        if (rc < 0) return rc;
        p += size;
    }
    return 0;
}

// Digests by hash number (2 MD5, 3 SHA-1): the length, or VOREL_ERR_HASH_KIND.
int32_t digestOf(int32_t hash, const uint8_t* data, int32_t length, uint8_t* out);

}  // namespace vorel

#endif
