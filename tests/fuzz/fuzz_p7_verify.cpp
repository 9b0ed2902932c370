// Verification of PKCS #7 signedData: the count of signers that verified
// never passes the number of signers, and every status is 1 or a failure.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_context.h"
#include "vorel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<uint8_t> message(data, data + size);
    const auto length = static_cast<int32_t>(message.size());
    void* token = nullptr;
    const int32_t verified = Vorel_p7_verify(fuzzContext(), message.data(), length, nullptr, &token);
    if ((verified < 0) != (token == nullptr)) std::abort();
    if (token == nullptr) return 0;
    void* signers[16];
    const int32_t count = Vorel_token_signerInfos(token, signers, 16);
    if (verified > count) std::abort();
    for (int32_t i = 0; i < count && i < 16; ++i) {
        const int32_t status = Vorel_signerInfo_status(signers[i]);
        if (status != 1 && status >= 0) std::abort();
    }
    // The decoded message also serves as the additional store.
    if (Vorel_p7_verify(fuzzContext(), message.data(), length, token, nullptr) < 0) std::abort();
    if (Vorel_dispose(&token) != 0) std::abort();
    return 0;
}
