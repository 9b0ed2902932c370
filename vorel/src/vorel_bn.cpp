// Multi-word arithmetic: words, products, Karatsuba, division, modular
// products and powers by division, inverses and byte strings.
//
// Scratch space comes from the stack (alloca, never inside a loop), in
// proportion to the operands; see vorel_bn.h for the sizes the callers use.
#include "vorel_bn.h"

#include <cstring>

#include "vorel_internal.h"

extern "C" const uint8_t byte_lszb[256] = {
    8, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    7, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
};

namespace {

// Clamps negative lengths to 0 before they become size_t; without this a length of -1 would turn
// into a huge loop bound or memcpy size.
inline size_t count(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// __builtin_clz is undefined for 0, so that input gets its own answer of 32.
inline int32_t leadingZeros(uint32_t w) { return w == 0 ? 32 : __builtin_clz(w); }

// r = a * w over n words; the carry word.
uint32_t mul_1(uint32_t* r, const uint32_t* a, size_t n, uint32_t w) {
    // The sum below can't overflow: (2^32 - 1)^2 + (2^32 - 1) is less than 2^64. Each a[i] is read
    // before r[i] is written, so r may be a itself.
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t t = static_cast<uint64_t>(a[i]) * w + carry;
        r[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    return static_cast<uint32_t>(carry);
}

// 1 (reduced by 1 modulo m, so 0 when m is 1) in n words.
void setOne(uint32_t* r, const uint32_t* m, int32_t n) {
    bn_clear(r, n);
    // bn_trimDigits ignores zero words at the top of m, so a modulus of 1 padded to n words is
    // still recognised.
    if (n > 0) r[0] = (bn_trimDigits(m, n) == 1 && m[0] == 1) ? 0 : 1;
}

}  // namespace

extern "C" {

int32_t bn_cmp(const uint32_t* a, const uint32_t* b, int32_t n) {
    // The highest differing word decides, so the scan runs from the top down. Both numbers must
    // have n words; with n <= 0 they count as equal.
    for (size_t i = count(n); i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

uint32_t bn_add_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) {
    // The word to add is treated as the carry into word 0, so one loop serves both. A wrapped sum
    // is smaller than what was added: 0xFFFFFFFF + 2 gives 1, and 1 < 2 sets the carry to 1.
    uint32_t carry = w;
    size_t i = 0;
    for (; i < count(n) && carry != 0; ++i) {
        uint32_t s = a[i] + carry;
        carry = s < carry;
        r[i] = s;
    }
    // Once the carry is gone the remaining words are unchanged, so an in-place call has nothing
    // left to do. Otherwise they are copied with memcpy, so r must be either a itself or separate
    // from it.
    if (r != a) std::memcpy(r + i, a + i, (count(n) - i) * sizeof(uint32_t));
    return carry;
}

uint32_t bn_sub_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) {
    uint32_t borrow = w;
    size_t i = 0;
    for (; i < count(n) && borrow != 0; ++i) {
        uint32_t d = a[i] - borrow;
        // The borrow is worked out before r[i] is stored, because in an in-place call the store
        // would overwrite the a[i] being compared.
        borrow = a[i] < borrow;
        r[i] = d;
    }
    if (r != a) std::memcpy(r + i, a + i, (count(n) - i) * sizeof(uint32_t));
    return borrow;
}

uint32_t bn_add_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
    uint64_t carry = 0;
    for (size_t i = 0; i < count(n); ++i) {
        // The accumulator holds at most 2 (2^32 - 1) + 1, so the new carry is 0 or 1.
        carry += static_cast<uint64_t>(a[i]) + b[i];
        r[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return static_cast<uint32_t>(carry);
}

uint32_t bn_sub_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
    uint32_t borrow = 0;
    for (size_t i = 0; i < count(n); ++i) {
        uint64_t d = static_cast<uint64_t>(a[i]) - b[i] - borrow;
        r[i] = static_cast<uint32_t>(d);
        // The true difference is never below -2^32, so bit 63 of the wrapped result is set exactly
        // when it is negative. For 0 - 1 the word stored is 0xFFFFFFFF and the borrow is 1.
        borrow = static_cast<uint32_t>(d >> 63);
    }
    return borrow;
}

uint32_t bn_add_nm(uint32_t* r, const uint32_t* a, int32_t m, const uint32_t* b, int32_t n) {
    // The result has m words. Words of b beyond m are ignored, so a longer b must have only zeros
    // there if the sum is to be exact.
    if (n > m) n = m;
    uint32_t carry = bn_add_n(r, a, b, n);
    // The carry out of the shared words runs on through the rest of a. A negative n counts as 0,
    // which leaves all m words to this call.
    return bn_add_1(r + count(n), a + count(n), m - (n > 0 ? n : 0), carry);
}

uint32_t bn_sub_nm(uint32_t* r, const uint32_t* a, int32_t m, const uint32_t* b, int32_t n) {
    if (n > m) n = m;
    uint32_t borrow = bn_sub_n(r, a, b, n);
    return bn_sub_1(r + count(n), a + count(n), m - (n > 0 ? n : 0), borrow);
}

// The carry stays below 2^32: (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1.
#define BN_ADDMUL_STEP(i)                                                     \
    do {                                                                      \
        uint64_t t = static_cast<uint64_t>(a[i]) * w + r[i] + carry;          \
        r[i] = static_cast<uint32_t>(t);                                      \
        carry = t >> 32;                                                      \
    } while (0)
// This expands to several statements, so it must stand inside braces when used as a loop body.
#define BN_ADDMUL_FOUR(i) \
    BN_ADDMUL_STEP(i);    \
    BN_ADDMUL_STEP(i + 1); \
    BN_ADDMUL_STEP(i + 2); \
    BN_ADDMUL_STEP(i + 3)

#if defined(__SIZEOF_INT128__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Two words at a time as one 64-bit number (the arrays are little-endian
// words on a little-endian machine): one 64 x 64 multiplication in place of
// two 32 x 32 ones.
#define BN_WIDE_WORDS 1
using Wide = unsigned __int128;

// The word arrays are only sure to be aligned for 32-bit access, so memcpy does the 64-bit load
// without alignment or aliasing trouble.
inline uint64_t pairAt(const uint32_t* w, size_t i) {
    uint64_t v;
    std::memcpy(&v, w + i, sizeof v);
    return v;
}

inline void setPair(uint32_t* w, size_t i, uint64_t v) { std::memcpy(w + i, &v, sizeof v); }

// The carry stays below 2^32: (2^32 - 1)(2^64 - 1) + 2 (2^64 - 1) < 2^96
// when the incoming carry is below 2^32.
#define BN_ADDMUL_PAIR(i)                                                           \
    do {                                                                            \
        Wide t = static_cast<Wide>(pairAt(a, i)) * w + pairAt(r, i) + carry;        \
        setPair(r, i, static_cast<uint64_t>(t));                                    \
        carry = static_cast<uint64_t>(t >> 64);                                     \
    } while (0)
// w a + borrow <= (2^32 - 1) 2^64 while the borrow is below 2^32, so its
// high part plus one stays below 2^32.
#define BN_SUBMUL_PAIR(i)                                                           \
    do {                                                                            \
        Wide t = static_cast<Wide>(pairAt(a, i)) * w + borrow;                      \
        uint64_t low = static_cast<uint64_t>(t);                                    \
        uint64_t high = static_cast<uint64_t>(t >> 64);                             \
        uint64_t rv = pairAt(r, i);                                                 \
        high += rv < low;                                                           \
        setPair(r, i, rv - low);                                                    \
        borrow = high;                                                              \
    } while (0)
#define BN_WIDE_EIGHT(step, i) \
    step(i);                   \
    step(i + 2);               \
    step(i + 4);               \
    step(i + 6)
#endif

// Adds a * w to r in place and returns the word that belongs at r[n]. That word is not stored
// here, so the caller has to place it or add it.
uint32_t bn_addmul_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) {
    uint64_t carry = 0;
    size_t words = count(n);
    size_t i = 0;
#if defined(BN_WIDE_WORDS)
    // Blocks of eight words go first, then pairs, then a single leftover word, with one carry
    // running through all three loops. For n = 11 that is one block, one pair and one word.
    for (; i + 8 <= words; i += 8) {
        BN_WIDE_EIGHT(BN_ADDMUL_PAIR, i);
    }
    for (; i + 2 <= words; i += 2) {
        BN_ADDMUL_PAIR(i);
    }
#else
    for (; i + 4 <= words; i += 4) {
        BN_ADDMUL_FOUR(i);
    }
#endif
    for (; i < words; ++i) {
        BN_ADDMUL_STEP(i);
    }
    return static_cast<uint32_t>(carry);
}

// Subtracts a * w from r in place and returns what must still be taken from r[n]. bn_div_qr
// compares that value with the word above to learn whether its quotient estimate was too large.
uint32_t bn_submul_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) {
    uint64_t borrow = 0;
    size_t words = count(n);
    size_t i = 0;
#if defined(BN_WIDE_WORDS)
    for (; i + 8 <= words; i += 8) {
        BN_WIDE_EIGHT(BN_SUBMUL_PAIR, i);
    }
    for (; i + 2 <= words; i += 2) {
        BN_SUBMUL_PAIR(i);
    }
#endif
    for (; i < words; ++i) {
        // a[i] * w + borrow < 2^64 - 2^32, so its high word plus one fits.
        uint64_t t = static_cast<uint64_t>(a[i]) * w + borrow;
        uint32_t low = static_cast<uint32_t>(t);
        uint64_t high = t >> 32;
        // The comparison needs the old r[i], so it must come before the subtraction on the next
        // line.
        high += r[i] < low;
        r[i] -= low;
        borrow = high;
    }
    return static_cast<uint32_t>(borrow);
}

// Schoolbook product into m + n words of r, returning the top word. r must not overlap a or b,
// since each row reads a again after the earlier rows have written to r.
uint32_t bn_mul_nm(uint32_t* r, const uint32_t* a, int32_t m, const uint32_t* b, int32_t n) {
    if (m <= 0 || n <= 0) {
        bn_clear(r, (m > 0 ? m : 0) + (n > 0 ? n : 0));
        return 0;
    }
    // The first row stores instead of adding, and row j puts its carry in r[m + j], a word no
    // earlier row has touched. That is why r needs no clearing beforehand.
    r[m] = mul_1(r, a, count(m), b[0]);
    for (int32_t j = 1; j < n; ++j) r[m + j] = bn_addmul_1(r + j, a, m, b[j]);
    return r[m + n - 1];
}

uint32_t bn_mul_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) { return bn_mul_nm(r, a, n, b, n); }

