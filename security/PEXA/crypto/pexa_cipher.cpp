#include <cstring>

#include "pexa_crypto.h"
#include "pexa_lib.h"
#include "vorel.h"

int pexa__aes256_cbc_decrypt(const sec_key_s* key, const unsigned char* cipher, unsigned char* plain,
                             uint32_t length) {
    int level = pexa__api_level();
    pexa__trace_entry(level, 174, 175, key, cipher, plain, length);
    // The stored format uses the key as its own initialisation vector.
    unsigned char chain[32] = {};
    memcpy(chain, key->value, key->length < sizeof chain ? key->length : sizeof chain);
    int32_t result = Vorel_aes(key->schedule, 1, chain, cipher, plain, static_cast<int32_t>(length));
    explicit_bzero(chain, sizeof chain);
    int rc = 0;
    // The catalogue's text names the line of the original call site.
    if (result < 0) rc = pexa__post_crypto("Vorel_aes", result, __FILE__, 81);
    pexa__trace_exit(level, 177, 178, rc);
    return rc;
}
