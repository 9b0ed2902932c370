// Montgomery multiplication, reduction and sliding-window exponentiation.
//
// Four routines give the same product: the portable one for any size, and
// for sizes that are multiples of 16 words an unrolled one, one whose
// multiply-accumulate runs in 64-bit vector lanes (SSE2, which every x86-64
// processor has) and one on 64-bit limbs with 128-bit products (the
// compiler's, where it has them: the product's choice).
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vorel_bn.h"
#include "vorel_internal.h"
#include "vorel_seams.h"

namespace {

// Multiplies, reduces and exponentiates modulo an odd number stored as little-endian 32-bit words,
// without dividing by it at each step. bn_montgomeryParams prepares the constants, and
// bn_montgomeryExp sends every product through bn_montgomeryMult, which picks a routine by word
// count, by this process-wide choice and by what build and processor offer. A product lands in the
// upper n words of a (2n + 1)-word accumulator, and reduceOnce brings it below the modulus. The
// atomic guards no other data, so a relaxed load is enough.
std::atomic<int> forcedVariant{static_cast<int>(vorel::seams::MontgomeryVariant::Automatic)};

// The value left above the top word after the last step, then the final
// subtraction that makes the product fully reduced.
void reduceOnce(uint32_t* acc, const uint32_t* m, int32_t n, uint64_t carry) {
    // With R = 2^(32n), the value here is below 2m as long as a b < R m, so one subtraction is
    // enough. A carry means the value is at least R even if the n words alone compare below m; the
    // borrow of the subtraction then cancels it.
    if (carry != 0 || bn_cmp(acc + n, m, n) >= 0) bn_sub_n(acc + n, acc + n, m, n);
    // The accumulator must have room for this extra word, 2n + 1 in all.
    acc[2 * n] = 0;
}

// Both passes fused: x = a_i b_k + t_k + c1 and y = u m_k + low(x) + c2 each
// stay below 2^64 ((2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1).
#define MONT_STEP(k)                                                            \
    do {                                                                        \
        uint64_t x = static_cast<uint64_t>(ai) * b[k] + t[k] + c1;              \
        c1 = x >> 32;                                                           \
        uint64_t y = static_cast<uint64_t>(u) * m[k] + static_cast<uint32_t>(x) + c2; \
        c2 = y >> 32;                                                           \
        t[k] = static_cast<uint32_t>(y);                                        \
    } while (0)
// The steps take ai, u, t, b, m, c1 and c2 from the enclosing scope, and each hands both carries
// to the next, so they must run in rising k.
#define MONT_FOUR(k) \
    MONT_STEP(k);    \
    MONT_STEP(k + 1); \
    MONT_STEP(k + 2); \
    MONT_STEP(k + 3)

// The low n words of acc must be zero on entry, because row i adds a_i b + u m onto acc[i] to
// acc[i + n - 1]. Each row leaves acc[i] zero, so they are zero again on exit. The upper words
// need no clearing: acc[i + n] is assigned before a later row reads it. n must be a multiple of
// 16.
void montgomeryUnrolled(uint32_t* acc, const uint32_t* a, const uint32_t* b, const uint32_t* m, int32_t n,
                        uint32_t mPrime) {
    uint64_t run = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t ai = a[i];
        // u is chosen so that adding u m clears the lowest word, which works because mPrime is
        // -1/m[0] modulo 2^32. With 4-bit words for short, m[0] = 7 gives mPrime = 9; a low word
        // of 5 gives u = 45 mod 16 = 13, and 5 + 13 * 7 = 96 = 6 * 16, whose low word is 0.
        const uint32_t u = (acc[i] + ai * b[0]) * mPrime;
        uint32_t* t = acc + i;
        uint64_t c1 = 0, c2 = 0;
        for (int32_t k = 0; k < n; k += 16) {
            MONT_FOUR(k);
            MONT_FOUR(k + 4);
            MONT_FOUR(k + 8);
            MONT_FOUR(k + 12);
        }
        // c1 and c2 are below 2^32 and run is 0 or 1, so top stays below 2^33 and the new run is
        // again 0 or 1. It belongs to word i + n + 1, the one the next row sets.
        uint64_t top = c1 + c2 + run;
        acc[i + n] = static_cast<uint32_t>(top);
        run = top >> 32;
    }
    reduceOnce(acc, m, n, run);
}

