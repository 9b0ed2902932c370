// MD5, SHA-1, SHA-256, SHA-384 and SHA-512, and the MD5 and SHA-1 pair.
//
// One calling convention for all: a digest function absorbs whole blocks
// when it has no output and otherwise finishes a copy of the state, so a
// finish is a look at the digest so far. Each compression routine loads the
// chaining value once per call and runs every block of the call.
#include <cstring>
#include <type_traits>

#include "vorel_internal.h"

namespace {

// Hashes byte strings with five algorithms, each built from a block compression routine and a
// small traits struct that supplies its constants, byte order and state layout. The templates
// start and digest are written against those structs, and the exported functions pick one. An
// object carries a chaining value and a byte count between calls: start resets both, an absorbing
// call advances both, and a finishing call reads them and pads the remainder on the stack. The MD5
// and SHA-1 pair holds two such objects and feeds the same bytes to both.
inline uint32_t rotl32(uint32_t x, int n) { return x << n | x >> (32 - n); }
// n has to lie in 1..31, because shifting a 32-bit value by 32 is undefined; the macros below pass
// constants in that range.
inline uint32_t rotr32(uint32_t x, int n) { return x >> n | x << (32 - n); }
// Here n has to lie in 1..63. A rotation by 1 takes the value 1 to 2^63.
inline uint64_t rotr64(uint64_t x, int n) { return x >> n | x << (64 - n); }

// The bytes 78 56 34 12 give 0x12345678 on any host, and p needs no alignment. Each byte is
// widened first: a plain uint8_t promotes to int, where 0x80 << 24 would not fit.
inline uint32_t loadLittle32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Inverse of loadLittle32; each cast keeps the low eight bits of the shifted word.
inline void storeLittle32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The first four bytes become the high half. The cast has to come before the shift, since a 32-bit
// operand cannot be shifted by 32.
inline uint64_t loadBig64(const uint8_t* p) {
    return static_cast<uint64_t>(vorel::loadBig32(p)) << 32 | vorel::loadBig32(p + 4);
}

// The high half goes first, so that the eight bytes read back through loadBig64 as the same value.
inline void storeBig64(uint8_t* p, uint64_t v) {
    vorel::storeBig32(p, static_cast<uint32_t>(v >> 32));
    vorel::storeBig32(p + 4, static_cast<uint32_t>(v));
}

// ---- MD5 ----

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// A bitwise choice: where z has a 1 the bit comes from x, elsewhere from y. It is MD5_F with the
// selector moved to the last argument.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Changes only a, so callers rotate the argument names instead of moving four values; after four
// steps the names are back in place. It expands to two statements and therefore cannot be the body
// of an unbraced if.
#define MD5_STEP(f, a, b, c, d, x, s, t) \
    a += MD5_##f(b, c, d) + (x) + (t);   \
    a = rotl32(a, s) + (b)

// Updates the four words of h in place from 64 * blocks bytes at p. With blocks = 0 nothing is
// read and h keeps its value.
void md5Blocks(uint32_t* h, const uint8_t* p, size_t blocks) {
    uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
    for (; blocks != 0; --blocks, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = loadLittle32(p + 4 * i);
        // The steps work on copies because h0 to h3 are needed unchanged for the additions at the
        // end of the block.
        uint32_t a = h0, b = h1, c = h2, d = h3;
    // The first sixteen steps take the message words in order; later groups visit the same sixteen
    // words in other orders.
    MD5_STEP(F, a, b, c, d, x[0], 7, 0xD76AA478u);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xE8C7B756u);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070DBu);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xC1BDCEEEu);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xF57C0FAFu);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787C62Au);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xA8304613u);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xFD469501u);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098D8u);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8B44F7AFu);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xFFFF5BB1u);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895CD7BEu);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6B901122u);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xFD987193u);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xA679438Eu);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49B40821u);
    // Step i of this group, counted from 16, reads word (5i + 1) mod 16: step 16 gives 81 mod 16 =
    // 1 and step 17 gives 86 mod 16 = 6.
    MD5_STEP(G, a, b, c, d, x[1], 5, 0xF61E2562u);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xC040B340u);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265E5A51u);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xE9B6C7AAu);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xD62F105Du);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453u);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xD8A1E681u);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xE7D3FBC8u);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21E1CDE6u);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xC33707D6u);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xF4D50D87u);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455A14EDu);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xA9E3E905u);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xFCEFA3F8u);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676F02D9u);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8D2A4C8Au);
    // Steps 32 to 47 read word (3i + 5) mod 16: step 32 gives 101 mod 16 = 5, step 33 gives 104
    // mod 16 = 8.
    MD5_STEP(H, a, b, c, d, x[5], 4, 0xFFFA3942u);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771F681u);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6D9D6122u);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xFDE5380Cu);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xA4BEEA44u);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4BDECFA9u);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xF6BB4B60u);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xBEBFBC70u);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289B7EC6u);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xEAA127FAu);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xD4EF3085u);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881D05u);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xD9D4D039u);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xE6DB99E5u);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1FA27CF8u);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xC4AC5665u);
    // Steps 48 to 63 read word 7i mod 16, so step 49 takes 343 mod 16 = 7.
    MD5_STEP(I, a, b, c, d, x[0], 6, 0xF4292244u);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432AFF97u);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xAB9423A7u);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xFC93A039u);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655B59C3u);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8F0CCC92u);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xFFEFF47Du);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845DD1u);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6FA87E4Fu);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xFE2CE6E0u);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xA3014314u);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4E0811A1u);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xF7537E82u);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xBD3AF235u);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2AD7D2BBu);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xEB86D391u);
        // Adding the block's starting value back, modulo 2^32, keeps the compression from being
        // undone by running the steps in reverse.
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
    }
    // The caller's state is written once, after the last block; until then the chaining value
    // lives in locals.
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
    h[3] = h3;
}

