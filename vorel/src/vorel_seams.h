// Entry points for the library's own tests only; never installed.
#ifndef VOREL_SEAMS_H
#define VOREL_SEAMS_H

#include <cstdint>

namespace vorel::seams {

// Vorel_aes through the general Rijndael rounds whatever the block size, so
// the 16-byte fast routine can be checked against them.
int32_t aesGeneralRounds(const void* key, int32_t direction, uint8_t* chain, const uint8_t* in, uint8_t* out,
                         int32_t length);

// The timing-jitter source's counter read, the generator's seconds clock
// and the harvest's SHA-1 call. Each setter returns the previous one; null
// restores the product's own.
using CounterRead = uint32_t (*)();
using SecondsClock = uint32_t (*)();
using Sha1Call = int32_t (*)(void* state, const uint8_t* data, int32_t length, uint8_t* out);
CounterRead setCounterRead(CounterRead read);
SecondsClock setSecondsClock(SecondsClock clock);
Sha1Call setHarvestSha1(Sha1Call sha1);

// Which Montgomery routine serves sizes that are multiples of 16 words;
// returns the previous choice. Automatic is the product's own choice.
enum class MontgomeryVariant { Automatic, Portable, Unrolled, Vector, Wide };
MontgomeryVariant forceMontgomeryVariant(MontgomeryVariant variant);

}  // namespace vorel::seams

#endif
