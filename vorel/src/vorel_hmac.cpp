// HMAC over the five digests, and the digest stream record.
#include <cstring>

#include "vorel_internal.h"

namespace {

// Computes HMAC from two running digest states and, separately, buffers a stream for any digest
// given as a pair of functions. Vorel_hmacInit picks a digest by kind and feeds each state one
// block of masked key; Vorel_hmac then adds data to the inner state and, when given an output,
// passes the inner result through the outer one. The stream record must be initialised before use,
// takes data in pieces of any size, and hands over whole blocks until the finish supplies the
// remainder.
struct HashKind {
    Vorel_digestStart start;
    Vorel_digestFunction digest;
    int32_t block;
};

// Indexed by kind - 2.
const HashKind kinds[5] = {
    {Vorel_md5Init, Vorel_md5, 64},        {Vorel_shaInit, Vorel_sha, 64},
    {Vorel_sha256Init, Vorel_sha256, 64},  {Vorel_sha384Init, Vorel_sha384, 128},
    {Vorel_sha512Init, Vorel_sha512, 128},
};

bool isHmac(const void* obj) { return obj != nullptr && vorel::parentOf(vorel::typeOf(obj)) == VOREL_TYPE_HMAC; }

}  // namespace

extern "C" {

int32_t Vorel_hmacInit(void** handle, void* context, int32_t kind, const uint8_t* key, int32_t keyLength) {
    if (kind < VOREL_HASH_MD5 || kind > VOREL_HASH_SHA512) return VOREL_ERR_HASH_KIND;
    if (handle == nullptr || keyLength < 0 || (keyLength > 0 && key == nullptr)) return VOREL_ERR_BAD_ARGUMENT;
    const HashKind& hash = kinds[kind - VOREL_HASH_MD5];
    // *handle must be null or a live object, because isHmac reads its header.
    auto* body = static_cast<Vorel_hmacBody*>(*handle);
    if (isHmac(body)) {
        // Its states are restarted below; the type follows the new kind so
        // the object never reports the hash it had before.
        vorel::header(body)->type = VOREL_TYPE_HMAC + kind;
    } else {
        body = static_cast<Vorel_hmacBody*>(Vorel_new(handle, context, VOREL_TYPE_HMAC + kind, sizeof(Vorel_hmacBody)));
        if (body == nullptr) return VOREL_ERR_NO_MEMORY;
        // Cleared before start receives their addresses and before the hook can dispose them, so
        // neither meets an indeterminate pointer.
        body->inner = nullptr;
        body->outer = nullptr;
        vorel::header(body)->hook = hmac_disposeHook;
    }
    int32_t rc = hash.start(&body->inner, context);
    // The second start is skipped when the first fails, which keeps the first error code. On
    // success length is the digest length.
    int32_t length = rc < 0 ? rc : hash.start(&body->outer, context);
    if (length < 0) {
        Vorel_dispose(handle);
        return length;
    }
    body->digest = hash.digest;

    size_t block = static_cast<size_t>(hash.block);
    uint8_t pad[128] = {};
    // With SHA-256 a 100-byte key becomes its 32-byte digest and 32 zeros, while a 64-byte key is
    // used as it is.
    if (static_cast<size_t>(keyLength) > block) {
        hash.digest(nullptr, key, keyLength, pad);
    } else if (keyLength > 0) {
        std::memcpy(pad, key, static_cast<size_t>(keyLength));
    }
    for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
    hash.digest(body->inner, pad, hash.block, nullptr);
    // pad still holds key ^ 0x36, so this one xor cancels the inner mask and leaves key ^ 0x5C.
    for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5C;
    hash.digest(body->outer, pad, hash.block, nullptr);
    explicit_bzero(pad, sizeof pad);
    return length;
}

int32_t Vorel_hmac(void* hmac, const uint8_t* data, int32_t length, uint8_t* out) {
    if (!isHmac(hmac)) return VOREL_ERR_BAD_ARGUMENT;
    auto* body = static_cast<Vorel_hmacBody*>(hmac);
    if (out == nullptr) return body->digest(body->inner, data, length, nullptr);
    uint8_t inner[64];
    int32_t rc = body->digest(body->inner, data, length, inner);
    // rc is the inner digest length, 32 for SHA-256, and so the length of the outer input. After
    // an inner failure the outer state stays untouched.
    if (rc >= 0) rc = body->digest(body->outer, inner, rc, out);
    explicit_bzero(inner, sizeof inner);
    return rc;
}

void hmac_disposeHook(void* body) {
    if (body == nullptr) return;
    auto* hmac = static_cast<Vorel_hmacBody*>(body);
    Vorel_dispose(&hmac->inner);
    Vorel_dispose(&hmac->outer);
}

int32_t Vorel_digestInit(Vorel_digest* record, void* context, Vorel_digestStart start, Vorel_digestFunction digest) {
    if (record == nullptr || start == nullptr || digest == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    record->start = start;
    record->digest = digest;
    record->state = nullptr;
    record->held = 0;
    int32_t rc = start(&record->state, context);
    if (rc < 0) return rc;
    record->digestLength = rc;
    // An empty call without output returns the block size.
    rc = digest(record->state, nullptr, 0, nullptr);
    if (rc < 0) return rc;
    // The partial block holds at most 128 bytes.
    if (rc == 0 || rc > static_cast<int32_t>(sizeof record->partial)) return VOREL_ERR_BAD_ARGUMENT;
    record->blockSize = rc;
    return 0;
}

int32_t Vorel_digestReset(Vorel_digest* record) {
    if (record == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    record->held = 0;
    return record->start(&record->state, nullptr);
}

int32_t Vorel_digestUpdate(Vorel_digest* record, const uint8_t* data, int32_t length) {
    if (record == nullptr || length < 0 || (length > 0 && data == nullptr)) return VOREL_ERR_BAD_ARGUMENT;
    int32_t block = record->blockSize;
    // With 64-byte blocks, 60 bytes held and 100 arriving, 4 complete the held block, 64 go
    // straight to the digest and 32 are held.
    if (record->held > 0) {
        int32_t missing = block - record->held;
        if (length < missing) {
            std::memcpy(record->partial + record->held, data, static_cast<size_t>(length));
            record->held += length;
            return 0;
        }
        std::memcpy(record->partial + record->held, data, static_cast<size_t>(missing));
        int32_t rc = record->digest(record->state, record->partial, block, nullptr);
        if (rc < 0) return rc;
        record->held = 0;
        data += missing;
        length -= missing;
    }
    int32_t whole = length - length % block;
    if (whole > 0) {
        int32_t rc = record->digest(record->state, data, whole, nullptr);
        if (rc < 0) return rc;
    }
    if (length > whole) std::memcpy(record->partial, data + whole, static_cast<size_t>(length - whole));
    record->held = length - whole;
    return 0;
}

int32_t Vorel_digestFinish(Vorel_digest* record, uint8_t* out) {
    if (record == nullptr || out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    // Updates keep held below one block, so only the tail is left to pass. held is not cleared
    // here; call Vorel_digestReset before the next message.
    return record->digest(record->state, record->partial, record->held, out);
}

void Vorel_digestDispose(Vorel_digest* record) {
    if (record == nullptr) return;
    Vorel_dispose(&record->state);
    explicit_bzero(record->partial, sizeof record->partial);
    record->held = 0;
}

}  // extern "C"
