// Indefinite lengths: detection, expansion to the definite form and back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorel_asn1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<uint8_t> input(data, data + size);
    int32_t length = static_cast<int32_t>(size);
    Vorel_isIndefiniteEnc(input.data(), length);
    int32_t definite = Vorel_definiteSize(input.data(), length);
    if (definite < 0) return 0;
    // Exactly the size announced: a byte more written is a heap overflow.
    std::vector<uint8_t> expanded(static_cast<size_t>(definite));
    if (Vorel_expandIndefinite(input.data(), length, expanded.data()) != definite) std::abort();
    if (Vorel_isIndefiniteEnc(expanded.data(), definite) != 0) std::abort();
    int32_t indefinite = def2ndef(expanded.data(), definite, nullptr);
    if (indefinite < 0) std::abort();
    std::vector<uint8_t> streamed(static_cast<size_t>(indefinite));
    if (def2ndef(expanded.data(), definite, streamed.data()) != indefinite) std::abort();
    ndef2def(streamed.data(), indefinite, nullptr);
    return 0;
}
