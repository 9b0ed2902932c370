// Generic comparison of objects.
#include <cstring>

#include "vorel_internal.h"

using vorel::parentOf;
using vorel::typeOf;

extern "C" {

int32_t Vorel_compare(const void* a, const void* b) {
    if (a == nullptr && b == nullptr) return 3;
    if (a == nullptr || b == nullptr) return 0;
    int32_t family = parentOf(typeOf(a));
    if (family != parentOf(typeOf(b))) return 0;
    if (family == 0 || parentOf(family) != VOREL_TYPE_PUBLIC_KEY_ALGORITHM) return 0;
    // Within a family the types rise from parameters to public to private key.
    if (typeOf(b) < typeOf(a)) return 0;
    // No public-key family of this library has a body to compare yet.
    return 0;
}

int32_t Vorel_equals(const void* a, const void* b) {
    if (a == b) return 1;
    if (a == nullptr || b == nullptr) return 0;
    int32_t type = typeOf(a);
    if (type != typeOf(b)) return 0;
    switch (type) {
    case VOREL_TYPE_BYTE_STRING: {
        auto* x = static_cast<const Vorel_byteString*>(a);
        auto* y = static_cast<const Vorel_byteString*>(b);
        return x->length == y->length && std::memcmp(x->bytes, y->bytes, x->length) == 0 ? 1 : 0;
    }
    default:
        return 0;
    }
}

int32_t Vorel_isKeyPair(const void* a, const void* b) {
    if (a == nullptr || b == nullptr) return 0;
    return 0;
}

}  // extern "C"
