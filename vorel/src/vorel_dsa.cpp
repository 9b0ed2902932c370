// DSA with SHA-1 and a 160-bit subgroup: parameters from a seed (and their
// re-verification from seed and counter), keys, signatures in raw and DER
// form, and their verification.
#include <cstring>

#include "vorel_bn.h"
#include "vorel_dl.h"

namespace vorel {

namespace {

// Generates DSA parameters and keys, and signs and checks 20-byte digests with them. The parameter
// search hashes a seed into q, then a seed and counter into candidates for p, and derives g once
// both primes are in the new object. Key generation builds on that or on copied parameters, and
// also serves the Diffie-Hellman family. Numbers are arrays of 32-bit words, lowest first, and a
// DlView gives access to those inside an object. Once an object is built, a later failure has to
// dispose it.
enum : int32_t { kQBits = 160, kLastCounter = 4095, kDerArea = 48, kRawSize = 40 };

// r = (seed + add) mod 2^bits, five words.
void seedPlus(uint32_t* r, const uint32_t* seed, uint32_t add, int32_t bits) {
    // The addition drops a carry beyond 160 bits, and the loop then clears everything from bit
    // position bits up. With bits = 32, 2^32 - 1 plus 1 becomes 0. r may be the seed itself.
    bn_add_1(r, seed, kDsaQWords, add);
    for (int32_t bit = bits; bit < kQBits; ++bit) bn_putBit(r, bit, 0);
}

// q = SHA-1(seed) XOR SHA-1(seed + 1), its top and low bits set.
void qFromSeed(uint32_t* q, const uint32_t* seed, int32_t bits) {
    uint32_t next[kDsaQWords];
    uint32_t other[kDsaQWords];
    sha(nullptr, q, seed);
    seedPlus(next, seed, 1, bits);
    sha(nullptr, other, next);
    for (int i = 0; i < kDsaQWords; ++i) q[i] ^= other[i];
    // The top bit makes q exactly 160 bits long; the low bit makes it odd, as a prime of that size
    // must be.
    bn_putBit(q, kQBits - 1, 1);
    q[0] |= 1;
}

// X for one counter: the blocks SHA-1(seed + offset + j), the first least
// significant, cut to L bits, bit L - 1 set.
void candidateX(uint32_t* x, int32_t n, const uint32_t* seed, int32_t seedBits, int32_t counter, int32_t blocks,
                int32_t bits) {
    // The hashes are laid end to end and may exceed n words: for 1024 bits seven blocks fill 35
    // words, of which 32 are copied.
    uint32_t* w = BN_SCRATCH(blocks * kDsaQWords);
    uint32_t v[kDsaQWords];
    // Offsets 0 and 1 went into q, so X starts at 2. With seven blocks counter 0 uses 2 to 8 and
    // counter 1 starts at 9, so no hash input repeats between counters.
    const uint32_t offset = 2u + static_cast<uint32_t>(counter) * static_cast<uint32_t>(blocks);
    for (int32_t j = 0; j < blocks; ++j) {
        seedPlus(v, seed, offset + static_cast<uint32_t>(j), seedBits);
        sha(nullptr, w + j * kDsaQWords, v);
    }
    bn_copy(x, w, n);
    for (int32_t bit = bits; bit < 32 * n; ++bit) bn_putBit(x, bit, 0);
    bn_putBit(x, bits - 1, 1);
}

// A value uniform in [1, q - 1] (q five significant words): 160 random
// bits, drawn again while out of range.
int32_t belowQ(uint32_t* r, const uint32_t* q, void* context) {
    // Out-of-range draws are thrown away, not reduced modulo q, because a reduction would make
    // small values more likely.
    do {
        int32_t rc = bn_random(r, kDsaQWords, kQBits, Vorel_rngByte, context);
        if (rc < 0) return rc;
    } while (bn_trimDigits(r, kDsaQWords) == 0 || bn_cmp(r, q, kDsaQWords) >= 0);
    return 0;
}

// A private key will do for verification as well, since it also holds y.
bool isDsaKey(const void* key) {
    return key != nullptr && (typeOf(key) == VOREL_TYPE_DSA_PUBLIC || typeOf(key) == VOREL_TYPE_DSA_PRIVATE);
}

// The 20-byte digest the flags ask for: 0 the data is it, 1 SHA-1 of the
// data. false for other flags or a digest of another length.
bool digestOf(int32_t flags, const uint8_t* data, int32_t length, uint8_t* digest) {
    // The null state makes this a one-shot hash. Comparing with 20 also turns an error code into
    // false.
    if ((flags & 3) == 1) return length >= 0 && Vorel_sha(nullptr, data, length, digest) == 20;
    if ((flags & 3) != 0 || length != 20 || data == nullptr) return false;
    std::memcpy(digest, data, 20);
    return true;
}

// r = (g^e mod p) reduced modulo q.
void powModQ(uint32_t* r, const DlView& v, const uint32_t* base, const uint32_t* e, int32_t en) {
    // The full residue modulo p is needed first; reducing the base modulo q beforehand would give
    // another result.
    uint32_t* t = BN_SCRATCH(v.n);
    bn_montgomeryExp(t, base, e, en, v.p, v.n, v.params);
    bn_div_qr(nullptr, r, t, v.n, v.q, kDsaQWords);
}

// One DER INTEGER in front of end; returns its first byte.
uint8_t* derInteger(uint8_t* end, const uint32_t* value) {
    // The contents are placed first, ending at end, because the length byte in front of them is
    // known only afterwards.
    uint8_t* start = bn_writeData(end, 0, value, kDsaQWords);
    const auto length = static_cast<uint8_t>(end - start);
    *--start = length;
    *--start = 0x02;
    return start;
}

// The contents of the two INTEGERs of a DER signature, as its rules have it.
bool parseDer(const uint8_t* sig, int32_t length, const uint8_t** r, int32_t* rLength, const uint8_t** s,
              int32_t* sLength) {
    // The contents run from 6 to 46 bytes: two INTEGERs of two header bytes and 1 to 21 value
    // bytes, the 21st being the zero that a set top bit calls for. The length test comes first so
    // that the bytes read here exist.
    if (length < 8 || sig[0] != 0x30 || sig[1] < 6 || sig[1] > 46 || length != sig[1] + 2) return false;
    if (sig[2] != 0x02) return false;
    *rLength = sig[3];
    // Makes sure that the second tag and length byte lie inside the signature before they are
    // read.
    if (4 + *rLength + 2 > length || sig[4 + *rLength] != 0x02) return false;
    *sLength = sig[5 + *rLength];
    // The parts must fill the signature exactly: 20 + 20 + 6 = 46, with no bytes left over.
    if (length != *rLength + *sLength + 6) return false;
    *r = sig + 4;
    *s = sig + 6 + *rLength;
    return true;
}

}  // namespace

// Writes all 20 bytes, so leading zeros of the number are hashed too.
void sha(uint8_t* out, uint32_t* result, const uint32_t* input) {
    uint8_t bytes[20];
    uint8_t digest[20];
    bn_writeData(bytes, 20, input, kDsaQWords);
    Vorel_sha(nullptr, bytes, 20, out != nullptr ? out : digest);
    if (out == nullptr && result != nullptr) bn_readData(result, kDsaQWords, digest, 20);
}

int32_t dlParamGen(void** out, void* context, int32_t type, int32_t bits, uint8_t* seedBytes, int32_t* counter) {
    const bool given = counter != nullptr;
    const bool verify = given && *counter >= 0;
    // Rounded up, so 512 bits take 4 blocks and 1024 take 7.
    const int32_t blocks = (bits + kQBits - 1) / kQBits;
    const int32_t n = (bits + 31) / 32;
    uint8_t localSeed[20];
    if (seedBytes == nullptr) seedBytes = localSeed;
    uint32_t seed[kDsaQWords];
    uint32_t q[kDsaQWords];
    uint32_t savedQ[kDsaQWords];
    uint32_t twoQ[kDsaQWords + 1];
    uint32_t c[kDsaQWords + 1];
    uint32_t* x = BN_SCRATCH(n);
    // One word more than p needs, for the pair search below, whose result may outgrow n words.
    uint32_t* p = BN_SCRATCH(n + 1);
    uint32_t* k = BN_SCRATCH(n);
    bool drawSeed = !given || *counter < 0;
    // A counter of -2 uses the caller's seed for the first pass; if that fails, drawSeed is set
    // again and later passes draw new ones.
    if (given && *counter == -2) drawSeed = false;
    int32_t found = -1;
    while (found < 0) {
        if (drawSeed) {
            int32_t rc = Vorel_rng(context, seedBytes, 20, 0);
            if (rc < 0) return rc;
        }
        drawSeed = true;
        bn_readData(seed, kDsaQWords, seedBytes, 20);
        int32_t seedBits = bn_bitLen(seed, kDsaQWords);
        // Arithmetic on the seed is modulo 2^seedBits, and a seed shorter than 32 bits is turned
        // down: an error when verifying, otherwise a reason for another draw.
        if (seedBits < 32) {
            if (verify) return VOREL_ERR_BAD_PADDING;
            continue;
        }
        // Looks for a prime q by stepping the seed itself, so the seed written back is the one
        // that gave q. Without a counter the first q is taken untested, because the pair search
        // replaces it later.
        for (;;) {
            qFromSeed(q, seed, seedBits);
            if (!given) break;
            int32_t rc = bn_isProbablePrime(80, q, kDsaQWords, Vorel_rngByte, context);
            if (rc < 0) return rc;
            if (rc == 1) break;
            if (verify) return VOREL_ERR_BAD_PADDING;
            seedPlus(seed, seed, 1, seedBits);
        }
        // The bit shifted out is the sixth word. It is 1 here, since q has its top bit set.
        twoQ[kDsaQWords] = bn_lshift(twoQ, q, kDsaQWords, 1);
        // Verification tries the given counter alone; a search runs from 0 to kLastCounter.
        int32_t first = verify ? *counter : 0;
        int32_t last = verify ? *counter : kLastCounter;
        if (first > kLastCounter) return VOREL_ERR_BAD_PADDING;
        for (int32_t i = first; i <= last && found < 0; ++i) {
            candidateX(x, n, seed, seedBits, i, blocks, bits);
            // p = X - (X mod 2q) + 1, so p = 1 mod 2q.
            bn_div_qr(nullptr, c, x, n, twoQ, bn_trimDigits(twoQ, kDsaQWords + 1));
            // With q = 5 and X = 37, X mod 10 is 7 and p becomes 31, so that q divides p - 1 = 30.
            bn_sub_nm(p, x, n, c, kDsaQWords + 1);
            bn_add_1(p, p, n, 1);
            // The subtraction can take p below 2^(bits - 1), and such a candidate is too short.
            if (bn_bitLen(p, n) != bits) continue;
            if (given) {
                int32_t rc = bn_isProbablePrime(12, p, n, Vorel_rngByte, context);
                if (rc < 0) return rc;
                if (rc == 1) found = i;
                continue;
            }
            // Move q (and p = k q + 1) on to the next pair that are both prime.
            bn_copy(savedQ, q, kDsaQWords);
            // p is lowered to p - 1 so that the division gives k exactly.
            bn_sub_1(p, p, n, 1);
            bn_div_qr(k, nullptr, p, n, q, kDsaQWords);
            const int32_t kn = n - kDsaQWords + 1;
            int32_t rc = bn_findPrime2(q, kDsaQWords, kQBits, k, kn, p, 12, 80, Vorel_rngByte, context);
            if (rc < 0) return rc;
            // The search may push p past its size, so the length is checked again. On rejection q
            // is restored, because twoQ still belongs to the old one.
            if (rc == 1 && bn_trimDigits(p, n + 1) <= n && bn_bitLen(p, n) == bits)
                found = i;
            else
                bn_copy(q, savedQ, kDsaQWords);
        }
        if (found < 0 && verify) return VOREL_ERR_BAD_PADDING;
    }
    if (given && !verify) {
        *counter = found;
        bn_writeData(seedBytes, 20, seed, kDsaQWords);
    }
    DlParts parts;
    parts.p = {p, n};
    parts.q = {q, kDsaQWords};
    // From here on *out exists, so errors further down dispose it.
    int32_t rc = dlBuild(out, context, type, parts);
    if (rc < 0) return rc;
    // g = h^((p - 1) / q) for the first h after a random odd one that gives g != 1.
    DlView v = dlView(*out);
    uint32_t* h = BN_SCRATCH(n);
    uint32_t* e = BN_SCRATCH(n);
    bn_clear(h, n);
    rc = bn_random(h, kDsaQWords, kQBits, Vorel_rngByte, context);
    if (rc < 0) {
        Vorel_dispose(out);
        return rc;
    }
    // An odd h plus the 1 added in the loop makes the first base at least 2.
    h[0] |= 1;
    // The local p now holds p - 1, while the modulus is read from the object through v.p.
    bn_sub_1(p, v.p, n, 1);
    bn_div_qr(e, nullptr, p, n, v.q, kDsaQWords);
    const int32_t en = bn_trimDigits(e, n - kDsaQWords + 1);
    // With p = 31 and q = 5 the exponent is 6: h = 5 gives 1 and is passed over, h = 2 gives g =
    // 2, whose fifth power is 1 modulo 31.
    do {
        bn_add_1(h, h, n, 1);
        bn_montgomeryExp(v.g, h, e, en, v.p, n, v.params);
    } while (bn_trimDigits(v.g, n) == 1 && v.g[0] == 1);
    return 0;
}

int32_t dlKeyGen(void** out, void* context, const void* params, int32_t bits, int32_t type) {
    if (context == nullptr || typeOf(context) != VOREL_TYPE_SW_CONTEXT) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t family = parentOf(type);
    int32_t rc;
    if (params != nullptr) {
        if (parentOf(typeOf(params)) != family) return VOREL_ERR_WRONG_TYPE;
        // The source must not be the object about to be replaced, as its numbers are still being
        // read while the new one is built.
        if (header(params)->context != context || params == *out) return VOREL_ERR_BAD_ARGUMENT;
        DlView from = dlView(params);
        DlParts parts;
        parts.p = {from.p, from.n};
        parts.q = {from.q, kDsaQWords};
        parts.g = {from.g, from.n};
        rc = dlBuild(out, context, type, parts);
    } else {
        rc = dlCheckBits(bits);
        // Passing type on makes the parameters part of the key object itself, so nothing has to be
        // copied afterwards.
        if (rc == 0) rc = dlParamGen(out, context, type, bits & ~kKeyRoom, nullptr, nullptr);
    }
    if (rc < 0) return rc;
    DlView v = dlView(*out);
    // x uniform in [1, q - 1] for DSA; Diffie-Hellman draws 160 bits.
    if (family == VOREL_TYPE_DSA)
        rc = belowQ(v.x, v.q, context);
    else
        rc = bn_random(v.x, v.xw, kQBits, Vorel_rngByte, context);
    if (rc < 0) {
        Vorel_dispose(out);
        return rc;
    }
    // y = g^x mod p, with leading zero words of x left out of the exponent.
    bn_montgomeryExp(v.y, v.g, v.x, bn_trimDigits(v.x, v.xw), v.p, v.n, v.params);
    return 0;
}

int32_t dlCheckBits(int32_t bits) {
    // 0x8000 + 1024 is checked as 1024 and passes; 1000 fails because it leaves 40 when divided by
    // 64.
    const int32_t l = bits & ~kKeyRoom;
    if (bits < 0 || l < 512 || l % 64 != 0 || l > kDlMaxBits) return VOREL_ERR_BAD_ARGUMENT;
    return 0;
}

}  // namespace vorel

