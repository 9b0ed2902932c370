// Stands for a platform library loaded into the agent: it links no copy of
// the library and reaches Vorel_aes, Vorel_des, Vorel_sha256, bn_mul_n,
// byte_lszb, the three ASN.1 encoders and Vorel_RTI through the executable's
// dynamic symbol table.
#include <cstring>

#include "vorel.h"
#include "vorel_asn1.h"
#include "vorel_bn.h"

// C linkage keeps the name unmangled for dlsym, and default visibility keeps it exported. Each
// check has its own return code, so the number the host prints names the step that failed; 0 means
// that all passed. The keys are objects built by the host, so using them here also shows that both
// sides agree on their layout.
extern "C" __attribute__((visibility("default"))) int vorel_probe_plugin_run(const void* aes, const void* des) {
    // FIPS-197 C.1 and the classic DES example.
    static const uint8_t aesPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    static const uint8_t aesCipher[16] = {0x69, 0xC4, 0xE0, 0xD8, 0x6A, 0x7B, 0x04, 0x30,
                                          0xD8, 0xCD, 0xB7, 0x80, 0x70, 0xB4, 0xC5, 0x5A};
    static const uint8_t desPlain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    static const uint8_t desCipher[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
    uint8_t out[16];
    if (Vorel_aes(aes, 0, nullptr, aesPlain, out, 16) != 16 || std::memcmp(out, aesCipher, 16) != 0) return 1;
    if (Vorel_des(des, 0, nullptr, desPlain, out, 8) != 8 || std::memcmp(out, desCipher, 8) != 0) return 2;
    // FIPS 180 "abc".
    static const uint8_t sha256Abc[32] = {0xBA, 0x78, 0x16, 0xBF, 0x8F, 0x01, 0xCF, 0xEA, 0x41, 0x41, 0x40,
                                          0xDE, 0x5D, 0xAE, 0x22, 0x23, 0xB0, 0x03, 0x61, 0xA3, 0x96, 0x17,
                                          0x7A, 0x9C, 0xB4, 0x10, 0xFF, 0x61, 0xF2, 0x00, 0x15, 0xAD};
    uint8_t digest[32];
    if (Vorel_sha256(nullptr, reinterpret_cast<const uint8_t*>("abc"), 3, digest) != 32 ||
        std::memcmp(digest, sha256Abc, 32) != 0)
        return 4;
    // (2^64 - 1)^2 = 2^128 - 2^65 + 1.
    static const uint32_t ones[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    // Least significant word first: 2^128 - 2^65 + 1 is FFFFFFFF FFFFFFFE 00000000 00000001 when
    // written from the top.
    static const uint32_t square[4] = {1, 0, 0xFFFFFFFEu, 0xFFFFFFFFu};
    uint32_t product[4];
    bn_mul_n(product, ones, ones, 2);
    // 0x40 is 2^6, so its lowest set bit is bit 6.
    if (std::memcmp(product, square, sizeof product) != 0 || byte_lszb[0x40] != 6) return 5;
    // The encoders a template names, called as the formatter calls them.
    static const uint32_t word[1] = {0x80};
    static const uint8_t bytes[2] = {0x00, 0x7F};
    // 1.2 packs into 40 + 2 = 0x2A; 840 is 6 * 128 + 72, giving 86 48; 113549 gives 86 F7 0D.
    static const uint8_t rsadsi[6] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D};
    Vorel_asn1Item items[3] = {{0, 1, reinterpret_cast<const uint8_t*>(word), 0, asn1_encodeInt},
                               {0, 2, bytes, 0, asn1_encodeIntFromBytes},
                               {0, -1, reinterpret_cast<const uint8_t*>("1.2.840.113549"), 0, Vorel_asn1_encodeOID}};
    uint8_t encoded[8];
    // The encoders fill the buffer from its end and return the offset of the first byte written.
    // 0x80 needs a leading zero to stay positive, so two bytes start at 6. 00 7F loses its
    // redundant zero, so one byte starts at 7. The six OID bytes start at 2.
    if (asn1_encodeInt(encoded, 8, &items[0], items) != 6 || encoded[6] != 0x00 || encoded[7] != 0x80 ||
        asn1_encodeIntFromBytes(encoded, 8, &items[1], items) != 7 || encoded[7] != 0x7F ||
        Vorel_asn1_encodeOID(encoded, 8, &items[2], items) != 2 || std::memcmp(encoded + 2, rsadsi, 6) != 0)
        return 6;
    if (Vorel_RTI[VOREL_TYPE_AES_KEY] != VOREL_TYPE_SYMMETRIC_KEY || Vorel_RTI[VOREL_TYPE_RSA_PUBLIC] != VOREL_TYPE_RSA)
        return 3;
    return 0;
}
