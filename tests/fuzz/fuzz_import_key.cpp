// Key import of every kind, with the explicit length and, where the header
// fits, the length read from the header; what imports is exported in every
// form again and its material decoded.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorel.h"
#include "vorel_fuzz_support.h"

namespace {

void exportAll(const void* key) {
    for (int32_t kind = 1; kind <= 8; ++kind) {
        int32_t needed = Vorel_exportKey(key, kind, nullptr, 0);
        // Failures are the codes from 0x80000001 up; a length is small.
        if (needed >= 0 || static_cast<uint32_t>(needed) <= 0x8000001Fu) continue;
        if (needed < -(1 << 20)) std::abort();
        std::vector<uint8_t> out(static_cast<size_t>(-needed));
        if (Vorel_exportKey(key, kind, out.data(), -needed) != -needed) std::abort();
        Vorel_keyInteger material[VOREL_MATERIAL_MAX_INTEGERS];
        Vorel_key_decodeMaterial(out.data(), static_cast<int32_t>(out.size()), material);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    std::vector<uint8_t> der(data, data + size);
    void* context = vorel_fuzz::context();
    const bool headerFits = vorel_fuzz::holdsDefiniteElement(der.data(), size);
    for (int32_t kind = 1; kind <= 8; ++kind) {
        for (int32_t length : {static_cast<int32_t>(size), -1}) {
            if (length < 0 && !headerFits) continue;
            void* key = nullptr;
            int32_t rc = Vorel_importKey(&key, context, kind, der.data(), length);
            if ((rc == 0) != (key != nullptr)) std::abort();
            if (key != nullptr) exportAll(key);
            Vorel_dispose(&key);
        }
    }
    Vorel_keyInteger material[VOREL_MATERIAL_MAX_INTEGERS];
    Vorel_key_decodeMaterial(der.data(), static_cast<int32_t>(size), material);
    return 0;
}
