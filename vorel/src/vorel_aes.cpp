// AES and the Rijndael block sizes of 24 and 32 bytes: key schedules and
// ECB/CBC over whole blocks. State words hold four bytes with the first as
// the most significant, as the key-schedule words do.
#include <cstring>

#include "vorel_internal.h"
#include "vorel_seams.h"

namespace vorel {
namespace {

constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (; b != 0; b >>= 1, a = xtime(a))
        if (b & 1) product ^= a;
    return product;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return static_cast<uint32_t>(b0) << 24 | static_cast<uint32_t>(b1) << 16 | static_cast<uint32_t>(b2) << 8 | b3;
}

struct Tables {
    uint8_t sbox[256];
    uint8_t inverse[256];
    uint32_t encrypt[4][256];  // S-box, shift and column mixing of one byte, per row
    uint32_t decrypt[4][256];  // inverse S-box and inverse column mixing
    uint32_t rcon[30];         // round constants in the top byte, rcon[j] = x^(j-1)
};

// Built by the compiler: a table filled on first use would race between the
// threads that share a key schedule.
constexpr Tables makeTables() {
    Tables t{};
    // Powers of the generator 3 give the multiplicative inverses.
    uint8_t exp[255] = {};
    uint8_t log[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ xtime(x));
    }
    for (int v = 0; v < 256; ++v) {
        uint8_t inv = v == 0 ? 0 : exp[(255 - log[v]) % 255];
        uint8_t s = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
        t.sbox[v] = s;
        t.inverse[s] = static_cast<uint8_t>(v);
    }
    for (int v = 0; v < 256; ++v) {
        uint8_t s = t.sbox[v];
        uint8_t i = t.inverse[v];
        uint32_t e = word(gmul(s, 2), s, s, gmul(s, 3));
        uint32_t d = word(gmul(i, 14), gmul(i, 9), gmul(i, 13), gmul(i, 11));
        for (int row = 0; row < 4; ++row) {
            t.encrypt[row][v] = row == 0 ? e : rotr32(e, 8 * row);
            t.decrypt[row][v] = row == 0 ? d : rotr32(d, 8 * row);
        }
    }
    uint8_t rc = 1;
    for (int j = 1; j < 30; ++j, rc = xtime(rc)) t.rcon[j] = static_cast<uint32_t>(rc) << 24;
    return t;
}

constexpr Tables kTables = makeTables();

static_assert(kTables.sbox[0x00] == 0x63 && kTables.sbox[0x53] == 0xED && kTables.inverse[0x63] == 0x00,
              "S-box of the standard");

inline uint32_t subWord(uint32_t w) {
    const uint8_t* s = kTables.sbox;
    return word(s[w >> 24], s[(w >> 16) & 0xFF], s[(w >> 8) & 0xFF], s[w & 0xFF]);
}

// Inverse column mixing of one key word: the decryption tables undo the
// S-box first, so feed them S-box outputs.
inline uint32_t invMixWord(uint32_t w) {
    const uint8_t* s = kTables.sbox;
    return kTables.decrypt[0][s[w >> 24]] ^ kTables.decrypt[1][s[(w >> 16) & 0xFF]] ^
           kTables.decrypt[2][s[(w >> 8) & 0xFF]] ^ kTables.decrypt[3][s[w & 0xFF]];
}

struct Geometry {
    int nb;  // block size in words
    int nr;  // rounds
    int r;   // round-key words
};

// The schedule's own words, checked so that a schedule built outside the
// library cannot make the rounds read past its body.
bool geometryOf(const Vorel_aesBody* body, Geometry* g) {
    const uint32_t capacity = header(body)->bodySize;
    if (capacity < 2 * sizeof(uint32_t)) return false;
    uint32_t blockSize = body->words[0];
    uint32_t r = body->words[1];
    if (blockSize != 16 && blockSize != 24 && blockSize != 32) return false;
    int nb = static_cast<int>(blockSize / 4);
    if (r % static_cast<uint32_t>(nb) != 0) return false;
    int nr = static_cast<int>(r / static_cast<uint32_t>(nb)) - 1;
    if (nr < nb + 6 || nr > 14) return false;
    if (capacity < (2 + 2 * r) * sizeof(uint32_t)) return false;
    *g = Geometry{nb, nr, static_cast<int>(r)};
    return true;
}

