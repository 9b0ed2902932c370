// Signatures on X.509 structures (certificates, revocation lists, requests)
// with RSA and DSA keys, and PKCS #10 certification requests.
#include <cstring>

#include "vorel_asn1_internal.h"
#include "vorel_keys.h"

namespace vorel {

namespace {

// Same calculation as asn1_oidcrc must give, because Vorel_x509_verify looks algorithms up by that
// value. The length comes from the array type, so it cannot disagree with the table.
template <size_t N>
constexpr uint32_t oidHash(const uint8_t (&content)[N]) {
    uint32_t h = 0;
    for (size_t i = 0; i < N; ++i) h = content[i] + 61 * h + (h >> 16);
    return h;
}

constexpr uint8_t kMd2Rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x02};
constexpr uint8_t kMd5Rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04};
constexpr uint8_t kSha1Rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05};
constexpr uint8_t kSha1RsaOiw[] = {0x2b, 0x0e, 0x03, 0x02, 0x1d};
constexpr uint8_t kDsaSha1[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x03};
constexpr uint8_t kDsaSha1Oiw[] = {0x2b, 0x0e, 0x03, 0x02, 0x1b};

enum class Scheme { Rsa, Dsa };

// Links the hash of a signature algorithm's OID to the way its signature is checked.
struct Algorithm {
    uint32_t hash;
    Scheme scheme;
    int32_t hashNumber;  // of the RSA signature flags; 1 (MD2) is refused by them
};

// Different OIDs may lead to the same scheme and hash. The 0 in the DSA rows is not read, since
// verifyDsa passes kDsaHashSha1 itself.
constexpr Algorithm kAlgorithms[] = {
    {oidHash(kMd2Rsa), Scheme::Rsa, 1},         {oidHash(kMd5Rsa), Scheme::Rsa, VOREL_HASH_MD5},
    {oidHash(kSha1Rsa), Scheme::Rsa, VOREL_HASH_SHA1}, {oidHash(kSha1RsaOiw), Scheme::Rsa, VOREL_HASH_SHA1},
    {oidHash(kDsaSha1), Scheme::Dsa, 0},        {oidHash(kDsaSha1Oiw), Scheme::Dsa, 0},
};

// Added to the flags of both RSA calls below. signRsa masks it out before checking the caller's
// flags, so it makes no difference whether the caller set it.
constexpr int32_t kHashFirst = 0x1000;
constexpr int32_t kPkcs1 = 0x20;
constexpr int32_t kDsaHashSha1 = 1;

// The key a certificate stands for (its public or its private key).
const void* keyOf(const void* key, bool privateKey) {
    // Anything but a certificate passes through unchanged, null included. Callers test the result
    // for null, which also covers a certificate whose key field is null.
    if (key == nullptr || typeOf(key) != VOREL_TYPE_CERTIFICATE) return key;
    auto* cert = static_cast<const Vorel_certBody*>(key);
    return privateKey ? cert->privateKey : cert->publicKey;
}

// A DSA signature's INTEGER content right-aligned in 20 bytes; false when it
// does not fit (21 bytes only with a leading 00).
bool rightAligned(const Vorel_asn1Item& item, uint8_t* out) {
    const uint8_t* bytes = item.pointer;
    int32_t length = item.length;
    // An INTEGER is signed, so a 20-byte number with its top bit set carries a leading 00, which
    // is dropped here.
    if (length == 21 && bytes[0] == 0) {
        ++bytes;
        --length;
    }
    if (length < 1 || length > 20) return false;
    // Shorter numbers are filled with zeros on the left: 19 bytes of content land at out + 1
    // behind one zero.
    std::memset(out, 0, 20);
    std::memcpy(out + 20 - length, bytes, static_cast<size_t>(length));
    return true;
}

