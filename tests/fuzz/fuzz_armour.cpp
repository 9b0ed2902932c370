// Armour decoding of any text, with and without the label, into an output of
// exactly the size it announces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorel_asn1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    // The decoder reads a NUL-terminated text: the input's bytes up to its length.
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* label = nullptr;
    int32_t labelLength = 0;
    const char* after = nullptr;
    int32_t needed = Vorel_decodeASCIIArmor(text.c_str(), &label, &labelLength, &after, nullptr, 0);
    Vorel_decodeASCIIArmor(text.c_str(), nullptr, nullptr, nullptr, nullptr, 0);
    if (needed < 0) return 0;
    const char* end = text.c_str() + text.size();
    if (label < text.c_str() || label + labelLength > end || after < text.c_str() || after > end) std::abort();
    std::vector<uint8_t> out(static_cast<size_t>(needed));
    if (Vorel_decodeASCIIArmor(text.c_str(), nullptr, nullptr, nullptr, out.data(), needed) != needed) std::abort();
    int32_t shortBy1 = needed > 0 ? Vorel_decodeASCIIArmor(text.c_str(), nullptr, nullptr, nullptr, out.data(), needed - 1)
                                  : -needed;
    if (shortBy1 != -needed) std::abort();
    return 0;
}
