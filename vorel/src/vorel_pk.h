// The bodies of the public-key objects (RSA, DSA, Diffie-Hellman) and the
// one routine per family that writes them, shared by key generation, the
// tests' key builder and key import. Internal: C++ linkage, namespace vorel.
#ifndef VOREL_PK_H
#define VOREL_PK_H

#include <cstdint>

#include "vorel_internal.h"

namespace vorel {

// Size caps: scratch space lives on the stack in proportion to them.
enum { kRsaMaxBits = 16384, kDlMaxBits = 10000, kDsaQWords = 5 };

// A number handed to a body routine: words least significant first.
struct Number {
    const uint32_t* words = nullptr;
    int32_t length = 0;
};

// RSA body: k, n, the exponent's words, then the words
//   modulus[n] e[ew] | d[n] h p[h] q[h] dp[h] dq[h] qInv[h] pParams[2h+1] qParams[2h+1]
// (the part after the bar for private keys only; h = 0 means no primes).
struct RsaView {
    int32_t k, n, ew, h;
    uint32_t* modulus;
    uint32_t* e;
    uint32_t* d;  // null for a public key
    uint32_t *p, *q, *dp, *dq, *qInv, *pParams, *qParams;
};
RsaView rsaView(const void* key);

// The significant words of x (0 when absent).
int32_t trimmed(const Number& x);
// x zero-extended into n words at r (x has at most n significant words).
void place(uint32_t* r, int32_t n, const Number& x);

// The components of an RSA key. A public key needs modulus and e; a private
// key d too, and for the remainder theorem p and q (dp, dq and qInv are
// computed when absent). The primes are ordered p > q, their CRT values
// recomputed when they came the other way. 0, VOREL_ERR_BAD_ARGUMENT
// (modulus above 16384 bits, primes that are even, of unequal length or do
// not fit the modulus), VOREL_ERR_NO_MEMORY.
struct RsaParts {
    Number modulus, e, d, p, q, dp, dq, qInv;
};
int32_t rsaBuild(void** out, void* context, int32_t type, const RsaParts& parts);

// Discrete-logarithm body (types 11-13 and 15-17): k, n, then the words
//   p[n] q[5] g[n] y[n] x[xw] params[2n+1]
// xw = 5 for DSA, n for Diffie-Hellman (its keys from elsewhere have x as
// long as p). Every object has room for all fields.
struct DlView {
    int32_t k, n, xw;
    uint32_t *p, *q, *g, *y, *x, *params;
};
int32_t dlXWords(int32_t type, int32_t n);
uint32_t dlBodySize(int32_t type, int32_t n);
DlView dlView(const void* obj);

// The components of a DSA or Diffie-Hellman object (y and x may be absent;
// q at most five words). 0, VOREL_ERR_BAD_ARGUMENT (an even p, p above
// 10000 bits, q or x too long), VOREL_ERR_NO_MEMORY.
struct DlParts {
    Number p, q, g, y, x;
};
int32_t dlBuild(void** out, void* context, int32_t type, const DlParts& parts);

// Byte or bit size of the modulus or prime of an RSA, DSA or DH object.
int32_t publicKeySize(const void* obj, bool bits);

// Vorel_compare, Vorel_equals and Vorel_isKeyPair of two objects of one
// public-key family (a's type not above b's for compare).
int32_t publicKeyCompare(const void* a, const void* b);
bool publicKeysEqual(const void* a, const void* b);

// The key's context when it is a software context, else null.
void* softwareContext(const void* obj);

}  // namespace vorel

#endif