void bn_sqr_n(uint32_t* r, const uint32_t* a, int32_t n) {
    size_t words = count(n);
    if (words == 0) return;
    // The rows below add into r, so it has to start at zero. Word 0 and the top word get no cross
    // product and would otherwise keep old contents.
    bn_clear(r, 2 * n);
    // The products a[i] a[j], i < j, each once; row i ends at word i + n.
    for (size_t i = 0; i + 1 < words; ++i)
        r[i + words] = bn_addmul_1(r + 2 * i + 1, a + i + 1, static_cast<int32_t>(words - i - 1), a[i]);
    // Twice the cross products is below a^2, so nothing leaves the top.
    bn_lshift(r, r, 2 * n, 1);
    // The squares a[i]^2 go in last, each over words 2i and 2i + 1, so that the doubling doesn't
    // touch them. For a = {3, 5} the cross product 15 becomes 30 in word 1, then 9 lands in word 0
    // and 25 in word 2.
    uint64_t carry = 0;
    for (size_t i = 0; i < words; ++i) {
        uint64_t square = static_cast<uint64_t>(a[i]) * a[i];
        uint64_t low = static_cast<uint64_t>(r[2 * i]) + static_cast<uint32_t>(square) + carry;
        r[2 * i] = static_cast<uint32_t>(low);
        uint64_t high = static_cast<uint64_t>(r[2 * i + 1]) + (square >> 32) + (low >> 32);
        r[2 * i + 1] = static_cast<uint32_t>(high);
        carry = high >> 32;
    }
}

