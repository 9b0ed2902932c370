// X.509 certificates and revocation lists: decoding into objects that keep
// their encoding, the accessors and extension readers, fingerprints, and the
// links of a certificate to its signer and its private key.
#include <cstring>

#include "vorel_asn1_internal.h"
#include "vorel_keys.h"

namespace vorel {

namespace {

// Identifier hashes (asn1_oidcrc) of the extensions read here.
enum : uint32_t {
    kBasicConstraints = 318073,
    kSubjectKeyIdentifier = 318068,
    kKeyUsage = 318069,
    kAuthKeyIdentifier = 318089,
};

// Returns null for a null pointer or an object of another type, and the accessors below build on
// that check. The const is cast away so that one helper serves both reading and changing callers.
Vorel_certBody* certBody(const void* obj) {
    if (obj == nullptr || typeOf(obj) != VOREL_TYPE_CERTIFICATE) return nullptr;
    return static_cast<Vorel_certBody*>(const_cast<void*>(obj));
}

Vorel_crlBody* crlBody(const void* obj) {
    if (obj == nullptr || typeOf(obj) != VOREL_TYPE_CRL) return nullptr;
    return static_cast<Vorel_crlBody*>(const_cast<void*>(obj));
}

bool isSoftwareContext(const void* context) {
    return context != nullptr && typeOf(context) == VOREL_TYPE_SW_CONTEXT;
}

// Reads the object's copy of the encoding into its fields.
using Decoder = int32_t (*)(void* obj, const uint8_t* encoding, int32_t size);

// Makes or reuses an object of type: fields cleared, the hook set, the
// encoding (its size from its header) copied behind the fields, then
// decoded. On failure the object is disposed.
int32_t construct(void** out, void* context, const uint8_t* der, int32_t type, size_t fieldsSize,
                  void (*hook)(void*), Decoder decode) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    // A bad argument and an unreadable header share one error path, which also disposes whatever
    // *out held. A null out is refused earlier because there would be nothing to dispose through.
    int32_t size = der == nullptr || !isSoftwareContext(context) ? VOREL_ERR_BAD_ARGUMENT : Vorel_asn1_size(der);
    if (size < 0) {
        Vorel_dispose(out);
        return size;
    }
    void* obj = Vorel_new(out, context, type, static_cast<uint32_t>(fieldsSize) + static_cast<uint32_t>(size));
    if (obj == nullptr) return VOREL_ERR_NO_MEMORY;
    // The fields are zeroed before decoding starts, so after a failure halfway the dispose hook
    // finds null in the members not yet reached.
    std::memset(obj, 0, fieldsSize);
    header(obj)->hook = hook;
    // A reused object may hold the very encoding it is given.
    auto* encoding = static_cast<uint8_t*>(obj) + fieldsSize;
    std::memmove(encoding, der, static_cast<size_t>(size));
    // The decoder gets the object's own copy, not der. The pointers it stores therefore stay valid
    // after the caller's buffer is gone, for as long as the object lives.
    int32_t rc = decode(obj, encoding, size);
    if (rc < 0) {
        Vorel_dispose(out);
        return rc;
    }
    return 0;
}

// Two empty ranges are equal without calling memcmp, which must not be given null pointers even
// for a length of 0.
bool sameBytes(const uint8_t* a, int32_t an, const uint8_t* b, int32_t bn) {
    return an == bn && (an == 0 || std::memcmp(a, b, static_cast<size_t>(an)) == 0);
}

// The extension whose identifier hashes to hash: 1 with its critical flag
// and value content, 0 when there is none, or a scan error.
int32_t findExtension(const Vorel_certBody* cert, uint32_t hash, int32_t* critical, const uint8_t** value,
                      int32_t* valueLength) {
    // The flag is reset first, so a caller who finds no such extension reads 0 and not an old
    // value.
    if (critical != nullptr) *critical = 0;
    if (cert->extensions == nullptr) return 0;
    Vorel_asn1Item items[3];
    int32_t rc = Vorel_asn1_scan("30[0]", cert->extensions, cert->extensionsLength, items);
    if (rc < 0) return rc;
    const uint8_t* rest = items[0].pointer;
    int32_t left = items[0].length;
    while (left > 0) {
        // Each pass takes one entry off the front and keeps what follows it as the new rest, until
        // nothing is left. A malformed entry ends the search with an error, even if the one wanted
        // comes later.
        rc = Vorel_asn1_scan("30[0]*[1]", rest, left, items);
        if (rc < 0) return rc;
        const uint8_t* entry = items[0].pointer;
        const int32_t entryLength = items[0].length;
        rest = items[1].pointer;
        left = items[1].length;
        Vorel_asn1Item fields[3];
        rc = Vorel_asn1_scan("06[0+]01?[1]04[2]", entry, entryLength, fields);
        if (rc < 0) return rc;
        // The first match is returned, so a second extension with the same identifier is not
        // looked at.
        if (asn1_oidcrc(fields[0].pointer) != hash) continue;
        // The flag is the raw content byte of the BOOLEAN. DER encodes true as 0xFF, so callers
        // get 255 and should test for nonzero rather than for 1.
        if (critical != nullptr) *critical = fields[1].length > 0 ? fields[1].pointer[0] : 0;
        *value = fields[2].pointer;
        *valueLength = fields[2].length;
        return 1;
    }
    return 0;
}

// Scans the value of the extension whose identifier hashes to hash: 1 with
// items filled, 0 without the extension, or an error.
int32_t scanExtension(const void* cert, uint32_t hash, int32_t* critical, const char* format, Vorel_asn1Item* items) {
    const Vorel_certBody* c = certBody(cert);
    if (c == nullptr) return VOREL_ERR_WRONG_TYPE;
    const uint8_t* value = nullptr;
    int32_t length = 0;
    int32_t rc = findExtension(c, hash, critical, &value, &length);
    // Absence (0) and errors (negative) are both passed on here, and items is filled only when the
    // result is 1. The extension readers rely on this with their own rc <= 0 tests.
    if (rc <= 0) return rc;
    rc = Vorel_asn1_scan(format, value, length, items);
    return rc < 0 ? rc : 1;
}

// A captured content's length, its bytes copied when out is given.
int32_t copyOut(const Vorel_asn1Item& item, uint8_t* out) {
    // A null out asks for the length alone, so a caller can size its buffer first. No capacity is
    // passed, so out must have room for the whole content.
    if (out != nullptr && item.length > 0) std::memcpy(out, item.pointer, static_cast<size_t>(item.length));
    return item.length;
}

// An INTEGER's content as a signed value of at most four bytes.
int32_t smallInteger(const Vorel_asn1Item& item, int32_t* value) {
    if (item.length < 1 || item.length > 4) return VOREL_ERR_TRUNCATED;
    // The first byte carries the sign: FF becomes -1, while 00 80 becomes 128. The later shifts
    // are done unsigned because v may be negative.
    int32_t v = static_cast<int8_t>(item.pointer[0]);
    for (int32_t i = 1; i < item.length; ++i) v = static_cast<int32_t>(static_cast<uint32_t>(v) << 8 | item.pointer[i]);
    *value = v;
    return 0;
}

void setSigner(Vorel_certBody* cert, void* signer) {
    void* old = cert->signer;
    cert->signer = signer;
    // The new signer is linked before the old one is disposed, so setting the same signer again
    // can't release it in between. A certificate that signs itself takes no link, since it would
    // then keep itself alive.
    if (signer != nullptr && signer != cert) Vorel_link(signer);
    if (old != nullptr && old != cert) Vorel_dispose(&old);
}

int32_t decodeCert(void* obj, const uint8_t* encoding, int32_t size) {
    auto* cert = static_cast<Vorel_certBody*>(obj);
    cert->encoding = encoding;
    cert->encodingLength = size;
    Vorel_asn1Item items[8];
    int32_t rc = Vorel_asn1_scan("30(30(A0?:02[0]30:30[1+]30(X[3+]X[4+])30[2+]30[5+]81?:82?:A3?[6])30:03[7])",
                                 encoding, size, items);
    if (rc < 0) return rc;
    // The names, serial number, extensions and signature are pointers into the encoding behind the
    // fields, not copies.
    cert->serial = items[0].pointer;
    cert->serialLength = items[0].length;
    cert->issuer = items[1].pointer;
    cert->issuerLength = items[1].length;
    cert->subject = items[2].pointer;
    cert->subjectLength = items[2].length;
    cert->extensions = items[6].pointer;
    // Extensions are optional. A null pointer with length 0 marks their absence, and findExtension
    // tests for it.
    cert->extensionsLength = items[6].pointer == nullptr ? 0 : items[6].length;
    cert->signature = items[7].pointer;
    cert->signatureLength = items[7].length;
    // The key is the one part decoded into an object of its own, in the certificate's context. It
    // is stored before the dates are read, so if those fail the dispose hook still has it to
    // release.
    rc = Vorel_importKey(&cert->publicKey, header(obj)->context, 3, items[5].pointer, items[5].length);
    if (rc < 0) return rc;
    rc = asn1_normalizeTime(items[3].pointer, cert->notBefore);
    if (rc < 0) return rc;
    return asn1_normalizeTime(items[4].pointer, cert->notAfter);
}

// The identifier hash of an AlgorithmIdentifier's content.
int32_t algorithmHash(const Vorel_asn1Item& content, uint32_t* hash) {
    Vorel_asn1Item items[1];
    // Only the identifier is hashed; algorithm parameters after it are skipped and don't enter the
    // comparison in decodeCrl.
    int32_t rc = Vorel_asn1_scan("06[0+]*", content.pointer, content.length, items);
    if (rc < 0) return rc;
    *hash = asn1_oidcrc(items[0].pointer);
    return 0;
}

// These are the ASN.1 tags of UTCTime and GeneralizedTime.
bool isTime(const Vorel_asn1Item& item) { return item.tag == 0x17 || item.tag == 0x18; }

int32_t decodeCrl(void* obj, const uint8_t* encoding, int32_t size) {
    auto* crl = static_cast<Vorel_crlBody*>(obj);
    crl->encoding = encoding;
    crl->encodingLength = size;
    Vorel_asn1Item items[9];
    int32_t rc = Vorel_asn1_scan("30(30(02?[0+]30[1]X[2+]X[3+]X?[4+]30?[5]A0?[6])30[7]03[8])", encoding, size, items);
    // nextUpdate is optional: an element after thisUpdate that is no time
    // is the revoked list or the extensions.
    if (rc >= 0 && items[4].pointer != nullptr && !isTime(items[4])) {
        // The second format has no place for nextUpdate, so the element in question lands in the
        // revoked list or the extensions. Capture 4 is then cleared by hand, because a non-null
        // pointer there is later read as a date.
        rc = Vorel_asn1_scan("30(30(02?[0+]30[1]X[2+]X[3+]30?[5]A0?[6])30[7]03[8])", encoding, size, items);
        items[4].pointer = nullptr;
    }
    if (rc < 0) return rc;
    // The capture includes its header, so INTEGER 1 is the three bytes 02 01 01. A version may be
    // left out, but one that is present must be exactly this.
    if (items[0].pointer != nullptr && !(items[0].length == 3 && items[0].pointer[1] == 1 && items[0].pointer[2] == 1))
        return VOREL_ERR_DECODE;
    uint32_t inner, outer;
    rc = algorithmHash(items[1], &inner);
    if (rc < 0) return rc;
    rc = algorithmHash(items[7], &outer);
    if (rc < 0) return rc;
    // The algorithm is named once inside the signed part and once beside the signature, and X.509
    // requires the two to agree.
    if (inner != outer) return VOREL_ERR_REVOCATION;
    crl->issuer = items[2].pointer;
    crl->issuerLength = items[2].length;
    crl->revoked = items[5].pointer;
    crl->revokedLength = items[5].pointer == nullptr ? 0 : items[5].length;
    crl->extensions = items[6].pointer;
    crl->extensionsLength = items[6].pointer == nullptr ? 0 : items[6].length;
    rc = asn1_normalizeTime(items[3].pointer, crl->thisUpdate);
    if (rc < 0) return rc;
    // Without nextUpdate the field keeps the zeros that construct put there.
    if (items[4].pointer != nullptr) return asn1_normalizeTime(items[4].pointer, crl->nextUpdate);
    return 0;
}

}  // namespace

