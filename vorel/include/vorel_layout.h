/*
 * Memory layouts of the library's objects on a 64-bit host.
 *
 * Objects built outside the library (a platform key reader making an AES key
 * schedule for Vorel_aes) must keep these layouts exactly; the assertions
 * below fix every offset. Bodies start 16-byte aligned behind the header.
 * Words are uint32_t in host byte order.
 */
#ifndef VOREL_LAYOUT_H
#define VOREL_LAYOUT_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* In front of every body. */
typedef struct Vorel_header {
    int32_t type;
    void* context;      /* the context the object was made in, or null */
    uint32_t bodySize;  /* capacity of the body, kept when it is reused for less */
    int32_t refCount;   /* freed when it drops to 0 */
    void (*hook)(void* body); /* run once before release or reuse */
} Vorel_header;

static_assert(offsetof(Vorel_header, type) == 0, "header type");
static_assert(offsetof(Vorel_header, context) == 8, "header context");
static_assert(offsetof(Vorel_header, bodySize) == 16, "header body size");
static_assert(offsetof(Vorel_header, refCount) == 20, "header reference count");
static_assert(offsetof(Vorel_header, hook) == 24, "header hook");
static_assert(sizeof(Vorel_header) == 32, "header size");

static inline Vorel_header* Vorel_headerOf(const void* body) {
    return (Vorel_header*)((char*)body - sizeof(Vorel_header));
}

/* An option of a symmetric key: a key above 0x40000000 holds flag bits. */
typedef struct Vorel_option {
    int32_t key;
    int32_t value;
} Vorel_option;

enum { VOREL_OPTION_BITSET_ABOVE = 0x40000000 };

/* The last two words of every symmetric key body. */
typedef struct Vorel_optionList {
    Vorel_option* options;
    int32_t count;
} Vorel_optionList;

/* AES key schedule (type 56):
 *   word 0           block size in bytes (16, 24, 32)
 *   word 1           R = Nb * (Nr + 1) round-key words
 *   words 2..R+1     encryption round keys, word 2+i = word i of the key
 *                    expansion, its first byte the most significant
 *   words R+2..2R+1  decryption round keys: the encryption words in reverse
 *                    word order, every word but the first and last Nb with
 *                    the inverse column mixing applied */
enum { VOREL_AES_WORDS = 242 };
typedef struct Vorel_aesBody {
    uint32_t words[VOREL_AES_WORDS];
    Vorel_optionList options;
} Vorel_aesBody;

static_assert(offsetof(Vorel_aesBody, options) == 968, "AES option list");
static_assert(offsetof(Vorel_aesBody, options.count) == 976, "AES option count");
static_assert(sizeof(Vorel_aesBody) == 984, "AES body");

/* DES key schedule (type 54):
 *   word 0           k, the number of DES keys (1, 2, 3)
 *   words 1..32k     per key its 16 round keys in encryption order, two
 *                    words each: the 6-bit groups g1 g3 g5 g7 in the bytes
 *                    of the first word from the top down, g2 g4 g6 g8 in the
 *                    second, each in the low six bits of its byte */
enum { VOREL_DES_WORDS = 97 };
typedef struct Vorel_desBody {
    uint32_t words[VOREL_DES_WORDS];
    Vorel_optionList options;
} Vorel_desBody;

static_assert(offsetof(Vorel_desBody, options) == 392, "DES option list");
static_assert(offsetof(Vorel_desBody, options.count) == 400, "DES option count");
static_assert(sizeof(Vorel_desBody) == 408, "DES body");

/* The two further option-carrying key types (no constructor here). */
typedef struct Vorel_optionKey67Body {
    uint32_t words[63];
    Vorel_optionList options;
} Vorel_optionKey67Body;

typedef struct Vorel_optionKey68Body {
    uint32_t words[192];
    Vorel_optionList options;
} Vorel_optionKey68Body;

static_assert(offsetof(Vorel_optionKey67Body, options) == 256, "type 67 option list");
static_assert(sizeof(Vorel_optionKey67Body) == 272, "type 67 body");
static_assert(offsetof(Vorel_optionKey68Body, options) == 768, "type 68 option list");
static_assert(sizeof(Vorel_optionKey68Body) == 784, "type 68 body");

