/*
 * The vorel cryptographic library: its C interface.
 *
 * Every key, digest state, generator and context is an object: a header
 * (vorel_layout.h) followed by its body. A handle is the body's address.
 * Constructors take a pointer to a handle: they reuse an unshared object of
 * sufficient capacity in place, otherwise release one reference and make a
 * new one; on failure the handle is left null.
 *
 * Every result is a signed 32-bit value: 0 or a positive count or length is
 * success, a failure is one of the negative codes below. Callers must compare
 * results as int32_t: widened to long, or compared with an unsigned literal,
 * a failure code looks like a large positive success.
 *
 * Functions given a null handle return their neutral result (named at each)
 * and never dereference it.
 */
#ifndef VOREL_H
#define VOREL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Failure codes; the names give what this library's functions mean by them. */
static const int32_t VOREL_ERR_DECODE = (int32_t)0x80000001;
static const int32_t VOREL_ERR_INVALID = (int32_t)0x80000002;
static const int32_t VOREL_ERR_BAD_ARGUMENT = (int32_t)0x80000003;
static const int32_t VOREL_ERR_WRONG_TYPE = (int32_t)0x80000004;
static const int32_t VOREL_ERR_NULL_OBJECT = (int32_t)0x80000005;
static const int32_t VOREL_ERR_BAD_PADDING = (int32_t)0x80000005;
static const int32_t VOREL_ERR_NO_MEMORY = (int32_t)0x80000006;
static const int32_t VOREL_ERR_OPERATION = (int32_t)0x80000007;
static const int32_t VOREL_ERR_INCOMPLETE = (int32_t)0x80000008;
static const int32_t VOREL_ERR_SIGNATURE = (int32_t)0x8000000A;
static const int32_t VOREL_ERR_ARMOUR = (int32_t)0x8000000B;
static const int32_t VOREL_ERR_EXPORT = (int32_t)0x8000000C;
static const int32_t VOREL_ERR_NOT_FOUND = (int32_t)0x8000000D;
static const int32_t VOREL_ERR_INTEGRITY = (int32_t)0x8000000E;
static const int32_t VOREL_ERR_NO_RANDOMNESS = (int32_t)0x8000000F;
static const int32_t VOREL_ERR_REVOCATION = (int32_t)0x80000010;
static const int32_t VOREL_ERR_MEMBERSHIP = (int32_t)0x80000011;
static const int32_t VOREL_ERR_STORE_12 = (int32_t)0x80000012;
static const int32_t VOREL_ERR_STORE_13 = (int32_t)0x80000013;
static const int32_t VOREL_ERR_ASN1 = (int32_t)0x80000014;
static const int32_t VOREL_ERR_TRUNCATED = (int32_t)0x80000015;
static const int32_t VOREL_ERR_PKCS7 = (int32_t)0x80000016;
static const int32_t VOREL_ERR_HASH_KIND = (int32_t)0x80000018;
static const int32_t VOREL_ERR_CRL_STORE = (int32_t)0x8000001B;
static const int32_t VOREL_ERR_REVOKED = (int32_t)0x8000001D;
static const int32_t VOREL_ERR_INDEFINITE = (int32_t)0x8000001E;
static const int32_t VOREL_ERR_BUFFER_SMALL = (int32_t)0x8000001F;

/* Object types; Vorel_RTI gives each one's parent. */
enum {
    VOREL_TYPE_ROOT = 0,
    VOREL_TYPE_CONTEXT = 1,
    VOREL_TYPE_SW_CONTEXT = 2,
    VOREL_TYPE_PUBLIC_KEY_ALGORITHM = 6,
    VOREL_TYPE_RSA = 7,
    VOREL_TYPE_RSA_PUBLIC = 8,
    VOREL_TYPE_RSA_PRIVATE = 9,
    VOREL_TYPE_DSA = 10,
    VOREL_TYPE_DSA_PARAMETERS = 11,
    VOREL_TYPE_DSA_PUBLIC = 12,
    VOREL_TYPE_DSA_PRIVATE = 13,
    VOREL_TYPE_DH = 14,
    VOREL_TYPE_DH_PARAMETERS = 15,
    VOREL_TYPE_DH_PUBLIC = 16,
    VOREL_TYPE_DH_PRIVATE = 17,
    VOREL_TYPE_DIGEST = 26,
    VOREL_TYPE_DIGEST16 = 27,
    VOREL_TYPE_MD5 = 28,
    VOREL_TYPE_SHA1 = 29,
    VOREL_TYPE_SHA256 = 30,
    VOREL_TYPE_SHA384 = 31,
    VOREL_TYPE_SHA512 = 32,
    VOREL_TYPE_MD5SHA = 33,
    VOREL_TYPE_HMAC = 38,
    VOREL_TYPE_RNG = 50,
    VOREL_TYPE_SYMMETRIC_KEY = 53,
    VOREL_TYPE_DES_KEY = 54,
    VOREL_TYPE_AES_KEY = 56,
    VOREL_TYPE_OPTION_KEY_67 = 67,
    VOREL_TYPE_OPTION_KEY_68 = 68,
    VOREL_TYPE_KEY_ENTRY = 73,
    VOREL_TYPE_CERTIFICATE = 74,
    VOREL_TYPE_BLOB = 75,
    VOREL_TYPE_CRL = 76,
    VOREL_TYPE_SIGNER_INFO = 77,
    VOREL_TYPE_PKCS_MESSAGE = 79,
    VOREL_TYPE_P12 = 80,
    VOREL_TYPE_P7 = 81,
    VOREL_TYPE_QTB_CONTEXT = 86,
    VOREL_TYPE_BYTE_STRING = 87,
    VOREL_TYPE_SHA1_OTHER = 89,
    VOREL_TYPE_MD5_OTHER = 90,
    VOREL_TYPE_COUNT = 91
};