#if defined(__SSE2__)
// Two words per step: one vector multiply forms a_i b_k and a_i b_(k+1),
// another u m_k and u m_(k+1); the sums then run as in MONT_STEP, with the
// same bounds.
#define MONT_VECTOR_PAIR(k)                                                                             \
    do {                                                                                                \
        __m128i bs = _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + (k))), zero); \
        __m128i ms = _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m + (k))), zero); \
        __m128i pb = _mm_mul_epu32(aiLanes, bs);                                                        \
        __m128i pm = _mm_mul_epu32(uLanes, ms);                                                         \
        uint64_t x = static_cast<uint64_t>(_mm_cvtsi128_si64(pb)) + t[k] + c1;                          \
        c1 = x >> 32;                                                                                   \
        uint64_t y = static_cast<uint64_t>(_mm_cvtsi128_si64(pm)) + static_cast<uint32_t>(x) + c2;      \
        c2 = y >> 32;                                                                                   \
        t[k] = static_cast<uint32_t>(y);                                                                \
        x = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pb, pb))) + t[(k) + 1] + c1;      \
        c1 = x >> 32;                                                                                   \
        y = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pm, pm))) + static_cast<uint32_t>(x) + c2; \
        c2 = y >> 32;                                                                                   \
        t[(k) + 1] = static_cast<uint32_t>(y);                                                          \
    } while (0)
#define MONT_VECTOR_EIGHT(k)   \
    MONT_VECTOR_PAIR(k);       \
    MONT_VECTOR_PAIR(k + 2);   \
    MONT_VECTOR_PAIR(k + 4);   \
    MONT_VECTOR_PAIR(k + 6)

// Has the same contract as montgomeryUnrolled. Only the products are formed in lanes; the sums
// stay scalar, since each needs the carry of the one before. The 8-byte loads ask for no alignment
// of b or m.
void montgomeryVector(uint32_t* acc, const uint32_t* a, const uint32_t* b, const uint32_t* m, int32_t n,
                      uint32_t mPrime) {
    const __m128i zero = _mm_setzero_si128();
    uint64_t run = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t ai = a[i];
        const uint32_t u = (acc[i] + ai * b[0]) * mPrime;
        uint32_t* t = acc + i;
        // _mm_mul_epu32 reads only lanes 0 and 2. MONT_VECTOR_PAIR spreads two words into those
        // lanes, and the broadcast puts the multiplier in both.
        const __m128i aiLanes = _mm_set1_epi32(static_cast<int>(ai));
        const __m128i uLanes = _mm_set1_epi32(static_cast<int>(u));
        uint64_t c1 = 0, c2 = 0;
        for (int32_t k = 0; k < n; k += 16) {
            MONT_VECTOR_EIGHT(k);
            MONT_VECTOR_EIGHT(k + 8);
        }
        uint64_t top = c1 + c2 + run;
        acc[i + n] = static_cast<uint32_t>(top);
        run = top >> 32;
    }
    reduceOnce(acc, m, n, run);
}

bool vectorSupported() {
    // The static is set on the first call, so later products pay no new processor query.
    static const bool supported = __builtin_cpu_supports("sse") && __builtin_cpu_supports("sse2");
    return supported;
}
#else
// Lets a forced Vector choice give the same product in builds without SSE2.
void montgomeryVector(uint32_t* acc, const uint32_t* a, const uint32_t* b, const uint32_t* m, int32_t n,
                      uint32_t mPrime) {
    montgomeryUnrolled(acc, a, b, m, n, mPrime);
}

bool vectorSupported() { return false; }
#endif

uint32_t inverseOfOdd(uint32_t m0) {
    // Newton's step doubles the correct low bits; m0 itself is right to 3.
    uint32_t x = m0;
    // The correct bits go 3, 6, 12, 24, 48, so four rounds cover a word. For m0 = 3 the first
    // round gives 3 * (2 - 9) = -21, and 3 * -21 = -63 is 1 modulo 64, six bits right. An even m0
    // has no inverse, so the modulus must be odd.
    for (int i = 0; i < 4; ++i) x *= 2 - m0 * x;
    return x;
}

#if defined(__SIZEOF_INT128__)
// Limbs of 64 bits: two words of the little-endian word arrays make one, so
// R = 2^(32n) and every product are the ones of the word routines, with a
// quarter of the multiplications. x = a_i b_k + t_k + c1 and
// y = u m_k + low(x) + c2 each stay below 2^128, as in MONT_STEP.
using Wide = unsigned __int128;

// Building the limb by shifts makes it independent of the processor's byte order and of the
// alignment of w.
inline uint64_t limbAt(const uint32_t* w, int32_t k) {
    return static_cast<uint64_t>(w[2 * k]) | static_cast<uint64_t>(w[2 * k + 1]) << 32;
}