// ---- SHA-1 ----

// Round t of 80 with the schedule in a 16-word ring: from round 16 on, the
// word is formed in place from the four that the standard names.
#define SHA1_W(t)                                                                                           \
    ((t) < 16 ? w[(t)&15]                                                                                   \
              : (w[(t)&15] = rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1)))
// SHA1_W(t) writes to the ring from round 16 on, so it may be expanded just once per round and the
// rounds must run in order. Round 16 forms w[0] from w[13], w[8], w[2] and the old w[0]. The first
// statement has to read b before the second rotates it.
#define SHA1_STEP(t, f, k, a, b, c, d, e)                  \
    e += rotl32(a, 5) + (f) + (k) + SHA1_W(t); \
    b = rotl32(b, 30)
// Takes the bit of c where b has a 1 and the bit of d where it has a 0.
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
// Gives the value that at least two of the three bits share: for b = 1, c = 0, d = 1 the second
// term yields 1.
#define SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Each step passes the five names shifted by one place in place of moving the values. Five steps
// bring the names round again, so consecutive uses can all start from a, b, c, d, e.
#define SHA1_FIVE(t, F, k)                                 \
    SHA1_STEP(t, F(b, c, d), k, a, b, c, d, e);            \
    SHA1_STEP(t + 1, F(a, b, c), k, e, a, b, c, d);        \
    SHA1_STEP(t + 2, F(e, a, b), k, d, e, a, b, c);        \
    SHA1_STEP(t + 3, F(d, e, a), k, c, d, e, a, b);        \
    SHA1_STEP(t + 4, F(c, d, e), k, b, c, d, e, a)

// Same contract as md5Blocks with five state words: 64 * blocks bytes are read, and zero blocks
// leave h alone.
void sha1Blocks(uint32_t* h, const uint8_t* p, size_t blocks) {
    uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
    for (; blocks != 0; --blocks, p += 64) {
        // Sixteen words suffice for 80 rounds because no round looks back further than sixteen
        // words. The ring is overwritten from round 16 on and is therefore loaded afresh for each
        // block.
        uint32_t w[16];
        // The message words are big-endian here, unlike those of MD5.
        for (int i = 0; i < 16; ++i) w[i] = vorel::loadBig32(p + 4 * i);
        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
        SHA1_FIVE(0, SHA1_CH, 0x5A827999u);
        SHA1_FIVE(5, SHA1_CH, 0x5A827999u);
        SHA1_FIVE(10, SHA1_CH, 0x5A827999u);
        // This group straddles the change of source: round 15 still uses a loaded word, rounds 16
        // to 19 are the first to extend the ring.
        SHA1_FIVE(15, SHA1_CH, 0x5A827999u);
        // Rounds 20 to 39 and 60 to 79 share the parity function and differ in their constant.
        SHA1_FIVE(20, SHA1_PARITY, 0x6ED9EBA1u);
        SHA1_FIVE(25, SHA1_PARITY, 0x6ED9EBA1u);
        SHA1_FIVE(30, SHA1_PARITY, 0x6ED9EBA1u);
        SHA1_FIVE(35, SHA1_PARITY, 0x6ED9EBA1u);
        SHA1_FIVE(40, SHA1_MAJ, 0x8F1BBCDCu);
        SHA1_FIVE(45, SHA1_MAJ, 0x8F1BBCDCu);
        SHA1_FIVE(50, SHA1_MAJ, 0x8F1BBCDCu);
        SHA1_FIVE(55, SHA1_MAJ, 0x8F1BBCDCu);
        SHA1_FIVE(60, SHA1_PARITY, 0xCA62C1D6u);
        SHA1_FIVE(65, SHA1_PARITY, 0xCA62C1D6u);
        SHA1_FIVE(70, SHA1_PARITY, 0xCA62C1D6u);
        SHA1_FIVE(75, SHA1_PARITY, 0xCA62C1D6u);
        // As in MD5, the value the block started from is added back, which is why a to e were
        // copies.
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
        h4 += e;
    }
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
    h[3] = h3;
    h[4] = h4;
}

