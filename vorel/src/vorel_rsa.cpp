// RSA: the key body, the raw operations (the private one by the remainder
// theorem on Montgomery numbers of half size), PKCS #1 v1.5 and OAEP
// encryption, v1.5, ISO/IEC 9796-1 and unformatted signatures, and key
// generation.
#include <cstring>
#include <utility>

#include "vorel_bn.h"
#include "vorel_pk.h"

namespace vorel {

namespace {

// kPrivate and kIsoRule belong to the operation argument of _Vorel_rsa, the others to the format
// and flags arguments of the public calls. kIsoRule and kFormatIso share the value 0x40 but are
// never read from the same argument, so Vorel_rsaSign and Vorel_rsaVerify translate one into the
// other.
enum : int32_t {
    kPrivate = 1,
    kIsoRule = 0x40,
    kFormatMask = 0xE0,
    kFormatNone = 0x00,
    kFormatV15 = 0x20,
    kFormatIso = 0x40,
    kFormatOaep = 0x60,
    kHashFirst = 0x1000,
    kHashMask = 0x7,
};

// Bytes as a local array on the caller's stack frame.
#define BYTE_SCRATCH(bytes) static_cast<uint8_t*>(__builtin_alloca((bytes) > 0 ? static_cast<size_t>(bytes) : 1u))

// Must agree with the layout that rsaView walks: modulus and e, then for a private key d, one word
// for h, five numbers of h words and two parameter blocks of 2h + 1 words. With n = 32, ew = 1 and
// h = 16 that is 33 + 33 + 80 + 66 = 212 words, or 848 bytes after the fixed part.
uint32_t rsaBodySize(int32_t n, int32_t ew, int32_t h, bool isPrivate) {
    uint32_t words = static_cast<uint32_t>(n + ew);
    if (isPrivate) words += static_cast<uint32_t>(n + 1 + 5 * h + 2 * (2 * h + 1));
    return static_cast<uint32_t>(sizeof(Vorel_rsaBody)) + 4 * words;
}

// r (h words) = d mod (p - 1), p odd.
void exponentModPrimeLessOne(uint32_t* r, const uint32_t* d, int32_t n, const uint32_t* p, int32_t h) {
    uint32_t* pm1 = BN_SCRATCH(h);
    bn_copy(pm1, p, h);
    // An odd p has its lowest bit set, so subtracting 1 cannot borrow from the next word.
    pm1[0] -= 1;
    bn_div_qr(nullptr, r, d, n, pm1, bn_trimDigits(pm1, h));
}

// One row per hash number. The prefix is what stands before the digest in a v1.5 signature. A null
// digest makes hashFirst refuse the number.
struct HashInfo {
    Vorel_digestFunction digest;
    int32_t length;
    const uint8_t* prefix;
    int32_t prefixLength;
};

const uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// By hash number; 0 and 1 have no digest, 7 no prefix.
const HashInfo kHashes[8] = {
    {nullptr, 0, nullptr, 0},
    {nullptr, 0, nullptr, 0},
    {Vorel_md5, 16, kMd5Prefix, sizeof kMd5Prefix},
    {Vorel_sha, 20, kSha1Prefix, sizeof kSha1Prefix},
    {Vorel_sha256, 32, kSha256Prefix, sizeof kSha256Prefix},
    {Vorel_sha384, 48, kSha384Prefix, sizeof kSha384Prefix},
    {Vorel_sha512, 64, kSha512Prefix, sizeof kSha512Prefix},
    {Vorel_md5sha, 36, nullptr, 0},
};

// Byte moves and comparisons that accept a null pointer with a length of 0.
void moveBytes(uint8_t* to, const uint8_t* from, int32_t n) {
    // memmove, because callers work in place: input may overlap the output buffer, and decryption
    // shifts the message down within it.
    if (n > 0) std::memmove(to, from, static_cast<size_t>(n));
}

bool sameBytes(const uint8_t* a, const uint8_t* b, int32_t n) {
    return n <= 0 || std::memcmp(a, b, static_cast<size_t>(n)) == 0;
}

bool isRsaKey(const void* key) {
    return key != nullptr && (typeOf(key) == VOREL_TYPE_RSA_PUBLIC || typeOf(key) == VOREL_TYPE_RSA_PRIVATE);
}

// The signature flags: hash number, format (none, v1.5 or ISO/IEC 9796-1)
// and hash-first; anything else is refused.
bool signatureFlagsValid(int32_t flags) {
    // The OAEP value lies inside the format mask, so it passes this test and is refused by the
    // last one. For example 0x1023 is valid: hash number 3, v1.5 format, hash first.
    if ((flags & ~(kHashMask | kFormatMask | kHashFirst)) != 0) return false;
    int32_t format = flags & kFormatMask;
    return format == kFormatNone || format == kFormatV15 || format == kFormatIso;
}

// With bit 12, replaces data by its digest (into digest, 64 bytes).
int32_t hashFirst(int32_t flags, const uint8_t*& data, int32_t& length, uint8_t* digest) {
    // data and length are references to the caller's variables. After hashing they describe the
    // digest buffer, which must therefore live as long as data is used. Without the flag both stay
    // as they were.
    if (length < 0 || (data == nullptr && length > 0)) return VOREL_ERR_BAD_ARGUMENT;
    if ((flags & kHashFirst) == 0) return 0;
    const HashInfo& hash = kHashes[flags & kHashMask];
    if (hash.digest == nullptr || length < 0) return VOREL_ERR_BAD_ARGUMENT;
    int32_t rc = hash.digest(nullptr, data, length, digest);
    if (rc < 0) return rc;
    data = digest;
    length = hash.length;
    return 0;
}

int32_t bitLength(const RsaView& v) { return bn_bitLen(v.modulus, v.n); }

// The ISO/IEC 9796-1 representative of data (length bytes) for a modulus of
// bits bits, into k bytes.
void isoRepresentative(uint8_t* out, int32_t k, int32_t bits, const uint8_t* data, int32_t length) {
    // Fills out from its end in pairs, a data byte with its shadow byte before it, and starts
    // again at the last data byte when the data runs out. The data must not be empty or overlap
    // out, and 2 * length must not exceed k, which the callers ensure by their limit on 16 *
    // length.
    static const uint8_t kShadow[16] = {0xE, 0x3, 0x5, 0x8, 0x9, 0x4, 0x2, 0xF,
                                        0x0, 0xD, 0xB, 0x6, 0x7, 0xA, 0xC, 0x1};
    int32_t from = length - 1;
    for (int32_t i = k - 1; i >= 0; i -= 2) {
        uint8_t b = data[from];
        from = from == 0 ? length - 1 : from - 1;
        out[i] = b;
        // Each half of the data byte is looked up by itself: 0x12 gives 0x35. With an odd k the
        // last step reaches out[0] and has no room for a shadow byte.
        if (i > 0) out[i - 1] = static_cast<uint8_t>(kShadow[b >> 4] << 4 | kShadow[b & 0xF]);
    }
    // Marks the shadow byte of data[0] in the first pass, which shows where the data starts to
    // repeat. With k = 128 and 20 data bytes this is out[88].
    out[k - 2 * length] ^= 1;
    // The value has bits - 1 bits: clear what lies above, set its top bit.
    int32_t top = bits - 2;  // bit index of the value's top bit
    for (int32_t bit = 8 * k - 1; bit > top; --bit) out[k - 1 - bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
    // For a 1024-bit modulus top is 1022, so bit 7 of out[0] was cleared and bit 6 is set here.
    // The value then stays below the modulus.
    out[k - 1 - top / 8] |= static_cast<uint8_t>(1u << (top % 8));
    // The low half of the last byte moves up and 6 takes its place, so 0xAB becomes 0xB6.
    // _Vorel_rsa relies on this 6 to tell a representative from its difference to the modulus.
    out[k - 1] = static_cast<uint8_t>((out[k - 1] & 0xF) << 4 | 6);
}

// count random non-zero bytes from the context's generator.
int32_t nonZeroRandom(void* context, uint8_t* out, int32_t count) {
    // Zeros are drawn again one by one, because in v1.5 encryption the first zero after the type
    // byte ends the padding.
    int32_t rc = Vorel_rng(context, out, count, 0);
    if (rc < 0) return rc;
    for (int32_t i = 0; i < count; ++i) {
        while (out[i] == 0) {
            int32_t byte = Vorel_rngByte(context);
            if (byte < 0) return byte;
            out[i] = static_cast<uint8_t>(byte);
        }
    }
    return 0;
}

// SHA-1 of the empty label.
const uint8_t kEmptyLabelHash[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                     0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

// The private operation by the remainder theorem: r (n words) = x^d mod pq.
void privateCrt(const RsaView& v, uint32_t* r, const uint32_t* x) {
    // Computes the power modulo q and modulo p separately, then joins the two results into one
    // below pq. Call it only when h is above 0, since otherwise the key holds no primes.
    const int32_t h = v.h;
    // x < pq < q R, so one Montgomery reduction takes it below q (and p).
    uint32_t* buf = BN_SCRATCH(2 * h);
    uint32_t* mq = BN_SCRATCH(h);
    uint32_t* mp = BN_SCRATCH(h);
    bn_clear(buf, 2 * h);
    bn_copy(buf, x, v.n);
    bn_montgomeryMod(buf, v.q, h, v.qParams[0]);
    bn_montgomeryExp(mq, buf + h, v.dq, bn_trimDigits(v.dq, h), v.q, h, v.qParams);
    // The reduction worked inside buf and left its result in the upper half, so buf has to be
    // rebuilt from x for the second prime.
    bn_clear(buf, 2 * h);
    bn_copy(buf, x, v.n);
    bn_montgomeryMod(buf, v.p, h, v.pParams[0]);
    bn_montgomeryExp(mp, buf + h, v.dp, bn_trimDigits(v.dp, h), v.p, h, v.pParams);
    // t = m_p + p - m_q is positive because m_q < q < p.
    uint32_t* t = BN_SCRATCH(h + 1);
    // Adding p can carry out of h words, hence the extra word of t.
    t[h] = bn_add_n(t, mp, v.p, h);
    bn_sub_nm(t, t, h + 1, mq, h);
    uint32_t* u = BN_SCRATCH(h);
    // u = (m_p - m_q) qInv mod p, the number of times q must be added to m_q. With p = 11, q = 7,
    // qInv = 8, m_p = 2 and m_q = 3: t = 10, u = 80 mod 11 = 3, and m = 3 + 3 * 7 = 24, which
    // leaves 2 modulo 11 and 3 modulo 7.
    bn_mulmod(u, t, h + 1, v.qInv, h, v.p, h);
    // m = m_q + u q < q + (p - 1) q = n: it fits n words.
    uint32_t* m = BN_SCRATCH(2 * h + 1);
    bn_mul_n(m, u, v.q, h);
    m[2 * h] = 0;
    bn_add_nm(m, m, 2 * h + 1, mq, h);
    bn_copy(r, m, v.n);
}

}  // namespace

// Computes pointers into the key's own words and copies no number, so the view is valid only while
// the key is. For a public key d stays null and h stays 0, and _Vorel_rsa tests both.
RsaView rsaView(const void* key) {
    auto* body = static_cast<const Vorel_rsaBody*>(key);
    RsaView v{};
    v.k = body->modulusBytes;
    v.n = body->modulusWords;
    v.ew = body->exponentWords;
    auto* words = const_cast<uint32_t*>(body->words);
    v.modulus = words;
    v.e = words + v.n;
    if (typeOf(key) != VOREL_TYPE_RSA_PRIVATE) return v;
    v.d = v.e + v.ew;
    // The word after d holds the prime length, and each later position depends on it. If it is 0,
    // the pointers from p onward lead to no numbers, so users must test h first.
    v.h = static_cast<int32_t>(v.d[v.n]);
    v.p = v.d + v.n + 1;
    v.q = v.p + v.h;
    v.dp = v.q + v.h;
    v.dq = v.dp + v.h;
    v.qInv = v.dq + v.h;
    v.pParams = v.qInv + v.h;
    v.qParams = v.pParams + 2 * v.h + 1;
    return v;
}

void* softwareContext(const void* obj) {
    void* context = header(obj)->context;
    return context != nullptr && typeOf(context) == VOREL_TYPE_SW_CONTEXT ? context : nullptr;
}

// Checks all parts before it allocates, so refused input creates no object. A private key without
// primes is accepted with h = 0 and then works through d alone.
int32_t rsaBuild(void** out, void* context, int32_t type, const RsaParts& parts) {
    const bool isPrivate = type == VOREL_TYPE_RSA_PRIVATE;
    if (!isPrivate && type != VOREL_TYPE_RSA_PUBLIC) return VOREL_ERR_WRONG_TYPE;
    const int32_t n = trimmed(parts.modulus);
    const int32_t ew = trimmed(parts.e);
    if (n == 0 || ew == 0 || ew > n || bn_bitLen(parts.modulus.words, n) > kRsaMaxBits)
        return VOREL_ERR_BAD_ARGUMENT;
    int32_t h = 0;
    if (isPrivate) {
        int32_t dn = trimmed(parts.d);
        if (dn == 0 || dn > n) return VOREL_ERR_BAD_ARGUMENT;
        int32_t pn = trimmed(parts.p);
        int32_t qn = trimmed(parts.q);
        if (pn != 0 || qn != 0) {
            // The primes must be the odd factors of the modulus, of one length.
            if (pn != qn || (parts.p.words[0] & 1) == 0 || (parts.q.words[0] & 1) == 0 || 2 * pn < n)
                return VOREL_ERR_BAD_ARGUMENT;
            // The product is compared with the modulus word for word, so primes of another key are
            // refused. Equal primes are refused too, because q would then have no inverse modulo
            // p.
            uint32_t* product = BN_SCRATCH(2 * pn);
            bn_mul_n(product, parts.p.words, parts.q.words, pn);
            if (bn_trimDigits(product, 2 * pn) != n || bn_cmp(product, parts.modulus.words, n) != 0 ||
                bn_cmp(parts.p.words, parts.q.words, pn) == 0)
                return VOREL_ERR_BAD_ARGUMENT;
            // Longer values would not fit the h words reserved for each of them.
            for (const Number* given : {&parts.dp, &parts.dq, &parts.qInv})
                if (trimmed(*given) > pn) return VOREL_ERR_BAD_ARGUMENT;
            h = pn;
        }
    }
    void* key = Vorel_new(out, context, type, rsaBodySize(n, ew, h, isPrivate));
    if (key == nullptr) return VOREL_ERR_NO_MEMORY;
    auto* body = static_cast<Vorel_rsaBody*>(key);
    body->modulusBytes = bn_byteLen(parts.modulus.words, n);
    body->modulusWords = n;
    body->exponentWords = ew;
    bn_copy(body->words, parts.modulus.words, n);
    bn_copy(body->words + n, parts.e.words, ew);
    if (!isPrivate) return 0;
    uint32_t* d = body->words + n + ew;
    place(d, n, parts.d);
    // Has to be stored before rsaView runs below, which reads h from this word to find the primes.
    d[n] = static_cast<uint32_t>(h);
    if (h == 0) return 0;
    RsaView v = rsaView(key);
    const Number* p = &parts.p;
    const Number* q = &parts.q;
    // PKCS #1 does not order the primes, the remainder step needs p > q.
    bool swapped = bn_cmp(p->words, q->words, h) < 0;
    if (swapped) std::swap(p, q);
    place(v.p, h, *p);
    place(v.q, h, *q);
    // Given values belong to the given order of the primes, so after a swap they no longer fit,
    // qInv above all. If even one is missing, all three are computed anew.
    if (swapped || trimmed(parts.dp) == 0 || trimmed(parts.dq) == 0 || trimmed(parts.qInv) == 0) {
        exponentModPrimeLessOne(v.dp, v.d, n, v.p, h);
        exponentModPrimeLessOne(v.dq, v.d, n, v.q, h);
        bn_modinv(v.qInv, v.q, h, v.p, h);
    } else {
        place(v.dp, h, parts.dp);
        place(v.dq, h, parts.dq);
        place(v.qInv, h, parts.qInv);
    }
    bn_montgomeryParams(v.pParams, v.p, h, 3);
    bn_montgomeryParams(v.qParams, v.q, h, 3);
    return 0;
}

}  // namespace vorel

using namespace vorel;

extern "C" {

const uint8_t Vorel_RSA_PUB_EXP_3[3] = {0x02, 0x01, 0x03};
const uint8_t Vorel_RSA_PUB_EXP_FERMAT4[5] = {0x02, 0x03, 0x01, 0x00, 0x01};

// The mask is combined with out by exclusive or, so the same call both masks and unmasks. Each
// block is the SHA-1 of the seed followed by a four-byte counter. For 107 bytes it takes six
// blocks and uses 7 bytes of the last.
void _Vorel_MGF1(uint8_t* out, int32_t outLength, const uint8_t* seed, int32_t seedLength) {
    uint8_t* input = BYTE_SCRATCH(seedLength + 4);
    moveBytes(input, seed, seedLength);
    uint8_t block[20];
    for (int32_t done = 0, counter = 0; done < outLength; done += 20, ++counter) {
        storeBig32(input + seedLength, static_cast<uint32_t>(counter & 0xFF));
        Vorel_sha(nullptr, input, seedLength + 4, block);
        for (int32_t i = 0; i < 20 && done + i < outLength; ++i) out[done + i] ^= block[i];
    }
}

// Reads and writes numbers of k bytes, most significant first. The input is fully read into x
// before out is written, so both may be the same buffer, as the callers in this file use it.
int32_t _Vorel_rsa(const void* key, int32_t operation, uint8_t* out, const uint8_t* in) {
    RsaView v = rsaView(key);
    uint32_t* x = BN_SCRATCH(v.n);
    uint32_t* r = BN_SCRATCH(v.n);
    bn_readData(x, v.n, in, v.k);
    // The powers are defined for values below the modulus only. Callers choose how this refusal
    // appears to their own caller.
    if (bn_cmp(x, v.modulus, v.n) >= 0) return VOREL_ERR_BAD_ARGUMENT;
    const bool isPrivate = (operation & kPrivate) != 0;
    if (isPrivate && v.d == nullptr) return VOREL_ERR_WRONG_TYPE;
    if (isPrivate && v.h > 0)
        privateCrt(v, r, x);
    else if (isPrivate)
        bn_sqrmulExp(r, x, v.d, bn_trimDigits(v.d, v.n), v.modulus, v.n);
    else
        bn_sqrmulExp(r, x, v.e, v.ew, v.modulus, v.n);
    if ((operation & kIsoRule) != 0) {
        uint32_t* other = BN_SCRATCH(v.n);
        bn_sub_n(other, v.modulus, r, v.n);
        // The private side returns the smaller of r and modulus - r. The public side may therefore
        // get the modulus minus the representative, as an odd exponent keeps the sign, and
        // recognises that by a low half-byte other than 6.
        bool replace = isPrivate ? bn_cmp(other, r, v.n) < 0 : (r[0] & 0xF) != 6;
        if (replace) bn_copy(r, other, v.n);
    }
    bn_writeData(out, v.k, r, v.n);
    return 0;
}

// A null out asks for the size needed and returns k before the input is checked. v1.5 and OAEP
// draw random bytes, so their key must belong to a software context; the unformatted kind works
// without one.
int32_t Vorel_rsaEncrypt(const void* key, int32_t format, int32_t, const uint8_t* in, int32_t length, uint8_t* out) {
    if (!isRsaKey(key)) return VOREL_ERR_WRONG_TYPE;
    if (format != kFormatNone && format != kFormatV15 && format != kFormatOaep) return VOREL_ERR_BAD_ARGUMENT;
    const RsaView v = rsaView(key);
    const int32_t k = v.k;
    if (out == nullptr) return k;
    if (length < 0 || length > k || (in == nullptr && length > 0)) return VOREL_ERR_BAD_ARGUMENT;
    // Three fixed bytes and at least nine random ones must fit: with k = 128 the longest input is
    // 116 bytes.
    if (format == kFormatV15 && length > k - 12) return VOREL_ERR_OPERATION;
    // One leading byte, the seed, the label hash and the 01 byte take 42: with k = 128 up to 86
    // input bytes fit, and then no zeros are left between hash and 01.
    if (format == kFormatOaep && length > k - 42) return VOREL_ERR_INCOMPLETE;
    void* context = nullptr;
    if (format != kFormatNone) {
        context = softwareContext(key);
        if (context == nullptr) return VOREL_ERR_WRONG_TYPE;
    }
    // The input goes to its final place before anything else is written, because it may lie in out
    // and the padding would overwrite it.
    moveBytes(out + k - length, in, length);
    if (format == kFormatNone) {
        std::memset(out, 0, static_cast<size_t>(k - length));
    } else if (format == kFormatV15) {
        out[0] = 0;
        out[1] = 2;
        int32_t rc = nonZeroRandom(context, out + 2, k - 3 - length);
        if (rc < 0) return rc;
        out[k - length - 1] = 0;
    } else {
        // 00, masked seed (20), masked data block: label hash, zeros, 01, input.
        uint8_t* seed = out + 1;
        uint8_t* block = out + 21;
        const int32_t blockLength = k - 21;
        out[0] = 0;
        std::memcpy(block, kEmptyLabelHash, 20);
        std::memset(block + 20, 0, static_cast<size_t>(blockLength - 21 - length));
        block[blockLength - length - 1] = 1;
        int32_t rc = Vorel_rng(context, seed, 20, 0);
        if (rc < 0) return rc;
        // The order matters: the block is masked with the plain seed, then the seed with the
        // masked block. Decryption undoes the two steps in reverse.
        _Vorel_MGF1(block, blockLength, seed, 20);
        _Vorel_MGF1(seed, 20, block, blockLength);
    }
    int32_t rc = _Vorel_rsa(key, 0, out, out);
    return rc < 0 ? rc : k;
}

// Returns the message length, with the message at the start of out, which must hold k bytes
// because the whole block is decrypted there first. A v1.5 format failure gives 0, an OAEP one
// VOREL_ERR_BAD_PADDING.
int32_t Vorel_rsaDecrypt(const void* key, int32_t format, int32_t, const uint8_t* in, int32_t length, uint8_t* out) {
    if (key == nullptr || typeOf(key) != VOREL_TYPE_RSA_PRIVATE) return VOREL_ERR_WRONG_TYPE;
    if (format != kFormatNone && format != kFormatV15 && format != kFormatOaep) return VOREL_ERR_BAD_ARGUMENT;
    const RsaView v = rsaView(key);
    const int32_t k = v.k;
    if (out == nullptr) return k;
    if (length != k || in == nullptr) return VOREL_ERR_OPERATION;
    // An input not below the modulus fails as its format fails.
    if (_Vorel_rsa(key, kPrivate, out, in) < 0)
        return format == kFormatV15 ? 0 : format == kFormatOaep ? VOREL_ERR_BAD_PADDING : VOREL_ERR_BAD_ARGUMENT;
    if (format == kFormatNone) return k;
    int32_t start;
    if (format == kFormatV15) {
        if (out[0] != 0 || out[1] != 2) return 0;
        int32_t i = 2;
        while (i < k && out[i] != 0) ++i;
        // There must be a zero that ends the padding and at least eight bytes before it.
        if (i == k || i - 2 < 8) return 0;
        start = i + 1;
    } else {
        if (k < 42) return VOREL_ERR_BAD_PADDING;
        uint8_t* seed = out + 1;
        uint8_t* block = out + 21;
        const int32_t blockLength = k - 21;
        // The seed comes first, since its mask depends on the block as received; only the
        // recovered seed can unmask the block.
        _Vorel_MGF1(seed, 20, block, blockLength);
        _Vorel_MGF1(block, blockLength, seed, 20);
        if (std::memcmp(block, kEmptyLabelHash, 20) != 0) return VOREL_ERR_BAD_PADDING;
        int32_t i = 20;
        while (i < blockLength && block[i] == 0) ++i;
        if (i == blockLength || block[i] != 1 || out[0] != 0) return VOREL_ERR_BAD_PADDING;
        // i counts from the block, which begins at out[21]. With k = 128 and a 10-byte message,
        // the 01 is at i = 96, so start is 118 and 10 bytes remain.
        start = 21 + i + 1;
    }
    moveBytes(out, out + start, k - start);
    return k - start;
}

int32_t Vorel_rsaSign(const void* key, int32_t flags, int32_t, const uint8_t* data, int32_t length, uint8_t* out) {
    if (key == nullptr || typeOf(key) != VOREL_TYPE_RSA_PRIVATE) return VOREL_ERR_WRONG_TYPE;
    if (!signatureFlagsValid(flags)) return VOREL_ERR_BAD_ARGUMENT;
    const RsaView v = rsaView(key);
    const int32_t k = v.k;
    if (out == nullptr) return k;
    uint8_t digest[64];
    // Comes before the test against k, so that with hash-first the digest has to fit and the data
    // may be of greater length.
    int32_t rc = hashFirst(flags, data, length, digest);
    if (rc < 0) return rc;
    if (length < 0 || length > k) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t format = flags & kFormatMask;
    if (format == kFormatV15) {
        const int32_t number = flags & kHashMask;
        const HashInfo& hash = kHashes[number];
        // Hash number 0 signs the data as it stands, without a prefix. Other numbers need a prefix
        // and data of exactly the digest's length.
        if (number != 0 && (hash.prefix == nullptr || length != hash.length)) return VOREL_ERR_BAD_ARGUMENT;
        // The count of FF bytes. For SHA-256 and k = 128 it is 128 - 3 - 19 - 32 = 74.
        const int32_t ps = k - 3 - hash.prefixLength - length;
        if (ps < 9) return VOREL_ERR_OPERATION;
        moveBytes(out + k - length, data, length);
        moveBytes(out + 3 + ps, hash.prefix, hash.prefixLength);
        out[0] = 0;
        out[1] = 1;
        std::memset(out + 2, 0xFF, static_cast<size_t>(ps));
        out[2 + ps] = 0;
    } else if (format == kFormatIso) {
        if (length == 0) return VOREL_ERR_BAD_ARGUMENT;
        // Each data byte takes 16 bits with its shadow, so a 1024-bit modulus takes at most 64
        // bytes.
        if (16 * length > bitLength(v) + 4) return VOREL_ERR_OPERATION;
        // The data is read repeatedly while out is being filled, so it is copied first in case it
        // lies in out.
        uint8_t* copy = BYTE_SCRATCH(length);
        std::memcpy(copy, data, static_cast<size_t>(length));
        isoRepresentative(out, k, bitLength(v), copy, length);
    } else {
        moveBytes(out + k - length, data, length);
        std::memset(out, 0, static_cast<size_t>(k - length));
    }
    rc = _Vorel_rsa(key, kPrivate | (format == kFormatIso ? kIsoRule : 0), out, out);
    return rc < 0 ? rc : k;
}

// Returns 1 for a match, 0 for a signature that does not match and a negative code for unusable
// arguments. A signature of the wrong length or not below the modulus counts as a mismatch.
// Private keys serve too, as they hold the public exponent.
int32_t Vorel_rsaVerify(const void* key, int32_t flags, int32_t, const uint8_t* data, int32_t length,
                        const uint8_t* signature, int32_t signatureLength, int32_t) {
    if (!isRsaKey(key)) return VOREL_ERR_WRONG_TYPE;
    if (!signatureFlagsValid(flags)) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t format = flags & kFormatMask;
    const int32_t number = flags & kHashMask;
    if (format == kFormatV15 && number == 1) return VOREL_ERR_BAD_ARGUMENT;
    uint8_t digest[64];
    int32_t rc = hashFirst(flags, data, length, digest);
    if (rc < 0) return rc;
    const RsaView v = rsaView(key);
    const int32_t k = v.k;
    if (length < 0) return VOREL_ERR_BAD_ARGUMENT;
    if (format == kFormatIso && (length == 0 || 16 * length > bitLength(v) + 4)) return VOREL_ERR_OPERATION;
    if (signatureLength != k || signature == nullptr) return 0;
    uint8_t* em = BYTE_SCRATCH(k);
    if (_Vorel_rsa(key, format == kFormatIso ? kIsoRule : 0, em, signature) < 0) return 0;
    const uint8_t* rest;
    int32_t restLength;
    if (format == kFormatV15) {
        if (em[0] != 0 || em[1] != 1) return 0;
        int32_t i = 2;
        while (i < k && em[i] == 0xFF) ++i;
        // At least eight FF bytes are required, and the byte that ends them must be zero.
        if (i == k || i - 2 < 8 || em[i] != 0) return 0;
        rest = em + i + 1;
        restLength = k - i - 1;
        const HashInfo& hash = kHashes[number];
        if (hash.prefix != nullptr) {
            // The rest must be exactly prefix and digest, so extra bytes after the digest are
            // refused. Without a prefix the whole rest is compared with the data below.
            if (restLength != hash.prefixLength + hash.length || !sameBytes(rest, hash.prefix, hash.prefixLength))
                return 0;
            rest += hash.prefixLength;
            restLength -= hash.prefixLength;
        }
    } else if (format == kFormatIso) {
        uint8_t* expected = BYTE_SCRATCH(k);
        // The representative is built again from the data and compared as a whole; nothing is
        // extracted from the signature.
        isoRepresentative(expected, k, bitLength(v), data, length);
        return std::memcmp(expected, em, static_cast<size_t>(k)) == 0 ? 1 : 0;
    } else {
        if (length > k) return 0;
        int32_t i = 0;
        while (i < k - length && em[i] == 0) ++i;
        // At most k - length zeros were skipped, so zeros that begin the data itself are kept. A
        // non-zero byte earlier than that makes restLength too large and the comparison fails.
        rest = em + i;
        restLength = k - i;
    }
    return restLength == length && sameBytes(rest, data, length) ? 1 : 0;
}

int32_t Vorel_rsaKeyGen(void** out, void* context, int32_t bits, const uint8_t* exponent) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    if (context == nullptr || typeOf(context) != VOREL_TYPE_SW_CONTEXT || bits <= 32 || (bits & 1) != 0 ||
        bits > kRsaMaxBits || exponent == nullptr)
        return VOREL_ERR_BAD_ARGUMENT;
    // The exponent as a DER INTEGER of short length, a leading zero skipped.
    const uint8_t* content = exponent + 2;
    int32_t contentLength = exponent[1];
    if (exponent[0] != 0x02 || contentLength == 0 || contentLength > 127) return VOREL_ERR_BAD_ARGUMENT;
    // The length is tested again further down, because an exponent of a single zero byte has
    // nothing left after this step.
    if (content[0] == 0) {
        ++content;
        --contentLength;
    }
    const int32_t half = bits / 2;
    const int32_t h = (half + 31) / 32;
    const int32_t ew = (contentLength + 3) / 4;
    if (contentLength == 0 || ew > h) return VOREL_ERR_BAD_ARGUMENT;
    uint32_t* e = BN_SCRATCH(ew);
    bn_readData(e, ew, content, contentLength);
    // An even exponent (or 1) has no inverse to find.
    if ((e[0] & 1) == 0 || bn_trimDigits(e, ew) == 0 || (ew == 1 && e[0] == 1)) return VOREL_ERR_BAD_ARGUMENT;

    uint32_t* primes = BN_SCRATCH(2 * h);
    uint32_t* lessOne = BN_SCRATCH(h);
    const int32_t strength = half < 512 ? 80 : 12;
    for (int i = 0; i < 2; ++i) {
        uint32_t* prime = primes + i * h;
        for (;;) {
            int32_t rc = bn_random(prime, h, half, Vorel_rngByte, context);
            if (rc < 0) return rc;
            bn_putBit(prime, half - 1, 1);
            // With its two top bits set a factor is at least 3/4 of 2^half, so two such factors
            // give at least 9/16 of 2^bits and the modulus has the full length.
            bn_putBit(prime, half - 2, 1);
            rc = bn_findPrime(prime, h, half, -strength, 0, Vorel_rngByte, context);
            if (rc < 0) return rc;
            if (rc == 0) continue;
            // Only the second prime is compared; rsaBuild would refuse a key with two equal
            // primes.
            if (i == 1 && bn_cmp(prime, primes, h) == 0) continue;
            bn_copy(lessOne, prime, h);
            lessOne[0] -= 1;
            // e must share no factor with prime - 1, or it has no inverse modulo phi. For e = 3
            // the prime 7 is dropped because 3 divides 6, while 11 passes.
            if (bn_gcdEq1(e, ew, lessOne, h) == 1) break;
        }
    }
    uint32_t* p = primes;
    uint32_t* q = primes + h;
    uint32_t* modulus = BN_SCRATCH(2 * h);
    bn_mul_n(modulus, p, q, h);
    // phi = (p - 1)(q - 1); d = e^-1 mod phi.
    uint32_t* pm1 = BN_SCRATCH(h);
    bn_copy(pm1, p, h);
    pm1[0] -= 1;
    bn_copy(lessOne, q, h);
    lessOne[0] -= 1;
    uint32_t* phi = BN_SCRATCH(2 * h);
    bn_mul_n(phi, pm1, lessOne, h);
    const int32_t phiLength = bn_trimDigits(phi, 2 * h);
    uint32_t* d = BN_SCRATCH(phiLength);
    bn_modinv(d, e, ew, phi, phiLength);
    RsaParts parts;
    parts.modulus = {modulus, 2 * h};
    parts.e = {e, ew};
    parts.d = {d, phiLength};
    parts.p = {p, h};
    parts.q = {q, h};
    // The primes may come in either order, as rsaBuild swaps them if needed. The scratch numbers
    // are cleared only afterwards, because parts points at them.
    int32_t rc = rsaBuild(out, context, VOREL_TYPE_RSA_PRIVATE, parts);
    bn_clear(primes, 2 * h);
    bn_clear(d, phiLength);
    return rc;
}

}  // extern "C"
