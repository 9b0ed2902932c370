// PKCS #7 signer information: decoded from a SignerInfo, or made from its
// parts for signing.
#include <cstring>

#include "vorel_asn1_internal.h"
#include "vorel_token.h"

namespace vorel {

namespace {

// The identifiers as whole OBJECT IDENTIFIER elements.
const uint8_t kSha1Oid[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
const uint8_t kMd5Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
const uint8_t kRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const uint8_t kDsaOid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
const uint8_t kDsaSha1Oid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};

// An AlgorithmIdentifier's content is the identifier, with no parameters
// or NULL ones.
template <size_t N>
bool algorithmIs(const Vorel_asn1Item& item, const uint8_t (&oid)[N]) {
    // The length is tested first so that the comparison stays inside the item. For the seven-byte
    // SHA-1 identifier just the lengths 7 and 9 can match, the latter only with 05 00 at the end.
    const auto n = static_cast<int32_t>(N);
    if (item.pointer == nullptr || item.length < n || std::memcmp(item.pointer, oid, N) != 0) return false;
    return item.length == n || (item.length == n + 2 && item.pointer[n] == 0x05 && item.pointer[n + 1] == 0x00);
}

// The signature flags of a SignerInfo's two algorithms, or VOREL_ERR_HASH_KIND.
int32_t signatureFlags(const Vorel_asn1Item& digest, const Vorel_asn1Item& signature) {
    // The result has the form that Vorel_rsaSign and Vorel_rsaVerify take: the hash number, and
    // for RSA also 0x20, the v1.5 format. A DSA signature gives the bare hash number.
    int32_t hash;
    if (algorithmIs(digest, kSha1Oid)) {
        hash = VOREL_HASH_SHA1;
    } else if (algorithmIs(digest, kMd5Oid)) {
        hash = VOREL_HASH_MD5;
    } else {
        return VOREL_ERR_HASH_KIND;
    }
    if (algorithmIs(signature, kRsaOid)) return hash | 0x20;
    if (algorithmIs(signature, kDsaOid) || algorithmIs(signature, kDsaSha1Oid)) return hash;
    return VOREL_ERR_HASH_KIND;
}

// The item covers the whole element, so a length byte of 1 and a value of 1 follow the tag, which
// the scan template has already matched.
bool isVersion1(const Vorel_asn1Item& version) {
    return version.length == 3 && version.pointer[1] == 1 && version.pointer[2] == 1;
}

// Advances at past the copied bytes, so successive calls pack their copies one after another
// behind the body. The caller must have counted each length in the allocation. Missing or empty
// input gives a null span and leaves at in place.
Span copyTo(uint8_t*& at, const uint8_t* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0) return Span{nullptr, 0};
    std::memcpy(at, bytes, static_cast<size_t>(length));
    Span span{at, length};
    at += length;
    return span;
}

// A copy of an attribute element, retagged so that it hashes as a SET.
Span attributeSet(uint8_t*& at, const Vorel_asn1Item& item) {
    if (item.pointer == nullptr) return Span{nullptr, 0};
    uint8_t* start = at;
    Span span = copyTo(at, item.pointer, item.length);
    // Only the copy gets the new tag; the source element keeps its own, so the stored encoding
    // stays as it was received.
    start[0] = 0x31;
    return span;
}

// Size of an attribute element given by a caller with one of the tags, 0
// for none, or -1.
int32_t attributeSize(const uint8_t* element, uint8_t implicitTag) {
    // Accepts the SET tag or the implicit one given, since attributeSet rewrites the first byte in
    // any case. The caller treats a negative size as a bad argument.
    if (element == nullptr) return 0;
    if (element[0] != 0x31 && element[0] != implicitTag) return -1;
    return Vorel_asn1_size(element);
}

}  // namespace

}  // namespace vorel

using namespace vorel;