// ---- SHA-256 ----

const uint32_t K256[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u, 0x923F82A4u, 0xAB1C5ED5u,
    0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u, 0x72BE5D74u, 0x80DEB1FEu, 0x9BDC06A7u, 0xC19BF174u,
    0xE49B69C1u, 0xEFBE4786u, 0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu, 0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu,
    0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u, 0xC6E00BF3u, 0xD5A79147u, 0x06CA6351u, 0x14292967u,
    0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu, 0x53380D13u, 0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u,
    0xA2BFE8A1u, 0xA81A664Bu, 0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u,
    0x19A4C116u, 0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au, 0x5B9CCA4Fu, 0x682E6FF3u,
    0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u, 0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u, 0xC67178F2u,
};

// The capital S macros mix working words within a round, the small s ones feed the message
// schedule. The names differ in case alone, and swapping a pair would still compile.
#define SHA256_S0(x) (rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22))
#define SHA256_S1(x) (rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25))
// The last term is a shift, not a rotation, so its low three bits fall away; the same holds for
// SHA256_s1 with ten bits.
#define SHA256_s0(x) (rotr32(x, 7) ^ rotr32(x, 18) ^ ((x) >> 3))
#define SHA256_s1(x) (rotr32(x, 17) ^ rotr32(x, 19) ^ ((x) >> 10))
// Being a macro, it serves both the 32-bit and the 64-bit rounds. It takes f where e has a 1 and g
// elsewhere.
#define SHA_CH(e, f, g) ((g) ^ ((e) & ((f) ^ (g))))
// Used by the 64-bit rounds; the SHA-256 round computes the same majority from the value kept in
// bc.
#define SHA_MAJ(a, b, c) (((a) & (b)) | ((c) & ((a) | (b))))

// Round j + i; rounds from 16 on extend the 16-word ring in place. The
// majority is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next
// round's b ^ c, kept in bc.
#define SHA256_ROUND(i, a, b, c, d, e, f, g, h)                                                             \
    do {                                                                                                    \
        if (j != 0)                                                                                         \
            w[i] += SHA256_s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + SHA256_s0(w[((i) + 1) & 15]);       \
        uint32_t t1 = h + SHA256_S1(e) + SHA_CH(e, f, g) + K256[j + (i)] + w[i];                            \
        uint32_t ab = a ^ b;                                                                                \
        d += t1;                                                                                            \
        h = t1 + SHA256_S0(a) + (b ^ (ab & bc));                                                            \
        bc = ab;                                                                                            \
    } while (0)

// Sixteen rounds from j on; the compiler drops the schedule step of the
// first sixteen, whose j is the constant 0.
#define SHA256_SIXTEEN \
    SHA256_ROUND(0, a, b, c, d, e, f, g, h); \
    SHA256_ROUND(1, h, a, b, c, d, e, f, g); \
    SHA256_ROUND(2, g, h, a, b, c, d, e, f); \
    SHA256_ROUND(3, f, g, h, a, b, c, d, e); \
    SHA256_ROUND(4, e, f, g, h, a, b, c, d); \
    SHA256_ROUND(5, d, e, f, g, h, a, b, c); \
    SHA256_ROUND(6, c, d, e, f, g, h, a, b); \
    SHA256_ROUND(7, b, c, d, e, f, g, h, a); \
    SHA256_ROUND(8, a, b, c, d, e, f, g, h); \
    SHA256_ROUND(9, h, a, b, c, d, e, f, g); \
    SHA256_ROUND(10, g, h, a, b, c, d, e, f); \
    SHA256_ROUND(11, f, g, h, a, b, c, d, e); \
    SHA256_ROUND(12, e, f, g, h, a, b, c, d); \
    SHA256_ROUND(13, d, e, f, g, h, a, b, c); \
    SHA256_ROUND(14, c, d, e, f, g, h, a, b); \
    SHA256_ROUND(15, b, c, d, e, f, g, h, a)