/* Parent type of each type; type 0 is the root and its own parent. */
extern const uint8_t Vorel_RTI[91];

/* ---- Object life ---- */

/* Reuses *handle when it is unshared and holds at least size bytes, else
 * releases one reference of it and allocates. Returns the body (not cleared)
 * or null without memory, the handle then null too. handle may be null. */
void* Vorel_new(void** handle, void* context, int32_t type, uint32_t size);
/* Drops one reference; at 0 runs the hook, wipes and frees the object and
 * nulls the handle. Returns the references left (0 for a null handle). */
int32_t Vorel_dispose(void** handle);
/* Adds one reference; returns obj (null for null). */
void* Vorel_link(void* obj);
/* The object's type; -1 for null. */
int32_t Vorel_getType(const void* obj);
/* t >= 0: the object's type when t is it or an ancestor, else -1.
 * t < 0: the ancestor |t| levels up. -1 for null. */
int32_t Vorel_isA(const void* obj, int32_t t);
/* Key or block size in bytes / bits, VOREL_ERR_BAD_ARGUMENT for a type
 * without one; 0 for null. */
int32_t Vorel_getSize(const void* obj);
int32_t Vorel_getBitSize(const void* obj);
/* Copies a digest state into *out (made or reused). 0, VOREL_ERR_WRONG_TYPE
 * (also for a null source), VOREL_ERR_NO_MEMORY, VOREL_ERR_BAD_ARGUMENT for a
 * null out. */
int32_t Vorel_copy(void** out, const void* src);
/* Bounded formatting: -1 for size 0 or a truncated result. */
int32_t Vorel_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- Contexts ---- */

/* Makes a software context (type 2) with its generator; flags bit 0 makes the
 * generator refuse every request. 0, VOREL_ERR_NO_MEMORY or the generator's
 * error (the handle then null). */
int32_t Vorel_internalGetDefaultContext(void** out, int32_t flags);
int32_t Vorel_getUnseededSwContext(void** out);
void defaultContext_disposeHook(void* body);
/* Makes a hardware-cryptography context (type 86). 0 or VOREL_ERR_NO_MEMORY. */
int32_t Vorel_getQTBContext(void** out);
void qtbContext_disposeHook(void* body);

/* Makes a random generator (type 50) in a software context: body cleared,
 * index 21, the intervals (negative ones become 0). 0, VOREL_ERR_BAD_ARGUMENT
 * when the context is not a software context, VOREL_ERR_NO_MEMORY. */
int32_t Vorel_rngNew(void** out, void* context, int32_t byteInterval, int32_t timeInterval);
/* A software context whose generator is seeded with 20 bytes of the timing
 * jitter. 0, VOREL_ERR_NO_MEMORY, or VOREL_ERR_NO_RANDOMNESS when the counter
 * does not jitter (the handle then null). */
int32_t Vorel_getDefaultContext(void** out);

/* The functions below take a generator or a software context (for its
 * generator); VOREL_ERR_WRONG_TYPE for anything else. */

/* Sets each interval that is not negative. 0. */
int32_t Vorel_rngPolicy(void* rng, int32_t byteInterval, int32_t timeInterval);
/* XORs seed (hashed first when longer than 40 bytes), or with seed null
 * length jitter bytes, into the seed accumulator and marks the generator
 * seeded. 0, VOREL_ERR_INCOMPLETE for a negative length, the jitter's error. */
int32_t Vorel_rngSeed(void* rng, const uint8_t* seed, int32_t length);
/* count random bytes into out; count, VOREL_ERR_NO_RANDOMNESS from a
 * generator that refuses (even for 0 bytes), the jitter's error. */
int32_t Vorel_rng(void* rng, uint8_t* out, int32_t count, int32_t unused);
/* One random byte (0 to 255) or Vorel_rng's error. */
int32_t Vorel_rngByte(void* rng);
/* One byte of the context's jitter pool, harvesting when it is empty;
 * VOREL_ERR_NO_RANDOMNESS when the counter gives no entropy. */
struct Vorel_jitter;
int32_t Vorel_trng(struct Vorel_jitter* jitter);
/* logtab[i] = round(1000 log2((64 + i) / 64)). */
extern const uint16_t logtab[64];

/* ---- Options of symmetric keys (types 54, 56, 67, 68) ----
 * A key above 0x40000000 holds a set of flag bits, a lower one a value.
 * VOREL_ERR_NULL_OBJECT for a null object, VOREL_ERR_WRONG_TYPE for another
 * type, VOREL_ERR_NOT_FOUND for a missing key. A stored value that is
 * negative comes back as it is, and so reads like one of these codes. */

/* The stored value (bit-set key, or value -1), else 1 when it equals value, 0 when not. */
int32_t Vorel_getOption(const void* obj, int32_t key, int32_t value);
/* Replaces a value, adds bits; returns the new stored value, or 0 when the key was appended. */
int32_t Vorel_setOption(void* obj, int32_t key, int32_t value);
/* Clears bits (returns what is left); a value key is removed (1) when the
 * lookup with value is not 0, else 0 and nothing changes. */
int32_t Vorel_unsetOption(void* obj, int32_t key, int32_t value);

/* ---- Labels and store membership (types 73, 74, 75) ---- */

/* Replaces the label with a copy of text (null clears it). 0,
 * VOREL_ERR_WRONG_TYPE (also for null), VOREL_ERR_NO_MEMORY. */
