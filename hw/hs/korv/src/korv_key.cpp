// The key read at start and the decryption of stored passwords.
#include "korv_key.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "KorvSettings.h"
#include "korv_log.h"
#include "pexa_crypto.h"
#include "sec_key.h"

namespace {

sec_key_s g_key;

// Taken shared by every decryption and whole by free_key, so the key is never
// released under a decryption. Never destroyed: threads may decrypt up to _exit.
std::shared_mutex& keyLock() {
    static std::shared_mutex* lock = new std::shared_mutex;
    return *lock;
}

}  // namespace

void get_key() {
    std::unique_lock<std::shared_mutex> lk(keyLock());
    int rc = sec_read_typed_key(korvSettings().key_file.c_str(), -1, &g_key);
    if (rc != 0) hs_trace("get_key: sec_read_typed_key failed %d", rc);
}

void free_key() {
    std::unique_lock<std::shared_mutex> lk(keyLock());
    sec_release_typed_key(&g_key);
}

int pw_decrypt(char* text, uint32_t* length_out, const unsigned char* value, uint32_t length) {
    hs_trace("Enter pw_decrypt");
    if (value == nullptr || length == 0) {
        hs_trace("pw_decrypt: bad paramater 0x%lx 0x%x", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value)),
                 length);
        return -1;
    }
    text[0] = '\0';
    *length_out = 0;
    sec_buffer_s in{length, const_cast<unsigned char*>(value)};
    sec_buffer_s out{0, nullptr};
    int rc;
    {
        std::shared_lock<std::shared_mutex> lk(keyLock());
        rc = pexa_aes256_decrypt_message(&g_key, &in, &out);
    }
    if (rc != 0) {
        hs_trace("pw_decrypt: pexa_aes256_decrypt_message failed %d", rc);
        return rc;
    }
    // The text holds KORV_PASSWORD_MAX bytes with its NUL: a longer password
    // is left out rather than cut.
    if (out.length >= static_cast<uint32_t>(KORV_PASSWORD_MAX)) {
        hs_trace("pw_decrypt: plain length %u too long", out.length);
        sec_release_buffer(&out);
        return -1;
    }
    const void* nul = out.length > 0 ? memchr(out.value, '\0', out.length) : nullptr;
    uint32_t n = nul != nullptr ? static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - out.value) : out.length;
    if (n > 0) memcpy(text, out.value, n);
    text[n] = '\0';
    *length_out = n;
    sec_release_buffer(&out);
    return 0;
}
