// Import and export of RSA, DSA and Diffie-Hellman keys in their DER forms
// and the length-prefixed form, and key material as lists of integers.
#include <algorithm>
#include <cstring>

#include "vorel_asn1_internal.h"
#include "vorel_bn.h"
#include "vorel_keys.h"
#include "vorel_pk.h"

namespace vorel {

namespace {

// Turns encoded RSA, DSA and Diffie-Hellman keys into key objects and back, and converts key
// material to and from plain integer lists. An import unwraps the outer structure down to an
// algorithm and its key element, then strips the integers, loads them into scratch words, checks
// their ranges and passes them to rsaBuild or dlBuild. An export takes a view of the key's words,
// fills an item array and formats it through a template. Bracketed numbers in the templates are
// indexes into that array, so a template and the code that fills or reads its slots must change
// together.
enum : int32_t {
    kRsaPrivate = 1,
    kPrivateKeyInfo = 2,
    kPublicKeyInfo = 3,
    kSignedChallenge = 4,
    kRequest = 5,
    kCertificate = 6,
    kParameters = 7,
    kLengthPrefixed = 8,
};

constexpr int32_t kRsaMaxBytes = kRsaMaxBits / 8;
constexpr int32_t kDlMaxBytes = kDlMaxBits / 8;

// An INTEGER's content without its leading zero bytes.
struct Integer {
    // Points into the buffer given to stripped, not at a copy, so that buffer must outlive it.
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
};

Integer stripped(const uint8_t* bytes, int32_t length) {
    Integer x;
    if (bytes == nullptr || length <= 0) return x;
    // 00 00 8F 01 becomes the two bytes 8F 01. A value of zero bytes only ends with length 0, the
    // same as an absent one, so callers test the length and not the pointer.
    while (length > 0 && *bytes == 0) {
        ++bytes;
        --length;
    }
    x.bytes = bytes;
    x.length = length;
    return x;
}

Integer stripped(const Vorel_asn1Item& item) { return stripped(item.pointer, item.length); }

// Rounds up: 5 bytes need 2 words, and an empty integer needs none.
int32_t wordsOf(const Integer& x) { return (x.length + 3) / 4; }

// x into its own words at r (wordsOf(x) of them); the number.
Number load(uint32_t* r, const Integer& x) {
    const int32_t n = wordsOf(x);
    // An empty integer writes nothing and yields a number of zero words.
    if (n > 0) bn_readData(r, n, x.bytes, x.length);
    return {r, n};
}

// Clears a scratch area of secret words when the scope ends.
struct WipedOnExit {
    uint32_t* words;
    int32_t count;
    // Runs on each return after the guard is declared, while the stack area it points to still
    // exists.
    ~WipedOnExit() { bn_clear(words, count); }
};

// The content must be exactly one zero byte; 00 00 is refused too.
bool isVersionZero(const Vorel_asn1Item& item) { return item.length == 1 && item.pointer[0] == 0; }

// The family an AlgorithmIdentifier's object identifier (slot content)
// names: 7 RSA, 10 DSA, 14 Diffie-Hellman, 0 another.
int32_t familyOf(const Vorel_asn1Item& oid) {
    // The + 2 skips the outer SEQUENCE header, so the comparison starts at the object identifier's
    // own tag.
    if (asn1_cmp(&oid, AlgId_rsaEncryption + 2) == 1) return VOREL_TYPE_RSA;
    if (asn1_cmp(&oid, AlgId_x9_57_dsa + 2) == 1) return VOREL_TYPE_DSA;
    if (asn1_cmp(&oid, AlgId_dhKeyAgreement + 2) == 1) return VOREL_TYPE_DH;
    return 0;
}

// RSAPrivateKey: a type-9 key; the modulus, d, dp, dq and qInv computed
// where the encoding leaves them empty.
int32_t importRsaPrivate(void** out, void* context, const uint8_t* der, int32_t length) {
    Vorel_asn1Item items[9];
    int32_t rc = Vorel_asn1_scan("30(02[0]02[1]02[2]02[3]02[4]02[5]02[6]02[7]02[8])", der, length, items);
    if (rc < 0) return rc;
    if (!isVersionZero(items[0])) return VOREL_ERR_DECODE;
    // x[i] comes from slot i + 1, because slot 0 is the version. The order is modulus, e, d, p, q,
    // dp, dq, qInv.
    Integer x[8];
    for (int i = 0; i < 8; ++i) x[i] = stripped(items[i + 1]);
    const Integer &modulus = x[0], &e = x[1], &p = x[3], &q = x[4];
    // Without a modulus its size is bounded by the primes: two of 128 bytes give 256.
    const int32_t modulusBytes = modulus.length > 0 ? modulus.length : p.length + q.length;
    // Must stay ahead of the scratch allocation, since these lengths decide how much stack it
    // takes.
    if (modulusBytes > kRsaMaxBytes || e.length > modulusBytes) return VOREL_ERR_BAD_ARGUMENT;
    // The values are loaded n words apart, so one longer than the modulus could run into its
    // neighbour.
    for (const Integer& value : x)
        if (value.length > modulusBytes) return VOREL_ERR_BAD_PADDING;
    if (e.length == 0 || modulusBytes == 0) return VOREL_ERR_BAD_PADDING;

    // A 256-byte modulus gives n = 64, and the area below is then 8 * 64 + 4 * 65 = 772 words.
    const int32_t n = (modulusBytes + 3) / 4;
    // Every secret value of the import lives in this one area (the eight
    // values, then d, p - 1, q - 1 and phi, n + 1 words each), wiped on
    // every way out.
    const int32_t scratchWords = 8 * n + 4 * (n + 1);
    uint32_t* words = BN_SCRATCH(scratchWords);
    bn_clear(words, scratchWords);
    WipedOnExit wipe{words, scratchWords};
    Number loaded[8];
    for (int i = 0; i < 8; ++i) loaded[i] = load(words + i * n, x[i]);
    RsaParts parts;
    parts.modulus = loaded[0];
    parts.e = loaded[1];
    parts.d = loaded[2];
    parts.p = loaded[3];
    parts.q = loaded[4];
    parts.dp = loaded[5];
    parts.dq = loaded[6];
    parts.qInv = loaded[7];
    const int32_t pn = trimmed(parts.p);
    const int32_t qn = trimmed(parts.q);
    // Kept outside the wiped area because it only receives the public modulus. The extra word
    // covers rounding: two 5-byte primes take 2 words each, 4 together, while their 10 bytes give
    // n = 3.
    uint32_t* product = BN_SCRATCH(n + 1);
    if (trimmed(parts.modulus) == 0) {
        if (pn == 0 || qn == 0 || pn + qn > n + 1) return VOREL_ERR_BAD_PADDING;
        bn_clear(product, n + 1);
        // The longer operand goes first, here and for phi below.
        if (pn >= qn) bn_mul_nm(product, parts.p.words, pn, parts.q.words, qn);
        else bn_mul_nm(product, parts.q.words, qn, parts.p.words, pn);
        parts.modulus = {product, n + 1};
    }
    // The four working numbers start right behind the eight loaded values.
    uint32_t* d = words + 8 * n;
    if (trimmed(parts.d) == 0) {
        // d = e^-1 mod (p - 1)(q - 1).
        if (pn == 0 || qn == 0 || pn + qn > n + 1) return VOREL_ERR_BAD_PADDING;
        uint32_t* pm1 = d + (n + 1);
        uint32_t* qm1 = pm1 + (n + 1);
        uint32_t* phi = qm1 + (n + 1);
        // pn and qn are nonzero here, so subtracting 1 cannot borrow past the top word.
        bn_sub_1(pm1, parts.p.words, pn, 1);
        bn_sub_1(qm1, parts.q.words, qn, 1);
        if (pn >= qn) bn_mul_nm(phi, pm1, pn, qm1, qn);
        else bn_mul_nm(phi, qm1, qn, pm1, pn);
        // A prime given as 1 makes phi zero, which the length test below refuses.
        const int32_t phiLength = bn_trimDigits(phi, pn + qn);
        if (phiLength == 0 || trimmed(parts.e) > phiLength) return VOREL_ERR_BAD_PADDING;
        // With p = 3, q = 11 and e = 3, phi is 20 and d becomes 7, since 3 * 7 = 21 = 1 mod 20. A
        // zero return is treated as having no inverse.
        if (bn_modinv(d, parts.e.words, trimmed(parts.e), phi, phiLength) == 0) return VOREL_ERR_BAD_PADDING;
        parts.d = {d, phiLength};
    }
    rc = rsaBuild(out, context, VOREL_TYPE_RSA_PRIVATE, parts);
    // The values came out of the encoding, so a build that rejects them is reported as bad key
    // data and not as a bad call.
    return rc == VOREL_ERR_BAD_ARGUMENT ? VOREL_ERR_BAD_PADDING : rc;
}

// A type-8 key from the modulus and the public exponent.
int32_t rsaPublic(void** out, void* context, const Integer& modulus, const Integer& e) {
    if (modulus.length > kRsaMaxBytes || e.length > modulus.length) return VOREL_ERR_BAD_ARGUMENT;
    // Together with the check above this also stops an empty modulus: a nonempty e is longer than
    // it, and an empty e fails here.
    if (e.length == 0) return VOREL_ERR_BAD_PADDING;
    // Both numbers are public, so this area needs no wiping guard.
    uint32_t* words = BN_SCRATCH(wordsOf(modulus) + wordsOf(e));
    RsaParts parts;
    parts.modulus = load(words, modulus);
    parts.e = load(words + wordsOf(modulus), e);
    int32_t rc = rsaBuild(out, context, VOREL_TYPE_RSA_PUBLIC, parts);
    return rc == VOREL_ERR_BAD_ARGUMENT ? VOREL_ERR_BAD_PADDING : rc;
}

int32_t importRsaPublic(void** out, void* context, const uint8_t* der, int32_t length) {
    Vorel_asn1Item items[2];
    int32_t rc = Vorel_asn1_scan("30(02[0]02[1])", der, length, items);
    if (rc < 0) return rc;
    return rsaPublic(out, context, stripped(items[0]), stripped(items[1]));
}

// p has a whole number of bytes, a multiple of 8, at least 64, at most the cap.
bool plausiblePrime(const Integer& p) {
    // Looks at the size and the low bit only, without testing primality. The minimum length comes
    // first and makes the index of the last byte valid. An odd value of 128 bytes passes, one of
    // 127 does not.
    return p.length >= 64 && p.length % 8 == 0 && p.length <= kDlMaxBytes && (p.bytes[p.length - 1] & 1) != 0;
}

// a < b, both of at most n words.
bool below(const Number& a, const Number& b, int32_t n) {
    uint32_t* x = BN_SCRATCH(n);
    uint32_t* y = BN_SCRATCH(n);
    // bn_cmp takes a single length for both sides, so each number is first widened to n words.
    // These copies are not wiped; the callers pass only public values.
    place(x, n, a);
    place(y, n, b);
    return bn_cmp(x, y, n) < 0;
}

// A DSA or Diffie-Hellman object of type (family + 1, 2 or 3) from its
// parameters element and, for keys, the element holding the INTEGER value.
int32_t importDl(void** out, void* context, int32_t type, const uint8_t* params, int32_t paramsLength,
                 const uint8_t* value, int32_t valueLength) {
    // The family decides whether q is expected. Without it slot 6 stays unread and q stays empty.
    const bool dsa = parentOf(type) == VOREL_TYPE_DSA;
    Vorel_asn1Item items[8];
    int32_t rc = Vorel_asn1_scan(dsa ? "30(02[4]02[5]02[6])" : "30(02[4]02[5])", params, paramsLength, items);
    if (rc < 0) return rc;
    const Integer p = stripped(items[4]);
    const Integer q = dsa ? stripped(items[5]) : Integer{};
    const Integer g = stripped(items[dsa ? 6 : 5]);
    Integer v;
    if (value != nullptr) {
        // Slot 7 is free in both parameter templates, so this second scan can share the array
        // without overwriting p, q or g.
        rc = Vorel_asn1_scan("02[7]", value, valueLength, items);
        if (rc < 0) return rc;
        v = stripped(items[7]);
    }
    // Comes before any use of n, which sizes the scratch area and both range checks.
    if (!plausiblePrime(p)) return VOREL_ERR_INCOMPLETE;
    const int32_t n = wordsOf(p);
    // q has a fixed room of kDsaQWords words in the scratch area, whatever the size of p.
    if (q.length > 4 * kDsaQWords) return VOREL_ERR_BAD_ARGUMENT;
    if (g.length > p.length || v.length > p.length) return VOREL_ERR_INCOMPLETE;
    // Laid out as p, g and q, then the key value. The value may be a private exponent, hence the
    // guard.
    uint32_t* words = BN_SCRATCH(3 * n + kDsaQWords);
    bn_clear(words, 3 * n + kDsaQWords);
    WipedOnExit wipe{words, 3 * n + kDsaQWords};
    DlParts parts;
    parts.p = load(words, p);
    parts.g = load(words + n, g);
    parts.q = load(words + 2 * n, q);
    const Number loadedValue = load(words + 2 * n + kDsaQWords, v);
    // A generator or public value outside 1 .. p - 1 is no group element.
    if (trimmed(parts.g) == 0 || !below(parts.g, parts.p, n)) return VOREL_ERR_INCOMPLETE;
    const bool isPrivate = type == (dsa ? VOREL_TYPE_DSA_PRIVATE : VOREL_TYPE_DH_PRIVATE);
    const bool isPublic = type == (dsa ? VOREL_TYPE_DSA_PUBLIC : VOREL_TYPE_DH_PUBLIC);
    if (isPublic) {
        if (trimmed(loadedValue) == 0 || !below(loadedValue, parts.p, n)) return VOREL_ERR_INCOMPLETE;
        parts.y = loadedValue;
    }
    if (isPrivate) {
        if (trimmed(loadedValue) == 0) return VOREL_ERR_INCOMPLETE;
        parts.x = loadedValue;
    }
    rc = dlBuild(out, context, type, parts);
    // Only private keys go on, because their encoding carries x but not y.
    if (rc < 0 || !isPrivate) return rc;
    DlView view = dlView(*out);
    // Computes y = g^x mod p straight into the new object through its view. It has to follow
    // dlBuild, which creates the object and the parameters used here.
    bn_montgomeryExp(view.y, view.g, view.x, bn_trimDigits(view.x, view.xw), view.p, view.n, view.params);
    return 0;
}

// Kind 8: up to four length-prefixed integers.
int32_t importLengthPrefixed(void** out, void* context, const uint8_t* data, int32_t length) {
    Integer fields[4];
    int32_t count = 0;
    int32_t at = 0;
    while (at < length && count < 4) {
        if (length - at < 2) return VOREL_ERR_INCOMPLETE;
        // The length is big-endian: 00 03 01 00 01 is a 3-byte field holding 65537.
        const int32_t size = data[at] << 8 | data[at + 1];
        at += 2;
        // Compared with what is left, so at never passes the end of the data.
        if (size > length - at) return VOREL_ERR_INCOMPLETE;
        fields[count++] = stripped(data + at, size);
        at += size;
    }
    // The number of fields alone tells the family: two are an RSA modulus and exponent, three a
    // Diffie-Hellman p, g and y. The loop stops at four, a count that is refused below.
    if (count == 2) return rsaPublic(out, context, fields[0], fields[1]);
    if (count != 3) return VOREL_ERR_BAD_ARGUMENT;
    const Integer &p = fields[0], &g = fields[1], &y = fields[2];
    if (!plausiblePrime(p)) return VOREL_ERR_INCOMPLETE;
    if (g.length > p.length || y.length > p.length) return VOREL_ERR_INCOMPLETE;
    const int32_t n = wordsOf(p);
    uint32_t* words = BN_SCRATCH(3 * n);
    // All three values are public, so they are cleared before loading but not wiped afterwards.
    bn_clear(words, 3 * n);
    DlParts parts;
    parts.p = load(words, p);
    parts.g = load(words + n, g);
    parts.y = load(words + 2 * n, y);
    if (trimmed(parts.g) == 0 || !below(parts.g, parts.p, n) || trimmed(parts.y) == 0 ||
        !below(parts.y, parts.p, n))
        return VOREL_ERR_INCOMPLETE;
    return dlBuild(out, context, VOREL_TYPE_DH_PUBLIC, parts);
}

int32_t importKey(void** out, void* context, int32_t kind, const uint8_t* der, int32_t length) {
    if (kind == kLengthPrefixed) {
        if (length < 0) return VOREL_ERR_BAD_ARGUMENT;
        return importLengthPrefixed(out, context, der, length);
    }
    if (kind == kRsaPrivate) return importRsaPrivate(out, context, der, length);
    Vorel_asn1Item items[8];
    int32_t rc;
    if (kind == kSignedChallenge || kind == kRequest || kind == kCertificate) {
        if (kind == kSignedChallenge) rc = Vorel_asn1_scan("30(30(30[0+]X:)30:03:)", der, length, items);
        else if (kind == kRequest) rc = Vorel_asn1_scan("30(30(02[1]30:30[0+]A0:)30:03:)", der, length, items);
        else rc = Vorel_asn1_scan("30(30(A0?:02:30:30:30:30:30[0+]81?:82?:A3?:)30:03:)", der, length, items);
        if (rc < 0) return rc;
        if (kind == kRequest && !isVersionZero(items[1])) return VOREL_ERR_DECODE;
        // Slot 0 holds the complete public key element, header included, so it can be scanned
        // again below as if the caller had passed it alone.
        der = items[0].pointer;
        length = items[0].length;
        kind = kPublicKeyInfo;
    }
    if (kind == kPrivateKeyInfo) {
        // The version goes to slot 4 so that the identifier, its parameters and the key stay in
        // slots 0, 1 and 2 for each of the three templates.
        rc = Vorel_asn1_scan("30(02[4]30(06[0]X[1+])04[2]A0?[3])", der, length, items);
        if (rc < 0) return rc;
        if (!isVersionZero(items[4])) return VOREL_ERR_DECODE;
    } else if (kind == kPublicKeyInfo) {
        rc = Vorel_asn1_scan("30(30(06[0]X[1+])03(00*[2]))", der, length, items);
    } else if (kind == kParameters) {
        rc = Vorel_asn1_scan("30(06[0]X[1+])", der, length, items);
    } else {
        return VOREL_ERR_BAD_ARGUMENT;
    }
    if (rc < 0) return rc;
    const int32_t family = familyOf(items[0]);
    if (family == 0) return VOREL_ERR_INVALID;
    if (family == VOREL_TYPE_RSA) {
        // The octet string's content is itself a complete RSAPrivateKey, so the direct importer
        // can take it.
        if (kind == kPrivateKeyInfo) return importRsaPrivate(out, context, items[2].pointer, items[2].length);
        if (kind == kPublicKeyInfo) return importRsaPublic(out, context, items[2].pointer, items[2].length);
        return VOREL_ERR_BAD_ARGUMENT;
    }
    // Types follow their family number: from DSA, 10, parameters are 11, a public key 12 and a
    // private key 13.
    const int32_t type = family + (kind == kPrivateKeyInfo ? 3 : kind == kPublicKeyInfo ? 2 : 1);
    const bool hasValue = kind != kParameters;
    // A null value tells importDl that there are only parameters to read.
    return importDl(out, context, type, items[1].pointer, items[1].length, hasValue ? items[2].pointer : nullptr,
                    hasValue ? items[2].length : 0);
}

// ---- Export ----

Vorel_asn1Item wordsItem(const uint32_t* words, int32_t count) {
    Vorel_asn1Item item{};
    item.tag = 2;
    item.pointer = reinterpret_cast<const uint8_t*>(words);
    // Counted in words, as asn1_encodeInt expects; the byte-based items of
    // Vorel_key_encodeMaterial use another encoder. Null words give an empty integer.
    item.length = words == nullptr ? 0 : count;
    item.encoder = asn1_encodeInt;
    return item;
}

Vorel_asn1Item elementItem(const uint8_t* element, int32_t length) {
    Vorel_asn1Item item{};
    // element is a finished DER element, so its first byte is the tag and length includes the
    // header.
    item.tag = element[0];
    item.pointer = element;
    item.length = length;
    return item;
}

// Formats template from items into a scratch area and moves the result to
// out: its length, or size - length when out is too small.
int32_t formatInto(const char* format, Vorel_asn1Item* items, uint8_t* out, int32_t size) {
    // The first pass has no buffer and returns the needed size as a negative number, which
    // isFailure tells apart from an error code.
    int32_t bound = Vorel_asn1_format(format, nullptr, 0, items);
    if (isFailure(bound)) return VOREL_ERR_ARMOUR;
    bound = -bound;
    auto* scratch = static_cast<uint8_t*>(allocate(static_cast<size_t>(bound) + 1));
    if (scratch == nullptr) return VOREL_ERR_NO_MEMORY;
    // Formatting fills the buffer from its end and returns where the result starts. With a bound
    // of 300 and a start of 4 the encoding is the last 296 bytes.
    int32_t start = Vorel_asn1_format(format, scratch, bound, items);
    int32_t rc;
    if (isFailure(start) || start < 0) {
        rc = VOREL_ERR_ARMOUR;
    } else {
        const int32_t length = bound - start;
        if (size < length) {
            // Nothing is written to out in this case. A size of 100 for 296 bytes returns -196, so
            // a call with size 0 asks for the length.
            rc = size - length;
        } else {
            std::memcpy(out, scratch + start, static_cast<size_t>(length));
            rc = length;
        }
    }
    // The area may hold an encoded private key, so it is cleared whether or not the result was
    // delivered.
    std::memset(scratch, 0, static_cast<size_t>(bound) + 1);
    release(scratch, static_cast<size_t>(bound) + 1);
    return rc;
}

int32_t exportRsa(const void* key, int32_t kind, uint8_t* out, int32_t size) {
    RsaView v = rsaView(key);
    const bool isPrivate = typeOf(key) == VOREL_TYPE_RSA_PRIVATE;
    Vorel_asn1Item items[9] = {};
    items[0] = wordsItem(v.modulus, v.n);
    items[1] = wordsItem(v.e, v.ew);
    // Handled before the private check, since a private key can also give its public half.
    if (kind == kPublicKeyInfo) {
        items[2] = elementItem(AlgId_rsaEncryption, sizeof AlgId_rsaEncryption);
        return formatInto("30(X[2+]03(00 30(02[0&]02[1&])))", items, out, size);
    }
    if ((kind != kRsaPrivate && kind != kPrivateKeyInfo) || !isPrivate) return VOREL_ERR_ARMOUR;
    items[2] = wordsItem(v.d, v.n);
    // A key without primes has h = 0. Its last five integers are then encoded from empty items,
    // which keeps the slots of the template in place.
    const bool primes = v.h > 0;
    items[3] = wordsItem(primes ? v.p : nullptr, v.h);
    items[4] = wordsItem(primes ? v.q : nullptr, v.h);
    items[5] = wordsItem(primes ? v.dp : nullptr, v.h);
    items[6] = wordsItem(primes ? v.dq : nullptr, v.h);
    items[7] = wordsItem(primes ? v.qInv : nullptr, v.h);
    if (kind == kRsaPrivate)
        return formatInto("30(02010002[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&])", items, out, size);
    // Slots 0 to 7 are shared with the bare form; only the algorithm identifier is added.
    items[8] = elementItem(AlgId_rsaEncryption, sizeof AlgId_rsaEncryption);
    return formatInto("30(020100X[8+]04(30(02010002[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&])))", items, out,
                      size);
}

int32_t exportDl(const void* key, int32_t kind, uint8_t* out, int32_t size) {
    const int32_t type = typeOf(key);
    const int32_t family = parentOf(type);
    const bool dsa = family == VOREL_TYPE_DSA;
    DlView v = dlView(key);
    Vorel_asn1Item items[6] = {};
    // Slots: DSA p q g x y, oid 5; Diffie-Hellman p g x y, oid 4.
    int32_t at = 0;
    items[at++] = wordsItem(v.p, v.n);
    if (dsa) items[at++] = wordsItem(v.q, kDsaQWords);
    items[at++] = wordsItem(v.g, v.n);
    items[at++] = wordsItem(v.x, v.xw);
    items[at++] = wordsItem(v.y, v.n);
    // Skips the outer header to reach the identifier element, whose size is its length byte plus
    // 2: 9 bytes for DSA, 11 for Diffie-Hellman. The NULL behind it is left out because real
    // parameters take its place.
    const uint8_t* oid = (dsa ? AlgId_x9_57_dsa : AlgId_dhKeyAgreement) + 2;
    items[at] = elementItem(oid, oid[1] + 2);
    if (kind == kParameters)
        return formatInto(dsa ? "30(X[5+]30(02[0&]02[1&]02[2&]))" : "30(X[4+]30(02[0&]02[1&]))", items, out, size);
    // A parameters object, family + 1, has no public value and falls through to the error.
    if (kind == kPublicKeyInfo && type != family + 1) {
        // A private key whose y is zero has no public half to export.
        if (type == family + 3 && bn_trimDigits(v.y, v.n) == 0) return VOREL_ERR_ARMOUR;
        return formatInto(dsa ? "30(30(X[5+]30(02[0&]02[1&]02[2&]))03(00 02[4&]))"
                              : "30(30(X[4+]30(02[0&]02[1&]))03(00 02[3&]))",
                          items, out, size);
    }
    if (kind == kPrivateKeyInfo && type == family + 3)
        return formatInto(dsa ? "30(020100 30(X[5+]30(02[0&]02[1&]02[2&]))04(02[3&]))"
                              : "30(020100 30(X[4+]30(02[0&]02[1&]))04(02[2&]))",
                          items, out, size);
    return VOREL_ERR_ARMOUR;
}

// Kind 8: each value as a two-byte length and its minimal bytes (a 00 in
// front when the top bit is set).
int32_t exportLengthPrefixed(const Number* values, int32_t count, uint8_t* out, int32_t size) {
    int32_t total = 0;
    // Room for three values, the largest count Vorel_exportKey passes.
    int32_t lengths[3];
    for (int32_t i = 0; i < count; ++i) {
        const int32_t bytes = bn_byteLen(values[i].words, values[i].length);
        // Picks the highest used byte out of its word, low word first. For 3 bytes that is word 0
        // shifted right by 16.
        const uint32_t top = bytes == 0 ? 0 : values[i].words[(bytes - 1) / 4] >> (8 * ((bytes - 1) % 4));
        // Zero takes one byte, 00, and 0x80 takes two, 00 80. 65537 needs no extra byte and
        // occupies 2 + 3 = 5 in the output.
        lengths[i] = bytes == 0 || (top & 0x80) != 0 ? bytes + 1 : bytes;
        if (lengths[i] > 0xFFFF) return VOREL_ERR_ARMOUR;
        total += 2 + lengths[i];
    }
    // Checked before the first write, so a short buffer is left untouched and the result tells how
    // many bytes are lacking.
    if (size < total) return size - total;
    for (int32_t i = 0; i < count; ++i) {
        *out++ = static_cast<uint8_t>(lengths[i] >> 8);
        *out++ = static_cast<uint8_t>(lengths[i]);
        bn_writeData(out, lengths[i], values[i].words, values[i].length);
        out += lengths[i];
    }
    return total;
}

// ---- Material ----

struct MaterialForm {
    // Not unique: 0 stands for both the bare and the wrapped RSA private key.
    int32_t kind;
    const char* format;
};

// A macro and not a constant, so that it can be joined with the other string literals into larger
// templates.
#define VOREL_RSA_PRIVATE_KEY "30(020100 02[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&])"
#define VOREL_RSA_OID "06092a864886f70d010101"
#define VOREL_DSA_OID "06072a8648ce380401"
#define VOREL_DH_OID "06092a864886f70d010301"

const char kRsaPrivateKeyInfo[] = "30(020100 30(" VOREL_RSA_OID " 0500)04(" VOREL_RSA_PRIVATE_KEY "))";

// In the order decoding tries them.
const MaterialForm kMaterialForms[] = {
    {0, VOREL_RSA_PRIVATE_KEY},
    {0, kRsaPrivateKeyInfo},
    {4, VOREL_RSA_PRIVATE_KEY},
    {1, "30(30(" VOREL_RSA_OID " 0500)03(00 30(02[0&]02[1&])))"},
    {16, "30(020100 30(" VOREL_DSA_OID " 30(02[0&]02[1&]02[2&]))04(02[3&]))"},
    {17, "30(30(" VOREL_DSA_OID " 30(02[0&]02[1&]02[2&]))03(00 02[3&]))"},
    {18, "30(" VOREL_DSA_OID " 30(02[0&]02[1&]02[2&]))"},
    {32, "30(020100 30(" VOREL_DH_OID " 30(02[0&]02[1&]))04(02[2&]))"},
    {33, "30(30(" VOREL_DH_OID " 30(02[0&]02[1&]))03(00 02[2&]))"},
    {34, "30(" VOREL_DH_OID " 30(02[0&]02[1&]))"},
};

const char* encodingOf(int32_t kind) {
    // Kind 0 is written in the wrapped form although the bare form is listed first. Kind 4 is the
    // way to ask for the bare one.
    if (kind == 0) return kRsaPrivateKeyInfo;
    for (const MaterialForm& form : kMaterialForms)
        if (form.kind == kind && kind != 0) return form.format;
    return nullptr;
}

}  // namespace

bool isKeyObject(const void* obj) {
    if (obj == nullptr) return false;
    // A type outside the table has parent 0 and is therefore no key.
    const int32_t family = parentOf(typeOf(obj));
    return family == VOREL_TYPE_RSA || family == VOREL_TYPE_DSA || family == VOREL_TYPE_DH;
}

}  // namespace vorel

