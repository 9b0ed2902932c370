/*
 * Big-number arithmetic of the vorel library.
 *
 * A number is an array of uint32_t words, least significant first, with its
 * length in words beside it; leading zero words are allowed unless a function
 * says otherwise. A modulus (division, Montgomery, exponentiation) has a
 * non-zero top word. Results may not overlap operands unless a function says
 * so. Nothing here allocates from the heap: scratch space is taken from the
 * caller's stack in proportion to the operands. The largest operands the
 * library's callers pass are 512 words (16384-bit RSA moduli) and products
 * of twice that; bn_montgomeryExp then uses about (2^(w-1) + 6) * n words of
 * stack (w the window size, at most 7), some 140 KiB at 512 words.
 */
#ifndef VOREL_BN_H
#define VOREL_BN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Trailing zero bits of each byte value (8 for 0). */
extern const uint8_t byte_lszb[256];

/* A source of random bytes: 0 to 255, or a negative failure code. */
typedef int32_t (*bn_byteSource)(void* user);

/* -1, 0 or 1 comparing two n-word numbers. */
int32_t bn_cmp(const uint32_t* a, const uint32_t* b, int32_t n);
/* r = a +/- w over n words; the carry or borrow out. r may be a. */
uint32_t bn_add_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w);
uint32_t bn_sub_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w);
/* r = a +/- b over n words; the carry or borrow. r may be a or b. */
uint32_t bn_add_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n);
uint32_t bn_sub_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n);
/* r (m words) = a (m words) +/- b (n words, n <= m). r may be a. */
uint32_t bn_add_nm(uint32_t* r, const uint32_t* a, int32_t m, const uint32_t* b, int32_t n);
uint32_t bn_sub_nm(uint32_t* r, const uint32_t* a, int32_t m, const uint32_t* b, int32_t n);
/* r +/-= a * w over n words; the carry or borrow word. */
uint32_t bn_addmul_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w);
uint32_t bn_submul_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w);
/* r (m + n words) = a * b; returns the top word. */
uint32_t bn_mul_nm(uint32_t* r, const uint32_t* a, int32_t m, const uint32_t* b, int32_t n);
/* r (2n words) = a * b, a * a. */
uint32_t bn_mul_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n);
void bn_sqr_n(uint32_t* r, const uint32_t* a, int32_t n);
/* Karatsuba forms for even n (an odd n is multiplied by the schoolbook). */
void bn_karatsuba_mul_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n);
void bn_karatsuba_sqr_n(uint32_t* r, const uint32_t* a, int32_t n);
/* a mod d, d non-zero. */
uint32_t bn_mod_1(const uint32_t* a, int32_t n, uint32_t d);
/* Shift by s bits, 1 <= s <= 31; r may be a. bn_rshift returns the bits
 * shifted out at the bottom in the top of a word, bn_lshift those shifted
 * out at the top in the bottom of a word. */
uint32_t bn_rshift(uint32_t* r, const uint32_t* a, int32_t n, int32_t s);
uint32_t bn_lshift(uint32_t* r, const uint32_t* a, int32_t n, int32_t s);
/* Bit or byte length of the value (0 for zero). */
int32_t bn_bitLen(const uint32_t* a, int32_t n);
int32_t bn_byteLen(const uint32_t* a, int32_t n);
/* n less the leading zero words. */
int32_t bn_trimDigits(const uint32_t* a, int32_t n);
/* Sets (value non-zero) or clears one bit; returns its word index. */
int32_t bn_putBit(uint32_t* a, int32_t bit, int32_t value);
void bn_clear(uint32_t* a, int32_t n);
void bn_copy(uint32_t* r, const uint32_t* a, int32_t n);
/* A copy that may overlap. */
void bn_move(uint32_t* r, const uint32_t* a, int32_t n);
/* Fills r from source (four bytes a word, most significant first, top word
 * first); bits > 0 fills only that many bits and zeroes the rest. 0, or the
 * source's failure (r then cleared). */
int32_t bn_random(uint32_t* r, int32_t n, int32_t bits, bn_byteSource source, void* user);
/* length > 0: exactly length big-endian bytes at out, or null when the value
 * needs more. length 0: out is the end of an area; the minimal bytes, with
 * a 0x00 in front when the top bit is set or the value is 0, go just before
 * it, and the first is returned. */