#define WIDE_STEP(k)                                                           \
    do {                                                                       \
        Wide x = static_cast<Wide>(ai) * bl[k] + t[k] + c1;                    \
        c1 = static_cast<uint64_t>(x >> 64);                                   \
        Wide y = static_cast<Wide>(u) * ml[k] + static_cast<uint64_t>(x) + c2; \
        c2 = static_cast<uint64_t>(y >> 64);                                   \
        t[k] = static_cast<uint64_t>(y);                                       \
    } while (0)
#define WIDE_FOUR(k)  \
    WIDE_STEP(k);     \
    WIDE_STEP(k + 1); \
    WIDE_STEP(k + 2); \
    WIDE_STEP(k + 3)

// n a multiple of 16 words (8 limbs).
void montgomeryWide(uint32_t* acc, const uint32_t* a, const uint32_t* b, const uint32_t* m, int32_t n) {
    const int32_t limbs = n / 2;
    const size_t bytes = sizeof(uint64_t) * static_cast<size_t>(limbs);
    // The three arrays take 16n bytes of stack together, for example 1024 bytes for n = 64, and
    // last until the function returns.
    auto* bl = static_cast<uint64_t*>(__builtin_alloca(bytes));
    auto* ml = static_cast<uint64_t*>(__builtin_alloca(bytes));
    auto* acc64 = static_cast<uint64_t*>(__builtin_alloca(2 * bytes));
    for (int32_t k = 0; k < limbs; ++k) {
        bl[k] = limbAt(b, k);
        ml[k] = limbAt(m, k);
    }
    // The rows add onto the lower half of acc64, so it must start at zero. The low n words of acc
    // are neither read nor changed here, which keeps them zero for a caller that mixes routines.
    std::memset(acc64, 0, 2 * bytes);
    // -m^-1 mod 2^64 by Newton's steps, each doubling the correct low bits.
    uint64_t inverse = ml[0];
    // Five rounds take 3 correct bits to 96, where four would stop at 48. The caller's 32-bit
    // mPrime is too short for 64-bit limbs, which is why this routine derives its own.
    for (int i = 0; i < 5; ++i) inverse *= 2 - ml[0] * inverse;
    const uint64_t mPrime = 0 - inverse;
    uint64_t run = 0;
    for (int32_t i = 0; i < limbs; ++i) {
        const uint64_t ai = limbAt(a, i);
        uint64_t* t = acc64 + i;
        const uint64_t u = (t[0] + ai * bl[0]) * mPrime;
        uint64_t c1 = 0, c2 = 0;
        for (int32_t k = 0; k < limbs; k += 8) {
            WIDE_FOUR(k);
            WIDE_FOUR(k + 4);
        }
        // Two 64-bit carries can overflow 64 bits when added, so the sum is formed in the wider
        // type; run is still 0 or 1.
        Wide top = static_cast<Wide>(c1) + c2 + run;
        acc64[i + limbs] = static_cast<uint64_t>(top);
        run = static_cast<uint64_t>(top >> 64);
    }
    for (int32_t k = 0; k < limbs; ++k) {
        acc[n + 2 * k] = static_cast<uint32_t>(acc64[limbs + k]);
        acc[n + 2 * k + 1] = static_cast<uint32_t>(acc64[limbs + k] >> 32);
    }
    // The copies hold the operand and products of secret exponents.
    explicit_bzero(bl, bytes);
    explicit_bzero(acc64, 2 * bytes);
    // run has the weight 2^(64 * limbs) = 2^(32n), the same as in the word routines, so the shared
    // final step applies.
    reduceOnce(acc, m, n, run);
}

bool wideSupported() { return true; }
#else
void montgomeryWide(uint32_t* acc, const uint32_t* a, const uint32_t* b, const uint32_t* m, int32_t n) {
    montgomeryUnrolled(acc, a, b, m, n, 0u - inverseOfOdd(m[0]));
}

bool wideSupported() { return false; }
#endif

}  // namespace

namespace vorel::seams {

// Swaps the choice in one atomic step and returns the former one, which a caller can pass back to
// restore it. It affects all threads, but only sizes that are multiples of 16 words.
MontgomeryVariant forceMontgomeryVariant(MontgomeryVariant variant) {
    return static_cast<MontgomeryVariant>(forcedVariant.exchange(static_cast<int>(variant)));
}

}  // namespace vorel::seams

