// Object life, the type tree, sizes, copies and bounded formatting.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorel_pk.h"

// Creates, shares, copies and frees objects, and answers questions about their type and size.
// Callers hold a pointer to the body; the header just before it keeps type, context, body size,
// reference count and a hook. Vorel_new allocates both as one block, Vorel_link adds a reference,
// and the last Vorel_dispose runs the hook, releases the options, then wipes and frees the block.
// Type questions climb from parent to parent up to type 0.
extern "C" const uint8_t Vorel_RTI[91] = {
    0,  0,  1,  0,  0,  0,  0,  6,  7,  7,  6,  10, 10, 10, 6,  14,  //
    14, 14, 0,  0,  0,  0,  0,  0,  0,  0,  0,  26, 26, 26, 26, 26,  //
    26, 26, 0,  0,  0,  0,  0,  38, 38, 38, 38, 38, 38, 0,  0,  0,   //
    0,  0,  0,  0,  0,  0,  53, 0,  53, 0,  0,  53, 53, 53, 53, 53,  //
    53, 53, 53, 53, 53, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   //
    79, 79, 0,  0,  0,  0,  1,  0,  0,  26, 26,
};

namespace vorel {

void* allocate(size_t size) { return std::malloc(size); }

// A plain memset before free is a dead store the optimiser may drop.
void release(void* block, size_t size) {
    if (block == nullptr) return;
    explicit_bzero(block, size);
    std::free(block);
}

int32_t getsize(const void* obj, bool bits) {
    if (obj == nullptr) return 0;
    int32_t family = parentOf(typeOf(obj));
    if (family == VOREL_TYPE_RSA || family == VOREL_TYPE_DSA || family == VOREL_TYPE_DH)
        return publicKeySize(obj, bits);
    int32_t bytes;
    switch (typeOf(obj)) {
    case VOREL_TYPE_DIGEST16:
        bytes = 16;
        break;
    case VOREL_TYPE_MD5:
    case VOREL_TYPE_SHA1:
    case VOREL_TYPE_SHA256:
        // These are the input block sizes of the hashes, not their digest lengths: SHA-256 works
        // on 64-byte blocks but yields 32 bytes.
        bytes = 64;
        break;
    case VOREL_TYPE_SHA384:
    case VOREL_TYPE_SHA512:
        bytes = 128;
        break;
    case VOREL_TYPE_AES_KEY:
        // A body too small for the length word gives an error, not a read past its end.
        if (header(obj)->bodySize < sizeof(uint32_t)) return VOREL_ERR_BAD_ARGUMENT;
        bytes = static_cast<int32_t>(static_cast<const Vorel_aesBody*>(obj)->words[0]);
        break;
    default:
        return VOREL_ERR_BAD_ARGUMENT;
    }
    return bits ? bytes * 8 : bytes;
}

}  // namespace vorel

using namespace vorel;

extern "C" {

// Reuses the object in *handle if its body is large enough and it has no other holder; otherwise
// gives up that reference and allocates. Body bytes are not cleared either way, and a reused
// object keeps its larger bodySize and, for a null context, its old context.
void* Vorel_new(void** handle, void* context, int32_t type, uint32_t size) {
    if (handle != nullptr && *handle != nullptr) {
        Vorel_header* old = header(*handle);
        if (old->bodySize >= size && old->refCount == 1) {
            void (*hook)(void*) = old->hook;
            // Cleared before the call, so the hook runs only once.
            old->hook = nullptr;
            if (hook != nullptr) hook(*handle);
            // Must come before the type changes, because the option list is located by the old
            // type.
            releaseOptions(*handle);
            old->type = type;
            if (context != nullptr) old->context = context;
            old->refCount = 1;
            return *handle;
        }
        Vorel_dispose(handle);
        *handle = nullptr;
    }
    auto* fresh = static_cast<Vorel_header*>(allocate(sizeof(Vorel_header) + size));
    if (fresh == nullptr) return nullptr;
    fresh->type = type;
    fresh->context = context;
    fresh->bodySize = size;
    fresh->refCount = 1;
    fresh->hook = nullptr;
    void* body = fresh + 1;
    if (handle != nullptr) *handle = body;
    return body;
}

// Returns the references that remain, or 0 once the object is freed or if there was none.
int32_t Vorel_dispose(void** handle) {
    if (handle == nullptr || *handle == nullptr) return 0;
    Vorel_header* h = header(*handle);
    if (--h->refCount > 0) return h->refCount;
    void (*hook)(void*) = h->hook;
    h->hook = nullptr;
    if (hook != nullptr) hook(*handle);
    releaseOptions(*handle);
    release(h, sizeof(Vorel_header) + h->bodySize);
    *handle = nullptr;
    return 0;
}

void* Vorel_link(void* obj) {
    if (obj != nullptr) ++header(obj)->refCount;
    return obj;
}

int32_t Vorel_getType(const void* obj) { return obj == nullptr ? -1 : typeOf(obj); }

// For t >= 0, returns the object's own type if t is that type or an ancestor, else -1. A negative
// t asks for an ancestor instead: -1 gives the parent, -2 the grandparent, stopping at the root.
int32_t Vorel_isA(const void* obj, int32_t t) {
    if (obj == nullptr) return -1;
    int32_t own = typeOf(obj);
    int32_t x = own;
    if (t >= 0) {
        for (;;) {
            if (x == t) return own;
            if (x == 0) return -1;
            x = parentOf(x);
        }
    }
    // The root is its own parent, so the walk can stop there.
    for (int64_t up = -static_cast<int64_t>(t); up > 0 && x != 0; --up) x = parentOf(x);
    return x;
}

int32_t Vorel_getSize(const void* obj) { return getsize(obj, false); }

int32_t Vorel_getBitSize(const void* obj) { return getsize(obj, true); }

int32_t Vorel_copy(void** out, const void* src) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    if (src == nullptr) return VOREL_ERR_WRONG_TYPE;
    const Vorel_header* from = header(src);
    if (from->type == VOREL_TYPE_DIGEST || from->type == VOREL_TYPE_MD5SHA ||
        Vorel_isA(src, VOREL_TYPE_DIGEST) < 0)
        return VOREL_ERR_WRONG_TYPE;
    if (*out == src) return 0;
    void* body = Vorel_new(out, from->context, from->type, from->bodySize);
    if (body == nullptr) return VOREL_ERR_NO_MEMORY;
    // Set after Vorel_new, which leaves the hook null. The body is copied byte by byte, so
    // pointers in it are shared.
    header(body)->hook = from->hook;
    std::memcpy(body, src, from->bodySize);
    return 0;
}

int32_t Vorel_snprintf(char* buffer, size_t size, const char* format, ...) {
    if (size == 0) return -1;
    buffer[0] = '\0';
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    // A result of size or more means the text was cut: with size 4, "abc" returns 3, while "abcd"
    // returns -1 and leaves "abc".
    return n < 0 || static_cast<size_t>(n) < size ? n : -1;
}

}  // extern "C"
