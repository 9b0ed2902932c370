// The template scanner over the templates the certificate, key and message
// decoders use. The first byte picks the template, the rest is the data,
// passed with its explicit length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorel_asn1.h"

namespace {

// Picks a template by the first byte and scans the rest of the input against it, first with the
// plain scanner, then with the diagnostic one over the same buffer and item array. A successful
// scan must consume the whole input and report items inside it, and a diagnosed failure must give
// a text and a position within the input. The structure dump runs last on any input, whatever the
// scans returned.
const char* const kTemplates[] = {
    // Certificates and revocation lists.
    "30(30(A0?:02[0]30:30[1+]30(X[3+]X[4+])30[2+]30[5+]A1?:A2?:A3?[6])30:03[7])",
    "30(30(02?[0+]30[1]X[2+]X[3+]X?[4+]30?[5]A0?[6])30[7]03[8])",
    "30[0]*[1]",
    "06[0+]01?[1]04[2]",
    "30(01[0]02?[1])",
    "04[0]",
    "03[0]",
    "30(80?[0]81?[1]82?[2])",
    "30(30[0+]30(06[1+]X?:)03(00*[2]))",
    "30(02[1]02[2])",
    // Keys, key material and requests.
    "30(30(30[0+]X:)30:03:)",
    "30(30(02[1]30:30[0+]A0:)30:03:)",
    "30(30(A0?:02:30:30:30:30:30[0+]A1?:A2?:A3?:)30:03:)",
    "30(06[0]X[1+])",
    "30(02[4]30(06[0]X[1+])04[2]A0?[3])",
    "30(30(06[0]X[1+])03(00*[2]))",
    "30(02[4]02[5]02[6])",
    "30(02[4]02[5])",
    "02[7]",
    "30(02[0]02[1]02[2]02[3]02[4]02[5]02[6]02[7]02[8])",
    "30(02[0]02[1])",
    "30(020100 02[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&])",
    "30(06072a8648ce380401 30(02[0&]02[1&]02[2&]))",
    "30(06092A864886F70D010301 30(02[0&]02[1&]))",
    "30(30(020100 30[0+]30[1+]A0[2+])30:03:)",
    // Messages and the key store.
    "06(2A864886F70D0107*[0])",
    "30(06:A0?(04[3]))",
    "30(06:A0?(30(02[0+]31[2]30(06[8+]A0?(X[3]))A0?[4]A1?[5]31[6])))",
    "30(06:A0?(30(02[0+]31[1]30(06[8+]30[2+]80?[3]))))",
    "30(06:A0?(30(02[0+]31[1]31[2]30(06[8+]30:80?[3])A0?[4]A1?[5]31[6])))",
    "30(06:A0?(30(02[0+]30[2+]30(06[8+]A0?(X[3]))04[7])))",
    "30(06:A0?(30(02[0+]30(06[8+]30[2+]80?[3]))))",
    "30(02[0+]30(X[1+]02[2])30[5]04[6])",
    "30(02[0+]30(X[1+]02[2])30[3]A0?[4+]30[5]04[6]A1?[7+])",
    "30(02[0]*)",
    "30(06(2A864886F70D010904)31(04[0])*)*",
    "30(06(2A864886F70D010903)31(06[0+])*)*",
    "30(02[0]30(06[1+]A0(04[2](30[7])))30(30(30(06[3+]X?:)04[4])04[5]02?[6+]))",
    "30(06[0+]A0[1])*[2]",
    "04(30[0])",
    "30(02[0]30(06[1+]30(06[2+]30(04[3]02[4+]))80[5]))",
    "30(06[0+]A0[1]31?[2])*[3]",
    "30(06[0+]A0(04[1]))",
    "30(30(06[0+]30(04[1]02[2+]))04[3])",
    "30(06[0]A0[1])",
    "30[0+](06[1+]31(X[2]*))*",
    "30(06[0+]31(*[1]))*[2]",
    "X[0+]*[1]",
    // Names.
    "31[0]",
    "30(06[0+]X[1+])*",
    "30[1]",
    "31[2]",
    "30(06[3+]X[4])",
};
// Taken from the array, so a new template needs no other edit, but it shifts which template an
// existing input's first byte selects.
constexpr size_t kCount = sizeof kTemplates / sizeof kTemplates[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The selector byte must exist, and the cap keeps the later cast to int32_t in range. A
    // one-byte input is valid and scans zero bytes.
    if (size < 1 || size > 1 << 20) return 0;
    const char* format = kTemplates[data[0] % kCount];
    // Owned and writable: an indefinite element matched by a group is
    // compacted in place.
    std::vector<uint8_t> input(data + 1, data + size);
    const uint8_t* begin = input.data();
    const uint8_t* end = begin + input.size();
    // The highest index in the templates is 8, so 16 slots suffice; a template with an index above
    // 15 needs a larger array.
    Vorel_asn1Item items[16];
    // Slots the scan leaves alone stay null, which is how the loop below skips optional or unused
    // items.
    std::memset(items, 0, sizeof items);
    int32_t length = static_cast<int32_t>(input.size());
    int32_t rc = Vorel_asn1_scan(format, begin, length, items);
    if (rc >= 0) {
        if (rc != length) std::abort();
        for (const Vorel_asn1Item& item : items) {
            if (item.pointer == nullptr) continue;
            // Comparing with the remaining distance avoids forming a pointer past the buffer. In a
            // 20-byte input, an item at offset 15 may have length 5 but not 6; one starting beyond
            // the end gives a negative distance and also aborts.
            if (item.pointer < begin || item.length < 0 || item.length > end - item.pointer) std::abort();
        }
    }
    const uint8_t* at = nullptr;
    const char* formatAt = nullptr;
    const char* text = nullptr;
    int32_t d = Vorel_asn1_scan_diags(format, begin, length, items, &at, &formatAt, &text);
    // Failure codes run from -1 to -10; the position may equal the end, as with truncated input.
    if (d < 0 && (d < -10 || text == nullptr || at < begin || at > end)) std::abort();
    char structure[256];
    int32_t structureSize = sizeof structure;
    Vorel_asn1_structure(begin, length, structure, &structureSize, 1);
    return 0;
}