// Splits each operand into halves and uses three half-size products instead of four: low, high,
// and the product of the sums, from which the middle part follows. r takes 2n words and must not
// overlap a or b.
void bn_karatsuba_mul_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
    // An odd n has no equal halves. With n = 2 the middle part would need 2h + 2 = 4 words where
    // only 3h = 3 are left above r + h.
    if (n % 2 != 0 || n < 4) {
        bn_mul_n(r, a, b, n);
        return;
    }
    const int32_t h = n / 2;
    auto half = [h](uint32_t* out, const uint32_t* x, const uint32_t* y) {
        // Small or odd halves go straight to the schoolbook product. With n = 128 the halves of 64
        // recurse, their halves of 32 recurse once more, and the 16-word pieces are multiplied
        // directly.
        if (h % 2 != 0 || h < 32) {
            bn_mul_n(out, x, y, h);
        } else {
            bn_karatsuba_mul_n(out, x, y, h);
        }
    };
    // The low and high products fill r exactly, words 0 to n - 1 and n to 2n - 1, so they need no
    // scratch.
    half(r, a, b);
    half(r + n, a + h, b + h);
    uint32_t* sa = BN_SCRATCH(h + 1);
    uint32_t* sb = BN_SCRATCH(h + 1);
    uint32_t* t = BN_SCRATCH(2 * h + 2);
    sa[h] = bn_add_n(sa, a, a + h, h);
    sb[h] = bn_add_n(sb, b, b + h, h);
    // A carry makes a sum h + 1 words long, so the product is taken over h + 1 words. Without one
    // the cheaper half-size product is enough, but the top two words of t must be zeroed because
    // the steps below use all 2h + 2.
    if (sa[h] != 0 || sb[h] != 0) {
        bn_mul_n(t, sa, sb, h + 1);
    } else {
        half(t, sa, sb);
        t[2 * h] = 0;
        t[2 * h + 1] = 0;
    }
    // t = a_low b_high + a_high b_low, never negative.
    bn_sub_nm(t, t, 2 * h + 2, r, 2 * h);
    // Both subtractions read the finished products from r, so they must come before the addition
    // at r + h, which overwrites parts of both.
    bn_sub_nm(t, t, 2 * h + 2, r + n, 2 * h);
    // 2h + 2 <= 3h for h >= 2; the whole product fits, so no carry leaves.
    bn_add_nm(r + h, r + h, 3 * h, t, 2 * h + 2);
}

