// Decryption of the stored passwords with the key read at start.
#ifndef KORV_KEY_H
#define KORV_KEY_H

#include <cstdint>

void get_key();
// Waits for decryptions in progress, then releases the key.
void free_key();
// Decrypts one stored value into text (KORV_PASSWORD_MAX bytes); 0 and the
// plain length, or an error code.
int pw_decrypt(char* text, uint32_t* length_out, const unsigned char* value, uint32_t length);

#endif