using namespace vorel;

extern "C" {

// seed and counter are given together or not at all, since one cannot be checked or reproduced
// without the other.
int32_t Vorel_dsaParamGen(void** out, void* context, int32_t bits, uint8_t* seed, int32_t* counter) {
    if (out == nullptr || context == nullptr || typeOf(context) != VOREL_TYPE_SW_CONTEXT ||
        (seed == nullptr) != (counter == nullptr) || dlCheckBits(bits) < 0)
        return VOREL_ERR_BAD_ARGUMENT;
    return dlParamGen(out, context, VOREL_TYPE_DSA_PARAMETERS, bits & ~kKeyRoom, seed, counter);
}

int32_t Vorel_dsaKeyGen(void** out, void* context, const void* params, int32_t bits) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    return dlKeyGen(out, context, params, bits, VOREL_TYPE_DSA_PRIVATE);
}

int32_t Vorel_dsaSign(const void* key, int32_t flags, int32_t, const uint8_t* data, int32_t length, uint8_t* out) {
    if (key == nullptr || typeOf(key) != VOREL_TYPE_DSA_PRIVATE) return VOREL_ERR_WRONG_TYPE;
    if ((flags & ~7) != 0 || (flags & 3) > 1) return VOREL_ERR_BAD_ARGUMENT;
    const bool der = (flags & 4) != 0;
    // Asks for the space needed, before data is looked at. For DER this is the maximum; the
    // signature itself may be shorter.
    if (out == nullptr) return der ? kDerArea : kRawSize;
    uint8_t digest[20];
    if (!digestOf(flags, data, length, digest)) return VOREL_ERR_BAD_ARGUMENT;
    void* context = softwareContext(key);
    if (context == nullptr) return VOREL_ERR_WRONG_TYPE;
    const DlView v = dlView(key);
    if (bn_trimDigits(v.q, kDsaQWords) != kDsaQWords) return VOREL_ERR_BAD_ARGUMENT;
    uint32_t hash[kDsaQWords];
    bn_readData(hash, kDsaQWords, digest, 20);
    uint32_t k[kDsaQWords], kInverse[kDsaQWords], r[kDsaQWords], s[kDsaQWords], t[kDsaQWords];
    uint32_t sum[kDsaQWords + 1];
    uint32_t* base = BN_SCRATCH(v.n);
    // A new k is drawn whenever r or s comes out as 0, since verification refuses either.
    for (;;) {
        int32_t rc = belowQ(k, v.q, context);
        if (rc < 0) return rc;
        bn_copy(base, v.g, v.n);
        powModQ(r, v, base, k, kDsaQWords);
        if (bn_trimDigits(r, kDsaQWords) == 0) continue;
        // s = k^-1 (H + x r) mod q
        bn_mulmod(t, v.x, kDsaQWords, r, kDsaQWords, v.q, kDsaQWords);
        // The sum can reach 161 bits, so the carry is kept in a sixth word until the reduction.
        sum[kDsaQWords] = bn_add_n(sum, hash, t, kDsaQWords);
        bn_div_qr(nullptr, t, sum, kDsaQWords + 1, v.q, kDsaQWords);
        bn_modinv(kInverse, k, kDsaQWords, v.q, kDsaQWords);
        bn_mulmod(s, kInverse, kDsaQWords, t, kDsaQWords, v.q, kDsaQWords);
        if (bn_trimDigits(s, kDsaQWords) != 0) break;
    }
    // Anyone who knows k can solve the equation for s for the private x, so k and its inverse are
    // cleared.
    bn_clear(k, kDsaQWords);
    bn_clear(kInverse, kDsaQWords);
    if (!der) {
        bn_writeData(out, 20, r, kDsaQWords);
        bn_writeData(out + 20, 20, s, kDsaQWords);
        return kRawSize;
    }
    uint8_t area[kDerArea];
    uint8_t* end = area + kDerArea;
    // Built from the back: s goes in first, then r in front of it, which leaves r first in the
    // result.
    uint8_t* start = derInteger(derInteger(end, s), r);
    const auto content = static_cast<uint8_t>(end - start);
    *--start = content;
    *--start = 0x30;
    const int32_t size = static_cast<int32_t>(end - start);
    std::memmove(out, start, static_cast<size_t>(size));
    return size;
}