// The round macro reads w, j and bc by name, so those locals must keep their names. State and
// input follow the contract of the other 32-bit routines, with eight words.
void sha256Blocks(uint32_t* hv, const uint8_t* p, size_t blocks) {
    uint32_t h0 = hv[0], h1 = hv[1], h2 = hv[2], h3 = hv[3], h4 = hv[4], h5 = hv[5], h6 = hv[6], h7 = hv[7];
    for (; blocks != 0; --blocks, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = vorel::loadBig32(p + 4 * i);
        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
        // Round 0 has no earlier round to leave it b ^ c, so the value is set here, anew for each
        // block since a to h are reloaded. For bits a = 1, b = 0, c = 1 both XORs are 1 and 0 ^ (1
        // & 1) gives the majority 1.
        uint32_t bc = b ^ c;
        {
            // In these rounds w already holds the message words, and extending it would spoil
            // them.
            constexpr int j = 0;
            SHA256_SIXTEEN;
        }
        // j takes 16, 32 and 48, so the constants are read up to K256[63]. Sixteen rounds turn the
        // eight names round twice, which lets each pass start with a to h in their own roles.
        // Within a pass i must rise: w[0] is extended from w[1], w[9] and w[14] before w[1] is
        // replaced.
        for (int j = 16; j < 64; j += 16) {
            SHA256_SIXTEEN;
        }
        // The starting value is added back word by word, modulo 2^32.
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
        h4 += e;
        h5 += f;
        h6 += g;
        h7 += h;
    }
    hv[0] = h0;
    hv[1] = h1;
    hv[2] = h2;
    hv[3] = h3;
    hv[4] = h4;
    hv[5] = h5;
    hv[6] = h6;
    hv[7] = h7;
}

// ---- SHA-384 and SHA-512 ----

const uint64_t K512[80] = {
    0x428A2F98D728AE22ull, 0x7137449123EF65CDull, 0xB5C0FBCFEC4D3B2Full, 0xE9B5DBA58189DBBCull,
    0x3956C25BF348B538ull, 0x59F111F1B605D019ull, 0x923F82A4AF194F9Bull, 0xAB1C5ED5DA6D8118ull,
    0xD807AA98A3030242ull, 0x12835B0145706FBEull, 0x243185BE4EE4B28Cull, 0x550C7DC3D5FFB4E2ull,
    0x72BE5D74F27B896Full, 0x80DEB1FE3B1696B1ull, 0x9BDC06A725C71235ull, 0xC19BF174CF692694ull,
    0xE49B69C19EF14AD2ull, 0xEFBE4786384F25E3ull, 0x0FC19DC68B8CD5B5ull, 0x240CA1CC77AC9C65ull,
    0x2DE92C6F592B0275ull, 0x4A7484AA6EA6E483ull, 0x5CB0A9DCBD41FBD4ull, 0x76F988DA831153B5ull,
    0x983E5152EE66DFABull, 0xA831C66D2DB43210ull, 0xB00327C898FB213Full, 0xBF597FC7BEEF0EE4ull,
    0xC6E00BF33DA88FC2ull, 0xD5A79147930AA725ull, 0x06CA6351E003826Full, 0x142929670A0E6E70ull,
    0x27B70A8546D22FFCull, 0x2E1B21385C26C926ull, 0x4D2C6DFC5AC42AEDull, 0x53380D139D95B3DFull,
    0x650A73548BAF63DEull, 0x766A0ABB3C77B2A8ull, 0x81C2C92E47EDAEE6ull, 0x92722C851482353Bull,
    0xA2BFE8A14CF10364ull, 0xA81A664BBC423001ull, 0xC24B8B70D0F89791ull, 0xC76C51A30654BE30ull,
    0xD192E819D6EF5218ull, 0xD69906245565A910ull, 0xF40E35855771202Aull, 0x106AA07032BBD1B8ull,
    0x19A4C116B8D2D0C8ull, 0x1E376C085141AB53ull, 0x2748774CDF8EEB99ull, 0x34B0BCB5E19B48A8ull,
    0x391C0CB3C5C95A63ull, 0x4ED8AA4AE3418ACBull, 0x5B9CCA4F7763E373ull, 0x682E6FF3D6B2B8A3ull,
    0x748F82EE5DEFB2FCull, 0x78A5636F43172F60ull, 0x84C87814A1F0AB72ull, 0x8CC702081A6439ECull,
    0x90BEFFFA23631E28ull, 0xA4506CEBDE82BDE9ull, 0xBEF9A3F7B2C67915ull, 0xC67178F2E372532Bull,
    0xCA273ECEEA26619Cull, 0xD186B8C721C0C207ull, 0xEADA7DD6CDE0EB1Eull, 0xF57D4F7FEE6ED178ull,
    0x06F067AA72176FBAull, 0x0A637DC5A2C898A6ull, 0x113F9804BEF90DAEull, 0x1B710B35131C471Bull,
    0x28DB77F523047D84ull, 0x32CAAB7B40C72493ull, 0x3C9EBE0A15C9BEBCull, 0x431D67C49C100D4Cull,
    0x4CC5D4BECB3E42B6ull, 0x597F299CFC657E2Aull, 0x5FCB6FAB3AD6FAECull, 0x6C44198C4A475817ull,
};

