// What the public-key families share: the discrete-logarithm body and its
// routine, sizes and the comparisons of keys.
#include <cstring>

#include "vorel_bn.h"
#include "vorel_pk.h"

namespace vorel {

namespace {

bool isDlType(int32_t type) {
    return (type >= VOREL_TYPE_DSA_PARAMETERS && type <= VOREL_TYPE_DSA_PRIVATE) ||
           (type >= VOREL_TYPE_DH_PARAMETERS && type <= VOREL_TYPE_DH_PRIVATE);
}

// Lengths are compared first, so memcmp never reads past the shorter operand; equal values held at
// different word counts count as different.
bool sameWords(const uint32_t* a, int32_t an, const uint32_t* b, int32_t bn) {
    return an == bn && std::memcmp(a, b, sizeof(uint32_t) * static_cast<size_t>(an)) == 0;
}

}  // namespace

// A part with null words has length 0, which lets dlBuild treat an absent part as zero.
int32_t trimmed(const Number& x) { return x.words == nullptr ? 0 : bn_trimDigits(x.words, x.length); }

// Zero-fills r up to its fixed width n before copying the significant words. The caller must
// already know that x fits in n words, since nothing here checks it.
void place(uint32_t* r, int32_t n, const Number& x) {
    int32_t len = trimmed(x);
    bn_clear(r, n);
    if (len > 0) bn_copy(r, x.words, len);
}

int32_t dlXWords(int32_t type, int32_t n) { return parentOf(type) == VOREL_TYPE_DH ? n : kDsaQWords; }

// For a Diffie-Hellman type with n = 16, x takes 16 words too, giving 4 * 16 + 33 = 97 words plus
// kDsaQWords for q.
uint32_t dlBodySize(int32_t type, int32_t n) {
    // p, q, g, y, x and the parameters (2n + 1).
    int32_t words = n + kDsaQWords + n + n + dlXWords(type, n) + 2 * n + 1;
    return static_cast<uint32_t>(sizeof(Vorel_dlBody)) + 4u * static_cast<uint32_t>(words);
}

// Offsets are running sums in the same order that dlBodySize adds up, so a change to one must be
// made in both. The object's type and primeWords must be set first, as they fix where each part
// starts.
DlView dlView(const void* obj) {
    auto* body = static_cast<const Vorel_dlBody*>(obj);
    DlView v{};
    v.k = body->primeBytes;
    v.n = body->primeWords;
    v.xw = dlXWords(typeOf(obj), v.n);
    v.p = const_cast<uint32_t*>(body->words);
    v.q = v.p + v.n;
    v.g = v.q + kDsaQWords;
    v.y = v.g + v.n;
    v.x = v.y + v.n;
    v.params = v.x + v.xw;
    return v;
}

int32_t dlBuild(void** out, void* context, int32_t type, const DlParts& parts) {
    if (!isDlType(type)) return VOREL_ERR_WRONG_TYPE;
    const int32_t n = trimmed(parts.p);
    // The zero test comes first: it also covers null words, so words[0] is only read when present.
    // Montgomery arithmetic needs an odd modulus.
    if (n == 0 || (parts.p.words[0] & 1) == 0 || bn_bitLen(parts.p.words, n) > kDlMaxBits)
        return VOREL_ERR_BAD_ARGUMENT;
    const int32_t xw = dlXWords(type, n);
    // These limits keep every place call below within its field, and a refusal here comes before
    // anything is allocated.
    if (trimmed(parts.q) > kDsaQWords || trimmed(parts.g) > n || trimmed(parts.y) > n || trimmed(parts.x) > xw)
        return VOREL_ERR_BAD_ARGUMENT;
    void* obj = Vorel_new(out, context, type, dlBodySize(type, n));
    if (obj == nullptr) return VOREL_ERR_NO_MEMORY;
    auto* body = static_cast<Vorel_dlBody*>(obj);
    body->primeBytes = bn_byteLen(parts.p.words, n);
    body->primeWords = n;
    DlView v = dlView(obj);
    place(v.p, n, parts.p);
    place(v.q, kDsaQWords, parts.q);
    place(v.g, n, parts.g);
    place(v.y, n, parts.y);
    place(v.x, xw, parts.x);
    // Must follow the placing of p, from which the parameters are computed.
    bn_montgomeryParams(v.params, v.p, n, 2);
    return 0;
}

int32_t publicKeySize(const void* obj, bool bits) {
    if (parentOf(typeOf(obj)) == VOREL_TYPE_RSA) {
        RsaView v = rsaView(obj);
        return bits ? bn_bitLen(v.modulus, v.n) : v.k;
    }
    DlView v = dlView(obj);
    return bits ? bn_bitLen(v.p, v.n) : v.k;
}

// Gives 1 for different values, 3 for equal ones of the same type and 2 for equal ones of
// different types, such as a private key and its public key. Both objects must be of one family,
// because the type of a picks the view used for both.
int32_t publicKeyCompare(const void* a, const void* b) {
    const int32_t ta = typeOf(a);
    const int32_t tb = typeOf(b);
    bool same;
    if (parentOf(ta) == VOREL_TYPE_RSA) {
        RsaView x = rsaView(a);
        RsaView y = rsaView(b);
        same = sameWords(x.modulus, x.n, y.modulus, y.n) && sameWords(x.e, x.ew, y.e, y.ew);
        if (same && ta == VOREL_TYPE_RSA_PRIVATE && tb == VOREL_TYPE_RSA_PRIVATE)
            same = sameWords(x.d, x.n, y.d, y.n) && sameWords(x.p, x.h, y.p, y.h) && sameWords(x.q, x.h, y.q, y.h);
    } else {
        DlView x = dlView(a);
        DlView y = dlView(b);
        const int32_t base = parentOf(ta);  // 10 or 14: parameters are base + 1
        same = sameWords(x.p, x.n, y.p, y.n) && sameWords(x.g, x.n, y.g, y.n);
        if (same && base == VOREL_TYPE_DSA) same = sameWords(x.q, kDsaQWords, y.q, kDsaQWords);
        if (same && ta >= base + 2) same = sameWords(x.y, x.n, y.y, y.n);
        // x counts only when both sides are private; otherwise the public parts decide.
        if (same && ta == base + 3 && tb == base + 3) same = sameWords(x.x, x.xw, y.x, y.xw);
    }
    if (!same) return 1;
    return ta == tb ? 3 : 2;
}

// Narrower than publicKeyCompare: the modulus alone for RSA, y alone for the others.
bool publicKeysEqual(const void* a, const void* b) {
    if (parentOf(typeOf(a)) == VOREL_TYPE_RSA) {
        RsaView x = rsaView(a);
        RsaView y = rsaView(b);
        return sameWords(x.modulus, x.n, y.modulus, y.n);
    }
    DlView x = dlView(a);
    DlView y = dlView(b);
    return sameWords(x.y, x.n, y.y, y.n);
}

}  // namespace vorel