extern "C" {

// Works for any positive n by running the a_i b pass and the u m pass one after the other. As in
// the unrolled routine, the low n words of acc must be zero on entry and are zero afterwards.
void bn_montgomeryMult_C(uint32_t* acc, const uint32_t* a, const uint32_t* b, const uint32_t* m, int32_t n,
                         uint32_t mPrime) {
    uint64_t run = 0;
    for (int32_t i = 0; i < n; ++i) {
        // u has to be computed before the first bn_addmul_1 changes acc[i], because the formula
        // already adds the low word of a_i b itself.
        const uint32_t u = (acc[i] + a[i] * b[0]) * mPrime;
        uint64_t top = static_cast<uint64_t>(bn_addmul_1(acc + i, b, n, a[i]));
        top += bn_addmul_1(acc + i, m, n, u);
        top += run;
        acc[i + n] = static_cast<uint32_t>(top);
        run = top >> 32;
    }
    reduceOnce(acc, m, n, run);
}

void bn_montgomeryMult(uint32_t* acc, const uint32_t* a, const uint32_t* b, const uint32_t* m, int32_t n,
                       uint32_t mPrime) {
    using vorel::seams::MontgomeryVariant;
    if (n <= 0) return;
    // This test comes before the forced choice because the other routines take 16 words per pass:
    // with n = 20 a second pass would run on to word 31.
    if (n % 16 != 0) {
        bn_montgomeryMult_C(acc, a, b, m, n, mPrime);
        return;
    }
    switch (static_cast<MontgomeryVariant>(forcedVariant.load(std::memory_order_relaxed))) {
    case MontgomeryVariant::Portable:
        bn_montgomeryMult_C(acc, a, b, m, n, mPrime);
        return;
    case MontgomeryVariant::Unrolled:
        montgomeryUnrolled(acc, a, b, m, n, mPrime);
        return;
    case MontgomeryVariant::Vector:
        montgomeryVector(acc, a, b, m, n, mPrime);
        return;
    case MontgomeryVariant::Wide:
        montgomeryWide(acc, a, b, m, n);
        return;
    case MontgomeryVariant::Automatic:
        break;
    }
    if (wideSupported()) {
        montgomeryWide(acc, a, b, m, n);
    } else if (vectorSupported()) {
        montgomeryVector(acc, a, b, m, n, mPrime);
    } else {
        montgomeryUnrolled(acc, a, b, m, n, mPrime);
    }
}

// Fills 2n + 1 words: mPrime, then R mod m, then R^k mod m, with R = 2^(32n). A k below 1 counts
// as 2, the power bn_montgomeryExp needs. m must be odd, and for n <= 0 nothing is written.
uint32_t bn_montgomeryParams(uint32_t* params, const uint32_t* m, int32_t n, int32_t k) {
    if (n <= 0) return 0;
    if (k < 1) k = 2;
    const uint32_t mPrime = 0u - inverseOfOdd(m[0]);
    params[0] = mPrime;
    // R^j mod m as the remainder of a one followed by j n zero words.
    const int32_t longest = k * n + 1;
    uint32_t* power = BN_SCRATCH(longest);
    bn_clear(power, longest);
    // Word n set to one is R itself. For n = 32 and k = 2 the second dividend has its one in word
    // 64, which is 2^2048 = R^2.
    power[n] = 1;
    bn_div_qr(nullptr, params + 1, power, n + 1, m, n);
    power[n] = 0;
    power[k * n] = 1;
    bn_div_qr(nullptr, params + 1 + n, power, k * n + 1, m, n);
    return mPrime;
}

// Divides the 2n-word value in buf by R modulo m and leaves the result in the upper n words. The
// upper half is input here, so it is added in, not overwritten. The value must be below R m for
// the single subtraction to be enough. With one 4-bit word, m = 7, mPrime = 9 and buf = 45: u = 13
// * 9 mod 16 = 5, 13 + 35 = 48 carries 3, and 2 + 3 = 5; indeed 5 * 16 and 45 both leave 3 modulo
// 7.
void bn_montgomeryMod(uint32_t* buf, const uint32_t* m, int32_t n, uint32_t mPrime) {
    uint64_t run = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t u = buf[i] * mPrime;
        uint64_t top = static_cast<uint64_t>(buf[i + n]) + bn_addmul_1(buf + i, m, n, u) + run;
        buf[i + n] = static_cast<uint32_t>(top);
        run = top >> 32;
    }
    if (run != 0 || bn_cmp(buf + n, m, n) >= 0) bn_sub_n(buf + n, buf + n, m, n);
}