using namespace vorel;

extern "C" {

// The exports copy this whole element, while the identifier lookup starts at byte 2, so the
// two-byte outer header must stay.
const uint8_t AlgId_rsaEncryption[15] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                         0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
const uint8_t AlgId_x9_57_dsa[13] = {0x30, 0x0b, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01, 0x05, 0x00};
const uint8_t AlgId_dhKeyAgreement[15] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                          0xf7, 0x0d, 0x01, 0x03, 0x01, 0x05, 0x00};
const uint8_t ASN1_v0[3] = {0x02, 0x01, 0x00};

int32_t Vorel_importKey(void** out, void* context, int32_t kind, const uint8_t* der, int32_t length) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    int32_t rc = VOREL_ERR_BAD_ARGUMENT;
    if (der != nullptr && length != 0 && context != nullptr && typeOf(context) == VOREL_TYPE_SW_CONTEXT &&
        kind >= 1 && kind <= 8)
        rc = importKey(out, context, kind, der, length);
    // Any failure disposes what *out holds, even after a refused argument, so the caller keeps no
    // object from before the call.
    if (rc < 0) Vorel_dispose(out);
    return rc < 0 ? rc : 0;
}

int32_t Vorel_exportKey(const void* key, int32_t kind, uint8_t* out, int32_t size) {
    if (!isKeyObject(key)) return VOREL_ERR_EXPORT;
    // A null out is accepted with size 0, which serves to ask for the length.
    if (size < 0 || (out == nullptr && size > 0)) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t family = parentOf(typeOf(key));
    if (kind == kLengthPrefixed) {
        if (family == VOREL_TYPE_RSA) {
            RsaView v = rsaView(key);
            // Only the public numbers are written, also for a private key.
            const Number values[2] = {{v.modulus, v.n}, {v.e, v.ew}};
            return exportLengthPrefixed(values, 2, out, size);
        }
        if (family == VOREL_TYPE_DH && typeOf(key) != VOREL_TYPE_DH_PARAMETERS) {
            DlView v = dlView(key);
            // Without a public value there is no third field to write.
            if (bn_trimDigits(v.y, v.n) == 0) return VOREL_ERR_ARMOUR;
            const Number values[3] = {{v.p, v.n}, {v.g, v.n}, {v.y, v.n}};
            return exportLengthPrefixed(values, 3, out, size);
        }
        return VOREL_ERR_WRONG_TYPE;
    }
    if (family == VOREL_TYPE_RSA) return exportRsa(key, kind, out, size);
    return exportDl(key, kind, out, size);
}

