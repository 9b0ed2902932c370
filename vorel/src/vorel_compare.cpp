// Generic comparison of objects.
#include <cstring>

#include "vorel_keys.h"
#include "vorel_pk.h"
#include "vorel_token.h"

using vorel::parentOf;
using vorel::typeOf;

extern "C" {

// Decides whether two objects match or belong to the same key. Vorel_compare grades public-key
// objects of one family, Vorel_equals demands identical types and then compares what identifies
// that type, and Vorel_isKeyPair wants one public and one private key. Each returns 0 for no
// match, and key material goes to shared helpers in the vorel namespace.
int32_t Vorel_compare(const void* a, const void* b) {
    if (a == nullptr && b == nullptr) return 3;
    if (a == nullptr || b == nullptr) return 0;
    int32_t family = parentOf(typeOf(a));
    if (family != parentOf(typeOf(b))) return 0;
    if (family == 0 || parentOf(family) != VOREL_TYPE_PUBLIC_KEY_ALGORITHM) return 0;
    // Within a family the types rise from parameters to public to private key.
    if (typeOf(b) < typeOf(a)) return 0;
    return vorel::publicKeyCompare(a, b);
}

// The pointer test comes before the null test, so two nulls are equal and a single null is not.
int32_t Vorel_equals(const void* a, const void* b) {
    if (a == b) return 1;
    if (a == nullptr || b == nullptr) return 0;
    int32_t type = typeOf(a);
    if (type != typeOf(b)) return 0;
    switch (type) {
    case VOREL_TYPE_RSA_PUBLIC:
    case VOREL_TYPE_RSA_PRIVATE:
    case VOREL_TYPE_DSA_PUBLIC:
    case VOREL_TYPE_DSA_PRIVATE:
        return vorel::publicKeysEqual(a, b) ? 1 : 0;
    case VOREL_TYPE_CERTIFICATE:
        return vorel::certificatesEqual(a, b) ? 1 : 0;
    case VOREL_TYPE_CRL:
        return vorel::crlsEqual(a, b) ? 1 : 0;
    case VOREL_TYPE_KEY_ENTRY:
        // Entries are judged by their private keys alone; if both lookups give null, the pointer
        // test above makes the entries equal.
        return Vorel_equals(Vorel_key_privateKey(a), Vorel_key_privateKey(b));
    case VOREL_TYPE_SIGNER_INFO: {
        auto* x = static_cast<const vorel::SignerInfoBody*>(a);
        auto* y = static_cast<const vorel::SignerInfoBody*>(b);
        // Issuer and serial alone decide; other fields of the two bodies may differ.
        return vorel::sameSpan(x->issuer, y->issuer) && vorel::sameSpan(x->serial, y->serial) ? 1 : 0;
    }
    case VOREL_TYPE_BYTE_STRING: {
        auto* x = static_cast<const Vorel_byteString*>(a);
        auto* y = static_cast<const Vorel_byteString*>(b);
        // The length check comes first, so memcmp never runs past the shorter string.
        return x->length == y->length && std::memcmp(x->bytes, y->bytes, x->length) == 0 ? 1 : 0;
    }
    default:
        return 0;
    }
}

int32_t Vorel_isKeyPair(const void* a, const void* b) {
    if (a == nullptr || b == nullptr) return 0;
    int32_t ta = typeOf(a);
    int32_t tb = typeOf(b);
    // Either argument order is accepted, but two keys of the same kind never form a pair, even
    // when they are equal.
    bool rsaPair = (ta == VOREL_TYPE_RSA_PUBLIC && tb == VOREL_TYPE_RSA_PRIVATE) ||
                   (ta == VOREL_TYPE_RSA_PRIVATE && tb == VOREL_TYPE_RSA_PUBLIC);
    bool dsaPair = (ta == VOREL_TYPE_DSA_PUBLIC && tb == VOREL_TYPE_DSA_PRIVATE) ||
                   (ta == VOREL_TYPE_DSA_PRIVATE && tb == VOREL_TYPE_DSA_PUBLIC);
    return (rsaPair || dsaPair) && vorel::publicKeysEqual(a, b) ? 1 : 0;
}

}  // extern "C"