// Needs params made with k = 2. base may be any n-word value, even above m, because its first
// product is with R^2 mod m. r is written only after the last read of the other arguments.
void bn_montgomeryExp(uint32_t* r, const uint32_t* base, const uint32_t* e, int32_t en, const uint32_t* m, int32_t n,
                      const uint32_t* params) {
    if (n <= 0) return;
    const int32_t bits = bn_bitLen(e, en);
    // The scan below relies on a top 1 bit to give it a starting value, so a zero exponent is
    // answered here.
    if (bits == 0) {
        bn_clear(r, n);
        r[0] = 1;
        return;
    }
    // A wider window saves multiplications but doubles the table with each bit. A 17-bit exponent
    // keeps only base itself; a 2048-bit one uses window 7 and 64 entries of n words.
    const int32_t window = bits < 160 ? 1 : bits < 256 ? 3 : bits <= 512 ? 5 : bits <= 1024 ? 6 : 7;
    const int32_t entries = 1 << (window - 1);
    const uint32_t mPrime = params[0];
    const int32_t accWords = 2 * n + 1;
    uint32_t* cur = BN_SCRATCH(accWords);
    uint32_t* other = BN_SCRATCH(accWords);
    uint32_t* table = BN_SCRATCH(entries * n);
    // The products add onto the low n words, so both accumulators start at zero. Each product
    // leaves those words zero again, and no clearing is needed between steps.
    bn_clear(cur, accWords);
    bn_clear(other, accWords);

    // Odd powers base^1, base^3, ... in Montgomery form.
    bn_montgomeryMult(cur, base, params + 1 + n, m, n, mPrime);
    bn_copy(table, cur + n, n);
    if (window > 1) {
        bn_montgomeryMult(other, table, table, m, n, mPrime);
        uint32_t* square = BN_SCRATCH(n);
        bn_copy(square, other + n, n);
        for (int32_t i = 1; i < entries; ++i) {
            // Entry i is entry i - 1 times base^2, so it holds base^(2i + 1).
            bn_montgomeryMult(cur, table + (i - 1) * n, square, m, n, mPrime);
            bn_copy(table + i * n, cur + n, n);
        }
        explicit_bzero(square, sizeof(uint32_t) * static_cast<size_t>(n));
    }

    auto bit = [e](int32_t i) { return (e[i / 32] >> (i % 32)) & 1u; };
    // The product goes to the spare accumulator because cur + n is still being read as a factor;
    // the swap then makes it current. Passing cur + n as factor squares the value.
    auto multiply = [&](const uint32_t* factor) {
        bn_montgomeryMult(other, cur + n, factor, m, n, mPrime);
        uint32_t* t = cur;
        cur = other;
        other = t;
    };
    bool first = true;
    for (int32_t i = bits - 1; i >= 0;) {
        // A 0 bit costs one squaring. It can't come first, as the scan starts at the top 1 bit.
        if (bit(i) == 0) {
            multiply(cur + n);
            --i;
            continue;
        }
        // Near the end the window is cut at bit 0. For window 3 at i = 9 with bits 1, 1, 0: low =
        // 7, value = 6, zeros = 1, so value becomes 3 and picks entry 1, base^3. Two squarings and
        // one multiplication follow, and i moves to 7, whose 0 bit squares once more, making
        // base^6 in all.
        const int32_t low = i - window + 1 > 0 ? i - window + 1 : 0;
        uint32_t value = 0;
        for (int32_t j = i; j >= low; --j) value = value << 1 | bit(j);
        // Trailing zeros of the window are left to the 0-bit steps after it.
        const int32_t zeros = byte_lszb[value];
        value >>= zeros;
        const uint32_t* entry = table + static_cast<size_t>((value - 1) / 2) * static_cast<size_t>(n);
        // The first window is copied, since squaring the initial one would change nothing.
        if (first) {
            bn_copy(cur + n, entry, n);
            first = false;
        } else {
            for (int32_t s = i - (low + zeros); s >= 0; --s) multiply(cur + n);
            multiply(entry);
        }
        i = low + zeros - 1;
    }

    uint32_t* one = BN_SCRATCH(n);
    bn_clear(one, n);
    one[0] = 1;
    // Multiplying by a plain one divides by R, which takes the value out of Montgomery form.
    multiply(one);
    bn_copy(r, cur + n, n);
    explicit_bzero(table, sizeof(uint32_t) * static_cast<size_t>(entries * n));
    // After any number of swaps the two pointers still name the two buffers between them, so both
    // get wiped.
    explicit_bzero(cur, sizeof(uint32_t) * static_cast<size_t>(accWords));
    explicit_bzero(other, sizeof(uint32_t) * static_cast<size_t>(accWords));
}

}  // extern "C"
