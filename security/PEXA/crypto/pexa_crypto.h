// Decryption of the stored passwords: version byte 1, the plain length in
// four big-endian bytes, then whole AES blocks of cipher text.
#ifndef PEXA_CRYPTO_H
#define PEXA_CRYPTO_H

#include "pexa_records.h"

// Decrypts in with an AES-256 key into out, whose value the layer allocates
// and the caller releases with sec_release_buffer. 0, or a code the layer has
// posted; then out has length 0 and no value.
int pexa_aes256_decrypt_message(const sec_key_s* key, const sec_buffer_s* in, sec_buffer_s* out);

// The framing routine and the cipher step behind it, for the layer alone.
int pexa__aes256_decrypt_framed(const sec_key_s* key, const sec_buffer_s* in, sec_buffer_s* out);
// CBC decryption of length bytes from cipher into plain; the key's first 16
// bytes are the initialisation vector.
int pexa__aes256_cbc_decrypt(const sec_key_s* key, const unsigned char* cipher, unsigned char* plain,
                             uint32_t length);

#endif