// Turns the two INTEGERs of the signature into the fixed 40 bytes that Vorel_dsaVerify is given,
// 20 for each. A signature that does not parse or fit gives 0, like one that does not match, and
// not a failure code.
int32_t verifyDsa(const void* key, const uint8_t* tbs, int32_t tbsLength, const Vorel_asn1Item& signature) {
    Vorel_asn1Item items[3];
    if (Vorel_asn1_scan("30(02[1]02[2])", signature.pointer, signature.length, items) < 0) return 0;
    uint8_t raw[40];
    if (!rightAligned(items[1], raw) || !rightAligned(items[2], raw + 20)) return 0;
    return Vorel_dsaVerify(key, kDsaHashSha1, 0, tbs, tbsLength, raw, 40, 0);
}

// Minimal INTEGER content of 20 big-endian bytes into out (21 bytes of
// room); its length.
int32_t integerContent(const uint8_t* value, uint8_t* out) {
    // Stops at 19, so a value of all zeros still keeps one byte. Nineteen zeros followed by 80
    // become 00 80, length 2, because the set top bit would otherwise make the number negative.
    int32_t skip = 0;
    while (skip < 19 && value[skip] == 0) ++skip;
    int32_t length = 0;
    if (value[skip] & 0x80) out[length++] = 0;
    std::memcpy(out + length, value + skip, static_cast<size_t>(20 - skip));
    return length + 20 - skip;
}

// The item only borrows the bytes, so they have to outlive each format call that uses it.
Vorel_asn1Item bytesItem(const uint8_t* bytes, int32_t length) {
    Vorel_asn1Item item{};
    item.tag = length > 0 ? bytes[0] : -1;
    item.pointer = bytes;
    item.length = length;
    return item;
}

int32_t signRsa(const void* key, int32_t flags, int32_t argument, const uint8_t* tbs, int32_t tbsSize,
                uint8_t* buffer, int32_t offset) {
    const int32_t hashNumber = flags & ~kHashFirst & 0x7;
    // Apart from kHashFirst and the three hash bits, exactly kPkcs1 must be set. Any other flag is
    // refused, as is any hash but MD5 and SHA-1.
    if ((flags & ~kHashFirst & ~0x7) != kPkcs1 || (hashNumber != VOREL_HASH_MD5 && hashNumber != VOREL_HASH_SHA1))
        return VOREL_ERR_BAD_ARGUMENT;
    const int32_t k = Vorel_getSize(key);
    auto* signature = static_cast<uint8_t*>(allocate(static_cast<size_t>(k)));
    if (signature == nullptr) return VOREL_ERR_NO_MEMORY;
    // A sizing call never fills the signature, yet it is still handed to the formatter as k bytes.
    std::memset(signature, 0, static_cast<size_t>(k));
    // A sizing call (no buffer) needs only the signature's length.
    int32_t rc = buffer == nullptr ? k : Vorel_rsaSign(key, flags | kHashFirst, argument, tbs, tbsSize, signature);
    if (rc >= 0) {
        // Last byte of the algorithm OID, the one place where kMd5Rsa and kSha1Rsa differ. The
        // format string supplies the bytes before it.
        const uint8_t last = hashNumber == VOREL_HASH_MD5 ? 4 : 5;
        Vorel_asn1Item items[3] = {bytesItem(tbs, tbsSize), bytesItem(signature, k), bytesItem(&last, 1)};
        // The 00 inside the BIT STRING is its count of unused bits, which Vorel_x509_verify checks
        // and strips again.
        rc = Vorel_asn1_format("30(*[0]30(06(2a864886f70d0101*[2])0500)03(00*[1]))", buffer, offset, items);
    }
    release(signature, static_cast<size_t>(k));
    return rc;
}

int32_t signDsa(const void* key, int32_t argument, const uint8_t* tbs, int32_t tbsSize, uint8_t* buffer,
                int32_t offset) {
    uint8_t raw[40];
    // For a sizing call: with the top bit set in both halves, integerContent gives 21 bytes for
    // each, the longest possible. The size reported is thus an upper bound, and a real signature
    // may come out shorter.
    std::memset(raw, 0x80, sizeof raw);
    if (buffer != nullptr) {
        int32_t rc = Vorel_dsaSign(key, kDsaHashSha1, argument, tbs, tbsSize, raw);
        if (rc < 0) return rc;
    }
    uint8_t r[21], s[21];
    const int32_t rLength = integerContent(raw, r);
    const int32_t sLength = integerContent(raw + 20, s);
    Vorel_asn1Item items[3] = {bytesItem(tbs, tbsSize), bytesItem(r, rLength), bytesItem(s, sLength)};
    // The signature here is itself a SEQUENCE of two INTEGERs inside the BIT STRING, the form
    // verifyDsa takes apart.
    return Vorel_asn1_format("30(*[0]30(06(2a8648ce380403)0500)03(0030(02[1]02[2])))", buffer, offset, items);
}

