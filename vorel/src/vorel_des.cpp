// DES and triple DES (encrypt, decrypt, encrypt): key schedules and ECB/CBC
// over 8-byte blocks. Bits are numbered from 1, most significant first, as
// the standard's tables number them.
#include <cstring>

#include "vorel_internal.h"

namespace vorel {
namespace {

// Expands 8, 16 or 24 key bytes into round keys and runs 8-byte blocks through one or three DES
// passes. Vorel_desKey stores the number of schedules and then the schedules themselves, and
// Vorel_des reads them back and handles the chaining. The S-boxes and the permutation P are merged
// at compile time into lookup tables. Their entries, the round keys and the halves between the
// initial and final permutations share one layout, rotated left by one bit, so a change to one of
// them must be matched in the others.
constexpr uint8_t kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// The first 24 entries lie in 1 to 28 and so draw on the c half; the other 24 lie in 29 to 56 and
// draw on d.
constexpr uint8_t kPermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The rotations add up to 28, the width of a half, so c and d end the schedule where they began.
constexpr uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Entry j names the input bit that becomes output bit j + 1: the leading 16 sends input bit 16 to
// output bit 1.
constexpr uint8_t kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                      2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// S-boxes by row (outer input bits) and column (inner four bits).
constexpr uint8_t kSBoxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// n must be 1 to 31, since n = 0 would shift by 32, which is undefined for a 32-bit value.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Each S-box output placed at its position and sent through P, for every
// 6-bit input: the round function becomes eight lookups. Rotated left by one
// bit, as the halves are during the rounds.
struct SpTables {
    uint32_t sp[8][64];
};

// Example for box 0 and v = 33 (binary 100001): the row is 3, the column is 0 and the S-box gives
// 15, so s is 0xF0000000. P spreads those four bits to 0x00808202, and the rotation makes the
// entry 0x01010404.
constexpr SpTables makeSpTables() {
    SpTables t{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            int row = ((v >> 4) & 2) | (v & 1);
            int column = (v >> 1) & 0xF;
            // Box 0 fills the top nibble and box 7 the lowest, the order in which P numbers its
            // input bits.
            uint32_t s = static_cast<uint32_t>(kSBoxes[box][row][column]) << (28 - 4 * box);
            uint32_t p = 0;
            for (int j = 0; j < 32; ++j)
                if ((s >> (32 - kPermutation[j])) & 1) p |= 1u << (31 - j);
            t.sp[box][v] = rotl(p, 1);
        }
    }
    return t;
}

constexpr SpTables kSp = makeSpTables();

// The initial permutation as the usual sequence of masked bit-group swaps;
// it leaves both halves rotated left by one bit, the form the round function
// reads its 6-bit groups from.
inline void initialPermutation(uint32_t& left, uint32_t& right) {
    uint32_t work;
    // Each group of three statements is an XOR swap: work holds the bits where the two groups
    // differ, and applying it to both sides exchanges them.
    work = ((left >> 4) ^ right) & 0x0F0F0F0Fu;
    right ^= work;
    left ^= work << 4;
    work = ((left >> 16) ^ right) & 0x0000FFFFu;
    right ^= work;
    left ^= work << 16;
    work = ((right >> 2) ^ left) & 0x33333333u;
    left ^= work;
    right ^= work << 2;
    work = ((right >> 8) ^ left) & 0x00FF00FFu;
    left ^= work;
    right ^= work << 8;
    // With right already rotated, the bits of the last swap line up and need no shift; left gets
    // its own rotation only afterwards.
    right = rotl(right, 1);
    work = (left ^ right) & 0xAAAAAAAAu;
    left ^= work;
    right ^= work;
    left = rotl(left, 1);
}

// Undoes initialPermutation by running the same swaps in reverse order. Each swap is its own
// inverse, and rotating left by 31 takes back the rotation by 1.
inline void finalPermutation(uint32_t& left, uint32_t& right) {
    uint32_t work;
    left = rotl(left, 31);
    work = (left ^ right) & 0xAAAAAAAAu;
    left ^= work;
    right ^= work;
    right = rotl(right, 31);
    work = ((right >> 8) ^ left) & 0x00FF00FFu;
    left ^= work;
    right ^= work << 8;
    work = ((right >> 2) ^ left) & 0x33333333u;
    left ^= work;
    right ^= work << 2;
    work = ((left >> 16) ^ right) & 0x0000FFFFu;
    right ^= work;
    left ^= work << 16;
    work = ((left >> 4) ^ right) & 0x0F0F0F0Fu;
    right ^= work;
    left ^= work << 4;
}

// f of the rotated right half with one round key; the first key word holds
// groups 1, 3, 5, 7 and lines up with the half rotated right by four.
inline uint32_t feistel(uint32_t right, const uint32_t* k) {
    // Neighbouring 6-bit groups start four bits apart and overlap by two, so one word cannot hold
    // all eight at byte spacing. The odd groups are read here and the even ones from the unrotated
    // half below, which gives the expansion step without a table.
    uint32_t work = rotl(right, 28) ^ k[0];
    // OR is enough to combine the lookups, because P sends each box's four bits to positions no
    // other box uses.
    uint32_t f = kSp.sp[6][work & 0x3F] | kSp.sp[4][(work >> 8) & 0x3F] | kSp.sp[2][(work >> 16) & 0x3F] |
                 kSp.sp[0][(work >> 24) & 0x3F];
    work = right ^ k[1];
    f |= kSp.sp[7][work & 0x3F] | kSp.sp[5][(work >> 8) & 0x3F] | kSp.sp[3][(work >> 16) & 0x3F] |
         kSp.sp[1][(work >> 24) & 0x3F];
    return f;
}

// Sixteen rounds of one key on the permuted halves, forwards or backwards
// through its round keys; the halves come back swapped for the next pass.
inline void sixteenRounds(uint32_t& left, uint32_t& right, const uint32_t* keys, bool decrypt) {
    // Decryption is the same network with the round keys taken from 15 down to 0. Each loop turn
    // does two rounds with the halves in exchanged roles, so no swap is needed inside the loop.
    if (decrypt) {
        for (int round = 15; round >= 0; round -= 2) {
            left ^= feistel(right, keys + 2 * round);
            right ^= feistel(left, keys + 2 * (round - 1));
        }
    } else {
        for (int round = 0; round < 16; round += 2) {
            left ^= feistel(right, keys + 2 * round);
            right ^= feistel(left, keys + 2 * (round + 1));
        }
    }
    uint32_t t = left;
    left = right;
    right = t;
}

// Writes 32 words, two for each round, in the split layout that feistel reads.
void makeRoundKeys(const uint8_t* key, uint32_t* out) {
    uint64_t in = 0;
    for (int i = 0; i < 8; ++i) in = (in << 8) | key[i];
    uint64_t cd = 0;
    // Gathers the 56 chosen key bits, c in the upper 28 and d in the lower 28. The table names no
    // multiple of 8, so the lowest bit of each key byte has no effect.
    for (int j = 0; j < 56; ++j) cd = (cd << 1) | ((in >> (64 - kPermutedChoice1[j])) & 1);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        int r = kRotations[round];
        c = ((c << r) | (c >> (28 - r))) & 0x0FFFFFFF;
        d = ((d << r) | (d >> (28 - r))) & 0x0FFFFFFF;
        uint64_t joined = static_cast<uint64_t>(c) << 28 | d;
        uint64_t k = 0;
        for (int j = 0; j < 48; ++j) k = (k << 1) | ((joined >> (56 - kPermutedChoice2[j])) & 1);
        uint32_t odd = 0;
        uint32_t even = 0;
        for (int g = 0; g < 8; ++g) {
            uint32_t group = static_cast<uint32_t>(k >> (42 - 6 * g)) & 0x3F;
            uint32_t& target = g % 2 == 0 ? odd : even;
            // Groups go alternately to the two words, one per byte from the top. For g = 4 the
            // shift is 24 - 16 = 8, so the fifth group lands in bits 8 to 13 of odd, where feistel
            // looks up box 4.
            target |= group << (24 - 8 * (g / 2));
        }
        out[2 * round] = odd;
        out[2 * round + 1] = even;
    }
    explicit_bzero(&in, sizeof in);
    explicit_bzero(&cd, sizeof cd);
}