int32_t Vorel_key_decodeMaterial(const uint8_t* der, int32_t length, Vorel_keyInteger* integers) {
    if (der == nullptr || integers == nullptr || length == 0) return VOREL_ERR_BAD_PADDING;
    // The first matching form wins. Kind 4 has the same template as the first entry, so a bare RSA
    // private key is reported as 0.
    for (const MaterialForm& form : kMaterialForms) {
        // Fresh for each form, so slots filled by a failed scan cannot show up in the result.
        Vorel_asn1Item items[VOREL_MATERIAL_MAX_INTEGERS] = {};
        if (Vorel_asn1_scan(form.format, der, length, items) < 0) continue;
        for (int i = 0; i < VOREL_MATERIAL_MAX_INTEGERS; ++i) {
            // Pointers are passed on without copying the bytes. Slots the form does not use become
            // null with length 0.
            integers[i].bytes = items[i].pointer;
            integers[i].length = items[i].pointer == nullptr ? 0 : items[i].length;
        }
        return form.kind;
    }
    return VOREL_ERR_BAD_PADDING;
}

int32_t Vorel_key_encodeMaterial(int32_t kind, uint8_t* buffer, int32_t offset, const Vorel_keyInteger* integers) {
    const char* format = encodingOf(kind);
    if (format == nullptr || integers == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    Vorel_asn1Item items[VOREL_MATERIAL_MAX_INTEGERS] = {};
    for (int i = 0; i < VOREL_MATERIAL_MAX_INTEGERS; ++i) {
        items[i].tag = 2;
        items[i].pointer = integers[i].bytes;
        // Counted in bytes, and a null integer is encoded as an empty one whatever its length
        // says.
        items[i].length = integers[i].bytes == nullptr ? 0 : integers[i].length;
        items[i].encoder = asn1_encodeIntFromBytes;
    }
    // offset is the end of the room in buffer, and the result is the index where the encoding
    // starts. A null buffer with offset 0 yields the negated size, as formatInto uses it.
    return Vorel_asn1_format(format, buffer, offset, items);
}

}  // extern "C"