int32_t Vorel_setLabel_utf8(void* obj, const char* text);
/* The label or null (null for other types and for null). */
const char* Vorel_label_utf8(const void* obj);
/* obj for the labelled types (its first body word is the label), else null. */
void* Vorel__label_address(void* obj);
/* The key store holding obj, or null. */
void* Vorel_inToken(const void* obj);
/* A dispose hook that does nothing. */
void Vorel__illegalDispose(void* body);

/* ---- Comparison ---- */

/* Public-key objects of one algorithm: 3 identical (both null too), 2 when a
 * is the public part or parameters of b, 1 different, 0 not comparable. */
int32_t Vorel_compare(const void* a, const void* b);
/* 1 equal (the same handle too), else 0. */
int32_t Vorel_equals(const void* a, const void* b);
/* 1 when a and b are the public and private key of one pair, else 0. */
int32_t Vorel_isKeyPair(const void* a, const void* b);

/* ---- Key stores (types 80 and 81) ----
 * A PKCS #12 (80) or PKCS #7 (81) message is held as a key store with five
 * member lists: certificates (74), revocation lists (76), key entries (73),
 * signer information (77) and blobs (75). The store holds one reference to
 * each member, and a member belongs to at most one store (Vorel_inToken for
 * 73-75). Adding links certificates to their signers, their private keys
 * and the signer information that names them. A conflict leaves the store
 * unchanged. Functions given an object of another type return
 * VOREL_ERR_WRONG_TYPE. */

/* 1; VOREL_ERR_STORE_13 when a certificate with the same encoding is there
 * (the new one's private key then goes to it if it has none),
 * VOREL_ERR_MEMBERSHIP when cert belongs to a store, VOREL_ERR_NO_MEMORY. */
int32_t Vorel_token_addCert(void* token, void* cert);
/* An RSA or DSA private key: 0 with a new key entry in *out, or 1 when a
 * stored certificate pairs with the key (it takes the key; *out is that
 * certificate). *out holds no reference of the caller's own, and what it
 * held is not released. VOREL_ERR_STORE_12 for an equal key already there,
 * VOREL_ERR_STORE_13 when the matching certificate has a private key. */
int32_t Vorel_token_addKey(void** out, void* token, void* key);
/* 1; VOREL_ERR_CRL_STORE for a list with the same issuer and encoding,
 * VOREL_ERR_MEMBERSHIP when it belongs to a store. */
int32_t Vorel_token_addCrl(void* token, void* crl);
/* 1, linked to the first stored certificate of its issuer and serial
 * number; VOREL_ERR_MEMBERSHIP when it belongs to a store. */
int32_t Vorel_token_addSignerInfo(void* token, void* signerInfo);
/* 0 with a new blob in *out, which must be empty (else
 * VOREL_ERR_BAD_ARGUMENT); no reference of the caller's own. */
int32_t Vorel_token_addBlob(void** out, void* token, const uint8_t* type, int32_t typeLength, const uint8_t* data,
                            int32_t dataLength);
/* Removes *member from the store, releasing the store's reference (the
 * handle is nulled when that was the last one). 0, VOREL_ERR_MEMBERSHIP
 * when it is no member of this store. */
int32_t Vorel_token_delete(void* token, void** member);
/* The member count; up to max handles copied to out (no references added).
 * VOREL_ERR_BAD_ARGUMENT for a null out with max > 0. */
int32_t Vorel_token_certs(const void* token, void** out, int32_t max);
int32_t Vorel_token_crls(const void* token, void** out, int32_t max);
int32_t Vorel_token_keys(const void* token, void** out, int32_t max);
int32_t Vorel_token_signerInfos(const void* token, void** out, int32_t max);
int32_t Vorel_token_blobs(const void* token, void** out, int32_t max);
void token_disposeHook(void* body);

/* Key entry (73): the private key it holds, or null. */
void* Vorel_key_privateKey(const void* keyEntry);
void key_disposeHook(void* body);
/* Blob (75): the length of its type or data bytes, *bytes pointed at them. */
int32_t Vorel_blob_type(const void* blob, const uint8_t** bytes);
int32_t Vorel_blob_data(const void* blob, const uint8_t** bytes);
void blob_disposeHook(void* body);

/* ---- Signer information (type 77) ----
 * Its signature flags: the hash number (2 MD5, 3 SHA-1), plus 0x20 when an
 * RSA key signs with PKCS #1 v1.5; without 0x20 a DSA key signs. */

/* From a DER SignerInfo of version 1 (issuer and serial number), whose
 * length comes from its own header. 0, VOREL_ERR_DECODE for another version,
 * VOREL_ERR_HASH_KIND for a digest other than MD5 and SHA-1 or a signature
 * algorithm other than rsaEncryption, id-dsa and dsaWithSHA1, scan errors. */
int32_t Vorel_signerInfo(void** out, void* context, const uint8_t* der);
/* A signer information for Vorel_p7_sign. from: a software context, or a
 * certificate (made in its context and linked to it, its issuer and serial
 * number the defaults). key: the private key to sign with, or null to use
 * the linked certificate's when signing; kept without a reference, so it
 * must outlive the signing. issuer: a DER Name; serial: the INTEGER's
 * content; auth and unauth: DER SETs of attributes (tag 0x31, or 0xA0 and
 * 0xA1 as in a SignerInfo), copied. With authenticated attributes the
 * signature covers their SET encoding, so they must carry contentType and
 * the content's messageDigest. flags as above. 0, VOREL_ERR_BAD_ARGUMENT
 * (no issuer or serial number, bad flags or an attribute element that does
 * not fit its own header), VOREL_ERR_NO_MEMORY. */