// Row shift offsets: row k of column c comes from column c + shift[k].
void shiftsOf(int nb, int shift[4]) {
    shift[0] = 0;
    shift[1] = 1;
    shift[2] = nb == 8 ? 3 : 2;
    shift[3] = nb == 8 ? 4 : 3;
}

// One block of any size through the general rounds. Encryption keys: round
// r column c at keys[r * nb + c]; decryption keys are in reversed word order,
// so column c of round r is keys[r * nb + nb - 1 - c].
void rijndaelBlock(const uint32_t* keys, const Geometry& g, bool decrypt, const uint8_t* in, uint8_t* out) {
    const int nb = g.nb;
    int shift[4];
    shiftsOf(nb, shift);
    const uint32_t(*round)[256] = decrypt ? kTables.decrypt : kTables.encrypt;
    const uint8_t* last = decrypt ? kTables.inverse : kTables.sbox;
    auto key = [&](int r, int c) { return keys[r * nb + (decrypt ? nb - 1 - c : c)]; };
    auto from = [&](int c, int row) { return decrypt ? (c - shift[row] + nb) % nb : (c + shift[row]) % nb; };
    uint32_t s[8];
    uint32_t t[8];
    for (int c = 0; c < nb; ++c) s[c] = loadBig32(in + 4 * c) ^ key(0, c);
    for (int r = 1; r < g.nr; ++r) {
        for (int c = 0; c < nb; ++c)
            t[c] = round[0][s[from(c, 0)] >> 24] ^ round[1][(s[from(c, 1)] >> 16) & 0xFF] ^
                   round[2][(s[from(c, 2)] >> 8) & 0xFF] ^ round[3][s[from(c, 3)] & 0xFF] ^ key(r, c);
        std::memcpy(s, t, sizeof(uint32_t) * static_cast<size_t>(nb));
    }
    for (int c = 0; c < nb; ++c)
        t[c] = word(last[s[from(c, 0)] >> 24], last[(s[from(c, 1)] >> 16) & 0xFF], last[(s[from(c, 2)] >> 8) & 0xFF],
                    last[s[from(c, 3)] & 0xFF]) ^
               key(g.nr, c);
    for (int c = 0; c < nb; ++c) storeBig32(out + 4 * c, t[c]);
}

// One column of a full round: rows 0 to 3 taken from columns a, b, c, d.
inline uint32_t column(const uint32_t* T0, const uint32_t* T1, const uint32_t* T2, const uint32_t* T3, uint32_t a,
                       uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return T0[a >> 24] ^ T1[(b >> 16) & 0xFF] ^ T2[(c >> 8) & 0xFF] ^ T3[d & 0xFF] ^ k;
}

inline uint32_t lastColumn(const uint8_t* s, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return word(s[a >> 24], s[(b >> 16) & 0xFF], s[(c >> 8) & 0xFF], s[d & 0xFF]) ^ k;
}