// The same four mixing functions as for SHA-256, with rotation counts for 64-bit words.
#define SHA512_S0(x) (rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39))
#define SHA512_S1(x) (rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41))
// The last term shifts by seven and drops those bits, where the first two rotate.
#define SHA512_s0(x) (rotr64(x, 1) ^ rotr64(x, 8) ^ ((x) >> 7))
#define SHA512_s1(x) (rotr64(x, 19) ^ rotr64(x, 61) ^ ((x) >> 6))

// Round j + i, with the schedule step skipped while j is 0. t1 is taken first because it needs the
// old h, which the last statement replaces; d then receives t1 as the new e of the next round. The
// do-while makes the whole a single statement.
#define SHA512_ROUND(i, a, b, c, d, e, f, g, h)                                                             \
    do {                                                                                                    \
        if (j != 0)                                                                                         \
            w[i] += SHA512_s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + SHA512_s0(w[((i) + 1) & 15]);       \
        uint64_t t1 = h + SHA512_S1(e) + SHA_CH(e, f, g) + K512[j + (i)] + w[i];                            \
        d += t1;                                                                                            \
        h = t1 + SHA512_S0(a) + SHA_MAJ(a, b, c);                                                           \
    } while (0)

// Serves SHA-384 and SHA-512 alike, as they differ outside the compression. It reads 128 * blocks
// bytes and updates all eight words of hv.
void sha512Blocks(uint64_t* hv, const uint8_t* p, size_t blocks) {
    uint64_t h0 = hv[0], h1 = hv[1], h2 = hv[2], h3 = hv[3], h4 = hv[4], h5 = hv[5], h6 = hv[6], h7 = hv[7];
    for (; blocks != 0; --blocks, p += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = loadBig64(p + 8 * i);
        uint64_t a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
        // One loop covers all 80 rounds: j runs 0, 16, 32, 48, 64, the pass with j = 0 uses the
        // loaded words as they are, and the last constant read is K512[79].
        for (int j = 0; j < 80; j += 16) {
            SHA512_ROUND(0, a, b, c, d, e, f, g, h);
            SHA512_ROUND(1, h, a, b, c, d, e, f, g);
            SHA512_ROUND(2, g, h, a, b, c, d, e, f);
            SHA512_ROUND(3, f, g, h, a, b, c, d, e);
            SHA512_ROUND(4, e, f, g, h, a, b, c, d);
            SHA512_ROUND(5, d, e, f, g, h, a, b, c);
            SHA512_ROUND(6, c, d, e, f, g, h, a, b);
            SHA512_ROUND(7, b, c, d, e, f, g, h, a);
            SHA512_ROUND(8, a, b, c, d, e, f, g, h);
            SHA512_ROUND(9, h, a, b, c, d, e, f, g);
            SHA512_ROUND(10, g, h, a, b, c, d, e, f);
            SHA512_ROUND(11, f, g, h, a, b, c, d, e);
            SHA512_ROUND(12, e, f, g, h, a, b, c, d);
            SHA512_ROUND(13, d, e, f, g, h, a, b, c);
            SHA512_ROUND(14, c, d, e, f, g, h, a, b);
            SHA512_ROUND(15, b, c, d, e, f, g, h, a);
        }
        // These additions wrap modulo 2^64 and chain this block to the next.
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
        h4 += e;
        h5 += f;
        h6 += g;
        h7 += h;
    }
    hv[0] = h0;
    hv[1] = h1;
    hv[2] = h2;
    hv[3] = h3;
    hv[4] = h4;
    hv[5] = h5;
    hv[6] = h6;
    hv[7] = h7;
}

// ---- The calling convention, once for every algorithm ----