// The squaring form of the same split: the square of the sum of the halves, less the two half
// squares, leaves twice the cross product. Only one sum is needed, and r must not overlap a.
void bn_karatsuba_sqr_n(uint32_t* r, const uint32_t* a, int32_t n) {
    if (n % 2 != 0 || n < 4) {
        bn_sqr_n(r, a, n);
        return;
    }
    const int32_t h = n / 2;
    auto half = [h](uint32_t* out, const uint32_t* x) {
        // Squaring switches to the plain routine at a larger size than multiplication does: halves
        // under 64 words are squared directly.
        if (h % 2 != 0 || h < 64) {
            bn_sqr_n(out, x, h);
        } else {
            bn_karatsuba_sqr_n(out, x, h);
        }
    };
    half(r, a);
    half(r + n, a + h);
    uint32_t* sa = BN_SCRATCH(h + 1);
    uint32_t* t = BN_SCRATCH(2 * h + 2);
    sa[h] = bn_add_n(sa, a, a + h, h);
    if (sa[h] != 0) {
        bn_sqr_n(t, sa, h + 1);
    } else {
        half(t, sa);
        t[2 * h] = 0;
        t[2 * h + 1] = 0;
    }
    bn_sub_nm(t, t, 2 * h + 2, r, 2 * h);
    bn_sub_nm(t, t, 2 * h + 2, r + n, 2 * h);
    bn_add_nm(r + h, r + h, 3 * h, t, 2 * h + 2);
}

uint32_t bn_mod_1(const uint32_t* a, int32_t n, uint32_t d) {
    if (d == 0) return 0;
    // The remainder stays below d and so below 2^32, which leaves room to shift it up by one word.
    // For a = {1, 1} and d = 10 it is 1 after the top word, then (2^32 + 1) % 10 = 7.
    uint64_t rem = 0;
    for (size_t i = count(n); i-- > 0;) rem = ((rem << 32) | a[i]) % d;
    return static_cast<uint32_t>(rem);
}

uint32_t bn_rshift(uint32_t* r, const uint32_t* a, int32_t n, int32_t s) {
    size_t words = count(n);
    if (words == 0) return 0;
    // Only shifts of 1 to 31 bits are done here; other counts give a plain move and return 0.
    // Shifting a 32-bit word by 32 would be undefined in C++.
    if (s <= 0 || s >= 32) {
        bn_move(r, a, n);
        return 0;
    }
    // The bits that fall out are returned at the top of a word, where they would sit in the next
    // lower one: 0xB shifted by 2 leaves 2 and returns 0xC0000000.
    uint32_t out = a[0] << (32 - s);
    // Going upwards lets r be a itself, since a[i + 1] is read before it is overwritten.
    for (size_t i = 0; i + 1 < words; ++i) r[i] = a[i] >> s | a[i + 1] << (32 - s);
    r[words - 1] = a[words - 1] >> s;
    return out;
}

