// Both name functions. They take the name's length from its own header, so
// the input must hold the element it announces; anything after it is left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorel_asn1.h"

namespace {

// The explicit length the name functions do not take: the element at data
// must lie within size bytes.
bool holdsElement(const uint8_t* data, size_t size) {
    if (size < 2) return false;
    const uint8_t* content = data;
    int32_t length = asn1_rdLen(&content, data + size);
    return length >= 0 || length == VOREL_ERR_INDEFINITE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20 || !holdsElement(data, size)) return 0;
    std::vector<uint8_t> name(data, data + size);
    char text[256];
    int32_t needed = Vorel_x500name_utf8(name.data(), text, sizeof text);
    if (std::memchr(text, 0, sizeof text) == nullptr) std::abort();
    bool fits = needed > 0 && needed <= static_cast<int32_t>(sizeof text);
    if (fits && std::strlen(text) + 1 != static_cast<size_t>(needed)) std::abort();
    char small[7];
    if (Vorel_x500name_utf8(name.data(), small, sizeof small) != needed) std::abort();
    if (Vorel_x500name_utf8(name.data(), nullptr, 0) != needed) std::abort();
    for (const char* oid : {"2.5.4.3", "2.5.4.11", "1.2.840.113549.1.9.1", "0.9.2342.19200300.100.1.25"}) {
        for (int32_t index = 0; index < 3; ++index) {
            int32_t rc = Vorel_x500name_component_utf8(name.data(), oid, index, small, sizeof small);
            if (rc > 0 && std::memchr(small, 0, sizeof small) == nullptr) std::abort();
        }
    }
    return 0;
}
