/*
 * Decrypts a framed buffer in two layers. pexa_aes256_decrypt_message checks the arguments and the
 * key type and clears the output on failure; pexa__aes256_decrypt_framed parses the header,
 * decrypts into a buffer as long as the cipher text and copies the real text into one of exact
 * length. The working steps run only while rc is 0, so the first error is the one returned.
 */
#include <cstdlib>
#include <cstring>

#include "pexa_crypto.h"
#include "pexa_lib.h"

namespace {

constexpr uint32_t kHeader = 5;  // version byte and plain length
constexpr uint32_t kBlock = 16;

void clear(sec_buffer_s* out) {
    out->length = 0;
    out->value = nullptr;
}

// allocated must be the size given to malloc, since the whole block, padding included, is wiped
// before it is freed.
void discard(sec_buffer_s* out, uint32_t allocated) {
    explicit_bzero(out->value, allocated);
    free(out->value);
    clear(out);
}

}  // namespace

int pexa_aes256_decrypt_message(const sec_key_s* key, const sec_buffer_s* in, sec_buffer_s* out) {
    int level = pexa__api_level();
    pexa__trace_entry(level, 243, 244, key, in, out, in != nullptr ? in->length : 0);
    int rc = pexa__check_args("pexa_aes256_decrypt_message", key, in, out);
    if (rc == 0 && key->type != PEXA_KEY_AES256) rc = pexa__post_bad_key(key->type);
    if (rc == 0) rc = pexa__aes256_decrypt_framed(key, in, out);
    // The framed routine leaves out untouched when it refuses the header, so the clearing here is
    // what gives the caller a null value.
    if (rc != 0 && out != nullptr) clear(out);
    pexa__trace_exit(level, 246, 247, rc);
    return rc;
}

int pexa__aes256_decrypt_framed(const sec_key_s* key, const sec_buffer_s* in, sec_buffer_s* out) {
    static const char routine[] = "pexa_aes256_decrypt_message2";
    int level = pexa__api_level();
    pexa__trace_entry(level, 277, 278, key, in, out, in->length);
    // A total of 37 passes the length test, with 5 header bytes and 32 of cipher text; 36 leaves
    // 31 and is refused.
    const uint32_t total = in->length;
    const unsigned char* v = in->value;
    int rc = 0;
    // total < 6 first: total - 5 is unsigned.
    if (total < kHeader + 1 || v[0] != 1 || (total - kHeader) % kBlock != 0) rc = pexa__post_buffer(routine, total);
    uint32_t plain = 0;
    if (rc == 0) {
        plain = static_cast<uint32_t>(v[1]) << 24 | static_cast<uint32_t>(v[2]) << 16 |
                static_cast<uint32_t>(v[3]) << 8 | v[4];
        // More plain bytes than cipher text would be read past the output.
        if (plain > total - kHeader) rc = pexa__post_buffer(routine, total);
    }
    // Wraps when total is below 5, but it is used only while rc is 0, which rules that out.
    const uint32_t size = total - kHeader;
    if (rc == 0) {
        out->value = static_cast<unsigned char*>(malloc(size));
        if (out->value == nullptr) {
            clear(out);
            rc = pexa__post_no_memory(routine, size);
        } else {
            out->length = size;
        }
    }
    if (rc == 0) {
        rc = pexa__aes256_cbc_decrypt(key, v + kHeader, out->value, size);
        if (rc != 0) discard(out, size);
    }
    if (rc == 0) {
        // Shrunk by a copy, so the padding and the old block are wiped rather
        // than left behind by realloc; no allocation at all for an empty text.
        unsigned char* shrunk = plain > 0 ? static_cast<unsigned char*>(malloc(plain)) : nullptr;
        if (plain > 0 && shrunk == nullptr) {
            discard(out, size);
            rc = pexa__post_no_memory(routine, plain);
        } else {
            if (plain > 0) memcpy(shrunk, out->value, plain);
            // Resets out as well, so the new pointer and length have to be stored after it.
            discard(out, size);
            out->value = shrunk;
            out->length = plain;
        }
    }
    pexa__trace_exit(level, 280, 281, rc);
    return rc;
}