// The 16-byte block routine: four state words in registers, each round
// written out. tables are the four round tables of the direction, first and
// last the first and last round keys, last_sbox the S-box (or inverse S-box)
// of the final round. Rows shift left when encrypting and right when
// decrypting, and the decryption keys of a round are stored in reversed
// column order, so column c takes key word 3 - c.
template <bool Decrypt>
void aes128_asm(const uint32_t (*tables)[256], const uint32_t* first, const uint32_t* last, const uint8_t* last_sbox,
                uint8_t* chain, const uint8_t* in, const uint8_t* end, uint8_t* out) {
    const uint32_t* T0 = tables[0];
    const uint32_t* T1 = tables[1];
    const uint32_t* T2 = tables[2];
    const uint32_t* T3 = tables[3];
    uint32_t cv0 = 0, cv1 = 0, cv2 = 0, cv3 = 0;
    if (chain != nullptr) {
        cv0 = loadBig32(chain);
        cv1 = loadBig32(chain + 4);
        cv2 = loadBig32(chain + 8);
        cv3 = loadBig32(chain + 12);
    }
    for (; in < end; in += 16) {
        const uint32_t c0 = loadBig32(in), c1 = loadBig32(in + 4), c2 = loadBig32(in + 8), c3 = loadBig32(in + 12);
        uint32_t s0, s1, s2, s3, t0, t1, t2, t3;
        if constexpr (Decrypt) {
            s0 = c0 ^ first[3];
            s1 = c1 ^ first[2];
            s2 = c2 ^ first[1];
            s3 = c3 ^ first[0];
        } else {
            s0 = c0 ^ cv0 ^ first[0];
            s1 = c1 ^ cv1 ^ first[1];
            s2 = c2 ^ cv2 ^ first[2];
            s3 = c3 ^ cv3 ^ first[3];
        }
        for (const uint32_t* k = first + 4; k < last; k += 4) {
            if constexpr (Decrypt) {
                t0 = column(T0, T1, T2, T3, s0, s3, s2, s1, k[3]);
                t1 = column(T0, T1, T2, T3, s1, s0, s3, s2, k[2]);
                t2 = column(T0, T1, T2, T3, s2, s1, s0, s3, k[1]);
                t3 = column(T0, T1, T2, T3, s3, s2, s1, s0, k[0]);
            } else {
                t0 = column(T0, T1, T2, T3, s0, s1, s2, s3, k[0]);
                t1 = column(T0, T1, T2, T3, s1, s2, s3, s0, k[1]);
                t2 = column(T0, T1, T2, T3, s2, s3, s0, s1, k[2]);
                t3 = column(T0, T1, T2, T3, s3, s0, s1, s2, k[3]);
            }
            s0 = t0;
            s1 = t1;
            s2 = t2;
            s3 = t3;
        }
        uint32_t r0, r1, r2, r3;
        if constexpr (Decrypt) {
            r0 = lastColumn(last_sbox, s0, s3, s2, s1, last[3]) ^ cv0;
            r1 = lastColumn(last_sbox, s1, s0, s3, s2, last[2]) ^ cv1;
            r2 = lastColumn(last_sbox, s2, s1, s0, s3, last[1]) ^ cv2;
            r3 = lastColumn(last_sbox, s3, s2, s1, s0, last[0]) ^ cv3;
            // The cipher-text block chains on; it was read before out (maybe in) is written.
            if (chain != nullptr) {
                cv0 = c0;
                cv1 = c1;
                cv2 = c2;
                cv3 = c3;
            }
        } else {
            r0 = lastColumn(last_sbox, s0, s1, s2, s3, last[0]);
            r1 = lastColumn(last_sbox, s1, s2, s3, s0, last[1]);
            r2 = lastColumn(last_sbox, s2, s3, s0, s1, last[2]);
            r3 = lastColumn(last_sbox, s3, s0, s1, s2, last[3]);
            if (chain != nullptr) {
                cv0 = r0;
                cv1 = r1;
                cv2 = r2;
                cv3 = r3;
            }
        }
        if (out != nullptr) {
            storeBig32(out, r0);
            storeBig32(out + 4, r1);
            storeBig32(out + 8, r2);
            storeBig32(out + 12, r3);
            out += 16;
        }
    }
    if (chain != nullptr) {
        storeBig32(chain, cv0);
        storeBig32(chain + 4, cv1);
        storeBig32(chain + 8, cv2);
        storeBig32(chain + 12, cv3);
    }
}