uint8_t* bn_writeData(uint8_t* out, int32_t length, const uint32_t* a, int32_t n);
/* Reads big-endian bytes (leading zeros ignored) into all n words: n, or -1
 * when the value needs more. */
int32_t bn_readData(uint32_t* a, int32_t n, const uint8_t* in, int32_t length);

/* q (an - mn + 1 words, none when an < mn) and r (mn words) of a by m;
 * either may be null. A dividend shorter than the divisor is the remainder. */
void bn_div_qr(uint32_t* q, uint32_t* r, const uint32_t* a, int32_t an, const uint32_t* m, int32_t mn);
/* r (n words) = a * b mod m. */
void bn_mulmod(uint32_t* r, const uint32_t* a, int32_t an, const uint32_t* b, int32_t bn, const uint32_t* m,
               int32_t n);
/* params (2n + 1 words): m' = -m^-1 mod 2^32, R mod m, R^k mod m, for an odd
 * m and R = 2^(32n); k is 3 for the primes of an RSA private key, else 2.
 * Returns m'. */
uint32_t bn_montgomeryParams(uint32_t* params, const uint32_t* m, int32_t n, int32_t k);
/* a * b / R mod m, fully reduced, into words n to 2n - 1 of acc (2n + 1
 * words, the low n zero on entry and again on return). a, b < m. */
void bn_montgomeryMult(uint32_t* acc, const uint32_t* a, const uint32_t* b, const uint32_t* m, int32_t n,
                       uint32_t mPrime);
/* The portable routine behind bn_montgomeryMult for any n. */
void bn_montgomeryMult_C(uint32_t* acc, const uint32_t* a, const uint32_t* b, const uint32_t* m, int32_t n,
                         uint32_t mPrime);
/* In place: buf (2n words, value < m * R) / R mod m into words n to 2n - 1. */
void bn_montgomeryMod(uint32_t* buf, const uint32_t* m, int32_t n, uint32_t mPrime);
/* r (n words) = base (n words) ^ e mod m, m odd, with m's parameters. */
void bn_montgomeryExp(uint32_t* r, const uint32_t* base, const uint32_t* e, int32_t en, const uint32_t* m, int32_t n,
                      const uint32_t* params);
/* r (n words) = base (n words) ^ e mod m for any m (1 for e = 0). */
void bn_sqrmulExp(uint32_t* r, const uint32_t* base, const uint32_t* e, int32_t en, const uint32_t* m, int32_t n);
/* r (mn words) = a^-1 mod m and its length in words, or 0 (r cleared) when
 * gcd(a, m) is not 1. */
int32_t bn_modinv(uint32_t* r, const uint32_t* a, int32_t an, const uint32_t* m, int32_t mn);
/* 1 when gcd(a, b) = 1, else 0. */
int32_t bn_gcdEq1(const uint32_t* a, int32_t an, const uint32_t* b, int32_t bn);

/* ---- Primes ---- */

/* The first 1025 odd primes, 3 to 8171. */
extern const uint16_t smallPrimes[1025];

/* 1 when base^(p - 1) mod p = 1, else 0. */
int32_t bn_isPseudoPrime(uint32_t base, const uint32_t* p, int32_t n);
/* 1 when p passes (strength + 1) / 2 Miller-Rabin rounds (1 below strength
 * 2) with bases drawn from source, 0 when one shows it composite, or the
 * source's failure. */
int32_t bn_isProbablePrime(int32_t strength, const uint32_t* p, int32_t n, bn_byteSource source, void* user);
/* Steps candidate (made odd, or 3 mod 4 for a safe prime) to the next prime
 * that passes test (> 0 a Fermat base, else a Miller-Rabin strength), for a
 * safe prime with (p - 1) / 2 passing too. 1, 0 when the search would pass
 * bitLimit or the top word, or the source's failure. */
int32_t bn_findPrime(uint32_t* candidate, int32_t n, int32_t bitLimit, int32_t test, int32_t safe,
                     bn_byteSource source, void* user);
/* Steps q (qn words) to a prime for which p = k q + 1 (qn + kn words, into
 * p) is prime too. 1, 0 when q would pass qBitLimit, or the source's failure. */
int32_t bn_findPrime2(uint32_t* q, int32_t qn, int32_t qBitLimit, const uint32_t* k, int32_t kn, uint32_t* p,
                      int32_t qStrength, int32_t pStrength, bn_byteSource source, void* user);

#ifdef __cplusplus
}
#endif

#endif
