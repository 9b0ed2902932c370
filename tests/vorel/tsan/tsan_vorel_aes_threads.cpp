// Eight threads decrypt with one shared key schedule at once: schedules are
// read-only and the tables compile-time constants, so ThreadSanitizer must
// stay silent. Built with -fsanitize=thread; exits non-zero on a wrong result.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "vorel.h"

namespace {

// SP 800-38A F.2.6 (CBC-AES256 decryption).
const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
                          0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kCipher[32] = {0xf5, 0x8c, 0x4c, 0x04, 0xd6, 0xe5, 0xf1, 0xba, 0x77, 0x9e, 0xab, 0xfb, 0x5f, 0x7b, 0xfb, 0xd6,
                             0x9c, 0xfc, 0x4e, 0x96, 0x7e, 0xdb, 0x80, 0x8d, 0x67, 0x9f, 0x77, 0x7b, 0xc6, 0x70, 0x2c, 0x7d};
const uint8_t kPlain[32] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a,
                            0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03, 0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51};

}  // namespace

int main() {
    void* key = nullptr;
    void* wide = nullptr;
    // Exit code 2 sets a failed key setup apart from wrong decryptions, which exit with 1.
    if (Vorel_aesKey(&key, nullptr, 0, kKey, 32, 16) != 0 || Vorel_aesKey(&wide, nullptr, 0, kKey, 32, 32) != 0) return 2;
    uint8_t wideCipher[32];
    // The wide key is checked by a round trip: this encrypts the plaintext once, before any thread
    // starts, so the threads only read wideCipher.
    Vorel_aes(wide, 0, nullptr, kPlain, wideCipher, 32);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Captures by reference, so all threads use the same two keys. The chain and output
        // buffers are local to each thread. The counter is atomic because a plain int would itself
        // be a data race and set off the sanitizer.
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                uint8_t chain[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
                uint8_t out[32];
                Vorel_aes(key, 1, chain, kCipher, out, 32);
                if (std::memcmp(out, kPlain, 32) != 0) ++wrong;
                Vorel_aes(wide, 1, nullptr, wideCipher, out, 32);
                if (std::memcmp(out, kPlain, 32) != 0) ++wrong;
            }
        });
    }
    // The threads must finish before the keys they read are disposed of and before the counter is
    // evaluated.
    for (auto& t : threads) t.join();
    Vorel_dispose(&key);
    Vorel_dispose(&wide);
    std::printf("%d wrong results\n", wrong.load());
    return wrong.load() == 0 ? 0 : 1;
}
