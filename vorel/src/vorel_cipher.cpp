// The cipher stream: whole blocks in CBC through any cipher function, with
// partial input held back and optional PKCS #7 padding.
#include <cstring>

#include "vorel_internal.h"

namespace {

bool padded(const Vorel_cipher* r) { return ((r->mode >> 4) & 0xF) == 1; }

bool decrypting(const Vorel_cipher* r) { return (r->mode & 1) != 0; }

// Runs length bytes through the record's cipher in CBC; 0 or the cipher's error.
int32_t runBlocks(Vorel_cipher* r, const uint8_t* in, uint8_t* out, int32_t length) {
    if (length == 0) return 0;
    int32_t rc = r->cipher(r->key, r->mode & 1, r->chain, in, out, length);
    return rc < 0 ? rc : 0;
}

}  // namespace

extern "C" {

int32_t Vorel_cipherInit(Vorel_cipher* record, void* key, Vorel_cipherFunction cipher) {
    if (record == nullptr || cipher == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    record->mode = VOREL_CIPHER_PAD_ENCRYPT;
    record->held = 0;
    record->key = key;
    record->cipher = cipher;
    std::memset(record->partial, 0, sizeof record->partial);
    std::memset(record->chain, 0, sizeof record->chain);
    int32_t bs = cipher(key, 0, nullptr, nullptr, nullptr, 0);
    // A refused key keeps its code here, so later calls return it instead of
    // reducing lengths modulo a block size that is not one; a block larger
    // than the record's buffers is refused too.
    if (bs == 0 || bs > static_cast<int32_t>(sizeof record->partial)) bs = VOREL_ERR_BAD_ARGUMENT;
    record->blockSize = bs;
    return bs < 0 ? bs : 0;
}

int32_t Vorel_cipherReset(Vorel_cipher* record, int32_t mode, const uint8_t* chain) {
    if (record == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    if (record->blockSize < 0) return record->blockSize;
    if (mode != VOREL_CIPHER_ENCRYPT && mode != VOREL_CIPHER_DECRYPT && mode != VOREL_CIPHER_PAD_ENCRYPT &&
        mode != VOREL_CIPHER_PAD_DECRYPT)
        return VOREL_ERR_BAD_ARGUMENT;
    record->mode = mode;
    record->held = 0;
    explicit_bzero(record->partial, sizeof record->partial);
    if (chain != nullptr)
        std::memcpy(record->chain, chain, static_cast<size_t>(record->blockSize));
    else
        std::memset(record->chain, 0, sizeof record->chain);
    return 0;
}

int32_t Vorel_cipherUpdate(Vorel_cipher* record, const uint8_t* in, int32_t length, uint8_t* out) {
    if (record == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t d = record->blockSize;
    if (d < 0) return d;
    if (length < 0 || (length > 0 && in == nullptr)) return VOREL_ERR_BAD_ARGUMENT;
    int32_t h = record->held;
    if (h > 0 && h < d) {
        int32_t missing = d - h;
        if (length < missing) {
            if (length > 0) std::memcpy(record->partial + h, in, static_cast<size_t>(length));
            record->held = h + length;
            return 0;
        }
        std::memcpy(record->partial + h, in, static_cast<size_t>(missing));
        h = d;
        in += missing;
        length -= missing;
    }
    int32_t n = length % d;
    int32_t written = 0;
    if (decrypting(record) && padded(record)) {
        // The last whole block may carry the padding: keep it for finish.
        if (length == 0) {
            record->held = h;
            return 0;
        }
        if (n == 0) n = d;
    }
    if (h == d) {
        int32_t rc = runBlocks(record, record->partial, out, d);
        if (rc < 0) return rc;
        written = d;
    }
    int32_t rc = runBlocks(record, in, out == nullptr ? nullptr : out + written, length - n);
    if (rc < 0) return rc;
    written += length - n;
    if (n > 0) std::memcpy(record->partial, in + (length - n), static_cast<size_t>(n));
    record->held = n;
    return written;
}

int32_t Vorel_cipherFinish(Vorel_cipher* record, uint8_t* out) {
    if (record == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t d = record->blockSize;
    if (d < 0) return d;
    const int32_t h = record->held;
    if (!padded(record)) return h == 0 ? 0 : VOREL_ERR_INCOMPLETE;
    if (!decrypting(record)) {
        std::memset(record->partial + h, d - h, static_cast<size_t>(d - h));
        int32_t rc = runBlocks(record, record->partial, out, d);
        if (rc < 0) return rc;
        record->held = 0;
        explicit_bzero(record->partial, sizeof record->partial);
        return d;
    }
    if (h != d) return VOREL_ERR_INCOMPLETE;
    int32_t rc = runBlocks(record, record->partial, record->partial, d);
    if (rc < 0) return rc;
    const int32_t v = record->partial[d - 1];
    bool good = v >= 1 && v <= d;
    // Every pad byte is looked at, whatever the first mismatch.
    uint8_t diff = 0;
    for (int32_t i = d - (good ? v : 0); i < d; ++i) diff |= static_cast<uint8_t>(record->partial[i] ^ v);
    good = good && diff == 0;
    int32_t plain = good ? d - v : VOREL_ERR_BAD_PADDING;
    if (good && out != nullptr) std::memcpy(out, record->partial, static_cast<size_t>(plain));
    record->held = 0;
    explicit_bzero(record->partial, sizeof record->partial);
    return plain;
}

void Vorel_cipherDispose(Vorel_cipher* record) {
    if (record != nullptr) Vorel_dispose(&record->key);
}

}  // extern "C"
