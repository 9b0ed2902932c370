#include <cstdint>

#include "pexa_lib.h"

namespace {

struct KeyType {
    uint32_t type;
    int length;  // 0: not judged here
};

constexpr KeyType kKeyTypes[] = {
    {PEXA_KEY_DES_A, 8},     {PEXA_KEY_DES_B, 8},     {PEXA_KEY_DES3, 24},
    {PEXA_KEY_AES256, 32},   {PEXA_KEY_PUBLIC_A, 0},  {PEXA_KEY_PUBLIC_B, 0},
};

// The error texts show 32 bits of an argument.
uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

int pexa__key_length(uint32_t type) {
    for (const KeyType& k : kKeyTypes)
        if (k.type == type) return k.length;
    return -1;
}

int pexa__check_args(const char* routine, const sec_key_s* key, const sec_buffer_s* in, const sec_buffer_s* out) {
    if (key == nullptr) return pexa__post_parameter(routine, 1, 0);
    if (in == nullptr) return pexa__post_parameter(routine, 2, 0);
    if (in->length == 0 || in->value == nullptr) return pexa__post_parameter(routine, 2, low32(in));
    if (out == nullptr) return pexa__post_parameter(routine, 3, 0);
    int length = pexa__key_length(key->type);
    // A key without a schedule cannot reach the cipher: it is refused here
    // rather than handed on as a null object.
    if (length < 0 || key->value == nullptr || key->schedule == nullptr ||
        (length > 0 && key->length != static_cast<uint32_t>(length)))
        return pexa__post_bad_key(key->type);
    return 0;
}