uint32_t bn_lshift(uint32_t* r, const uint32_t* a, int32_t n, int32_t s) {
    size_t words = count(n);
    if (words == 0) return 0;
    if (s <= 0 || s >= 32) {
        bn_move(r, a, n);
        return 0;
    }
    uint32_t out = a[words - 1] >> (32 - s);
    // Here the loop must go downwards for in-place use, because each word takes bits from the one
    // below it. The bits leaving the top are returned at the bottom of a word: 0x80000001 shifted
    // by 1 leaves 2 and returns 1.
    for (size_t i = words - 1; i > 0; --i) r[i] = a[i] << s | a[i - 1] >> (32 - s);
    r[0] = a[0] << s;
    return out;
}

int32_t bn_trimDigits(const uint32_t* a, int32_t n) {
    while (n > 0 && a[n - 1] == 0) --n;
    // The result is the count of significant words, 0 for the value zero. The division, inverse
    // and gcd code use that 0 as their test for zero.
    return n > 0 ? n : 0;
}

int32_t bn_bitLen(const uint32_t* a, int32_t n) {
    int32_t t = bn_trimDigits(a, n);
    // For {0, 1} the count is 2 and the top word has 31 leading zeros, so the length is 64 - 31 =
    // 33 bits.
    return t == 0 ? 0 : 32 * t - leadingZeros(a[t - 1]);
}

int32_t bn_byteLen(const uint32_t* a, int32_t n) { return (bn_bitLen(a, n) + 7) / 8; }

int32_t bn_putBit(uint32_t* a, int32_t bit, int32_t value) {
    // Bit 37 is bit 5 of word 1. There is no bounds check, so bit must be non-negative and lie
    // within a.
    int32_t word = bit / 32;
    uint32_t mask = 1u << (bit % 32);
    if (value != 0) {
        a[word] |= mask;
    } else {
        a[word] &= ~mask;
    }
    return word;
}

void bn_clear(uint32_t* a, int32_t n) {
    if (n > 0) std::memset(a, 0, count(n) * sizeof(uint32_t));
}

void bn_copy(uint32_t* r, const uint32_t* a, int32_t n) {
    if (n > 0 && r != a) std::memcpy(r, a, count(n) * sizeof(uint32_t));
}

// Unlike bn_copy, this allows the ranges to overlap partly; the shifts and the short case of
// bn_div_qr use it for that reason.
void bn_move(uint32_t* r, const uint32_t* a, int32_t n) {
    if (n > 0 && r != a) std::memmove(r, a, count(n) * sizeof(uint32_t));
}

int32_t bn_random(uint32_t* r, int32_t n, int32_t bits, bn_byteSource source, void* user) {
    if (n <= 0) return 0;
    int32_t words = n;
    // A bit count outside 1 to 32n - 1 means that all n words are filled. Otherwise only the words
    // needed are drawn, so the source is called four times for each of them.
    if (bits > 0 && bits < 32 * n) words = (bits + 31) / 32;
    for (int32_t i = words - 1; i >= 0; --i) {
        uint32_t w = 0;
        for (int k = 0; k < 4; ++k) {
            int32_t byte = source(user);
            if (byte < 0) {
                // A failing source leaves zeros rather than a partly random number, and its own
                // negative code is passed on.
                bn_clear(r, n);
                return byte;
            }
            w = w << 8 | static_cast<uint8_t>(byte);
        }
        r[i] = w;
    }
    // Cuts the top word to the requested length: 70 bits take three words, and the third is masked
    // with 0x3F. The words above are then cleared.
    if (bits > 0 && bits < 32 * n && bits % 32 != 0) r[words - 1] &= (1u << (bits % 32)) - 1;
    bn_clear(r + words, n - words);
    return 0;
}

uint8_t* bn_writeData(uint8_t* out, int32_t length, const uint32_t* a, int32_t n) {
    int32_t bytes = bn_byteLen(a, n);
    auto byteAt = [a](int32_t k) { return static_cast<uint8_t>(a[k / 4] >> (8 * (k % 4))); };
    // A positive length means a fixed-width, big-endian field starting at out, padded with zeros
    // on the left: 0x1234 in 4 bytes is 00 00 12 34. A value that doesn't fit gives null and
    // writes nothing.
    if (length > 0) {
        if (bytes > length) return nullptr;
        for (int32_t k = 0; k < length; ++k) out[length - 1 - k] = k < bytes ? byteAt(k) : 0;
        return out;
    }
    if (length < 0) return nullptr;
    // With length 0, out is the end of the space: bytes are written backwards and the start is
    // returned. The caller needs room for one byte more than the value, since 0x80 becomes 00 80
    // and zero becomes a single 00.
    uint8_t* p = out;
    for (int32_t k = 0; k < bytes; ++k) *--p = byteAt(k);
    // Read as two's complement, the bytes must stay non-negative.
    if (bytes == 0 || (*p & 0x80) != 0) *--p = 0;
    return p;
}

