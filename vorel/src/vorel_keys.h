// What the key, certificate and request families share. Internal.
#ifndef VOREL_KEYS_H
#define VOREL_KEYS_H

#include "vorel_internal.h"

namespace vorel {

// An RSA, DSA or Diffie-Hellman object.
bool isKeyObject(const void* obj);

// Vorel_equals of two certificates (equal encodings) and of two revocation
// lists (equal issuers and encodings).
bool certificatesEqual(const void* a, const void* b);
bool crlsEqual(const void* a, const void* b);

}  // namespace vorel

#endif