int32_t Vorel_signerInfo_params(void** out, void* from, void* key, int32_t flags, const uint8_t* issuer,
                                const uint8_t* serial, int32_t serialLength, const uint8_t* auth,
                                const uint8_t* unauth);
/* The issuer Name, and the attribute SETs (tag 0x31) or null. */
const uint8_t* Vorel_signerInfo_issuerName(const void* signerInfo);
const uint8_t* Vorel_signerInfo_auth(const void* signerInfo);
const uint8_t* Vorel_signerInfo_unauth(const void* signerInfo);
/* The serial number's content length, *content pointed at it. */
int32_t Vorel_signerInfo_serialNumber(const void* signerInfo, const uint8_t** content);
/* 1 verified, 0 not checked yet, or the negative code of the last check. */
int32_t Vorel_signerInfo_status(const void* signerInfo);

/* ---- PKCS #7 ----
 * Content types: 1 data, 2 signedData, 3 envelopedData, 4
 * signedAndEnvelopedData, 5 digestedData, 6 encryptedData. */

/* The message's content type; VOREL_ERR_INVALID for another, VOREL_ERR_TRUNCATED
 * when it is no ContentInfo, VOREL_ERR_BAD_ARGUMENT for no message. */
int32_t Vorel_p7_contentType(const uint8_t* message, int32_t length);
/* Decodes a message into a new store (type 81) with its certificates,
 * revocation lists and signer information; context: a software context or a
 * key entry made in one. The content type, 0 for an empty store (no
 * message), or the first error (no store then). */
int32_t Vorel_p7(void** out, void* context, const uint8_t* message, int32_t length);
/* Decodes a signedData message and verifies each signer; the number that
 * verified. Each signer's status: 1, VOREL_ERR_NOT_FOUND (no certificate in
 * the message or in extra), VOREL_ERR_REVOKED, VOREL_ERR_HASH_KIND, or
 * VOREL_ERR_SIGNATURE (signature, messageDigest or contentType wrong).
 * VOREL_ERR_PKCS7 for another content type. With decoded, the message's
 * store goes there; otherwise it is disposed. */
int32_t Vorel_p7_verify(void* context, const uint8_t* message, int32_t length, void* extra, void** decoded);
/* Builds a signedData message from the store's signer information (each
 * signing with its key, or its certificate's private key), certificates and
 * revocation lists. flags bit 4: content is raw data, wrapped as data;
 * otherwise it is a ContentInfo. The message length, (size - length) when
 * out is null or too small (for DSA signers, whose signatures vary in
 * length, counted with the longest they can be, so a buffer of that size
 * always takes the next call's message), VOREL_ERR_BAD_ARGUMENT, VOREL_ERR_NOT_FOUND (a
 * signer without a private key), VOREL_ERR_HASH_KIND, VOREL_ERR_ARMOUR (a
 * signer without a supported hash). */
int32_t Vorel_p7_sign(void* token, const uint8_t* content, int32_t contentLength, uint8_t* out, int32_t size,
                      int32_t flags);
/* A data ContentInfo around content (none: the type alone); its length,
 * (size - length) when out is null or too small, VOREL_ERR_BAD_ARGUMENT. */
int32_t Vorel_p7_data(const uint8_t* content, int32_t length, uint8_t* out, int32_t size);
/* The inner content of a data, signedData or digestedData message: its
 * length (0 and a null *content when there is none, as in a detached
 * signature), *content pointed into the message, *innerType (may be null)
 * the inner content type. flags bits 0-3: the content type required, 0 any
 * (VOREL_ERR_WRONG_TYPE for another). VOREL_ERR_PKCS7 for enveloped and
 * encrypted messages. */
int32_t Vorel_p7_extract(const uint8_t* message, int32_t length, const uint8_t** content, int32_t* innerType,
                         int32_t flags);

/* ---- PKCS #12 ----
 * Passwords are used as the bytes given. Every writer derives its keys from
 * the password's BMPString form with a two-byte terminator ("test" is
 * 00 74 00 65 00 73 00 74 00 00), so callers pass that form. */

/* (key length, IV length) of the algorithms 1.2.840.113549.1.12.1.1 to .6;
 * the triple-DES ones (.3 and .4) are the ones that decrypt. */
extern const int32_t P12_ALGINFOS[6][2];
/* The key derivation with SHA-1 of purpose 1 (key) or 2 (IV) into out; for
 * purpose 3 the derived 20-byte key gives the HMAC-SHA-1 of data (at most 20
 * bytes of it written). 0, VOREL_ERR_BAD_ARGUMENT. */
int32_t p12_pbe(uint8_t* out, int32_t length, int32_t iterations, int32_t purpose, const uint8_t* password,
                int32_t passwordLength, const uint8_t* salt, int32_t saltLength, const uint8_t* data,
                int32_t dataLength);
/* Decodes a PFX whose length comes from its own header into a new store
 * (type 80). 0; VOREL_ERR_DECODE (version other than 3, an iteration count
 * outside 1 to 2^24), VOREL_ERR_INVALID (content other than data, a MAC
 * other than SHA-1, a part or key encrypted other than with triple DES),
 * VOREL_ERR_INTEGRITY (wrong password), VOREL_ERR_BAD_PADDING, scan and
 * import errors, membership conflicts. A shrouded key of an algorithm this
 * library does not have is kept as a blob of its bag. */
int32_t Vorel_p12(void** out, void* context, const uint8_t* pfx, const uint8_t* password, int32_t passwordLength);
/* The MAC's iteration count, the number of encrypted parts and the number
 * of bags. 0, VOREL_ERR_WRONG_TYPE. */
