// PFX files under the password "test" (its BMPString form). The first byte
// picks what the rest is: 0, a whole PFX (the decoder takes its length from
// the element's own header, so the input must hold the element it
// announces); 1, an authenticated safe, wrapped here into a PFX whose MAC
// is right, so that the parts and bags behind the integrity check are
// reached too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_context.h"
#include "vorel.h"
#include "vorel_asn1.h"

namespace {

const uint8_t kPassword[] = {0, 't', 0, 'e', 0, 's', 0, 't', 0, 0};

bool holdsElement(const uint8_t* data, size_t size) {
    if (size < 2) return false;
    const uint8_t* content = data;
    return asn1_rdLen(&content, data + size) >= 0;
}

// A PFX around the safe with a MAC of one iteration under kPassword.
std::vector<uint8_t> wrapped(const uint8_t* safe, size_t size) {
    static const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t mac[20];
    if (p12_pbe(mac, 20, 1, 3, kPassword, sizeof kPassword, salt, sizeof salt, safe, static_cast<int32_t>(size)) != 0)
        std::abort();
    Vorel_asn1Item items[3] = {};
    items[0].pointer = safe;
    items[0].length = static_cast<int32_t>(size);
    items[1].pointer = mac;
    items[1].length = sizeof mac;
    items[2].pointer = salt;
    items[2].length = sizeof salt;
    const char* format = "30(020103 30(06092A864886F70D010701 A0(04[0])) 30(30(30(06052B0E03021A0500)04[1])04[2]020101))";
    int32_t bound = Vorel_asn1_format(format, nullptr, 0, items);
    if (bound >= 0) std::abort();
    std::vector<uint8_t> pfx(static_cast<size_t>(-bound));
    int32_t start = Vorel_asn1_format(format, pfx.data(), -bound, items);
    if (start < 0) std::abort();
    pfx.erase(pfx.begin(), pfx.begin() + start);
    return pfx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    std::vector<uint8_t> pfx;
    if (data[0] == 1) {
        pfx = wrapped(data + 1, size - 1);
    } else {
        if (!holdsElement(data + 1, size - 1)) return 0;
        pfx.assign(data + 1, data + size);
    }
    void* token = nullptr;
    const int32_t rc = Vorel_p12(&token, fuzzContext(), pfx.data(), kPassword, sizeof kPassword);
    if ((rc < 0) != (token == nullptr)) std::abort();
    if (token == nullptr) return 0;
    int32_t iterations = 0, parts = 0, bags = 0;
    if (Vorel_p12_info(token, &iterations, &parts, &bags) != 0 || iterations < 1) std::abort();
    void* members[8];
    const int32_t seen = Vorel_token_certs(token, members, 8) + Vorel_token_keys(token, members, 8) +
                         Vorel_token_blobs(token, members, 8);
    if (seen > bags) std::abort();
    if (Vorel_dispose(&token) != 0) std::abort();
    return 0;
}