extern "C" {

// Decodes into an object that owns copies, so der is not needed afterwards. rc carries a different
// value at each stage: the size of the element, the scan result and finally the signature flags.
int32_t Vorel_signerInfo(void** out, void* context, const uint8_t* der) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    int32_t rc = der == nullptr || (context != nullptr && typeOf(context) != VOREL_TYPE_SW_CONTEXT)
                     ? VOREL_ERR_BAD_ARGUMENT
                     : Vorel_asn1_size(der);
    const int32_t length = rc;
    Vorel_asn1Item items[8] = {};
    // The short form is tried first. Its match still ends in an error, but one that tells a
    // version 1 structure from a malformed one.
    if (rc >= 0) rc = Vorel_asn1_scan("30(02[0+]30(X[1+]02[2])30[5]04[6])", der, length, items);
    if (rc >= 0) {
        // The short form names no digest algorithm.
        rc = isVersion1(items[0]) ? VOREL_ERR_HASH_KIND : VOREL_ERR_DECODE;
    } else if (length >= 0) {
        // Both templates use the same item numbers: 1 issuer, 2 serial number, 5 signature
        // algorithm, 6 signature. This one adds 3 for the digest algorithm and 4 and 7 for the
        // optional attributes.
        rc = Vorel_asn1_scan("30(02[0+]30(X[1+]02[2])30[3]A0?[4+]30[5]04[6]A1?[7+])", der, length, items);
        if (rc >= 0) rc = isVersion1(items[0]) ? signatureFlags(items[3], items[5]) : VOREL_ERR_DECODE;
    }
    if (rc < 0) {
        Vorel_dispose(out);
        return rc;
    }
    const int32_t authLength = items[4].pointer == nullptr ? 0 : items[4].length;
    const int32_t unauthLength = items[7].pointer == nullptr ? 0 : items[7].length;
    // The attributes are counted twice, once within the encoding and once for their retagged
    // copies. An encoding of 300 bytes with 80 bytes of signed attributes needs 380 bytes behind
    // the body.
    const uint32_t size = static_cast<uint32_t>(sizeof(SignerInfoBody)) + static_cast<uint32_t>(length) +
                          static_cast<uint32_t>(authLength) + static_cast<uint32_t>(unauthLength);
    auto* body = static_cast<SignerInfoBody*>(Vorel_new(out, context, VOREL_TYPE_SIGNER_INFO, size));
    if (body == nullptr) return VOREL_ERR_NO_MEMORY;
    std::memset(body, 0, sizeof(SignerInfoBody));
    auto* at = reinterpret_cast<uint8_t*>(body + 1);
    const uint8_t* copy = at;
    // Moves an item from the caller's buffer to the same offset in the copy: one that starts 7
    // bytes into der starts at copy + 7. copy was saved before copyTo moves at.
    auto inCopy = [&](const Vorel_asn1Item& item) { return Span{copy + (item.pointer - der), item.length}; };
    body->encoding = copyTo(at, der, length);
    body->issuer = inCopy(items[1]);
    body->serial = inCopy(items[2]);
    body->signature = inCopy(items[6]);
    body->auth = attributeSet(at, items[4]);
    body->unauth = attributeSet(at, items[7]);
    body->flags = rc;
    return 0;
}