int32_t Vorel_p12_info(const void* token, int32_t* macIterations, int32_t* encryptedParts, int32_t* bags);

/* ---- Block ciphers ----
 * direction 0 encrypts, anything else decrypts. A null chain runs ECB, else
 * CBC with chain left holding the last cipher-text block. A null out runs
 * the blocks and writes nothing. in and out may be the same buffer. A length
 * of 0 runs nothing and returns the block size. */
typedef int32_t (*Vorel_cipherFunction)(const void* key, int32_t direction, uint8_t* chain,
                                        const uint8_t* in, uint8_t* out, int32_t length);

/* Key length and block size 16, 24 or 32, flags 0. 0, VOREL_ERR_BAD_ARGUMENT
 * (nothing touched), VOREL_ERR_NO_MEMORY. */
int32_t Vorel_aesKey(void** out, void* context, int32_t flags, const uint8_t* key, int32_t keyLength,
                     int32_t blockSize);
/* The block size, or VOREL_ERR_BAD_ARGUMENT for another object or a length
 * that is not a whole number of blocks. */
int32_t Vorel_aes(const void* key, int32_t direction, uint8_t* chain, const uint8_t* in, uint8_t* out,
                  int32_t length);
/* Key length 8 (DES), 16 or 24 (triple DES); flags are not used; parity
 * bits are ignored. 0, VOREL_ERR_BAD_ARGUMENT, VOREL_ERR_NO_MEMORY. */
int32_t Vorel_desKey(void** out, void* context, int32_t flags, const uint8_t* key, int32_t keyLength);
/* 8, or VOREL_ERR_BAD_ARGUMENT. */
int32_t Vorel_des(const void* key, int32_t direction, uint8_t* chain, const uint8_t* in, uint8_t* out,
                  int32_t length);

/* Stream modes: bit 0 decrypts, 0x10 adds PKCS #7 padding. */
enum {
    VOREL_CIPHER_ENCRYPT = 0x00,
    VOREL_CIPHER_DECRYPT = 0x01,
    VOREL_CIPHER_PAD_ENCRYPT = 0x10,
    VOREL_CIPHER_PAD_DECRYPT = 0x11
};

/* A cipher stream: CBC over whole blocks with partial input held back. */
typedef struct Vorel_cipher {
    uint8_t partial[32];
    uint8_t chain[32];
    int32_t mode;
    int32_t blockSize; /* negative: the cipher function's refusal of the key */
    int32_t held;
    void* key; /* one reference owned by the record */
    Vorel_cipherFunction cipher;
} Vorel_cipher;

/* Takes over the caller's reference to key; mode 0x10, zero chaining value.
 * Returns 0, or the cipher function's refusal of the key (also kept in the
 * record and returned by every later update and finish). */
int32_t Vorel_cipherInit(Vorel_cipher* record, void* key, Vorel_cipherFunction cipher);
/* Sets the mode (0, 1, 0x10 or 0x11), empties the partial block and copies
 * the chaining value in (null: zeros). 0 or VOREL_ERR_BAD_ARGUMENT. */
int32_t Vorel_cipherReset(Vorel_cipher* record, int32_t mode, const uint8_t* chain);
/* Bytes written to out (at most length plus one block), or an error. */
int32_t Vorel_cipherUpdate(Vorel_cipher* record, const uint8_t* in, int32_t length, uint8_t* out);
/* Bytes written to out (at most one block), VOREL_ERR_INCOMPLETE without a
 * whole final block, VOREL_ERR_BAD_PADDING (nothing written). */
int32_t Vorel_cipherFinish(Vorel_cipher* record, uint8_t* out);
/* Releases the record's key reference. */
void Vorel_cipherDispose(Vorel_cipher* record);

/* ---- Digests ----
 * Start functions: make or reset *handle as a state of their algorithm and
 * return the digest length (16, 20, 32, 48, 64), or VOREL_ERR_NO_MEMORY.
 * A state of the function's own type is reset in place, context unchanged.
 *
 * Digest functions: with out null, absorb data (a whole number of blocks)
 * into state and return the block size (64, or 128 for SHA-384/512). With
 * out given, write the digest of what state absorbed followed by data (any
 * length) and return the digest length; state does not change, so it can
 * absorb more. A null state stands for a fresh one (a one-shot digest).
 * VOREL_ERR_BAD_ARGUMENT for a misaligned absorb or a state of another type,
 * and nothing changes. Vorel_md5 also takes type 90, Vorel_sha type 89. */
typedef int32_t (*Vorel_digestStart)(void** handle, void* context);
typedef int32_t (*Vorel_digestFunction)(void* state, const uint8_t* data, int32_t length, uint8_t* out);

int32_t Vorel_md5Init(void** handle, void* context);
int32_t Vorel_shaInit(void** handle, void* context);
int32_t Vorel_sha256Init(void** handle, void* context);
int32_t Vorel_sha384Init(void** handle, void* context);
int32_t Vorel_sha512Init(void** handle, void* context);
int32_t Vorel_md5(void* state, const uint8_t* data, int32_t length, uint8_t* out);
int32_t Vorel_sha(void* state, const uint8_t* data, int32_t length, uint8_t* out);
int32_t Vorel_sha256(void* state, const uint8_t* data, int32_t length, uint8_t* out);
int32_t Vorel_sha384(void* state, const uint8_t* data, int32_t length, uint8_t* out);
int32_t Vorel_sha512(void* state, const uint8_t* data, int32_t length, uint8_t* out);

/* The MD5 digest followed by the SHA-1 digest (36 bytes). Init returns 36;
 * Vorel_md5sha returns 36 with out, 64 without, or the first error. */