int32_t bn_readData(uint32_t* a, int32_t n, const uint8_t* in, int32_t length) {
    int32_t skip = 0;
    while (skip < length && in[skip] == 0) ++skip;
    // Leading zero bytes don't count against the room, so 00 followed by four bytes still fits one
    // word. A negative length makes this negative and is refused below.
    int32_t bytes = length - skip;
    if (bytes < 0 || n < 0 || bytes > 4 * static_cast<int64_t>(n)) return -1;
    bn_clear(a, n);
    // The last input byte is the lowest, so k counts from the end of the input and goes to byte k
    // % 4 of word k / 4.
    for (int32_t k = 0; k < bytes; ++k) a[k / 4] |= static_cast<uint32_t>(in[length - 1 - k]) << (8 * (k % 4));
    return n;
}

// Long division of a by m; q or r may be null when not wanted. q receives an - mn + 1 words and r
// receives mn words, both zero-padded.
void bn_div_qr(uint32_t* q, uint32_t* r, const uint32_t* a, int32_t an, const uint32_t* m, int32_t mn) {
    // The quotient words the caller has room for; none when an < mn.
    const int32_t qn = an - mn + 1;
    const int32_t mt = bn_trimDigits(m, mn);
    const int32_t at = bn_trimDigits(a, an);
    if (mt == 0) {
        // Division by zero: a caller's fault, answered with zeros.
        if (q != nullptr) bn_clear(q, qn);
        if (r != nullptr) bn_clear(r, mn);
        return;
    }
    // The dividend has fewer significant words than the divisor, so the quotient is 0 and the
    // remainder is a itself, moved because r may overlap a.
    if (at < mt) {
        if (q != nullptr) bn_clear(q, qn);
        if (r != nullptr) {
            bn_move(r, a, at);
            bn_clear(r + at, mn - at);
        }
        return;
    }
    const int32_t quotientWords = at - mt + 1;
    // Quotient and remainder are built in scratch and copied out at the end, so on this path the
    // outputs may share storage with the inputs. The extra word of u takes the bits shifted out of
    // a.
    uint32_t* qs = BN_SCRATCH(quotientWords);
    uint32_t* u = BN_SCRATCH(at + 1);
    int32_t shift = 0;
    // A one-word divisor is handled apart because the general method reads v[mt - 2]. The
    // remainder stays below m[0], so each quotient word fits 32 bits.
    if (mt == 1) {
        uint64_t rem = 0;
        for (int32_t i = at - 1; i >= 0; --i) {
            uint64_t cur = rem << 32 | a[i];
            qs[i] = static_cast<uint32_t>(cur / m[0]);
            rem = cur % m[0];
        }
        u[0] = static_cast<uint32_t>(rem);
    } else {
        uint32_t* v = BN_SCRATCH(mt);
        // Shifts the divisor until its top bit is set, which keeps the quotient estimates close to
        // the true words. A top word of 0x00010000 gives a shift of 15. Shifting both numbers
        // alike leaves the quotient unchanged and scales the remainder, which is shifted back at
        // the end.
        shift = leadingZeros(m[mt - 1]);
        if (shift != 0) {
            bn_lshift(v, m, mt, shift);
            u[at] = bn_lshift(u, a, at, shift);
        } else {
            bn_copy(v, m, mt);
            bn_copy(u, a, at);
            u[at] = 0;
        }
        const uint32_t top = v[mt - 1];
        const uint32_t second = v[mt - 2];
        // Each pass finds one quotient word, highest first, and leaves the part of u from j
        // upwards below v. The next pass relies on this for its estimate to fit one word.
        for (int32_t j = at - mt; j >= 0; --j) {
            uint64_t num = static_cast<uint64_t>(u[j + mt]) << 32 | u[j + mt - 1];
            uint64_t qhat, rhat;
            // When the top words are equal, num / top would need more than 32 bits, so the
            // estimate is capped at the largest word.
            if (u[j + mt] >= top) {
                qhat = 0xFFFFFFFFu;
                rhat = num - qhat * top;
            } else {
                qhat = num / top;
                rhat = num % top;
            }
            // The divisor's second word corrects an estimate that is too large. Once rhat passes
            // 32 bits the test can't hold any more, and shifting rhat would overflow, so that
            // condition has to come first.
            while (rhat <= 0xFFFFFFFFu && qhat * second > (rhat << 32 | u[j + mt - 2])) {
                --qhat;
                rhat += top;
            }
            uint32_t borrow = bn_submul_1(u + j, v, mt, static_cast<uint32_t>(qhat));
            // A borrow larger than the word above means the estimate was still too large after the
            // correction.
            if (u[j + mt] < borrow) {
                // One too many: add the divisor back (its carry cancels the borrow).
                u[j + mt] -= borrow;
                u[j + mt] += bn_add_n(u + j, u + j, v, mt);
                --qhat;
            } else {
                u[j + mt] -= borrow;
            }
            qs[j] = static_cast<uint32_t>(qhat);
        }
        if (shift != 0) bn_rshift(u, u, mt, shift);
    }
    if (q != nullptr && qn > 0) {
        // If m has zero words at its top, the quotient can be longer than q's an - mn + 1 words;
        // the higher words are then dropped.
        int32_t copied = quotientWords < qn ? quotientWords : qn;
        bn_copy(q, qs, copied);
        bn_clear(q + copied, qn - copied);
    }
    if (r != nullptr) {
        bn_copy(r, u, mt);
        bn_clear(r + mt, mn - mt);
    }
}

