// PKCS #7 messages: the content type, decoding into a key store (walking
// what it holds) and extraction, each given the input's explicit length.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_context.h"
#include "vorel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<uint8_t> message(data, data + size);
    // Kept for the final check, which compares the extracted content's address with the start of
    // this buffer.
    const uint8_t* begin = message.data();
    const auto length = static_cast<int32_t>(message.size());
    const int32_t type = Vorel_p7_contentType(begin, length);
    void* token = nullptr;
    const int32_t decoded = Vorel_p7(&token, fuzzContext(), begin, length);
    if ((decoded < 0) != (token == nullptr)) std::abort();
    // A positive result names the content type, so it must agree with the separate query; zero is
    // accepted with any type.
    if (decoded > 0 && decoded != type) std::abort();
    if (token != nullptr) {
        void* members[8];
        int32_t signers = Vorel_token_signerInfos(token, members, 8);
        // The count may exceed the array: with 10 signers, only members[0] to members[7] are
        // visited. Each later listing reuses the same array.
        for (int32_t i = 0; i < signers && i < 8; ++i) {
            const uint8_t* serial = nullptr;
            if (Vorel_signerInfo_serialNumber(members[i], &serial) < 0) std::abort();
        }
        for (int32_t i = 0, n = Vorel_token_blobs(token, members, 8); i < n && i < 8; ++i) {
            const uint8_t* bytes = nullptr;
            if (Vorel_blob_data(members[i], &bytes) < 0) std::abort();
        }
        Vorel_token_certs(token, members, 8);
        Vorel_token_crls(token, members, 8);
        if (Vorel_dispose(&token) != 0 || token != nullptr) std::abort();
    }
    const uint8_t* content = nullptr;
    int32_t inner = 0;
    const int32_t extracted = Vorel_p7_extract(begin, length, &content, &inner, 0);
    // Extracted content must lie inside the input. With a length of 100 and content starting at
    // offset 40, at most 60 bytes may be reported.
    if (extracted > 0 && (content < begin || extracted > begin + length - content)) std::abort();
    return 0;
}
