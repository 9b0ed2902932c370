// The key and the decryption of stored passwords. Until the decryption layer
// is built the key stays empty and every decryption fails the key check, as
// it does with a key file that cannot be read.
#include "korv_key.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "korv_log.h"

namespace {

constexpr int PEXA_BAD_KEY = 4;  // no key of a supported type

// Taken shared by every decryption and whole by free_key, so the key is never
// released under a decryption. Never destroyed: threads may decrypt up to _exit.
std::shared_mutex& keyLock() {
    static std::shared_mutex* lock = new std::shared_mutex;
    return *lock;
}

}  // namespace

void get_key() {}

void free_key() { std::unique_lock<std::shared_mutex> lk(keyLock()); }

int pw_decrypt(char* text, uint32_t* length_out, const unsigned char* value, uint32_t length) {
    hs_trace("Enter pw_decrypt");
    if (value == nullptr || length == 0) {
        hs_trace("pw_decrypt: bad paramater 0x%lx 0x%x", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value)),
                 length);
        return -1;
    }
    std::shared_lock<std::shared_mutex> lk(keyLock());
    text[0] = '\0';
    *length_out = 0;
    int rc = PEXA_BAD_KEY;
    hs_trace("pw_decrypt: pexa_aes256_decrypt_message failed %d", rc);
    return rc;
}