void bn_mulmod(uint32_t* r, const uint32_t* a, int32_t an, const uint32_t* b, int32_t bn, const uint32_t* m,
               int32_t n) {
    // Puts the longer operand first, so that bn_mul_nm makes fewer passes, each over more words.
    if (an < bn) {
        const uint32_t* t = a;
        a = b;
        b = t;
        int32_t tn = an;
        an = bn;
        bn = tn;
    }
    if (an <= 0 || bn <= 0) {
        bn_clear(r, n);
        return;
    }
    uint32_t* p = BN_SCRATCH(an + bn);
    bn_mul_nm(p, a, an, b, bn);
    // A product of fewer than n words is below m as long as m's top word is nonzero, so it is
    // copied without a division. Callers have to pass n without padding for that to hold.
    if (an + bn < n) {
        bn_copy(r, p, an + bn);
        bn_clear(r + an + bn, n - an - bn);
    } else {
        bn_div_qr(nullptr, r, p, an + bn, m, n);
    }
}

// Computes base^e mod m from the top bit of e downwards, squaring for each bit and multiplying by
// the base where the bit is 1. base, m and r have n words, and r is written last, so it may share
// storage with the inputs.
void bn_sqrmulExp(uint32_t* r, const uint32_t* base, const uint32_t* e, int32_t en, const uint32_t* m, int32_t n) {
    if (n <= 0) return;
    const int32_t bits = bn_bitLen(e, en);
    if (bits == 0) {
        // x^0 = 1: DSA verification can reach a zero exponent.
        setOne(r, m, n);
        return;
    }
    uint32_t* b = BN_SCRATCH(n);
    uint32_t* x = BN_SCRATCH(n);
    uint32_t* t = BN_SCRATCH(2 * n);
    bn_div_qr(nullptr, b, base, n, m, n);
    bn_copy(x, b, n);
    const bool karatsubaSquare = n % 2 == 0 && n >= 64;
    const bool karatsubaMultiply = n % 2 == 0 && n >= 32;
    // x already stands for the top bit, so the loop starts one below it. For e = 5, binary 101, x
    // goes from b to b^2, then to b^4 and b^5.
    for (int32_t i = bits - 2; i >= 0; --i) {
        if (karatsubaSquare) {
            bn_karatsuba_sqr_n(t, x, n);
        } else {
            bn_sqr_n(t, x, n);
        }
        // Reducing after each product keeps x below m and within n words, which the next square
        // needs for its 2n words to fit in t.
        bn_div_qr(nullptr, x, t, 2 * n, m, n);
        if ((e[i / 32] >> (i % 32)) & 1) {
            if (karatsubaMultiply) {
                bn_karatsuba_mul_n(t, x, b, n);
            } else {
                bn_mul_n(t, x, b, n);
            }
            bn_div_qr(nullptr, x, t, 2 * n, m, n);
        }
    }
    bn_copy(r, x, n);
    explicit_bzero(t, 2 * sizeof(uint32_t) * count(n));
}