/* The timing-jitter source of a software context. */
typedef struct Vorel_jitter {
    int32_t pooled;     /* bytes still to hand out from the pool */
    uint32_t samples;   /* samples the next harvest starts with; 0 means 64 */
    uint8_t pool[20];   /* XOR-accumulated harvest digests */
} Vorel_jitter;

static_assert(sizeof(Vorel_jitter) == 28, "jitter state");

/* Software context (type 2). */
typedef struct Vorel_swContextBody {
    void* rng; /* its random generator, type 50 */
    Vorel_jitter jitter;
} Vorel_swContextBody;

static_assert(offsetof(Vorel_swContextBody, jitter) == 8, "context jitter state");
static_assert(sizeof(Vorel_swContextBody) == 40, "context body");

/* Random generator (type 50). */
typedef struct Vorel_rngBody {
    uint8_t lead[4];
    uint8_t output[20];   /* O */
    uint8_t state[20];    /* X, first byte most significant */
    uint8_t seed[20];     /* S, same number format */
    uint32_t index;       /* bytes taken from O; 21 when made */
    int32_t byteInterval; /* output bytes between jitter top-ups, 0 none */
    int32_t timeInterval; /* seconds between timed top-ups */
    uint32_t nextDue;     /* system time of the next timed top-up */
    uint32_t produced;    /* output bytes so far, in steps of 20 */
    int32_t seeded;
} Vorel_rngBody;

static_assert(offsetof(Vorel_rngBody, output) == 4, "generator output block");
static_assert(offsetof(Vorel_rngBody, state) == 24, "generator state");
static_assert(offsetof(Vorel_rngBody, seed) == 44, "generator seed");
static_assert(offsetof(Vorel_rngBody, index) == 64, "generator index");
static_assert(offsetof(Vorel_rngBody, seeded) == 84, "generator seeded flag");
static_assert(sizeof(Vorel_rngBody) == 88, "generator body");

/* The first 43 bytes of a generator that refuses every request. */
#define VOREL_UNSEEDED_MARKER "(( THIS OBJECT CAN'T PROVIDE RANDOMNESS ))"
enum { VOREL_UNSEEDED_MARKER_SIZE = 43 };
static_assert(sizeof(VOREL_UNSEEDED_MARKER) == VOREL_UNSEEDED_MARKER_SIZE, "marker with its NUL");

/* Hardware-cryptography context (type 86). */
enum { VOREL_QTB_RECORD_SIZE = 44 };
typedef struct Vorel_qtbContextBody {
    uint8_t* record; /* VOREL_QTB_RECORD_SIZE bytes */
} Vorel_qtbContextBody;

static_assert(sizeof(Vorel_qtbContextBody) == 8, "QTB context body");

/* Key-store members that carry a label (types 73, 74, 75) begin so. */
typedef struct Vorel_labelledBody {
    char* label;  /* owned UTF-8 text or null */
    void* token;  /* the key store holding the object, or null */
} Vorel_labelledBody;

/* Certificate (type 74): references into the owned copy of the encoding that
 * follows the fields. */
typedef struct Vorel_certBody {
    char* label;              /* owned UTF-8 text or null */
    void* token;              /* the key store holding the certificate, or null */
    int32_t trust;            /* the caller's value, 0 when made */
    void* privateKey;         /* linked by Vorel_cert_matchingKey (one reference), or null */
    void* publicKey;          /* imported from the certificate (one reference) */
    void* signer;             /* one reference, none when it is the certificate itself */
    const uint8_t* encoding;  /* the whole certificate */
    int32_t encodingLength;
    const uint8_t* extensions; /* content of the [3] field, or null */
    int32_t extensionsLength;
    const uint8_t* serial;    /* INTEGER content */
    int32_t serialLength;
    const uint8_t* issuer;    /* Names with their headers */
    int32_t issuerLength;
    const uint8_t* subject;
    int32_t subjectLength;
    const uint8_t* signature; /* BIT STRING content, its unused-bits count first */
    int32_t signatureLength;
    char notBefore[15];       /* YYYYMMDDHHMMSS in UTC and a NUL */
    char notAfter[15];
} Vorel_certBody;