// One 8-byte block through one or three passes; keys holds k schedules.
inline void desBlock(const uint32_t* keys, uint32_t k, bool decrypt, uint32_t& left, uint32_t& right) {
    // The permutations run once around all passes, since the final one of a pass and the initial
    // one of the next would cancel.
    initialPermutation(left, right);
    if (k == 1) {
        sixteenRounds(left, right, keys, decrypt);
    } else {
        const uint32_t* k1 = keys;
        const uint32_t* k2 = keys + 32;
        // With two keys the third pass uses the first schedule again.
        const uint32_t* k3 = k == 3 ? keys + 64 : keys;
        // Decryption takes the keys in reverse order and flips the direction of each pass. If all
        // schedules are equal, two passes cancel and the result is single DES.
        if (decrypt) {
            sixteenRounds(left, right, k3, true);
            sixteenRounds(left, right, k2, false);
            sixteenRounds(left, right, k1, true);
        } else {
            sixteenRounds(left, right, k1, false);
            sixteenRounds(left, right, k2, true);
            sixteenRounds(left, right, k3, false);
        }
    }
    finalPermutation(left, right);
}

}  // namespace
}  // namespace vorel

using namespace vorel;

extern "C" {

int32_t Vorel_desKey(void** out, void* context, int32_t, const uint8_t* key, int32_t keyLength) {
    if (out == nullptr || key == nullptr || (keyLength != 8 && keyLength != 16 && keyLength != 24))
        return VOREL_ERR_BAD_ARGUMENT;
    auto* body = static_cast<Vorel_desBody*>(Vorel_new(out, context, VOREL_TYPE_DES_KEY, sizeof(Vorel_desBody)));
    if (body == nullptr) return VOREL_ERR_NO_MEMORY;
    std::memset(body, 0, sizeof *body);
    const int k = keyLength / 8;
    // Word 0 holds the schedule count and schedule i starts at word 1 + 32 * i; Vorel_des depends
    // on this layout.
    body->words[0] = static_cast<uint32_t>(k);
    for (int i = 0; i < k; ++i) makeRoundKeys(key + 8 * i, body->words + 1 + 32 * i);
    return 0;
}

// A null chain gives ECB, otherwise CBC. Success returns the block size of 8, not the number of
// bytes processed.
int32_t Vorel_des(const void* key, int32_t direction, uint8_t* chain, const uint8_t* in, uint8_t* out,
                  int32_t length) {
    if (key == nullptr || typeOf(key) != VOREL_TYPE_DES_KEY) return VOREL_ERR_BAD_ARGUMENT;
    auto* body = static_cast<const Vorel_desBody*>(key);
    const uint32_t capacity = header(key)->bodySize;
    // The count is read only if the body is large enough to hold it, then limited to 1 to 3 before
    // it sizes the schedules: three keys need 97 words, or 388 bytes.
    const uint32_t k = capacity < sizeof(uint32_t) ? 0 : body->words[0];
    if (k < 1 || k > 3 || capacity < (1 + 32 * k) * sizeof(uint32_t) || length < 0 || length % 8 != 0 || (length > 0 && in == nullptr))
        return VOREL_ERR_BAD_ARGUMENT;
    // A zero length with a valid key just reports the block size and leaves the chain untouched;
    // Vorel_cipherInit makes such a call.
    if (length == 0) return 8;
    const bool decrypt = direction != 0;
    const uint32_t* keys = body->words + 1;
    uint32_t cvl = 0, cvr = 0;
    if (chain != nullptr) {
        cvl = loadBig32(chain);
        cvr = loadBig32(chain + 4);
    }
    for (int32_t done = 0; done < length; done += 8) {
        // Both input words are loaded before anything is stored, so in and out may be the same
        // buffer. Decryption also needs them afterwards as the next chaining value.
        const uint32_t inl = loadBig32(in + done);
        const uint32_t inr = loadBig32(in + done + 4);
        uint32_t left = inl;
        uint32_t right = inr;
        if (!decrypt && chain != nullptr) {
            left ^= cvl;
            right ^= cvr;
        }
        desBlock(keys, k, decrypt, left, right);
        if (chain != nullptr) {
            if (decrypt) {
                left ^= cvl;
                right ^= cvr;
                cvl = inl;
                cvr = inr;
            } else {
                cvl = left;
                cvr = right;
            }
        }
        // Without an output buffer the blocks are still processed, and only the chain shows the
        // result.
        if (out != nullptr) {
            storeBig32(out + done, left);
            storeBig32(out + done + 4, right);
        }
    }
    // Writing the last ciphertext block back lets the next call continue the same CBC stream.
    if (chain != nullptr) {
        storeBig32(chain, cvl);
        storeBig32(chain + 4, cvr);
    }
    return 8;
}

}  // extern "C"