// Extended Euclid on m and a. Returns the word count of the inverse, or 0 with r cleared when a
// and m share a factor or m is zero.
int32_t bn_modinv(uint32_t* r, const uint32_t* a, int32_t an, const uint32_t* m, int32_t mn) {
    const int32_t mt = bn_trimDigits(m, mn);
    if (mt == 0) {
        bn_clear(r, mn);
        return 0;
    }
    if (mt == 1 && m[0] == 1) {
        // Everything is 0 modulo 1, and 0 is its own inverse there.
        bn_clear(r, mn);
        return 1;
    }
    const int32_t w = mt + 1;
    uint32_t* r0 = BN_SCRATCH(w);
    uint32_t* r1 = BN_SCRATCH(w);
    uint32_t* r2 = BN_SCRATCH(w);
    uint32_t* t0 = BN_SCRATCH(w);
    uint32_t* t1 = BN_SCRATCH(w);
    uint32_t* t2 = BN_SCRATCH(w);
    uint32_t* quotient = BN_SCRATCH(w);
    uint32_t* product = BN_SCRATCH(2 * w);
    bn_copy(r0, m, mt);
    int32_t l0 = mt;
    bn_div_qr(nullptr, r1, a, an, m, mt);
    int32_t l1 = bn_trimDigits(r1, mt);
    bn_clear(t0, w);
    bn_clear(t1, w);
    t1[0] = 1;
    // r_k = t_k a (mod m), the sign of t_k is (-1)^(k+1): only magnitudes
    // are kept, t_{k+1} = t_{k-1} + q_k t_k, all at most m.
    for (int32_t k = 1;; ++k) {
        // The remainders reached 0 without passing 1, so the common divisor is larger than 1 and
        // there is no inverse. A value of a that is a multiple of m ends here at once.
        if (l1 == 0) {
            bn_clear(r, mn);
            return 0;
        }
        if (l1 == 1 && r1[0] == 1) {
            // At even k the true coefficient is negative, so the inverse is m - t1. For a = 3 and
            // m = 7 the quotient 2 gives t1 = 2 at k = 2, and 7 - 2 = 5, where 3 * 5 = 15 is 1
            // modulo 7.
            if (k % 2 == 1) {
                bn_copy(r, t1, mt);
            } else {
                bn_sub_n(r, m, t1, mt);
            }
            bn_clear(r + mt, mn - mt);
            return bn_trimDigits(r, mn);
        }
        bn_div_qr(quotient, r2, r0, l0, r1, l1);
        int32_t ql = bn_trimDigits(quotient, l0 - l1 + 1);
        int32_t tl = bn_trimDigits(t1, w);
        bn_clear(t2, w);
        if (ql > 0 && tl > 0) {
            bn_mul_nm(product, quotient, ql, t1, tl);
            int32_t pl = bn_trimDigits(product, ql + tl);
            bn_copy(t2, product, pl < w ? pl : w);
        }
        bn_add_n(t2, t2, t0, w);
        // Only pointers rotate, and the buffers no longer needed become the next r2 and t2, so the
        // loop allocates nothing.
        uint32_t* spare = r0;
        r0 = r1;
        l0 = l1;
        r1 = r2;
        // The division wrote only as many words as its divisor had, which is now l0; higher words
        // of the buffer may hold old values and must not be counted.
        l1 = bn_trimDigits(r2, l0);
        r2 = spare;
        spare = t0;
        t0 = t1;
        t1 = t2;
        t2 = spare;
    }
}

int32_t bn_gcdEq1(const uint32_t* a, int32_t an, const uint32_t* b, int32_t bn) {
    int32_t w = an > bn ? an : bn;
    if (w <= 0) return 0;
    uint32_t* x = BN_SCRATCH(w);
    uint32_t* y = BN_SCRATCH(w);
    uint32_t* rem = BN_SCRATCH(w);
    // Both inputs are widened to w words in scratch, because the loop reuses these buffers for
    // remainders and would otherwise destroy the caller's numbers.
    bn_clear(x, w);
    bn_clear(y, w);
    bn_copy(x, a, an);
    bn_copy(y, b, bn);
    int32_t lx = bn_trimDigits(x, w);
    int32_t ly = bn_trimDigits(y, w);
    // If x starts out smaller than y, the first division returns x as the remainder and so just
    // swaps them. For 4 and 9 the pairs are (9, 4), (4, 1) and (1, 0), which ends with x = 1.
    while (ly > 0) {
        bn_div_qr(nullptr, rem, x, lx, y, ly);
        uint32_t* spare = x;
        x = y;
        lx = ly;
        y = rem;
        ly = bn_trimDigits(rem, lx);
        rem = spare;
    }
    return lx == 1 && x[0] == 1 ? 1 : 0;
}

}  // extern "C"