// from is either a certificate, whose context is then used, or the context itself. Issuer, serial
// number and attributes are copied behind the body, while cert and key are stored as plain
// pointers.
int32_t Vorel_signerInfo_params(void** out, void* from, void* key, int32_t flags, const uint8_t* issuer,
                                const uint8_t* serial, int32_t serialLength, const uint8_t* auth,
                                const uint8_t* unauth) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    void* cert = from != nullptr && typeOf(from) == VOREL_TYPE_CERTIFICATE ? from : nullptr;
    void* context = cert != nullptr ? header(cert)->context : from;
    Span certIssuer{nullptr, 0}, certSerial{nullptr, 0};
    if (cert != nullptr) certIssuerSerial(cert, &certIssuer, &certSerial);
    // A given issuer or serial number takes precedence, each independently of the other; the
    // certificate fills in only what is null. Without either source the check below refuses the
    // call.
    if (issuer == nullptr) issuer = certIssuer.bytes;
    if (serial == nullptr) {
        serial = certSerial.bytes;
        serialLength = certSerial.length;
    }
    const int32_t issuerLength = issuer == nullptr ? -1 : Vorel_asn1_size(issuer);
    const int32_t authLength = attributeSize(auth, 0xA0);
    const int32_t unauthLength = attributeSize(unauth, 0xA1);
    // A null key is accepted, but a key that is given must be a private RSA or DSA key.
    const bool badKey = key != nullptr && typeOf(key) != VOREL_TYPE_RSA_PRIVATE && typeOf(key) != VOREL_TYPE_DSA_PRIVATE;
    // The flags may hold a hash number in the low three bits and 0x20: 0x23 passes and 0x40 is
    // refused. The limits on serialLength and issuerLength keep those two from overflowing the sum
    // for the size.
    if ((context != nullptr && typeOf(context) != VOREL_TYPE_SW_CONTEXT) || badKey || (flags & ~0x27) != 0 ||
        issuerLength <= 0 || serial == nullptr || serialLength <= 0 || authLength < 0 || unauthLength < 0 ||
        serialLength > INT32_MAX / 4 || issuerLength > INT32_MAX / 4) {
        Vorel_dispose(out);
        return VOREL_ERR_BAD_ARGUMENT;
    }
    const uint32_t size = static_cast<uint32_t>(sizeof(SignerInfoBody)) + static_cast<uint32_t>(issuerLength) +
                          static_cast<uint32_t>(serialLength) + static_cast<uint32_t>(authLength) +
                          static_cast<uint32_t>(unauthLength);
    auto* body = static_cast<SignerInfoBody*>(Vorel_new(out, context, VOREL_TYPE_SIGNER_INFO, size));
    if (body == nullptr) return VOREL_ERR_NO_MEMORY;
    std::memset(body, 0, sizeof(SignerInfoBody));
    auto* at = reinterpret_cast<uint8_t*>(body + 1);
    body->issuer = copyTo(at, issuer, issuerLength);
    body->serial = copyTo(at, serial, serialLength);
    // An item is built by hand so that attributeSet can be shared with the decoder. A null pointer
    // in it gives an empty span.
    body->auth = attributeSet(at, Vorel_asn1Item{0, authLength, auth, 0, nullptr});
    body->unauth = attributeSet(at, Vorel_asn1Item{0, unauthLength, unauth, 0, nullptr});
    body->flags = flags;
    body->cert = cert;
    body->key = key;
    return 0;
}

// The pointer leads into the object's own storage, so it is valid only while the object exists.
const uint8_t* Vorel_signerInfo_issuerName(const void* signerInfo) {
    if (signerInfo == nullptr || typeOf(signerInfo) != VOREL_TYPE_SIGNER_INFO) return nullptr;
    return static_cast<const SignerInfoBody*>(signerInfo)->issuer.bytes;
}

// Null also when there are no such attributes. Otherwise the element begins with the SET tag 0x31,
// whatever tag it arrived with.
const uint8_t* Vorel_signerInfo_auth(const void* signerInfo) {
    if (signerInfo == nullptr || typeOf(signerInfo) != VOREL_TYPE_SIGNER_INFO) return nullptr;
    return static_cast<const SignerInfoBody*>(signerInfo)->auth.bytes;
}

const uint8_t* Vorel_signerInfo_unauth(const void* signerInfo) {
    if (signerInfo == nullptr || typeOf(signerInfo) != VOREL_TYPE_SIGNER_INFO) return nullptr;
    return static_cast<const SignerInfoBody*>(signerInfo)->unauth.bytes;
}

// content may be null when only the length is wanted. The pointer stored there belongs to the
// object.
int32_t Vorel_signerInfo_serialNumber(const void* signerInfo, const uint8_t** content) {
    if (signerInfo == nullptr || typeOf(signerInfo) != VOREL_TYPE_SIGNER_INFO) return VOREL_ERR_WRONG_TYPE;
    auto* body = static_cast<const SignerInfoBody*>(signerInfo);
    if (content != nullptr) *content = body->serial.bytes;
    return body->serial.length;
}

// Both constructors clear the body and do not set status, so a new object reports 0.
int32_t Vorel_signerInfo_status(const void* signerInfo) {
    if (signerInfo == nullptr || typeOf(signerInfo) != VOREL_TYPE_SIGNER_INFO) return VOREL_ERR_WRONG_TYPE;
    return static_cast<const SignerInfoBody*>(signerInfo)->status;
}

}  // extern "C"
