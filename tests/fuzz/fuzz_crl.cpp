// Revocation-list decoding; the list verified by a fixed key. The decoder
// takes the length from the list's own header, so the input must hold the
// element it announces.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorel.h"
#include "vorel_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20 || !vorel_fuzz::holdsDefiniteElement(data, size)) return 0;
    std::vector<uint8_t> der(data, data + size);
    void* context = vorel_fuzz::context();
    void* crl = nullptr;
    int32_t rc = Vorel_crl(&crl, context, der.data());
    if (rc != 0) {
        if (crl != nullptr) std::abort();
        return 0;
    }
    char text[128];
    Vorel_x500name_utf8(Vorel_crl_issuerName(crl), text, sizeof text);
    Vorel_x509_verify(vorel_fuzz::rsaKey(), der.data());
    Vorel_dispose(&crl);
    return 0;
}
