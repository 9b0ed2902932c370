// PKCS #7 messages: content types, decoding into a key store, verifying
// and building signedData, wrapping and extracting content.
#include <cstring>

#include "vorel_asn1_internal.h"
#include "vorel_token.h"

namespace vorel {

namespace {

// Slots of the message templates.
enum { kVersion = 0, kContent = 3, kCerts = 4, kCrls = 5, kSigners = 6, kInnerType = 8, kSlots = 9 };

// By content type 1 to 6.
const char* const kTemplates[7] = {
    nullptr,
    "30(06:A0?(04[3]))",
    "30(06:A0?(30(02[0+]31[2]30(06[8+]A0?(X[3]))A0?[4]A1?[5]31[6])))",
    "30(06:A0?(30(02[0+]31[1]30(06[8+]30[2+]80?[3]))))",
    "30(06:A0?(30(02[0+]31[1]31[2]30(06[8+]30:80?[3])A0?[4]A1?[5]31[6])))",
    "30(06:A0?(30(02[0+]30[2+]30(06[8+]A0?(X[3]))04[7])))",
    "30(06:A0?(30(02[0+]30(06[8+]30[2+]80?[3]))))",
};

// Type 5 has a template but no name here, since no branch below singles it out.
enum { kData = 1, kSignedData = 2, kEnvelopedData = 3, kSignedAndEnvelopedData = 4, kEncryptedData = 6 };

// Complete AlgorithmIdentifier contents as signedData writes them.
const uint8_t kMd5Algorithm[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00};
const uint8_t kSha1Algorithm[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
const uint8_t kRsaAlgorithm[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// No NULL parameters follow this identifier, while the other three end in 05 00.
const uint8_t kDsaSha1Algorithm[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
const uint8_t kVersion1[] = {0x01};

// The last arc of a PKCS #7 content-type identifier element: 1-6, else
// VOREL_ERR_INVALID.
int32_t contentTypeOf(const uint8_t* element, int32_t length) {
    Vorel_asn1Item arc[1] = {};
    // The template fixes the identifier up to its last arc and puts what remains in slot 0, which
    // must then be a single byte from 1 to 6.
    if (element == nullptr || Vorel_asn1_scan("06(2A864886F70D0107*[0])", element, length, arc) < 0)
        return VOREL_ERR_INVALID;
    if (arc[0].length != 1 || arc[0].pointer[0] < 1 || arc[0].pointer[0] > 6) return VOREL_ERR_INVALID;
    return arc[0].pointer[0];
}

// Scans a message of the given type. 0 or the scan's error,
// VOREL_ERR_DECODE for a version that does not belong to the type.
int32_t scanMessage(int32_t type, const uint8_t* message, int32_t length, Vorel_asn1Item* items) {
    // type indexes the templates directly and must be 1 to 6, as contentTypeOf ensures; entry 0 is
    // null.
    int32_t rc = Vorel_asn1_scan(kTemplates[type], message, length, items);
    if (rc < 0) return rc;
    // Plain data carries no version.
    if (type == kData) return 0;
    const Vorel_asn1Item& version = items[kVersion];
    // The two signed types need version 1; types 3, 5 and 6 need 0. The slot holds the whole
    // element, so a match is exactly 02 01 and the version byte.
    const int32_t expected = type == kSignedData || type == kSignedAndEnvelopedData ? 1 : 0;
    if (version.length != 3 || version.pointer[1] != 1 || version.pointer[2] != expected) return VOREL_ERR_DECODE;
    return 0;
}

// Plain data has no inner identifier and counts as its own inner type. For the others an unknown
// identifier gives a negative code, which the callers pass on as the type and do not treat as a
// failure.
int32_t innerTypeOf(int32_t type, const Vorel_asn1Item* items) {
    return type == kData ? kData : contentTypeOf(items[kInnerType].pointer, items[kInnerType].length);
}

// An absent slot becomes an empty span whatever its length field says. The span borrows the
// message's bytes.
Span slotSpan(const Vorel_asn1Item& item) {
    return item.pointer == nullptr ? Span{nullptr, 0} : Span{item.pointer, item.length};
}

// 1.2.840.113549.1.9.22.1, the type of a certificate kept as a blob.
const uint8_t kX509CertificateType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};

// Vorel_cert and Vorel_crl take the length from the element's own header,
// so each element is checked to lie whole in its field first (eachElement).
// A certificate whose key is of an algorithm this library does not have is
// kept as a blob, so the certificates beside it are not lost.
int32_t addCertificates(void* token, void* context, const Vorel_asn1Item& field) {
    return eachElement(field.pointer, field.length, [&](const uint8_t* p, int32_t size) {
        void* cert = nullptr;
        int32_t rc = Vorel_cert(&cert, context, p);
        if (rc == VOREL_ERR_INVALID) {
            void* blob = nullptr;
            return Vorel_token_addBlob(&blob, token, kX509CertificateType, sizeof kX509CertificateType, p, size);
        }
        // The local handle is given up whether or not the store accepted the certificate.
        if (rc >= 0) rc = Vorel_token_addCert(token, cert);
        Vorel_dispose(&cert);
        return rc;
    });
}

// Lists have no fallback like the certificates' blob: one that cannot be read ends the decode.
int32_t addCrls(void* token, void* context, const Vorel_asn1Item& field) {
    return eachElement(field.pointer, field.length, [&](const uint8_t* p, int32_t) {
        void* crl = nullptr;
        int32_t rc = Vorel_crl(&crl, context, p);
        if (rc >= 0) rc = Vorel_token_addCrl(token, crl);
        Vorel_dispose(&crl);
        return rc;
    });
}

// A signer that cannot be read ends the decode too, so the signers in a finished token are all
// those of the message.
int32_t addSigners(void* token, void* context, const Vorel_asn1Item& field) {
    return eachElement(field.pointer, field.length, [&](const uint8_t* p, int32_t) {
        void* signer = nullptr;
        int32_t rc = Vorel_signerInfo(&signer, context, p);
        if (rc >= 0) rc = Vorel_token_addSignerInfo(token, signer);
        Vorel_dispose(&signer);
        return rc;
    });
}

// The content digests of one message, each hash computed at most once.
struct Digests {
    // Must be set before the first get, and the bytes must stay in place while digests are still
    // being asked for.
    Span content;
    uint8_t md5[16];
    uint8_t sha1[20];
    bool haveMd5 = false;
    bool haveSha1 = false;

    // The digest's length with *digest pointed at it, or VOREL_ERR_HASH_KIND.
    int32_t get(int32_t hash, const uint8_t** digest) {
        // An unknown hash picks the SHA-1 pair here, but the next test returns before either is
        // touched.
        bool& have = hash == VOREL_HASH_MD5 ? haveMd5 : haveSha1;
        uint8_t* bytes = hash == VOREL_HASH_MD5 ? md5 : sha1;
        if (hash != VOREL_HASH_MD5 && hash != VOREL_HASH_SHA1) return VOREL_ERR_HASH_KIND;
        if (!have) {
            // A failed hash leaves its flag unset, so the next signer that needs it tries again.
            int32_t rc = digestOf(hash, content.bytes, content.length, bytes);
            if (rc < 0) return rc;
            have = true;
        }
        *digest = bytes;
        return hash == VOREL_HASH_MD5 ? 16 : 20;
    }
};

// The first attribute of a SET (whole element) that the template matches.
bool findAttribute(const Span& set, const char* format, Vorel_asn1Item* items) {
    const uint8_t* content = set.bytes;
    // Steps content past the SET's header and returns the length of what follows; a missing set or
    // a bad header means no attribute is found.
    int32_t length = set.bytes == nullptr ? -1 : asn1_rdLen(&content, set.bytes + set.length);
    if (length < 0) return false;
    bool found = false;
    eachElement(content, length, [&](const uint8_t* p, int32_t size) {
        // The -1 only ends the walk. Stopping at the match also keeps items from being overwritten
        // by the scan of a later attribute.
        found = Vorel_asn1_scan(format, p, size, items) >= 0;
        return found ? -1 : 0;
    });
    return found;
}

// Issuer and serial number must both match, since a serial number is unique only within one
// issuer. The result still belongs to the token.
void* findCertificate(const TokenBody* token, const SignerInfoBody* signer) {
    if (token == nullptr) return nullptr;
    for (int32_t i = 0; i < token->certs.count; ++i) {
        Span issuer, serial;
        void* cert = token->certs.handles[i];
        if (certIssuerSerial(cert, &issuer, &serial) && sameSpan(issuer, signer->issuer) &&
            sameSpan(serial, signer->serial))
            return cert;
    }
    return nullptr;
}

// A list of the certificate's issuer names the certificate's serial number.
bool revokedIn(const TokenBody* token, const void* cert) {
    Span issuer, serial;
    // No extra store, or a certificate whose issuer and serial cannot be read, counts as not
    // revoked.
    if (token == nullptr || !certIssuerSerial(cert, &issuer, &serial)) return false;
    for (int32_t i = 0; i < token->crls.count; ++i) {
        const void* crl = token->crls.handles[i];
        const uint8_t* name = Vorel_crl_issuerName(crl);
        // Serial numbers mean nothing across issuers, so lists from another issuer are passed
        // over.
        if (name == nullptr || !sameSpan(Span{name, Vorel_asn1_size(name)}, issuer)) continue;
        const uint8_t* revoked = nullptr;
        int32_t length = crlRevoked(crl, &revoked);
        bool listed = false;
        eachElement(revoked, length, [&](const uint8_t* p, int32_t size) {
            Vorel_asn1Item entry[1] = {};
            // The serial number opens each entry and the rest of the entry is skipped. Both sides
            // are compared as INTEGER content, without tag and length.
            listed = Vorel_asn1_scan("30(02[0]*)", p, size, entry) >= 0 && sameSpan(slotSpan(entry[0]), serial);
            return listed ? -1 : 0;
        });
        if (listed) return true;
    }
    return false;
}

// One signer's check: 1 or the negative code that becomes its status.
int32_t verifySigner(TokenBody* token, const TokenBody* extra, SignerInfoBody* signer, Digests& digests) {
    // The message's own certificates come first; the caller's extra store is searched only when
    // none of them matches.
    void* cert = findCertificate(token, signer);
    const bool own = cert != nullptr;
    if (cert == nullptr) cert = findCertificate(extra, signer);
    if (cert == nullptr) return VOREL_ERR_NOT_FOUND;
    // Only a certificate from the signer's own token is remembered: the assignment takes no
    // reference, and the extra store is the caller's to dispose of.
    if (own && signer->cert == nullptr) signer->cert = cert;
    // Lists in either store count, wherever the certificate itself was found.
    if (revokedIn(token, cert) || revokedIn(extra, cert)) return VOREL_ERR_REVOKED;
    const void* key = Vorel_cert_subjectPublicKey(cert);
    // The low three bits of flags name the hash and 0x20 marks an RSA signature. The key's type
    // must agree with that bit, and DSA is accepted with SHA-1 only.
    const int32_t hash = signer->flags & 7;
    const bool rsa = key != nullptr && typeOf(key) == VOREL_TYPE_RSA_PUBLIC && (signer->flags & 0x20) != 0;
    const bool dsa = key != nullptr && typeOf(key) == VOREL_TYPE_DSA_PUBLIC && (signer->flags & 0x20) == 0 &&
                     hash == VOREL_HASH_SHA1;
    if (!rsa && !dsa) return VOREL_ERR_HASH_KIND;
    const uint8_t* digest = nullptr;
    int32_t digestLength = digests.get(hash, &digest);
    if (digestLength < 0) return digestLength;
    const Span& sig = signer->signature;
    int32_t rc;
    if (signer->auth.bytes != nullptr) {
        Vorel_asn1Item value[1] = {};
        // With signed attributes the signature covers the attributes and not the content, so this
        // digest comparison is what ties the content to the signature. A different length fails
        // before memcmp.
        if (!findAttribute(signer->auth, "30(06(2A864886F70D010904)31(04[0])*)", value) ||
            value[0].length != digestLength || std::memcmp(value[0].pointer, digest, static_cast<size_t>(digestLength)) != 0)
            return VOREL_ERR_SIGNATURE;
        if (!findAttribute(signer->auth, "30(06(2A864886F70D010903)31(06[0+])*)", value)) return VOREL_ERR_SIGNATURE;
        // The signature is checked over the whole SET, its header included, as signing does below.
        const Span& signedBytes = signer->auth;
        rc = rsa ? Vorel_rsaVerify(key, hash | 0x20 | 0x1000, 0, signedBytes.bytes, signedBytes.length, sig.bytes,
                                   sig.length, 0)
                 : Vorel_dsaVerify(key, 1 | 4, 0, signedBytes.bytes, signedBytes.length, sig.bytes, sig.length, 0);
    } else {
        rc = rsa ? Vorel_rsaVerify(key, hash | 0x20, 0, digest, digestLength, sig.bytes, sig.length, 0)
                 : Vorel_dsaVerify(key, 4, 0, digest, digestLength, sig.bytes, sig.length, 0);
    }
    if (rc < 0) return rc;
    // A result of 0 becomes VOREL_ERR_SIGNATURE, so a status is either 1 or negative.
    return rc == 1 ? 1 : VOREL_ERR_SIGNATURE;
}

// A buffer formatted from a template: two passes, the first for the size.
struct Formatted {
    uint8_t* buffer = nullptr;
    int32_t size = 0;
    // Points into buffer and is not released itself; release takes the buffer's start and full
    // size. format is for one call per object, as a second would overwrite the pointer to the
    // first buffer.
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    Formatted() = default;
    Formatted(const Formatted&) = delete;
    Formatted& operator=(const Formatted&) = delete;
    ~Formatted() { release(buffer, static_cast<size_t>(size)); }

    int32_t format(const char* format, Vorel_asn1Item* items) {
        int32_t bound = Vorel_asn1_format(format, nullptr, 0, items);
        // Without a buffer the formatter returns the size it needs as a negative number, so -120
        // means 120 bytes. isFailure tells error codes from such sizes, and a positive result is
        // not expected.
        if (bound > 0 || isFailure(bound)) return bound > 0 ? VOREL_ERR_ASN1 : bound;
        size = -bound;
        // At least one byte is asked for, so an empty encoding does not depend on a zero-sized
        // allocation.
        buffer = static_cast<uint8_t*>(allocate(static_cast<size_t>(size > 0 ? size : 1)));
        if (buffer == nullptr) return VOREL_ERR_NO_MEMORY;
        // The encoding ends at the buffer's end and the result is where it starts: with a size of
        // 120 and a start of 2, bytes is buffer + 2 and length is 118.
        int32_t start = Vorel_asn1_format(format, buffer, size, items);
        if (isFailure(start)) return start;
        bytes = buffer + start;
        length = size - start;
        return 0;
    }
};

// Bytes of several elements one after the other.
struct Joined {
    uint8_t* buffer = nullptr;
    int32_t size = 0;
    int32_t length = 0;
    Joined() = default;
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    ~Joined() { release(buffer, static_cast<size_t>(size)); }

    int32_t append(const uint8_t* bytes, int32_t n) {
        if (n <= 0) return 0;
        // Keeps length + n within half of INT32_MAX, so the doubling below cannot overflow.
        if (n > INT32_MAX / 2 - length) return VOREL_ERR_NO_MEMORY;
        if (length + n > size) {
            // Growing to twice the need saves copying on each append: 300 bytes into an empty
            // buffer allocate 600, and another 250 then fit.
            int32_t grown = (length + n) * 2;
            auto* next = static_cast<uint8_t*>(allocate(static_cast<size_t>(grown)));
            if (next == nullptr) return VOREL_ERR_NO_MEMORY;
            // On the first append there is no old buffer to copy from.
            if (length > 0) std::memcpy(next, buffer, static_cast<size_t>(length));
            release(buffer, static_cast<size_t>(size));
            buffer = next;
            size = grown;
        }
        std::memcpy(buffer + length, bytes, static_cast<size_t>(n));
        length += n;
        return 0;
    }

    // Borrows the buffer, so the object must outlive the formatting. When nothing was appended the
    // null pointer lets an optional field, such as the certificates, be left out.
    Vorel_asn1Item item() const { return Vorel_asn1Item{0, length, length > 0 ? buffer : nullptr, 0, nullptr}; }
};

Vorel_asn1Item bytesItem(const uint8_t* bytes, int32_t length) {
    return Vorel_asn1Item{0, length, bytes, 0, nullptr};
}

// The digest algorithms of the signers, each hash once, as the content of
// the SET.
int32_t formatDigests(const TokenBody* token, Joined& set) {
    // Entry 0 stands for MD5 and entry 1 for SHA-1. Signers using SHA-1, MD5 and SHA-1 give two
    // identifiers, SHA-1 first.
    bool listed[2] = {false, false};
    for (int32_t i = 0; i < token->signers.count; ++i) {
        const int32_t hash = static_cast<const SignerInfoBody*>(token->signers.handles[i])->flags & 7;
        if (hash != VOREL_HASH_MD5 && hash != VOREL_HASH_SHA1) return VOREL_ERR_ARMOUR;
        bool& done = listed[hash == VOREL_HASH_SHA1];
        if (done) continue;
        done = true;
        Vorel_asn1Item items[1] = {hash == VOREL_HASH_MD5 ? bytesItem(kMd5Algorithm, sizeof kMd5Algorithm)
                                                          : bytesItem(kSha1Algorithm, sizeof kSha1Algorithm)};
        Formatted entry;
        int32_t rc = entry.format("30[0]", items);
        if (rc >= 0) rc = set.append(entry.bytes, entry.length);
        if (rc < 0) return rc;
    }
    return 0;
}

// Strips an attribute SET's header: the content the [0] or [1] gets.
Vorel_asn1Item attributeContent(const Span& set) {
    // The null pointer marks the attributes as absent, so the optional field is not written.
    if (set.bytes == nullptr) return Vorel_asn1Item{-1, -1, nullptr, 0, nullptr};
    const uint8_t* content = set.bytes;
    // Moves content past the SET's tag and length, because in the message the [0] or [1] tag takes
    // their place. The signature still covers the bytes with the SET header.
    int32_t length = asn1_rdLen(&content, set.bytes + set.length);
    return bytesItem(content, length);
}

// Signs as one signer and appends its SignerInfo. A DSA signature's length
// varies with its nonce: slack grows by what a longer one could add.
int32_t formatSingleSigner(const SignerInfoBody* signer, Digests& digests, Joined& signers, int32_t& slack) {
    // A key set on the signer wins; otherwise the private key that came with its certificate is
    // used.
    void* key = signer->key != nullptr ? signer->key
                                       : signer->cert != nullptr ? Vorel_cert_subjectPrivateKey(signer->cert) : nullptr;
    if (key == nullptr) return VOREL_ERR_NOT_FOUND;
    const int32_t hash = signer->flags & 7;
    if (hash != VOREL_HASH_MD5 && hash != VOREL_HASH_SHA1) return VOREL_ERR_ARMOUR;
    const bool rsa = typeOf(key) == VOREL_TYPE_RSA_PRIVATE && (signer->flags & 0x20) != 0;
    const bool dsa = typeOf(key) == VOREL_TYPE_DSA_PRIVATE && (signer->flags & 0x20) == 0 && hash == VOREL_HASH_SHA1;
    if (!rsa && !dsa) return VOREL_ERR_HASH_KIND;
    const uint8_t* digest = nullptr;
    const int32_t digestLength = digests.get(hash, &digest);
    if (digestLength < 0) return digestLength;
    // For RSA a call without an output buffer asks for the signature's size. For DSA 48 bytes are
    // set aside, which is also the length that slack is measured against.
    int32_t room = rsa ? Vorel_rsaSign(key, hash | 0x20, 0, nullptr, 0, nullptr) : 48;
    if (room <= 0) return room < 0 ? room : VOREL_ERR_BAD_ARGUMENT;
    auto* signature = static_cast<uint8_t*>(allocate(static_cast<size_t>(room)));
    if (signature == nullptr) return VOREL_ERR_NO_MEMORY;
    // With attributes present their whole SET is signed, otherwise the content's digest; this
    // mirrors the two branches in verifySigner.
    const Span& auth = signer->auth;
    int32_t length;
    if (auth.bytes != nullptr) {
        length = rsa ? Vorel_rsaSign(key, hash | 0x20 | 0x1000, 0, auth.bytes, auth.length, signature)
                     : Vorel_dsaSign(key, 1 | 4, 0, auth.bytes, auth.length, signature);
    } else {
        length = rsa ? Vorel_rsaSign(key, hash | 0x20, 0, digest, digestLength, signature)
                     : Vorel_dsaSign(key, 4, 0, digest, digestLength, signature);
    }
    // A failed signature is carried in rc, so the buffer is still released below. For DSA, a
    // 46-byte signature adds 48 - 46 + 6 = 8 to slack.
    int32_t rc = length;
    // Each enclosing header may take one byte more as well.
    if (dsa && rc >= 0) slack += room - length + 6;
    if (rc >= 0) {
        // The order is that of the slots in the template below. The issuer goes in with its own
        // header; the serial number is content only and gets its header from the template.
        Vorel_asn1Item items[8] = {
            bytesItem(kVersion1, sizeof kVersion1),
            bytesItem(signer->issuer.bytes, signer->issuer.length),
            bytesItem(signer->serial.bytes, signer->serial.length),
            hash == VOREL_HASH_MD5 ? bytesItem(kMd5Algorithm, sizeof kMd5Algorithm)
                                   : bytesItem(kSha1Algorithm, sizeof kSha1Algorithm),
            attributeContent(signer->auth),
            rsa ? bytesItem(kRsaAlgorithm, sizeof kRsaAlgorithm) : bytesItem(kDsaSha1Algorithm, sizeof kDsaSha1Algorithm),
            bytesItem(signature, length),
            attributeContent(signer->unauth),
        };
        Formatted info;
        rc = info.format("30(02[0]30(X[1+]02[2])30[3]A0?[4]30[5]04[6]A1?[7])", items);
        // append copies the bytes, so info may go at the end of this block.
        if (rc >= 0) rc = signers.append(info.bytes, info.length);
    }
    release(signature, static_cast<size_t>(room));
    return rc < 0 ? rc : 0;
}

// Copies a finished encoding out: its length, or (size - length - slack)
// when it does not fit.
int32_t deliver(const uint8_t* bytes, int32_t length, uint8_t* out, int32_t size, int32_t slack = 0) {
    // A null out counts as no room: a 500-byte encoding gives -500 for null and -300 for a
    // 200-byte buffer. With a slack of 8 those become -508 and -308, room enough for a later call
    // whose DSA signatures come out longer.
    if (out == nullptr || size < length) return (out == nullptr ? 0 : size) - length - slack;
    std::memcpy(out, bytes, static_cast<size_t>(length));
    return length;
}

}  // namespace

int32_t digestOf(int32_t hash, const uint8_t* data, int32_t length, uint8_t* out) {
    static const uint8_t nothing[1] = {0};
    // Absent content has a null pointer and no length; the hash gets a valid address instead and
    // returns the digest of empty input.
    if (data == nullptr) data = nothing;
    if (hash == VOREL_HASH_MD5) return Vorel_md5(nullptr, data, length, out);
    if (hash == VOREL_HASH_SHA1) return Vorel_sha(nullptr, data, length, out);
    return VOREL_ERR_HASH_KIND;
}

}  // namespace vorel

using namespace vorel;

extern "C" {

int32_t Vorel_p7_contentType(const uint8_t* message, int32_t length) {
    if (message == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    Vorel_asn1Item items[1] = {};
    // Looks only at the leading identifier and skips the rest. A message that does not fit even
    // this is reported as truncated; an identifier that is not a known type gives
    // VOREL_ERR_INVALID.
    if (Vorel_asn1_scan("30(06[0+]*)", message, length, items) < 0) return VOREL_ERR_TRUNCATED;
    return contentTypeOf(items[0].pointer, items[0].length);
}

int32_t Vorel_p7(void** out, void* context, const uint8_t* message, int32_t length) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    // Runs before the other arguments are checked, so *out must be null or a valid handle.
    Vorel_dispose(out);
    void* sw = contextFrom(context);
    if (sw == nullptr || length < 0 || (message == nullptr && length > 0)) return VOREL_ERR_BAD_ARGUMENT;
    // An empty message gives a token without members, with the result of makeToken in place of a
    // content type.
    if (message == nullptr || length == 0) return makeToken(out, sw, VOREL_TYPE_P7, 0);
    const int32_t type = Vorel_p7_contentType(message, length);
    if (type < 0) return type;
    Vorel_asn1Item items[kSlots] = {};
    int32_t rc = scanMessage(type, message, length, items);
    if (rc < 0) return rc;
    const Span content = slotSpan(items[kContent]);
    // Room for the content is asked for together with the token, so the copy is disposed of with
    // it.
    rc = makeToken(out, sw, VOREL_TYPE_P7, content.length);
    if (rc < 0) return rc;
    TokenBody* body = tokenBody(*out);
    if (content.length > 0) {
        // The copy sits directly behind the body. After this the caller's message need not be kept
        // for the content's sake.
        auto* copy = reinterpret_cast<uint8_t*>(body + 1);
        std::memcpy(copy, content.bytes, static_cast<size_t>(content.length));
        body->content = copy;
        body->contentLength = content.length;
    }
    // An unknown inner type is stored as its negative code and does not fail the decode.
    body->contentType = innerTypeOf(type, items);
    // Only these two types have slots for certificates, lists and signers.
    if (type == kSignedData || type == kSignedAndEnvelopedData) {
        rc = addCertificates(*out, sw, items[kCerts]);
        if (rc >= 0) rc = addCrls(*out, sw, items[kCrls]);
        if (rc >= 0) rc = addSigners(*out, sw, items[kSigners]);
    }
    if (rc < 0) {
        // A member that failed takes the earlier ones with it, so no half-filled token is
        // returned.
        Vorel_dispose(out);
        return rc;
    }
    return type;
}

int32_t Vorel_p7_verify(void* context, const uint8_t* message, int32_t length, void* extra, void** decoded) {
    if (decoded != nullptr) Vorel_dispose(decoded);
    if (message == nullptr || (extra != nullptr && !isToken(extra))) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t type = Vorel_p7_contentType(message, length);
    if (type < 0) return type;
    if (type != kSignedData) return VOREL_ERR_PKCS7;
    void* token = nullptr;
    int32_t rc = Vorel_p7(&token, context, message, length);
    if (rc < 0) return rc;
    TokenBody* body = tokenBody(token);
    // One set of digests serves all signers, so two signers with the same hash cost a single pass
    // over the content.
    Digests digests;
    digests.content = Span{body->content, body->contentLength};
    int32_t verified = 0;
    for (int32_t i = 0; i < body->signers.count; ++i) {
        auto* signer = static_cast<SignerInfoBody*>(body->signers.handles[i]);
        // Each signer gets its own status and a failing one does not stop the others. The result
        // is the count that passed: three signers with one bad signature return 2, and a message
        // without signers returns 0.
        signer->status = verifySigner(body, extra == nullptr ? nullptr : tokenBody(extra), signer, digests);
        if (signer->status == 1) ++verified;
    }
    // The per-signer statuses live in the token, so the caller sees them only by asking for it and
    // must then dispose of it.
    if (decoded != nullptr) {
        *decoded = token;
    } else {
        Vorel_dispose(&token);
    }
    return verified;
}

int32_t Vorel_p7_sign(void* token, const uint8_t* content, int32_t contentLength, uint8_t* out, int32_t size,
                      int32_t flags) {
    if (!isToken(token) || flags < 0 || flags >= 32 || contentLength < 0 || size < 0 ||
        (content == nullptr && contentLength > 0))
        return VOREL_ERR_BAD_ARGUMENT;
    const TokenBody* body = tokenBody(token);
    if (body->signers.count == 0) return VOREL_ERR_BAD_ARGUMENT;

    Formatted wrapped;
    const uint8_t* info = content;
    int32_t infoLength = contentLength;
    // With 0x10 the content is raw bytes and is wrapped as plain data first. Without it the
    // content must already be a complete content element, which the scan below checks.
    if ((flags & 0x10) != 0) {
        Vorel_asn1Item data[1] = {bytesItem(content, contentLength)};
        int32_t rc = wrapped.format("30(06092A864886F70D010701A0(04[0]))", data);
        if (rc < 0) return rc;
        info = wrapped.bytes;
        infoLength = wrapped.length;
    }
    Vorel_asn1Item inner[2] = {};
    if (info == nullptr || Vorel_asn1_scan("30(06[0+]A0?(X[1]))", info, infoLength, inner) < 0)
        return VOREL_ERR_BAD_ARGUMENT;
    Digests digests;
    // The digest covers what is inside the inner element, without its tag and length. If there is
    // no inner content the span is empty.
    digests.content = slotSpan(inner[1]);

    Joined digestSet, signers, certs, crls;
    int32_t slack = 0;
    // Goes first, so a signer with an unsupported hash is refused before anything is signed.
    int32_t rc = formatDigests(body, digestSet);
    // Signers are written from last to first, while certificates and lists keep the token's order.
    for (int32_t i = body->signers.count - 1; i >= 0 && rc >= 0; --i)
        rc = formatSingleSigner(static_cast<const SignerInfoBody*>(body->signers.handles[i]), digests, signers, slack);
    for (int32_t i = 0; i < body->certs.count && rc >= 0; ++i) {
        const uint8_t* encoding = Vorel_cert_encoding(body->certs.handles[i]);
        rc = encoding == nullptr ? VOREL_ERR_WRONG_TYPE : certs.append(encoding, Vorel_asn1_size(encoding));
    }
    for (int32_t i = 0; i < body->crls.count && rc >= 0; ++i) {
        const uint8_t* encoding = nullptr;
        int32_t n = crlEncoding(body->crls.handles[i], &encoding);
        rc = n <= 0 ? VOREL_ERR_WRONG_TYPE : crls.append(encoding, n);
    }
    if (rc < 0) return rc;
    // These items point into the joined buffers and info, which must stay in place until format
    // has finished. Empty certificate or list buffers leave their optional fields out.
    Vorel_asn1Item items[5] = {digestSet.item(), bytesItem(info, infoLength), certs.item(), crls.item(),
                               signers.item()};
    Formatted message;
    rc = message.format("30(06092A864886F70D010702A0(30(020101 31[0]X[1+]A0?[2]A1?[3]31[4])))", items);
    if (rc < 0) return rc;
    // Signing is done in full even when only the size is asked for. With DSA each call may give a
    // different length, and slack makes the reported size cover that.
    return deliver(message.bytes, message.length, out, size, slack);
}

int32_t Vorel_p7_data(const uint8_t* content, int32_t length, uint8_t* out, int32_t size) {
    if (length < 0 || size < 0 || (content == nullptr && length > 0)) return VOREL_ERR_BAD_ARGUMENT;
    static const uint8_t typeAlone[] = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    // Empty content is written as the type identifier alone, 13 bytes, with no [0] field at all.
    if (length == 0) return deliver(typeAlone, sizeof typeAlone, out, size);
    Vorel_asn1Item data[1] = {bytesItem(content, length)};
    Formatted wrapped;
    int32_t rc = wrapped.format("30(06092A864886F70D010701A0(04[0]))", data);
    if (rc < 0) return rc;
    return deliver(wrapped.bytes, wrapped.length, out, size);
}

int32_t Vorel_p7_extract(const uint8_t* message, int32_t length, const uint8_t** content, int32_t* innerType,
                         int32_t flags) {
    if (message == nullptr || content == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    *content = nullptr;
    const int32_t type = Vorel_p7_contentType(message, length);
    if (type < 0) return type;
    // The content of these types is encrypted and cannot be handed out as it stands. Types 1, 2
    // and 5 pass.
    if (type == kEnvelopedData || type == kSignedAndEnvelopedData || type == kEncryptedData) return VOREL_ERR_PKCS7;
    // The low four bits of flags may name the type the caller expects; 0 accepts whichever type
    // came.
    if ((flags & 15) != 0 && (flags & 15) != type) return VOREL_ERR_WRONG_TYPE;
    Vorel_asn1Item items[kSlots] = {};
    int32_t rc = scanMessage(type, message, length, items);
    if (rc < 0) return rc;
    if (innerType != nullptr) *innerType = innerTypeOf(type, items);
    // The result points into the message and nothing is copied, so it lasts only as long as the
    // message. A message without content returns 0 and leaves *content null.
    const Span found = slotSpan(items[kContent]);
    *content = found.bytes;
    return found.length;
}

}  // extern "C"
