// Certificate decoding with every accessor and extension reader, and the
// certificate verified by its own key. The decoder takes the length from
// the certificate's own header, so the input must hold the element it
// announces; anything after it is left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorel.h"
#include "vorel_asn1.h"
#include "vorel_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20 || !vorel_fuzz::holdsDefiniteElement(data, size)) return 0;
    std::vector<uint8_t> der(data, data + size);
    void* context = vorel_fuzz::context();
    void* cert = nullptr;
    int32_t rc = Vorel_cert(&cert, context, der.data());
    if (rc != 0) {
        if (cert != nullptr) std::abort();
        return 0;
    }
    const uint8_t* serial = nullptr;
    Vorel_cert_serialNumber(cert, &serial);
    const char* notBefore = nullptr;
    const char* notAfter = nullptr;
    Vorel_cert_validity(cert, &notBefore, &notAfter);
    if (std::strlen(notBefore) != 14 || std::strlen(notAfter) != 14) std::abort();
    char text[128];
    Vorel_x500name_utf8(Vorel_cert_issuerName(cert), text, sizeof text);
    Vorel_x500name_utf8(Vorel_cert_subjectName(cert), text, sizeof text);
    int32_t critical, cA, path, bits;
    Vorel_cert_extnBasicConstraints(cert, &critical, &cA, &path);
    Vorel_cert_extnKeyUsage(cert, &critical, &bits);
    std::vector<uint8_t> id(size);
    Vorel_cert_extnSubjectKeyIdentifier(cert, &critical, id.data());
    Vorel_cert_extnAuthKeyIdentifier(cert, &critical, id.data());
    uint8_t digest[20];
    Vorel_cert_fingerprint(cert, 3, digest);
    Vorel_cert_isSignerOf(cert, cert);
    void* copy = nullptr;
    if (Vorel_cert(&copy, context, Vorel_cert_encoding(cert)) != 0 || Vorel_equals(cert, copy) != 1) std::abort();
    Vorel_dispose(&copy);
    Vorel_dispose(&cert);
    return 0;
}