int32_t Vorel_md5shaInit(void** handle, void* context);
int32_t Vorel_md5sha(void* pair, const uint8_t* data, int32_t length, uint8_t* out);
void md5sha_disposeHook(void* body);

/* HMAC kinds. */
enum {
    VOREL_HASH_MD5 = 2,
    VOREL_HASH_SHA1 = 3,
    VOREL_HASH_SHA256 = 4,
    VOREL_HASH_SHA384 = 5,
    VOREL_HASH_SHA512 = 6
};

/* Makes or reuses *handle as an HMAC (type 38 + kind) over key. Returns the
 * digest length, VOREL_ERR_HASH_KIND (nothing made), VOREL_ERR_NO_MEMORY. */
int32_t Vorel_hmacInit(void** handle, void* context, int32_t kind, const uint8_t* key, int32_t keyLength);
/* As a digest function: absorb whole blocks (out null, returns the block
 * size) or write the HMAC of everything absorbed and data (the digest
 * length); VOREL_ERR_BAD_ARGUMENT for an object that is no HMAC. */
int32_t Vorel_hmac(void* hmac, const uint8_t* data, int32_t length, uint8_t* out);
void hmac_disposeHook(void* body);

/* ---- RSA (keys of types 8 and 9) ----
 * Flags: bits 0-2 the hash number (0 none, 1 none and refused by v1.5
 * signatures, 2 MD5, 3 SHA-1, 4 SHA-256, 5 SHA-384, 6 SHA-512, 7 MD5 and
 * SHA-1), bits 5-7 the format (0x00 none, 0x20 PKCS #1 v1.5, 0x40 ISO/IEC
 * 9796-1 for signatures, 0x60 OAEP with SHA-1, MGF1-SHA-1 and an empty
 * label for encryption), 0x1000 hashes the data first. Every function
 * returns k (the modulus length in bytes) when out is null. Randomness comes
 * from the key's context, which must then be a software context. */

/* The public exponents 3 and 65537 as DER INTEGERs, for key generation. */
extern const uint8_t Vorel_RSA_PUB_EXP_3[3];
extern const uint8_t Vorel_RSA_PUB_EXP_FERMAT4[5];

/* XORs MGF1 with SHA-1 of seed into out. */
void _Vorel_MGF1(uint8_t* out, int32_t outLength, const uint8_t* seed, int32_t seedLength);
/* The raw operation on k bytes at in, k bytes to out (may be in): operation
 * bit 0 private, 0x40 the ISO/IEC 9796-1 rule. 0, VOREL_ERR_BAD_ARGUMENT for
 * an input not below the modulus, VOREL_ERR_WRONG_TYPE for a private
 * operation with a public key. */
int32_t _Vorel_rsa(const void* key, int32_t operation, uint8_t* out, const uint8_t* in);
/* k bytes to out. v1.5 takes at most k - 12 bytes (else
 * VOREL_ERR_OPERATION), OAEP k - 42 (else VOREL_ERR_INCOMPLETE); an
 * unformatted input must be below the modulus. */
int32_t Vorel_rsaEncrypt(const void* key, int32_t format, int32_t unused, const uint8_t* in, int32_t length,
                         uint8_t* out);
/* A private key; length must be k (else VOREL_ERR_OPERATION). The plain
 * length at the start of out (k bytes of room): a failed v1.5 padding gives
 * 0, a failed OAEP padding VOREL_ERR_BAD_PADDING. */
int32_t Vorel_rsaDecrypt(const void* key, int32_t format, int32_t unused, const uint8_t* in, int32_t length,
                         uint8_t* out);
/* A private key; k bytes of signature to out. */
int32_t Vorel_rsaSign(const void* key, int32_t flags, int32_t unused, const uint8_t* data, int32_t length,
                      uint8_t* out);
/* 1 valid, 0 not (also for a signature whose length is not k), or an error
 * for bad flags and keys. */
int32_t Vorel_rsaVerify(const void* key, int32_t flags, int32_t unused, const uint8_t* data, int32_t length,
                        const uint8_t* signature, int32_t signatureLength, int32_t unused2);
/* A private key (type 9) of bits bits (even, above 32, at most 16384) with
 * the DER INTEGER exponent. 0, VOREL_ERR_BAD_ARGUMENT, VOREL_ERR_NO_MEMORY,
 * the generator's error. */
int32_t Vorel_rsaKeyGen(void** out, void* context, int32_t bits, const uint8_t* exponent);

/* ---- DSA (types 11-13) and Diffie-Hellman (types 15-17) ----
 * Sizes: at least 512 bits, a multiple of 64, at most 10000; bit 15 (room
 * for a private key) is accepted. Randomness comes from the given context
 * or the key's; it must be a software context. */

/* DSA parameters (type 11) with SHA-1 from a seed. seed (20 bytes) and
 * counter go together: *counter -2 uses the seed, another negative value
 * draws one (seed and counter reached written back), >= 0 regenerates from
 * both (VOREL_ERR_BAD_PADDING when they do not give the primes). 0,
 * VOREL_ERR_BAD_ARGUMENT, VOREL_ERR_NO_MEMORY, the generator's error. */
int32_t Vorel_dsaParamGen(void** out, void* context, int32_t bits, uint8_t* seed, int32_t* counter);
/* A private key (type 13) over params (made in context, not *out) or over
 * new parameters of bits bits. */
int32_t Vorel_dsaKeyGen(void** out, void* context, const void* params, int32_t bits);
/* flags bits 0-1: 1 hashes data with SHA-1, 0 takes it as the 20-byte
 * digest; bit 2 DER form. The signature length (40 raw, at most 48 DER;
 * 40 or 48 with out null), VOREL_ERR_WRONG_TYPE, VOREL_ERR_BAD_ARGUMENT. */
