// Base64 decoding never writes past its own estimate; encoding round-trips.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorel_asn1.h"

// Checks the decoder on arbitrary text, then encodes the same bytes and decodes the result. Each
// conversion is called first with a null output to get a size, then with a buffer of that size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    int32_t length = static_cast<int32_t>(size);
    int32_t estimate = Vorel_decodeBase64(text, length, nullptr);
    if (estimate < 0) std::abort();
    std::vector<uint8_t> out(static_cast<size_t>(estimate));
    int32_t decoded = Vorel_decodeBase64(text, length, out.data());
    if (decoded < 0 || decoded > estimate) std::abort();
    std::vector<char> encoded(static_cast<size_t>(Vorel_encodeBase64(data, length, nullptr)));
    Vorel_encodeBase64(data, length, encoded.data());
    int32_t encodedLength = static_cast<int32_t>(encoded.size());
    std::vector<uint8_t> back(static_cast<size_t>(Vorel_decodeBase64(encoded.data(), encodedLength, nullptr)));
    int32_t n = Vorel_decodeBase64(encoded.data(), encodedLength, back.data());
    // The count is compared rather than the buffer size, since the estimate may be larger. Empty
    // input skips memcmp, whose pointers could be null.
    if (n != length || (n > 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
    return 0;
}