// Formats format from items into a new allocation of *size bytes; the start
// of the encoding in it, or a failure.
int32_t formatAllocated(const char* format, Vorel_asn1Item* items, uint8_t** out, int32_t* size) {
    // Measures first: a size comes back negated, so isFailure is needed to tell it from an error
    // code.
    int32_t bound = Vorel_asn1_format(format, nullptr, 0, items);
    if (isFailure(bound)) return bound;
    *size = -bound;
    *out = static_cast<uint8_t*>(allocate(static_cast<size_t>(*size) + 1));
    if (*out == nullptr) return VOREL_ERR_NO_MEMORY;
    int32_t start = Vorel_asn1_format(format, *out, *size, items);
    if (isFailure(start)) {
        // Released with the same size as allocated, and *out is then cleared, so a non-null *out
        // tells the caller that there is an encoding to use and release.
        release(*out, static_cast<size_t>(*size) + 1);
        *out = nullptr;
    }
    return start;
}

}  // namespace

}  // namespace vorel

using namespace vorel;

extern "C" {

// Gives 0 when the signature does not match and a negative code when the structure cannot be read
// or its algorithm is not in the table. Given a certificate as key, it uses the public key in it.
int32_t Vorel_x509_verify(const void* key, const uint8_t* signedElement) {
    key = keyOf(key, false);
    if (key == nullptr) return VOREL_ERR_WRONG_TYPE;
    if (signedElement == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    Vorel_asn1Item items[3];
    // The signature covers the whole inner element, so "[0+]" keeps its tag and length. Parameters
    // after the algorithm OID are optional and ignored.
    int32_t rc = Vorel_asn1_scan("30(30[0+]30(06[1+]X?:)03[2])", signedElement, -1, items);
    if (rc < 0) return rc;
    // A signature value that is no whole number of bytes matches nothing.
    if (items[2].length < 1 || items[2].pointer[0] != 0) return 0;
    // Steps over the count of unused bits, just checked to be 0, to leave the bare signature.
    ++items[2].pointer;
    --items[2].length;
    const uint32_t hash = asn1_oidcrc(items[1].pointer);
    for (const Algorithm& algorithm : kAlgorithms) {
        if (algorithm.hash != hash) continue;
        if (algorithm.scheme == Scheme::Dsa) return verifyDsa(key, items[0].pointer, items[0].length, items[2]);
        return Vorel_rsaVerify(key, kHashFirst | kPkcs1 | algorithm.hashNumber, 0, items[0].pointer,
                               items[0].length, items[2].pointer, items[2].length, 0);
    }
    return VOREL_ERR_INVALID;
}

// Wraps a complete element in a signed structure, with the type of the private key choosing the
// algorithm. A null buffer asks for the size only. The flags matter for RSA alone, as signDsa does
// not receive them.
int32_t Vorel_x509_sign(const void* key, int32_t flags, int32_t argument, const uint8_t* toBeSigned, uint8_t* buffer,
                        int32_t offset) {
    key = keyOf(key, true);
    if (key == nullptr) return VOREL_ERR_WRONG_TYPE;
    if (toBeSigned == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t tbsSize = Vorel_asn1_size(toBeSigned);
    if (tbsSize < 0) return tbsSize;
    if (typeOf(key) == VOREL_TYPE_RSA_PRIVATE) return signRsa(key, flags, argument, toBeSigned, tbsSize, buffer, offset);
    if (typeOf(key) == VOREL_TYPE_DSA_PRIVATE) return signDsa(key, argument, toBeSigned, tbsSize, buffer, offset);
    return VOREL_ERR_WRONG_TYPE;
}

// Builds the request info from version, subject, public key and attributes, then has
// Vorel_x509_sign sign it. The public key is exported from the signing key itself, so the two
// belong together.
int32_t Vorel_p10_encodeAndSign(const void* key, int32_t flags, int32_t argument, const uint8_t* subject,
                                const uint8_t* attributes, uint8_t* buffer, int32_t offset) {
    const void* signing = keyOf(key, true);
    if (signing == nullptr || !isKeyObject(signing)) return VOREL_ERR_WRONG_TYPE;
    if (subject == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    const int32_t subjectSize = Vorel_asn1_size(subject);
    if (subjectSize < 0) return subjectSize;
    Vorel_asn1Item items[3] = {bytesItem(subject, subjectSize), {}, {}};
    items[2].tag = 0xA0;
    if (attributes != nullptr) {
        const uint8_t* content = attributes;
        // Moves content past the header: the caller's outer tag is dropped, and the content goes
        // under the A0 of the format. Null attributes leave the item at length 0.
        int32_t length = asn1_rdLen(&content, nullptr);
        if (length < 0) return length;
        items[2].pointer = content;
        items[2].length = length;
    }
    // The 3 here and in Vorel_p10_decodeAndVerify name the same key format, so they have to change
    // together.
    const int32_t needed = Vorel_exportKey(signing, 3, nullptr, 0);
    if (isFailure(needed)) return needed;
    // A size is expected as a negative number, so zero or more cannot be used as one.
    if (needed >= 0) return VOREL_ERR_ARMOUR;
    const int32_t spkiSize = -needed;
    auto* spki = static_cast<uint8_t*>(allocate(static_cast<size_t>(spkiSize)));
    if (spki == nullptr) return VOREL_ERR_NO_MEMORY;
    int32_t rc = Vorel_exportKey(signing, 3, spki, spkiSize);
    if (rc >= 0) {
        items[1] = bytesItem(spki, spkiSize);
        uint8_t* info = nullptr;
        int32_t infoSize = 0;
        rc = formatAllocated("30(020100 X[0+]X[1+]A0[2])", items, &info, &infoSize);
        // Null means formatAllocated failed and rc already holds the code. Otherwise rc is the
        // offset at which the encoding starts in info.
        if (info != nullptr) {
            rc = Vorel_x509_sign(signing, flags, argument, info + rc, buffer, offset);
            release(info, static_cast<size_t>(infoSize) + 1);
        }
    }
    // Reached whether or not the export and the signing worked, so spki is released on each path.
    release(spki, static_cast<size_t>(spkiSize));
    return rc;
}

// Checks a request against the public key it carries, which shows that the requester holds the
// private key. The subject handed back points into request, so request has to outlive its use.
int32_t Vorel_p10_decodeAndVerify(void** out, void* context, const uint8_t** subject, int32_t* subjectLength,
                                  const uint8_t* request) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    if (request == nullptr) {
        Vorel_dispose(out);
        return VOREL_ERR_BAD_ARGUMENT;
    }
    Vorel_asn1Item items[4];
    int32_t rc = Vorel_asn1_scan("30(30(02[3]30[0+]30[1+]A0[2+])30:03:)", request, -1, items);
    // Only version 0, in a single byte, is accepted.
    if (rc >= 0 && !(items[3].length == 1 && items[3].pointer[0] == 0)) rc = VOREL_ERR_DECODE;
    if (rc < 0) {
        Vorel_dispose(out);
        return rc;
    }
    rc = Vorel_importKey(out, context, 3, items[1].pointer, items[1].length);
    if (rc < 0) return rc;
    rc = Vorel_x509_verify(*out, request);
    // The subject is handed out only for a signature that matched. With a result of 0 the imported
    // key is still in *out, but subject and subjectLength are untouched.
    if (rc == 1) {
        if (subject != nullptr) *subject = items[0].pointer;
        if (subjectLength != nullptr) *subjectLength = items[0].length;
    }
    return rc;
}

}  // extern "C"