int32_t Vorel_dsaSign(const void* key, int32_t flags, int32_t unused, const uint8_t* data, int32_t length,
                      uint8_t* out);
/* 1 valid, 0 not (also malformed signatures and bad flags),
 * VOREL_ERR_WRONG_TYPE for a key of another type. */
int32_t Vorel_dsaVerify(const void* key, int32_t flags, int32_t unused, const uint8_t* data, int32_t length,
                        const uint8_t* signature, int32_t signatureLength, int32_t unused2);

/* The last three bytes of the built-in primes (all other bytes FF; g = 7)
 * of 512, 1024 and 2048 bits, selected by sizes -1, -2, -3. */
extern const uint8_t LSB_PRIMES[3][3];
/* A built-in group as type 15, or as type 17 with a new key pair. */
int32_t builtParameters(void** out, void* context, int32_t type, int32_t size);
/* Parameters (type 15): a built-in group for -1 to -3, else generated as
 * DSA's. */
int32_t Vorel_dhParamGen(void** out, void* context, int32_t bits);
/* A private key (type 17): a built-in group for params null and bits < 0,
 * else as Vorel_dsaKeyGen. */
int32_t Vorel_dhKeyGen(void** out, void* context, const void* params, int32_t bits);
/* With peer: the shared value peer^x mod p as k bytes (a private key; peer
 * at most k bytes and 1 < peer < p - 1, else VOREL_ERR_BAD_ARGUMENT).
 * Without: the public value y as k bytes (computed first for a private key
 * that has none). k or an error. */
int32_t Vorel_dh(void* key, const uint8_t* peer, int32_t peerLength, uint8_t* out);

/* ---- Keys: import, export and material ----
 * Kinds: 1 RSAPrivateKey, 2 PrivateKeyInfo (version 0), 3
 * SubjectPublicKeyInfo, 4 the key of a signed public key and challenge, 5 of
 * a certification request, 6 of a certificate, 7 DSA or Diffie-Hellman
 * parameters as an AlgorithmIdentifier, 8 integers each behind a two-byte
 * big-endian length (RSA: modulus and exponent; Diffie-Hellman: p, g, y).
 * DSA and Diffie-Hellman come in kinds 2, 3 and 7 only. */

/* The AlgorithmIdentifiers with NULL parameters, and the INTEGER 0. */
extern const uint8_t AlgId_rsaEncryption[15];
extern const uint8_t AlgId_x9_57_dsa[13];
extern const uint8_t AlgId_dhKeyAgreement[15];
extern const uint8_t ASN1_v0[3];

/* Imports a key of kind from der (length, or negative to read it from the
 * header; kind 8 needs it). 0, VOREL_ERR_BAD_ARGUMENT (no data, not a
 * software context, kind outside 1-8 or unsuited to the algorithm, RSA
 * modulus above 16384 bits), VOREL_ERR_DECODE (version), VOREL_ERR_INVALID
 * (algorithm), VOREL_ERR_INCOMPLETE (implausible DSA or Diffie-Hellman
 * values, a kind-8 field past the end), VOREL_ERR_BAD_PADDING (inconsistent
 * RSA material), the scanner's codes. The handle is null on failure. */
int32_t Vorel_importKey(void** out, void* context, int32_t kind, const uint8_t* der, int32_t length);
/* Writes the key in kind's form (1, 2, 3, 7 or 8) to out: its length,
 * size - length when out is too small (size 0: minus the length),
 * VOREL_ERR_BAD_ARGUMENT (negative size), VOREL_ERR_ARMOUR (kind unsuited
 * to the key), VOREL_ERR_EXPORT (not a key), VOREL_ERR_WRONG_TYPE (kind 8
 * of a DSA object). */
int32_t Vorel_exportKey(const void* key, int32_t kind, uint8_t* out, int32_t size);

/* One integer of key material: big-endian content bytes (maybe a leading
 * 00); null and 0 when absent. */
typedef struct Vorel_keyInteger {
    const uint8_t* bytes;
    int32_t length;
} Vorel_keyInteger;

/* Material kinds and their integers: 0 (PrivateKeyInfo, or a bare
 * RSAPrivateKey when decoding) and 4 (RSAPrivateKey) n, e, d, p, q, dp, dq,
 * qInv; 1 (SubjectPublicKeyInfo) n, e; DSA 16 (PrivateKeyInfo) p, q, g, x,
 * 17 (SubjectPublicKeyInfo) p, q, g, y, 18 (parameters) p, q, g;
 * Diffie-Hellman 32 p, g, x, 33 p, g, y, 34 p, g. */
enum { VOREL_MATERIAL_MAX_INTEGERS = 8 };
/* The kind of the first form that matches der (length negative: from the
 * header), integers filled (8 entries; unused ones null), or
 * VOREL_ERR_BAD_PADDING. The integers point into der. */
int32_t Vorel_key_decodeMaterial(const uint8_t* der, int32_t length, Vorel_keyInteger* integers);
/* Formats kind's encoding of integers backwards from offset (as
 * Vorel_asn1_format); VOREL_ERR_BAD_ARGUMENT for another kind. */
int32_t Vorel_key_encodeMaterial(int32_t kind, uint8_t* buffer, int32_t offset, const Vorel_keyInteger* integers);

/* ---- Certificates (type 74) and revocation lists (type 76) ----
 * Elements given without a length carry it in their own header: the caller
 * vouches that the element is whole. */

