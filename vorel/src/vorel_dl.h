// What DSA and Diffie-Hellman share: parameter and key generation into an
// object of either family. Internal.
#ifndef VOREL_DL_H
#define VOREL_DL_H

#include <cstdint>

#include "vorel_pk.h"

namespace vorel {

// Bit 15 of a size asks for room for a private key; every object has it.
enum { kKeyRoom = 0x8000 };

// SHA-1 of a five-word number taken as 20 big-endian bytes: to out, or
// with out null read back into result (five words).
void sha(uint8_t* out, uint32_t* result, const uint32_t* input);

// 0 for a prime size (bit 15 aside) of at least 512 bits, a multiple of 64
// and at most 10000; else VOREL_ERR_BAD_ARGUMENT.
int32_t dlCheckBits(int32_t bits);

// DSA parameters of bits bits into an object of type; with a counter,
// -2 takes the seed's 20 bytes, another negative value draws a new seed
// (both written back with the counter reached), a value >= 0 regenerates
// from seed and counter and gives VOREL_ERR_BAD_PADDING when they do not
// give the primes.
int32_t dlParamGen(void** out, void* context, int32_t type, int32_t bits, uint8_t* seed, int32_t* counter);

// A private key of type: the parameters copied from params (of the same
// family and context, not *out), or new ones of bits bits.
int32_t dlKeyGen(void** out, void* context, const void* params, int32_t bits, int32_t type);

}  // namespace vorel

#endif
