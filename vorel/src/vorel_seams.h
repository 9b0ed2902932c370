// Entry points for the library's own tests only; never installed.
#ifndef VOREL_SEAMS_H
#define VOREL_SEAMS_H

#include <cstdint>

namespace vorel::seams {

// Vorel_aes through the general Rijndael rounds whatever the block size, so
// the 16-byte fast routine can be checked against them.
int32_t aesGeneralRounds(const void* key, int32_t direction, uint8_t* chain, const uint8_t* in, uint8_t* out,
                         int32_t length);

// Which Montgomery routine serves sizes that are multiples of 16 words;
// returns the previous choice. Automatic is the product's own choice.
enum class MontgomeryVariant { Automatic, Portable, Unrolled, Vector };
MontgomeryVariant forceMontgomeryVariant(MontgomeryVariant variant);

}  // namespace vorel::seams

#endif