void generalRounds(const uint32_t* keys, const Geometry& g, bool decrypt, uint8_t* chain, const uint8_t* in,
                   uint8_t* out, int32_t length) {
    const size_t bs = static_cast<size_t>(g.nb) * 4;
    uint8_t block[32];
    uint8_t result[32];
    for (int32_t done = 0; done < length; done += static_cast<int32_t>(bs)) {
        std::memcpy(block, in + done, bs);
        if (!decrypt && chain != nullptr)
            for (size_t i = 0; i < bs; ++i) block[i] ^= chain[i];
        rijndaelBlock(keys, g, decrypt, block, result);
        if (chain != nullptr) {
            if (decrypt) {
                for (size_t i = 0; i < bs; ++i) result[i] ^= chain[i];
                std::memcpy(chain, in + done, bs);
            } else {
                std::memcpy(chain, result, bs);
            }
        }
        if (out != nullptr) std::memcpy(out + done, result, bs);
    }
    explicit_bzero(block, sizeof block);
    explicit_bzero(result, sizeof result);
}

int32_t run(const void* key, int32_t direction, uint8_t* chain, const uint8_t* in, uint8_t* out, int32_t length,
            bool general) {
    if (key == nullptr || typeOf(key) != VOREL_TYPE_AES_KEY) return VOREL_ERR_BAD_ARGUMENT;
    auto* body = static_cast<const Vorel_aesBody*>(key);
    Geometry g;
    if (!geometryOf(body, &g)) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t bs = g.nb * 4;
    if (length < 0 || length % bs != 0 || (length > 0 && in == nullptr)) return VOREL_ERR_BAD_ARGUMENT;
    if (length == 0) return bs;
    const bool decrypt = direction != 0;
    const uint32_t* keys = body->words + 2 + (decrypt ? g.r : 0);
    if (g.nb == 4 && !general) {
        const uint32_t* last = keys + 4 * g.nr;
        if (decrypt)
            aes128_asm<true>(kTables.decrypt, keys, last, kTables.inverse, chain, in, in + length, out);
        else
            aes128_asm<false>(kTables.encrypt, keys, last, kTables.sbox, chain, in, in + length, out);
    } else {
        generalRounds(keys, g, decrypt, chain, in, out, length);
    }
    return bs;
}

}  // namespace

int32_t seams::aesGeneralRounds(const void* key, int32_t direction, uint8_t* chain, const uint8_t* in, uint8_t* out,
                                int32_t length) {
    return run(key, direction, chain, in, out, length, true);
}

}  // namespace vorel

using namespace vorel;

extern "C" {

int32_t Vorel_aesKey(void** out, void* context, int32_t flags, const uint8_t* key, int32_t keyLength,
                     int32_t blockSize) {
    auto valid = [](int32_t n) { return n == 16 || n == 24 || n == 32; };
    if (out == nullptr || key == nullptr || flags != 0 || !valid(keyLength) || !valid(blockSize))
        return VOREL_ERR_BAD_ARGUMENT;
    auto* body = static_cast<Vorel_aesBody*>(Vorel_new(out, context, VOREL_TYPE_AES_KEY, sizeof(Vorel_aesBody)));
    if (body == nullptr) return VOREL_ERR_NO_MEMORY;
    std::memset(body, 0, sizeof *body);
    const int nk = keyLength / 4;
    const int nb = blockSize / 4;
    const int r = nb * ((nk > nb ? nk : nb) + 7);
    body->words[0] = static_cast<uint32_t>(blockSize);
    body->words[1] = static_cast<uint32_t>(r);
    uint32_t* w = body->words + 2;
    for (int i = 0; i < nk; ++i) w[i] = loadBig32(key + 4 * i);
    for (int i = nk; i < r; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = subWord((t << 8) | (t >> 24)) ^ kTables.rcon[i / nk];
        else if (nk == 8 && i % nk == 4)
            t = subWord(t);
        w[i] = w[i - nk] ^ t;
    }
    uint32_t* d = w + r;
    for (int j = 0; j < r; ++j) d[j] = j < nb || j >= r - nb ? w[r - 1 - j] : invMixWord(w[r - 1 - j]);
    return 0;
}

int32_t Vorel_aes(const void* key, int32_t direction, uint8_t* chain, const uint8_t* in, uint8_t* out,
                  int32_t length) {
    return run(key, direction, chain, in, out, length, false);
}

}  // extern "C"
