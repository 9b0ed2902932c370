// What the library's fuzz targets share (header only: every target is one
// entry file).
#ifndef VOREL_FUZZ_SUPPORT_H
#define VOREL_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>

#include "vorel.h"
#include "vorel_asn1.h"

namespace vorel_fuzz {

// The element at data lies within size bytes and has a definite length:
// the check the functions taking no length leave to their callers.
inline bool holdsDefiniteElement(const uint8_t* data, size_t size) {
    if (size < 2) return false;
    const uint8_t* content = data;
    return asn1_rdLen(&content, data + size) >= 0;
}

// One software context for the whole run.
inline void* context() {
    static void* ctx = [] {
        void* c = nullptr;
        Vorel_getDefaultContext(&c);
        return c;
    }();
    return ctx;
}

// A fixed 512-bit RSA public key (modulus and exponent 65537).
inline void* rsaKey() {
    static void* key = [] {
        static const uint8_t kPrefixed[] = {
            0x00, 0x40, 0x00, 0xc8, 0x5a, 0x1e, 0x7d, 0x2b, 0x9f, 0x43, 0x11, 0x6e, 0x33, 0xa1, 0x5c, 0x77, 0x20,
            0x19, 0x8e, 0x04, 0x6b, 0xd2, 0x3f, 0x55, 0x81, 0x9a, 0x0c, 0xe6, 0x47, 0x28, 0xb3, 0x6d, 0x12, 0xfa,
            0x95, 0x40, 0x2e, 0x7b, 0xc4, 0x18, 0x63, 0xd9, 0x0a, 0x8f, 0x51, 0x36, 0xe2, 0x74, 0xab, 0x1d, 0xc0,
            0x4e, 0x99, 0x27, 0x85, 0x3c, 0xf1, 0x62, 0x0b, 0xdd, 0x48, 0x16, 0xa7, 0x39, 0x5e, 0x83, 0x00, 0x03,
            0x01, 0x00, 0x01};
        void* k = nullptr;
        Vorel_importKey(&k, context(), 8, kPrefixed, sizeof kPrefixed);
        return k;
    }();
    return key;
}

}  // namespace vorel_fuzz

#endif
