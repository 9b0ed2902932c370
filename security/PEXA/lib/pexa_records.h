// The key and buffer records the layer shares with the platform's typed-key
// reader and security library.
#ifndef PEXA_RECORDS_H
#define PEXA_RECORDS_H

#include <cstdint>

struct sec_key_s {
    uint32_t type;
    int32_t version;
    uint32_t length;  // bytes of value
    unsigned char* value;
    void* schedule;   // the cipher's key-schedule object, or null
};

struct sec_buffer_s {
    uint32_t length;
    unsigned char* value;
};

enum : uint32_t {
    PEXA_KEY_DES_A = 0x00010101,   // 8-byte key
    PEXA_KEY_DES_B = 0x00010202,   // 8-byte key
    PEXA_KEY_DES3 = 0x00020203,    // 24-byte key
    PEXA_KEY_AES256 = 0x00030204,  // 32-byte key, the passwords' key
    PEXA_KEY_PUBLIC_A = 0x00040305,
    PEXA_KEY_PUBLIC_B = 0x00050306,
};

#endif
