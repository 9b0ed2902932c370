// PFX files under the password "test" (its BMPString form). The decoder
// takes the length from the element's own header, so the input must hold
// the element it announces.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorel.h"
#include "vorel_asn1.h"

namespace {

void* context() {
    static void* made = [] {
        void* c = nullptr;
        if (Vorel_getUnseededSwContext(&c) != 0) std::abort();
        return c;
    }();
    return made;
}

bool holdsElement(const uint8_t* data, size_t size) {
    if (size < 2) return false;
    const uint8_t* content = data;
    return asn1_rdLen(&content, data + size) >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20 || !holdsElement(data, size)) return 0;
    std::vector<uint8_t> pfx(data, data + size);
    static const uint8_t password[] = {0, 't', 0, 'e', 0, 's', 0, 't', 0, 0};
    void* token = nullptr;
    const int32_t rc = Vorel_p12(&token, context(), pfx.data(), password, sizeof password);
    if ((rc < 0) != (token == nullptr)) std::abort();
    if (token == nullptr) return 0;
    int32_t iterations = 0, parts = 0, bags = 0;
    if (Vorel_p12_info(token, &iterations, &parts, &bags) != 0 || iterations < 1) std::abort();
    void* members[8];
    const int32_t members_seen = Vorel_token_certs(token, members, 8) + Vorel_token_keys(token, members, 8) +
                                 Vorel_token_blobs(token, members, 8);
    if (members_seen > bags) std::abort();
    if (Vorel_dispose(&token) != 0) std::abort();
    return 0;
}