/* Decodes a DER certificate: 0, VOREL_ERR_BAD_ARGUMENT (not a software
 * context, no data), the scanner's and key import's codes, VOREL_ERR_NO_MEMORY. */
int32_t Vorel_cert(void** out, void* context, const uint8_t* der);
void cert_disposeHook(void* body);
/* Accessors: null (0 for the counts) for another type. Names and the
 * encoding come with their headers. */
void* Vorel_cert_subjectPublicKey(const void* cert);
void* Vorel_cert_subjectPrivateKey(const void* cert);
void* Vorel_cert_signer(const void* cert);
const uint8_t* Vorel_cert_issuerName(const void* cert);
const uint8_t* Vorel_cert_subjectName(const void* cert);
const uint8_t* Vorel_cert_encoding(const void* cert);
/* The serial number's content length, *content set when asked. */
int32_t Vorel_cert_serialNumber(const void* cert, const uint8_t** content);
/* The validity texts YYYYMMDDHHMMSS (UTC). 0 or VOREL_ERR_WRONG_TYPE. */
int32_t Vorel_cert_validity(const void* cert, const char** notBefore, const char** notAfter);
int32_t Vorel_cert_setTrust(void* cert, int32_t value);
int32_t Vorel_cert_trust(const void* cert);
/* The MD5 (hash 2, 16 bytes) or SHA-1 (hash 3, 20 bytes) digest of the
 * encoding: its length, VOREL_ERR_BAD_ARGUMENT, VOREL_ERR_WRONG_TYPE. */
int32_t Vorel_cert_fingerprint(const void* cert, int32_t hash, uint8_t* out);
/* 1 when key (or a key entry's key) pairs with the subject public key,
 * linked as the subject private key when none is; else 0. */
int32_t Vorel_cert_matchingKey(void* cert, void* key);
/* 1 when issuer signed cert (then linked as its signer under the key-store
 * rules), 0 when not, or Vorel_x509_verify's error. */
int32_t Vorel_cert_isSignerOf(void* issuer, void* cert);
/* Extension readers: 1 or a length, 0 without the extension,
 * VOREL_ERR_WRONG_TYPE, a scan error. *critical is the BOOLEAN's content
 * byte (255 for true) or 0. */
int32_t Vorel_cert_extnBasicConstraints(const void* cert, int32_t* critical, int32_t* cA, int32_t* pathLength);
int32_t Vorel_cert_extnSubjectKeyIdentifier(const void* cert, int32_t* critical, uint8_t* out);
/* The usage bits: the first content byte, 256 more for decipherOnly. */
int32_t Vorel_cert_extnKeyUsage(const void* cert, int32_t* critical, int32_t* bits);
int32_t Vorel_cert_extnAuthKeyIdentifier(const void* cert, int32_t* critical, uint8_t* out);

/* Verifies a signed X.509 structure (certificate, list, request) with key or
 * a certificate's public key: 1 valid, 0 not, VOREL_ERR_INVALID (algorithm
 * not known), VOREL_ERR_BAD_ARGUMENT (MD2), VOREL_ERR_WRONG_TYPE, scan errors. */
int32_t Vorel_x509_verify(const void* key, const uint8_t* signedElement);
/* Signs a to-be-signed element with an RSA (flags 0x22 MD5 or 0x23 SHA-1,
 * PKCS #1 v1.5) or DSA private key, or a certificate's private key, and
 * formats the signed structure backwards from offset (as
 * Vorel_asn1_format). */
int32_t Vorel_x509_sign(const void* key, int32_t flags, int32_t argument, const uint8_t* toBeSigned, uint8_t* buffer,
                        int32_t offset);

/* Decodes a DER revocation list: 0, VOREL_ERR_DECODE (version other than
 * v2), VOREL_ERR_REVOCATION (inner and outer algorithms differ), the
 * scanner's codes. */
int32_t Vorel_crl(void** out, void* context, const uint8_t* der);
void crl_disposeHook(void* body);
const uint8_t* Vorel_crl_issuerName(const void* crl);

/* ---- Certification requests (PKCS #10) ---- */

/* Formats and signs a request for subject (a Name) with key's public part;
 * attributes (an element whose content becomes the [0] field) may be null.
 * As Vorel_x509_sign. */
int32_t Vorel_p10_encodeAndSign(const void* key, int32_t flags, int32_t argument, const uint8_t* subject,
                                const uint8_t* attributes, uint8_t* buffer, int32_t offset);
/* Imports the request's key into *out and verifies its signature: 1 (the
 * subject Name and its length given back), 0, or an error. */
int32_t Vorel_p10_decodeAndVerify(void** out, void* context, const uint8_t** subject, int32_t* subjectLength,
                                  const uint8_t* request);

/* A digest stream: input of any length, whole blocks absorbed as they fill. */
typedef struct Vorel_digest {
    uint8_t partial[128];
    int32_t held;
    int32_t blockSize;
    int32_t digestLength;
    void* state; /* owned by the record */
    Vorel_digestStart start;
    Vorel_digestFunction digest;
} Vorel_digest;

/* 0 or the start function's error. */
int32_t Vorel_digestInit(Vorel_digest* record, void* context, Vorel_digestStart start, Vorel_digestFunction digest);
/* Starts again; the start function's result. */
int32_t Vorel_digestReset(Vorel_digest* record);
/* 0 or the digest function's error. */
int32_t Vorel_digestUpdate(Vorel_digest* record, const uint8_t* data, int32_t length);
/* Writes the digest so far (the record can take more input) and returns its length. */
int32_t Vorel_digestFinish(Vorel_digest* record, uint8_t* out);
void Vorel_digestDispose(Vorel_digest* record);

#ifdef __cplusplus
}
#endif

#endif