struct Md5 {
    using Body = Vorel_md5Body;
    // The tag that start gives a new object and looks for when it reuses one.
    static constexpr int32_t type = VOREL_TYPE_MD5;
    // A second tag that digest accepts. An object carrying it is read through the same Body, so it
    // has to have that layout.
    static constexpr int32_t alias = VOREL_TYPE_MD5_OTHER;
    // block and length count bytes, words counts state words: 4 words of 4 bytes make the 16-byte
    // digest.
    static constexpr size_t block = 64, length = 16, words = 4;
    static constexpr uint32_t initial[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    // Gives the compression routine the one name by which the templates call it.
    static void blocks(uint32_t* h, const uint8_t* p, size_t n) { md5Blocks(h, p, n); }
    // The bit length as eight little-endian bytes, the words little-endian.
    static void putLength(uint8_t* end, uint64_t bytes) {
        storeLittle32(end - 8, static_cast<uint32_t>(bytes << 3));
        // bytes >> 29 is the upper half of bytes * 8. For 2^29 bytes the low word is 0 and this
        // one is 1.
        storeLittle32(end - 4, static_cast<uint32_t>(bytes >> 29));
    }
    // Low byte first, matching the way md5Blocks reads its message words.
    static void putDigest(uint8_t* out, const uint32_t* h) {
        for (size_t i = 0; i < words; ++i) storeLittle32(out + 4 * i, h[i]);
    }
};

// Supplies start and digest with the SHA-1 constants and big-endian output; its first four initial
// words equal those of MD5.
struct Sha1 {
    using Body = Vorel_sha1Body;
    static constexpr int32_t type = VOREL_TYPE_SHA1;
    static constexpr int32_t alias = VOREL_TYPE_SHA1_OTHER;
    static constexpr size_t block = 64, length = 20, words = 5;
    static constexpr uint32_t initial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    static void blocks(uint32_t* h, const uint8_t* p, size_t n) { sha1Blocks(h, p, n); }
    // end points just past the padded data, so the length fills its last eight bytes. Three bytes
    // of message are stored as 24.
    static void putLength(uint8_t* end, uint64_t bytes) { storeBig64(end - 8, bytes << 3); }
    static void putDigest(uint8_t* out, const uint32_t* h) {
        for (size_t i = 0; i < words; ++i) vorel::storeBig32(out + 4 * i, h[i]);
    }
};

// The traits for SHA-256. type and alias are equal, so digest accepts a single tag.
struct Sha256 {
    using Body = Vorel_sha256Body;
    static constexpr int32_t type = VOREL_TYPE_SHA256;
    static constexpr int32_t alias = VOREL_TYPE_SHA256;
    static constexpr size_t block = 64, length = 32, words = 8;
    static constexpr uint32_t initial[8] = {
    0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au, 0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u,
    };
    static void blocks(uint32_t* h, const uint8_t* p, size_t n) { sha256Blocks(h, p, n); }
    static void putLength(uint8_t* end, uint64_t bytes) { storeBig64(end - 8, bytes << 3); }
    static void putDigest(uint8_t* out, const uint32_t* h) {
        for (size_t i = 0; i < words; ++i) vorel::storeBig32(out + 4 * i, h[i]);
    }
};

// SHA-384 is SHA-512 with other initial values, cut to six words.
template <int32_t Type, size_t Length>
struct Sha512Family {
    using Body = Vorel_sha512Body;
    static constexpr int32_t type = Type;
    static constexpr int32_t alias = Type;
    // words stays 8 for the shorter digest too, because later blocks need the full state; Length
    // affects the output and nothing before it.
    static constexpr size_t block = 128, length = Length, words = 8;
    // Only declared here, as the values depend on the instantiation; each one in use needs its own
    // definition, as the two below have.
    static const uint64_t initial[8];
    static void blocks(uint64_t* h, const uint8_t* p, size_t n) { sha512Blocks(h, p, n); }
    // A 128-bit bit length: the top half holds what the shift moves out.
    static void putLength(uint8_t* end, uint64_t bytes) {
        // For 2^61 bytes the bit count is 2^64, so this half is 1 and the lower half is 0.
        storeBig64(end - 16, bytes >> 61);
        storeBig64(end - 8, bytes << 3);
    }
    static void putDigest(uint8_t* out, const uint64_t* h) {
        // A Length of 48 writes six words and 64 writes eight.
        for (size_t i = 0; i < Length / 8; ++i) storeBig64(out + 8 * i, h[i]);
    }
};

using Sha384 = Sha512Family<VOREL_TYPE_SHA384, 48>;
using Sha512 = Sha512Family<VOREL_TYPE_SHA512, 64>;

// An explicit specialization has to be declared before the first use that would instantiate the
// member, so both stand ahead of start and digest.
template <>
const uint64_t Sha384::initial[8] = {
    0xCBBB9D5DC1059ED8ull, 0x629A292A367CD507ull, 0x9159015A3070DD17ull, 0x152FECD8F70E5939ull,
    0x67332667FFC00B31ull, 0x8EB44A8768581511ull, 0xDB0C2E0D64F98FA7ull, 0x47B5481DBEFA4FA4ull,
};
template <>
const uint64_t Sha512::initial[8] = {
    0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull,
    0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full, 0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull,
};

// count[0] is the low half and count[1] the high half of the number of bytes absorbed.
inline uint64_t countOf(const uint32_t* count) { return static_cast<uint64_t>(count[1]) << 32 | count[0]; }

// Splits the total in the order in which countOf joins it.
inline void setCount(uint32_t* count, uint64_t bytes) {
    count[0] = static_cast<uint32_t>(bytes);
    count[1] = static_cast<uint32_t>(bytes >> 32);
}

// Makes *handle ready for a new message and returns the digest length. *handle must be null or
// point to an object with a readable type. One of the exact type is reset in place; for null or
// another type a new one is requested through the handle.
template <class A>
int32_t start(void** handle, void* context) {
    if (handle == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    auto* body = static_cast<typename A::Body*>(*handle);
    if (body == nullptr || vorel::typeOf(body) != A::type) {
        body = static_cast<typename A::Body*>(Vorel_new(handle, context, A::type, sizeof(typename A::Body)));
        if (body == nullptr) return VOREL_ERR_NO_MEMORY;
    }
    // h is an array inside the body, so sizeof covers the whole state. A reused object loses
    // whatever it had absorbed.
    std::memcpy(body->h, A::initial, sizeof body->h);
    setCount(body->count, 0);
    return static_cast<int32_t>(A::length);
}

// With out null it absorbs and returns the block size; with out set it finishes and returns the
// digest length. A null state makes the finish a one-shot hash of data.
template <class A>
int32_t digest(void* state, const uint8_t* data, int32_t length, uint8_t* out) {
    auto* body = static_cast<typename A::Body*>(state);
    if (body != nullptr && vorel::typeOf(body) != A::type && vorel::typeOf(body) != A::alias)
        return VOREL_ERR_BAD_ARGUMENT;
    // A null data pointer is accepted with length 0, which allows a finish with no further input.
    if (length < 0 || (length > 0 && data == nullptr)) return VOREL_ERR_BAD_ARGUMENT;
    size_t size = static_cast<size_t>(length);
    if (out == nullptr) {
        // No partial block is kept between calls, so the caller holds back the remainder for the
        // finish. With 64-byte blocks 128 bytes are absorbed and 100 are refused before the state
        // changes.
        if (size % A::block != 0) return VOREL_ERR_BAD_ARGUMENT;
        // Without a state there is nothing to absorb into: only the block size is asked.
        if (body != nullptr && size != 0) {
            A::blocks(body->h, data, size / A::block);
            // The count has to advance along with the chaining value, since the final padding
            // encodes the length of the whole message.
            setCount(body->count, countOf(body->count) + size);
        }
        return static_cast<int32_t>(A::block);
    }
    using Word = std::remove_extent_t<decltype(A::Body::h)>;
    // Finishing works on this copy, so the object can absorb more afterwards or be finished again.
    Word h[A::words];
    uint64_t count = 0;
    if (body != nullptr) {
        std::memcpy(h, body->h, sizeof h);
        count = countOf(body->count);
    } else {
        std::memcpy(h, A::initial, sizeof h);
    }
    // For 150 bytes and 64-byte blocks, 128 go straight from data and the remaining 22 are padded
    // below.
    size_t whole = size - size % A::block;
    if (whole != 0) A::blocks(h, data, whole / A::block);
    // The padding and the length take one block, or two when fewer than the
    // length field's bytes plus one are left in the last.
    constexpr size_t lengthField = A::block == 128 ? 16 : 8;
    uint8_t last[2 * A::block];
    size_t rest = size - whole;
    // The test keeps a null data pointer away from memcpy, which does not allow one even for zero
    // bytes.
    if (rest != 0) std::memcpy(last, data + whole, rest);
    // The marker bit is added even when no bytes remain, so a message that ends on a block
    // boundary gets a further block.
    last[rest] = 0x80;
    // With 64-byte blocks a remainder of 55 just fits, 55 + 1 + 8 = 64, while 56 needs a second
    // block. With 128-byte blocks the limit is 111, since 111 + 1 + 16 = 128.
    size_t total = rest + 1 + lengthField <= A::block ? A::block : 2 * A::block;
    std::memset(last + rest + 1, 0, total - rest - 1);
    // count holds the earlier calls and size this one; the length has to cover both.
    A::putLength(last + total, count + size);
    A::blocks(h, last, total / A::block);
    A::putDigest(out, h);
    // An HMAC key block passes through here.
    explicit_bzero(last, sizeof last);
    // The working state is derived from the same input. explicit_bzero is used because a plain
    // memset of a local about to go out of scope may be optimized away.
    explicit_bzero(h, sizeof h);
    return static_cast<int32_t>(A::length);
}

}  // namespace

extern "C" {

// The exported names are ordinary functions because a template cannot have C linkage. Each Init
// returns the digest length or an error code.
int32_t Vorel_md5Init(void** handle, void* context) { return start<Md5>(handle, context); }
int32_t Vorel_shaInit(void** handle, void* context) { return start<Sha1>(handle, context); }
int32_t Vorel_sha256Init(void** handle, void* context) { return start<Sha256>(handle, context); }
// SHA-384 and SHA-512 objects share a body layout but not a tag, so one is not reset in place as
// the other.
int32_t Vorel_sha384Init(void** handle, void* context) { return start<Sha384>(handle, context); }
int32_t Vorel_sha512Init(void** handle, void* context) { return start<Sha512>(handle, context); }

int32_t Vorel_md5(void* state, const uint8_t* data, int32_t length, uint8_t* out) {
    return digest<Md5>(state, data, length, out);
}
int32_t Vorel_sha(void* state, const uint8_t* data, int32_t length, uint8_t* out) {
    return digest<Sha1>(state, data, length, out);
}
int32_t Vorel_sha256(void* state, const uint8_t* data, int32_t length, uint8_t* out) {
    return digest<Sha256>(state, data, length, out);
}
int32_t Vorel_sha384(void* state, const uint8_t* data, int32_t length, uint8_t* out) {
    return digest<Sha384>(state, data, length, out);
}
int32_t Vorel_sha512(void* state, const uint8_t* data, int32_t length, uint8_t* out) {
    return digest<Sha512>(state, data, length, out);
}

// Creates or resets the pair. On reuse the two inner handles are still set, so their Init calls
// can reset those objects too.
int32_t Vorel_md5shaInit(void** handle, void* context) {
    if (handle == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    auto* pair = static_cast<Vorel_md5shaBody*>(*handle);
    if (pair == nullptr || vorel::typeOf(pair) != VOREL_TYPE_MD5SHA) {
        pair = static_cast<Vorel_md5shaBody*>(Vorel_new(handle, context, VOREL_TYPE_MD5SHA, sizeof(Vorel_md5shaBody)));
        if (pair == nullptr) return VOREL_ERR_NO_MEMORY;
        // Both handles must be null before the Init calls below, which read them to decide whether
        // there is an object to reuse.
        pair->md5 = nullptr;
        pair->sha1 = nullptr;
        // Ties the two inner objects to the pair: the hook is what disposes them.
        vorel::header(pair)->hook = md5sha_disposeHook;
    }
    int32_t rc = Vorel_md5Init(&pair->md5, context);
    if (rc >= 0) rc = Vorel_shaInit(&pair->sha1, context);
    // A failure of either Init gives up the whole pair, so the caller is not left with half of
    // one.
    if (rc < 0) {
        Vorel_dispose(handle);
        return rc;
    }
    // 16 bytes of MD5 followed by 20 of SHA-1.
    return 36;
}

// A null pair leaves both inner states null, and each digest then hashes data in one shot.
int32_t Vorel_md5sha(void* pair, const uint8_t* data, int32_t length, uint8_t* out) {
    void* md5 = nullptr;
    void* sha1 = nullptr;
    if (pair != nullptr) {
        if (vorel::typeOf(pair) != VOREL_TYPE_MD5SHA) return VOREL_ERR_BAD_ARGUMENT;
        md5 = static_cast<Vorel_md5shaBody*>(pair)->md5;
        sha1 = static_cast<Vorel_md5shaBody*>(pair)->sha1;
    }
    // Both algorithms have 64-byte blocks and the same argument checks, so a bad length or data
    // pointer is refused here, before SHA-1 has absorbed anything.
    int32_t rc = Vorel_md5(md5, data, length, out);
    if (rc < 0) return rc;
    // Null must be passed on as null: adding 16 to it would turn an absorbing call into a
    // finishing one.
    rc = Vorel_sha(sha1, data, length, out == nullptr ? nullptr : out + 16);
    if (rc < 0) return rc;
    return out == nullptr ? 64 : 36;
}

// Releases the inner objects and leaves the pair's own memory alone. A handle can still be null
// here if an Init failed.
void md5sha_disposeHook(void* body) {
    if (body == nullptr) return;
    auto* pair = static_cast<Vorel_md5shaBody*>(body);
    Vorel_dispose(&pair->md5);
    Vorel_dispose(&pair->sha1);
}

}  // extern "C"