// Returns 1 for a match and 0 for a signature or argument that does not pass; an error code is
// kept for the wrong kind of key.
int32_t Vorel_dsaVerify(const void* key, int32_t flags, int32_t, const uint8_t* data, int32_t length,
                        const uint8_t* signature, int32_t signatureLength, int32_t) {
    if (!isDsaKey(key)) return VOREL_ERR_WRONG_TYPE;
    if ((flags & ~7) != 0 || signature == nullptr) return 0;
    uint8_t digest[20];
    if (!digestOf(flags, data, length, digest)) return 0;
    const DlView v = dlView(key);
    if (bn_trimDigits(v.q, kDsaQWords) != kDsaQWords) return 0;
    const uint8_t *rBytes, *sBytes;
    int32_t rLength, sLength;
    if ((flags & 4) != 0) {
        if (!parseDer(signature, signatureLength, &rBytes, &rLength, &sBytes, &sLength)) return 0;
    } else {
        if (signatureLength != kRawSize) return 0;
        rBytes = signature;
        sBytes = signature + 20;
        rLength = sLength = 20;
    }
    uint32_t r[kDsaQWords], s[kDsaQWords], hash[kDsaQWords], w[kDsaQWords], u1[kDsaQWords], u2[kDsaQWords];
    if (bn_readData(r, kDsaQWords, rBytes, rLength) < 0 || bn_readData(s, kDsaQWords, sBytes, sLength) < 0) return 0;
    // Without 0 < r, s < q, (r = 1, s = 0) would verify for any message and key.
    if (bn_trimDigits(r, kDsaQWords) == 0 || bn_trimDigits(s, kDsaQWords) == 0 || bn_cmp(r, v.q, kDsaQWords) >= 0 ||
        bn_cmp(s, v.q, kDsaQWords) >= 0)
        return 0;
    bn_readData(hash, kDsaQWords, digest, 20);
    // w undoes the division by k: g^(H w) * y^(r w) = g^(w (H + x r)) = g^k. With p = 31, q = 5, g
    // = 2, y = 8, H = 1 and r = s = 4, w is 4, u1 is 4, u2 is 1, and 16 * 8 mod 31 = 4, which
    // equals r.
    bn_modinv(w, s, kDsaQWords, v.q, kDsaQWords);
    bn_mulmod(u1, hash, kDsaQWords, w, kDsaQWords, v.q, kDsaQWords);
    bn_mulmod(u2, r, kDsaQWords, w, kDsaQWords, v.q, kDsaQWords);
    uint32_t* a = BN_SCRATCH(v.n);
    uint32_t* b = BN_SCRATCH(v.n);
    uint32_t* ab = BN_SCRATCH(v.n);
    bn_montgomeryExp(a, v.g, u1, kDsaQWords, v.p, v.n, v.params);
    bn_montgomeryExp(b, v.y, u2, kDsaQWords, v.p, v.n, v.params);
    bn_mulmod(ab, a, v.n, b, v.n, v.p, v.n);
    uint32_t check[kDsaQWords];
    // Signing reduced g^k modulo q after modulo p, so the same second reduction is needed before
    // comparing.
    bn_div_qr(nullptr, check, ab, v.n, v.q, kDsaQWords);
    return bn_cmp(check, r, kDsaQWords) == 0 ? 1 : 0;
}

}  // extern "C"