// Both arguments must already be known to be certificates, as the results of certBody are used
// without a null test. The same holds for lists in crlsEqual.
bool certificatesEqual(const void* a, const void* b) {
    const Vorel_certBody* x = certBody(a);
    const Vorel_certBody* y = certBody(b);
    return sameBytes(x->encoding, x->encodingLength, y->encoding, y->encodingLength);
}

bool crlsEqual(const void* a, const void* b) {
    const Vorel_crlBody* x = crlBody(a);
    const Vorel_crlBody* y = crlBody(b);
    // Equal encodings already imply equal issuers, so this test can't change the answer; it only
    // rejects lists of different issuers sooner.
    return sameBytes(x->issuer, x->issuerLength, y->issuer, y->issuerLength) &&
           sameBytes(x->encoding, x->encodingLength, y->encoding, y->encodingLength);
}

}  // namespace vorel

using namespace vorel;

extern "C" {

int32_t Vorel_cert(void** out, void* context, const uint8_t* der) {
    return construct(out, context, der, VOREL_TYPE_CERTIFICATE, sizeof(Vorel_certBody), cert_disposeHook, decodeCert);
}

void cert_disposeHook(void* body) {
    auto* cert = static_cast<Vorel_certBody*>(body);
    Vorel_dispose(&cert->privateKey);
    Vorel_dispose(&cert->publicKey);
    // A certificate that is its own signer holds no link to itself (see setSigner), so there is
    // none to give back. Disposing it here would release the object a second time.
    if (cert->signer != body) Vorel_dispose(&cert->signer);
    cert->signer = nullptr;
    // The size is recomputed from the text plus its terminator, so it matches the allocation only
    // if the label was allocated to fit exactly and not shortened in place.
    if (cert->label != nullptr) release(cert->label, std::strlen(cert->label) + 1);
    cert->label = nullptr;
}

// The key is returned without taking a link, so it still belongs to the certificate; a caller who
// needs it longer must link it. The private key and signer accessors below work the same way.
void* Vorel_cert_subjectPublicKey(const void* cert) {
    const Vorel_certBody* c = certBody(cert);
    return c == nullptr ? nullptr : c->publicKey;
}

void* Vorel_cert_subjectPrivateKey(const void* cert) {
    const Vorel_certBody* c = certBody(cert);
    return c == nullptr ? nullptr : c->privateKey;
}

void* Vorel_cert_signer(const void* cert) {
    const Vorel_certBody* c = certBody(cert);
    return c == nullptr ? nullptr : c->signer;
}

const uint8_t* Vorel_cert_issuerName(const void* cert) {
    const Vorel_certBody* c = certBody(cert);
    return c == nullptr ? nullptr : c->issuer;
}

const uint8_t* Vorel_cert_subjectName(const void* cert) {
    const Vorel_certBody* c = certBody(cert);
    return c == nullptr ? nullptr : c->subject;
}

const uint8_t* Vorel_cert_encoding(const void* cert) {
    const Vorel_certBody* c = certBody(cert);
    return c == nullptr ? nullptr : c->encoding;
}

int32_t Vorel_cert_serialNumber(const void* cert, const uint8_t** content) {
    const Vorel_certBody* c = certBody(cert);
    if (c == nullptr) return 0;
    // The pointer leads into the certificate's own encoding. For an object of another type the
    // result is 0 and *content is left as it was.
    if (content != nullptr) *content = c->serial;
    return c->serialLength;
}

int32_t Vorel_cert_validity(const void* cert, const char** notBefore, const char** notAfter) {
    const Vorel_certBody* c = certBody(cert);
    if (c == nullptr) return VOREL_ERR_WRONG_TYPE;
    // Both strings live inside the certificate and must not be used after it is gone. Either
    // output may be null if it isn't wanted.
    if (notBefore != nullptr) *notBefore = c->notBefore;
    if (notAfter != nullptr) *notAfter = c->notAfter;
    return 0;
}

int32_t Vorel_cert_setTrust(void* cert, int32_t value) {
    Vorel_certBody* c = certBody(cert);
    if (c == nullptr) return VOREL_ERR_WRONG_TYPE;
    c->trust = value;
    return 0;
}

int32_t Vorel_cert_trust(const void* cert) {
    const Vorel_certBody* c = certBody(cert);
    return c == nullptr ? 0 : c->trust;
}

const uint8_t* Vorel_crl_issuerName(const void* crl) {
    const Vorel_crlBody* c = crlBody(crl);
    return c == nullptr ? nullptr : c->issuer;
}

int32_t Vorel_cert_fingerprint(const void* cert, int32_t hash, uint8_t* out) {
    const Vorel_certBody* c = certBody(cert);
    if (c == nullptr) return VOREL_ERR_WRONG_TYPE;
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    // The hash covers the whole encoding, signature included. out must hold 16 bytes for MD5 and
    // 20 for SHA-1.
    if (hash == VOREL_HASH_MD5) return Vorel_md5(nullptr, c->encoding, c->encodingLength, out);
    if (hash == VOREL_HASH_SHA1) return Vorel_sha(nullptr, c->encoding, c->encodingLength, out);
    return VOREL_ERR_BAD_ARGUMENT;
}

int32_t Vorel_cert_matchingKey(void* cert, void* key) {
    Vorel_certBody* c = certBody(cert);
    if (c == nullptr || key == nullptr) return 0;
    // A key entry is replaced by the key it holds, so callers may pass either kind of object.
    if (typeOf(key) == VOREL_TYPE_KEY_ENTRY) key = static_cast<Vorel_keyEntryBody*>(key)->key;
    // Any result other than 1, errors included, counts as no match.
    if (Vorel_isKeyPair(key, c->publicKey) != 1) return 0;
    // The first matching key stays; later ones are confirmed but not stored. The link gives the
    // certificate its own hold on the key, which cert_disposeHook gives back.
    if (c->privateKey == nullptr) c->privateKey = Vorel_link(key);
    return 1;
}

int32_t Vorel_cert_isSignerOf(void* issuer, void* cert) {
    Vorel_certBody* signer = certBody(issuer);
    Vorel_certBody* c = certBody(cert);
    if (signer == nullptr || c == nullptr) return VOREL_ERR_WRONG_TYPE;
    // A signer recorded earlier is accepted at once, without repeating the signature check.
    if (c->signer == issuer) return 1;
    // Names are compared byte for byte as encoded, before the much more expensive signature check.
    if (!sameBytes(c->issuer, c->issuerLength, signer->subject, signer->subjectLength)) return 0;
    int32_t rc = Vorel_x509_verify(signer->publicKey, c->encoding);
    if (rc != 1) return rc;
    // A signer that shares the certificate's token is not replaced, and a new one is recorded only
    // if its token matches too. The result is 1 either way, so callers can't conclude from it that
    // the link was stored.
    const bool keepsStoreSigner = c->signer != nullptr && Vorel_inToken(c->signer) == c->token;
    if (!keepsStoreSigner && signer->token == c->token) setSigner(c, issuer);
    return 1;
}

int32_t Vorel_cert_extnBasicConstraints(const void* cert, int32_t* critical, int32_t* cA, int32_t* pathLength) {
    Vorel_asn1Item items[2];
    // DER leaves cA out when it is false.
    int32_t rc = scanExtension(cert, kBasicConstraints, critical, "30(01?[0]02?[1])", items);
    if (rc <= 0) return rc;
    // -1 stands for no path limit given, since 0 is a meaningful limit.
    int32_t path = -1;
    if (items[1].pointer != nullptr) {
        rc = smallInteger(items[1], &path);
        if (rc < 0) return rc;
    }
    // This is the raw BOOLEAN byte, 255 for a DER true. cA and pathLength are written only after
    // the whole value has been read, while critical may already be set when an error is returned.
    if (cA != nullptr) *cA = items[0].length > 0 ? items[0].pointer[0] : 0;
    if (pathLength != nullptr) *pathLength = path;
    return 1;
}

int32_t Vorel_cert_extnSubjectKeyIdentifier(const void* cert, int32_t* critical, uint8_t* out) {
    Vorel_asn1Item items[1];
    int32_t rc = scanExtension(cert, kSubjectKeyIdentifier, critical, "04[0]", items);
    if (rc <= 0) return rc;
    // Returns the identifier's length, and 0 means there is no such extension. Calling with a null
    // out gives the size to allocate.
    return copyOut(items[0], out);
}

int32_t Vorel_cert_extnKeyUsage(const void* cert, int32_t* critical, int32_t* bits) {
    Vorel_asn1Item items[1];
    int32_t rc = scanExtension(cert, kKeyUsage, critical, "03[0]", items);
    if (rc <= 0) return rc;
    // Content: the count of unused bits, then the bits.
    int32_t usage = 0;
    // The first byte of bits becomes the low eight bits unchanged: content 01 06 gives 6. The
    // ninth usage bit is the top bit of the next byte and counts as 256, so 07 00 80 gives 256.
    if (items[0].length >= 2) usage = items[0].pointer[1];
    if (items[0].length >= 3 && (items[0].pointer[2] & 0x80) != 0) usage += 256;
    if (bits != nullptr) *bits = usage;
    // An absent extension also returns 0, but then *bits is not written.
    return usage;
}

int32_t Vorel_cert_extnAuthKeyIdentifier(const void* cert, int32_t* critical, uint8_t* out) {
    Vorel_asn1Item items[3];
    int32_t rc = scanExtension(cert, kAuthKeyIdentifier, critical, "30(80?[0]81?[1]82?[2])", items);
    if (rc <= 0) return rc;
    // The key identifier is itself optional, so 0 can mean that either it or the whole extension
    // is absent. The other two captures are scanned but not returned.
    return items[0].pointer == nullptr ? 0 : copyOut(items[0], out);
}

int32_t Vorel_crl(void** out, void* context, const uint8_t* der) {
    return construct(out, context, der, VOREL_TYPE_CRL, sizeof(Vorel_crlBody), crl_disposeHook, decodeCrl);
}

// decodeCrl stores only pointers into the object's own encoding and date text, so there is nothing
// separate to release.
void crl_disposeHook(void*) {}

}  // extern "C"