static_assert(offsetof(Vorel_certBody, label) == 0, "certificate label");
static_assert(offsetof(Vorel_certBody, token) == 8, "certificate store");

/* Certificate revocation list (type 76). */
typedef struct Vorel_crlBody {
    void* token;              /* the key store holding the list, or null */
    const uint8_t* encoding;
    int32_t encodingLength;
    const uint8_t* issuer;    /* with its header */
    int32_t issuerLength;
    const uint8_t* revoked;   /* content of the revoked-certificates SEQUENCE, or null */
    int32_t revokedLength;
    const uint8_t* extensions; /* content of the [0] field, or null */
    int32_t extensionsLength;
    char thisUpdate[15];
    char nextUpdate[15];      /* empty when the list has none */
} Vorel_crlBody;

static_assert(offsetof(Vorel_crlBody, token) == 0, "revocation list store");

/* Key-store key entry (type 73). */
typedef struct Vorel_keyEntryBody {
    char* label;
    void* token;
    void* key; /* RSA (type 9) or DSA (type 13) private key, one reference */
} Vorel_keyEntryBody;

/* Byte string (type 87). */
typedef struct Vorel_byteString {
    uint32_t length;
    uint8_t bytes[];
} Vorel_byteString;

static_assert(offsetof(Vorel_byteString, bytes) == 4, "byte string bytes");

/* RSA key (types 8, 9): k the modulus length in bytes, n in words, then the
 * words modulus[n], e[exponentWords] and, for a private key, d[n], the prime
 * length h (h = 0: no primes), p[h], q[h] (p > q), dp[h], dq[h], qInv[h]
 * and the Montgomery parameters (k = 3) of p and of q, 2h + 1 words each. */
typedef struct Vorel_rsaBody {
    int32_t modulusBytes;
    int32_t modulusWords;
    int32_t exponentWords;
    uint32_t words[];
} Vorel_rsaBody;

static_assert(offsetof(Vorel_rsaBody, words) == 12, "RSA key words");

/* Discrete-logarithm objects (types 11-13, 15-17): k the length of p in
 * bytes, n in words, then the words p[n], q[5], g[n], y[n], x (5 words for
 * DSA, n for Diffie-Hellman) and the Montgomery parameters of p (k = 2). */
typedef struct Vorel_dlBody {
    int32_t primeBytes;
    int32_t primeWords;
    uint32_t words[];
} Vorel_dlBody;

static_assert(offsetof(Vorel_dlBody, words) == 8, "discrete-logarithm words");

/* Digest states: the chaining value, then the count of bytes absorbed as
 * two words, low half first. */
typedef struct Vorel_md5Body {
    uint32_t h[4];
    uint32_t count[2];
} Vorel_md5Body;

typedef struct Vorel_sha1Body {
    uint32_t h[5];
    uint32_t count[2];
} Vorel_sha1Body;

typedef struct Vorel_sha256Body {
    uint32_t h[8];
    uint32_t count[2];
} Vorel_sha256Body;

/* SHA-384 and SHA-512 share it. */
typedef struct Vorel_sha512Body {
    uint64_t h[8];
    uint32_t count[2];
} Vorel_sha512Body;

static_assert(sizeof(Vorel_md5Body) == 24, "MD5 state");
static_assert(sizeof(Vorel_sha1Body) == 28, "SHA-1 state");
static_assert(sizeof(Vorel_sha256Body) == 40, "SHA-256 state");
static_assert(sizeof(Vorel_sha512Body) == 72, "SHA-384/512 state");

/* MD5 and SHA-1 pair (type 33). */
typedef struct Vorel_md5shaBody {
    void* md5;
    void* sha1;
} Vorel_md5shaBody;

/* HMAC (types 40 to 44): states that have absorbed the key block XOR 0x36
 * and XOR 0x5C, and the digest function of the hash. */
typedef struct Vorel_hmacBody {
    void* inner;
    void* outer;
    int32_t (*digest)(void* state, const uint8_t* data, int32_t length, uint8_t* out);
} Vorel_hmacBody;

#ifdef __cplusplus
}
#endif

#endif
