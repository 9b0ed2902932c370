// PKCS #12 files: the SHA-1 integrity check, the triple-DES parts and
// shrouded keys, and their bags as key-store members.
#include <cstring>

#include "vorel_asn1_internal.h"
#include "vorel_token.h"

// Rows are indexed by the algorithm number less one; the first column is the key length in bytes,
// the second the IV length. decrypt reads it for 3 and 4 only, giving {24, 8} and {16, 8}, so
// either key fits its 24-byte buffer and either IV its 8-byte one.
extern "C" const int32_t P12_ALGINFOS[6][2] = {{16, 0}, {5, 0}, {24, 8}, {16, 8}, {16, 8}, {5, 8}};

namespace vorel {

namespace {

constexpr int32_t kBlock = 64;   // SHA-1's block, the derivation's v
constexpr int32_t kDigest = 20;  // its output, u
// The derivation's inputs are hashed a block at a time; longer ones are no
// password or salt any writer makes.
constexpr int32_t kMaxInput = 1 << 16;
// The count comes from the file, so this bounds how much hashing a file can ask for;
// iterationCount refuses anything above 16777216.
constexpr int32_t kMaxIterations = 1 << 24;

// These are whole elements, tag and length byte included, because elementIs compares them with
// slots that the scan templates fill with whole elements.
const uint8_t kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const uint8_t kEncryptedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
const uint8_t kSha1Oid[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
// 1.2.840.113549.1.12.1 (+ n), 1.2.840.113549.1.12.10.1 (+ bag kind).
const uint8_t kPbePrefix[] = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
const uint8_t kBagPrefix[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01};
const uint8_t kX509CertOid[] = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
const uint8_t kFriendlyNameOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
const uint8_t kTrustOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16};

enum { kShroudedKeyBag = 2, kCertBag = 3 };

template <size_t N>
bool elementIs(const Vorel_asn1Item& item, const uint8_t (&oid)[N]) {
    // The length is compared first, so memcmp reads no further than a shorter item's end, and an
    // optional element that was absent simply does not match.
    return item.pointer != nullptr && item.length == static_cast<int32_t>(N) && std::memcmp(item.pointer, oid, N) == 0;
}

// The last arc of an identifier element under prefix (one byte), else -1.
template <size_t N>
int32_t arcUnder(const Vorel_asn1Item& item, const uint8_t (&prefix)[N]) {
    // kBagPrefix has 12 bytes, so only a 13-byte element can match: tag, length byte 0x0B, ten
    // fixed content bytes and the arc.
    if (item.pointer == nullptr || item.length != static_cast<int32_t>(N) + 1) return -1;
    // The prefix's own length byte counts the final arc too.
    if (std::memcmp(item.pointer, prefix, N) != 0) return -1;
    // A byte is 0 to 255, so an arc cannot be mistaken for the -1 of a mismatch.
    return item.pointer[N];
}

// An iteration count (INTEGER element, or absent for 1), else VOREL_ERR_DECODE.
int32_t iterationCount(const Vorel_asn1Item& item) {
    if (item.pointer == nullptr) return 1;
    // The item is a whole element: 3 to 6 bytes are the tag, one length byte and one to four bytes
    // of value.
    if (item.length < 3 || item.length > 6) return VOREL_ERR_DECODE;
    int32_t n = item.length - 2;
    const uint8_t* p = item.pointer + 2;
    // A set top bit would make the INTEGER negative.
    if ((p[0] & 0x80) != 0) return VOREL_ERR_DECODE;
    int64_t value = 0;
    // Big-endian: the element 02 02 08 00 has n = 2 and gives 8 << 8 | 0 = 2048.
    for (int32_t i = 0; i < n; ++i) value = value << 8 | p[i];
    return value < 1 || value > kMaxIterations ? VOREL_ERR_DECODE : static_cast<int32_t>(value);
}

// I += B + 1 over one 64-byte block, big-endian.
void addBlock(uint8_t* block, const uint8_t* b) {
    // Starting the carry at one supplies the + 1 of the sum.
    unsigned carry = 1;
    for (int32_t i = kBlock - 1; i >= 0; --i) {
        carry += static_cast<unsigned>(block[i]) + b[i];
        block[i] = static_cast<uint8_t>(carry);
        // A last byte of 0xFF plus a zero byte and the initial carry is 256: it stores 0 and
        // carries 1. What is carried out of block[0] is dropped, so the sum is taken modulo 2^512.
        carry >>= 8;
    }
}

// D || I with I the salt and the password each repeated to whole blocks.
int32_t derive(uint8_t* out, int32_t length, int32_t iterations, int32_t purpose, const uint8_t* password,
               int32_t passwordLength, const uint8_t* salt, int32_t saltLength) {
    // Rounds up to whole blocks: 8 bytes give 64, 65 give 128. An empty salt or password gives 0,
    // so its fill loop does not run and its modulo by a zero length is not reached.
    const int32_t s = (saltLength + kBlock - 1) / kBlock * kBlock;
    const int32_t p = (passwordLength + kBlock - 1) / kBlock * kBlock;
    // p12_pbe holds both inputs to kMaxInput, itself a multiple of the block, so the total is at
    // most 64 + 65536 + 65536 and cannot overflow.
    const int32_t total = kBlock + s + p;
    auto* buffer = static_cast<uint8_t*>(allocate(static_cast<size_t>(total)));
    if (buffer == nullptr) return VOREL_ERR_NO_MEMORY;
    // The purpose fills the whole first block, so the same password, salt and count give different
    // bytes for a key, an IV and a MAC key.
    std::memset(buffer, purpose, kBlock);
    for (int32_t i = 0; i < s; ++i) buffer[kBlock + i] = salt[i % saltLength];
    for (int32_t i = 0; i < p; ++i) buffer[kBlock + s + i] = password[i % passwordLength];
    uint8_t a[kDigest];
    uint8_t next[kDigest];
    uint8_t b[kBlock];
    int32_t rc = 0;
    for (int32_t done = 0; done < length && rc >= 0;) {
        // The full buffer is hashed once for each 20 bytes of output; the remaining iterations - 1
        // rounds hash only the previous digest.
        rc = Vorel_sha(nullptr, buffer, total, a);
        for (int32_t i = 1; i < iterations && rc >= 0; ++i) {
            rc = Vorel_sha(nullptr, a, kDigest, next);
            std::memcpy(a, next, kDigest);
        }
        if (rc < 0) break;
        // A 24-byte key takes two rounds, 20 bytes from the first and 4 from the second.
        const int32_t n = length - done < kDigest ? length - done : kDigest;
        std::memcpy(out + done, a, static_cast<size_t>(n));
        done += n;
        if (done >= length) break;
        // The 20-byte digest is repeated to 64 bytes, so b[60] to b[63] are a[0] to a[3] again.
        for (int32_t i = 0; i < kBlock; ++i) b[i] = a[i % kDigest];
        // Starts after the first block: the purpose bytes stay as they are, and only the salt and
        // password blocks move on for the next round.
        for (int32_t at = kBlock; at < total; at += kBlock) addBlock(buffer + at, b);
    }
    // The loop is left by its condition or by break, so success and failure both come through
    // here, where the copies of derived bytes on the stack are cleared.
    explicit_bzero(a, sizeof a);
    explicit_bzero(next, sizeof next);
    explicit_bzero(b, sizeof b);
    release(buffer, static_cast<size_t>(total));
    return rc < 0 ? rc : 0;
}

// A decrypted part or key; the buffer is wiped when it goes.
struct Plain {
    uint8_t* bytes = nullptr;
    int32_t size = 0;    // allocated
    int32_t length = 0;  // after the padding came off
    Plain() = default;
    // A copy would release the same buffer a second time.
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;
    ~Plain() { release(bytes, static_cast<size_t>(size)); }
};

// The algorithm number n of 1.2.840.113549.1.12.1.n when it is one that
// decrypts here, else VOREL_ERR_INVALID.
int32_t tripleDes(const Vorel_asn1Item& algorithm) {
    int32_t n = arcUnder(algorithm, kPbePrefix);
    return n == 3 || n == 4 ? n : VOREL_ERR_INVALID;
}

// Decrypts with the key and IV derived from the password and the salt,
// and takes the PKCS #7 padding off.
// The algorithm is checked before its parameters are read: other schemes
// carry parameters of other forms.
int32_t decrypt(void* context, const Vorel_asn1Item& algorithm, const Vorel_asn1Item& parameters,
                const uint8_t* password, int32_t passwordLength, const Vorel_asn1Item& cipher, Plain& plain) {
    const int32_t n = tripleDes(algorithm);
    if (n < 0) return n;
    Vorel_asn1Item pbe[2] = {};
    // Slot 0 gets the salt's content, slot 1 the count as a whole element, which is the form
    // iterationCount expects.
    int32_t scanned = Vorel_asn1_scan("30(04[0]02[1+])", parameters.pointer, parameters.length, pbe);
    if (scanned < 0) return scanned;
    const Vorel_asn1Item& salt = pbe[0];
    const int32_t iterations = iterationCount(pbe[1]);
    if (iterations < 0) return iterations;
    // Triple-DES works in 8-byte blocks, and padded text has at least one of them. This also
    // ensures that the last byte read for the padding exists.
    if (cipher.length <= 0 || cipher.length % 8 != 0) return VOREL_ERR_BAD_PADDING;
    const int32_t keyLength = P12_ALGINFOS[n - 1][0];
    const int32_t ivLength = P12_ALGINFOS[n - 1][1];
    uint8_t key[24];
    uint8_t iv[8];
    int32_t rc = p12_pbe(key, keyLength, iterations, 1, password, passwordLength, salt.pointer, salt.length,
                         nullptr, 0);
    // The IV comes from the same password, salt and count; only the purpose differs, 2 in place of
    // the key's 1.
    if (rc >= 0)
        rc = p12_pbe(iv, ivLength, iterations, 2, password, passwordLength, salt.pointer, salt.length, nullptr, 0);
    void* des = nullptr;
    if (rc >= 0) rc = Vorel_desKey(&des, context, 0, key, keyLength);
    // The key bytes are cleared as soon as Vorel_desKey has had its turn, also when it or the
    // derivation failed.
    explicit_bzero(key, sizeof key);
    if (rc >= 0) {
        plain.bytes = static_cast<uint8_t*>(allocate(static_cast<size_t>(cipher.length)));
        if (plain.bytes == nullptr) rc = VOREL_ERR_NO_MEMORY;
    }
    if (rc >= 0) {
        // Set before decrypting, so the destructor releases the buffer at its full size even if
        // Vorel_des fails.
        plain.size = cipher.length;
        rc = Vorel_des(des, 1, iv, cipher.pointer, plain.bytes, cipher.length);
    }
    explicit_bzero(iv, sizeof iv);
    Vorel_dispose(&des);
    // Errors return only here, after the IV is cleared and the key object disposed.
    if (rc < 0) return rc;
    // The last byte counts the padding and each padding byte must repeat it: 24 bytes ending in 03
    // 03 03 leave a length of 21. Text that filled its last block carries a whole block of eight
    // 08 bytes.
    const int32_t pad = plain.bytes[plain.size - 1];
    if (pad < 1 || pad > 8) return VOREL_ERR_BAD_PADDING;
    for (int32_t i = plain.size - pad; i < plain.size; ++i)
        if (plain.bytes[i] != pad) return VOREL_ERR_BAD_PADDING;
    plain.length = plain.size - pad;
    return 0;
}

// What the bag readers share while one file is decoded. The pointers are borrowed and nothing here
// is released; the password is kept because each shrouded key derives its own key from it. The two
// counts end up in the token's info.
struct Decoder {
    void* context;
    void* token;
    const uint8_t* password;
    int32_t passwordLength;
    int32_t parts = 0;
    int32_t bags = 0;
};

// The friendly name and trust value of a bag.
struct BagAttributes {
    char* label = nullptr;
    // Kept because release needs the size along with the pointer.
    size_t labelSize = 0;
    // Tells a bag without a trust value from one whose trust is zero.
    bool hasTrust = false;
    int32_t trust = 0;
    BagAttributes() = default;
    BagAttributes(const BagAttributes&) = delete;
    BagAttributes& operator=(const BagAttributes&) = delete;
    ~BagAttributes() { release(label, labelSize); }
};

// Attributes of other types, and name or trust values of another form, are skipped without an
// error. The first friendly name is kept, while a later trust value replaces an earlier one.
int32_t readAttributes(const Vorel_asn1Item& set, BagAttributes& attributes) {
    if (set.pointer == nullptr) return 0;
    return eachElement(set.pointer, set.length, [&](const uint8_t* p, int32_t size) {
        Vorel_asn1Item items[3] = {};
        int32_t rc = Vorel_asn1_scan("30[0+](06[1+]31(X[2]*))", p, size, items);
        if (rc < 0) return rc;
        // Tag 0x1E is a BMPString, two bytes a character. The null test also keeps a second name
        // from overwriting, and so losing, the first allocation.
        if (elementIs(items[1], kFriendlyNameOid) && items[2].tag == 0x1E && attributes.label == nullptr) {
            attributes.label = wc2utf8(items[2].pointer, items[2].length);
            if (attributes.label == nullptr) return VOREL_ERR_NO_MEMORY;
            // Up to three UTF-8 bytes for each two-byte character and one for the terminator: an
            // 8-byte name gives 13.
            attributes.labelSize = 3 * static_cast<size_t>(items[2].length / 2) + 1;
        } else if (elementIs(items[1], kTrustOid) && items[2].tag == 0x02 && items[2].length >= 1 &&
                   items[2].length <= 4) {
            // Taking the first byte as signed extends the sign, so FF is -1 while 00 FF is 255.
            int32_t value = static_cast<int8_t>(items[2].pointer[0]);
            // The shift is done unsigned because value may be negative: FF 7F goes from -1 to
            // 0xFFFFFF7F, which is -129.
            for (int32_t i = 1; i < items[2].length; ++i)
                value = static_cast<int32_t>(static_cast<uint32_t>(value) << 8 | items[2].pointer[i]);
            attributes.hasTrust = true;
            attributes.trust = value;
        }
        return 0;
    });
}

// A bag without a name, or a store call that gave no member, is no error.
int32_t labelMember(void* member, const BagAttributes& attributes) {
    if (attributes.label == nullptr || member == nullptr) return 0;
    return Vorel_setLabel_utf8(member, attributes.label);
}

// Keeps a bag undecoded, with its value as it stood in the file; a shrouded key kept this way is
// still encrypted.
int32_t addBlob(Decoder& d, const Vorel_asn1Item& bagType, const Vorel_asn1Item& value,
                const BagAttributes& attributes) {
    void* blob = nullptr;
    // The bag's type as its identifier's content.
    int32_t rc = Vorel_token_addBlob(&blob, d.token, bagType.pointer + 2, bagType.length - 2, value.pointer,
                                     value.length);
    return rc < 0 ? rc : labelMember(blob, attributes);
}

int32_t certBag(Decoder& d, const Vorel_asn1Item& bagType, const Vorel_asn1Item& value,
                const BagAttributes& attributes) {
    Vorel_asn1Item items[2] = {};
    int32_t rc = Vorel_asn1_scan("30(06[0+]A0(04[1]))", value.pointer, value.length, items);
    if (rc < 0) return rc;
    // Certificates of another kind than X.509 are kept as their bag.
    if (!elementIs(items[0], kX509CertOid)) return addBlob(d, bagType, value, attributes);
    // Vorel_cert gets a pointer and no length, so the certificate's own header must span exactly
    // the OCTET STRING, or reading could run past it.
    if (wholeElement(items[1].pointer, items[1].pointer + items[1].length) != items[1].length)
        return VOREL_ERR_TRUNCATED;
    void* cert = nullptr;
    rc = Vorel_cert(&cert, d.context, items[1].pointer);
    // A certificate whose key is of an algorithm this library does not
    // have stays in the store as its bag, as such keys do.
    if (rc == VOREL_ERR_INVALID) return addBlob(d, bagType, value, attributes);
    // Name and trust are set before the certificate joins the store, so a failure in either keeps
    // it out.
    if (rc >= 0) rc = labelMember(cert, attributes);
    if (rc >= 0 && attributes.hasTrust) rc = Vorel_cert_setTrust(cert, attributes.trust);
    if (rc >= 0) rc = Vorel_token_addCert(d.token, cert);
    Vorel_dispose(&cert);
    return rc < 0 ? rc : 0;
}

int32_t shroudedKeyBag(Decoder& d, const Vorel_asn1Item& bagType, const Vorel_asn1Item& value,
                       const BagAttributes& attributes) {
    Vorel_asn1Item items[4] = {};
    int32_t rc = Vorel_asn1_scan("30(30(06[0+]*[1])04[3])", value.pointer, value.length, items);
    if (rc < 0) return rc;
    Plain plain;
    // A failure here ends the whole decode, even for a shrouding algorithm that tripleDes does not
    // accept. Only the import's VOREL_ERR_INVALID leaves the bag as a blob.
    rc = decrypt(d.context, items[0], items[1], d.password, d.passwordLength, items[3], plain);
    if (rc < 0) return rc;
    // From here each return also runs the destructor of plain, which lets go of the decrypted key.
    void* key = nullptr;
    rc = Vorel_importKey(&key, d.context, 2, plain.bytes, plain.length);
    // A key of an algorithm this library does not have stays in the store
    // as its bag came, so the certificates and names beside it are not lost.
    if (rc == VOREL_ERR_INVALID) return addBlob(d, bagType, value, attributes);
    if (rc < 0) return rc;
    void* member = nullptr;
    rc = Vorel_token_addKey(&member, d.token, key);
    Vorel_dispose(&key);
    if (rc < 0) return rc;
    // A certificate that took the key keeps the name its own bag gave it.
    if (rc == 1 && Vorel_label_utf8(member) != nullptr) return 0;
    return labelMember(member, attributes);
}

int32_t safeContents(Decoder& d, const uint8_t* content, int32_t length) {
    return eachElement(content, length, [&](const uint8_t* p, int32_t size) {
        Vorel_asn1Item items[3] = {};
        int32_t rc = Vorel_asn1_scan("30(06[0+]A0[1]31?[2])", p, size, items);
        if (rc < 0) return rc;
        // Counts each bag that scans, including those that are kept as blobs.
        ++d.bags;
        BagAttributes attributes;
        rc = readAttributes(items[2], attributes);
        if (rc < 0) return rc;
        // An identifier outside the prefix gives -1 and takes the default with the unknown kinds,
        // so an unfamiliar bag is kept and does not fail the file.
        switch (arcUnder(items[0], kBagPrefix)) {
        case kCertBag:
            return certBag(d, items[0], items[1], attributes);
        case kShroudedKeyBag:
            return shroudedKeyBag(d, items[0], items[1], attributes);
        default:
            return addBlob(d, items[0], items[1], attributes);
        }
    });
}

// One ContentInfo of the authenticated safe: its items, and which kind.
int32_t scanPart(const uint8_t* p, int32_t size, Vorel_asn1Item* info, Vorel_asn1Item* inner, bool* encrypted) {
    // Runs twice for each part, in the checking pass and again in the decoding pass; it only sets
    // pointers into the file.
    int32_t rc = Vorel_asn1_scan("30(06[0+]A0[1])", p, size, info);
    if (rc < 0) return rc;
    if (elementIs(info[0], kDataOid)) {
        *encrypted = false;
        return Vorel_asn1_scan("04(30[0])", info[1].pointer, info[1].length, inner);
    }
    // A part of another content type refuses the whole file.
    if (!elementIs(info[0], kEncryptedDataOid)) return VOREL_ERR_INVALID;
    *encrypted = true;
    // Slots 2, 3 and 5 are the ones used later: the algorithm identifier, its parameters and the
    // encrypted bytes.
    return Vorel_asn1_scan("30(02[0]30(06[1+]30(06[2+]*[3])80[5]))", info[1].pointer, info[1].length, inner);
}

}  // namespace

}  // namespace vorel

using namespace vorel;

extern "C" {

// Purposes 1 and 2 fill out with derived bytes and ignore data. Purpose 3 derives a 20-byte key,
// then returns the HMAC-SHA1 of data under it, cut to length, which is why length may not exceed
// 20 there.
int32_t p12_pbe(uint8_t* out, int32_t length, int32_t iterations, int32_t purpose, const uint8_t* password,
                int32_t passwordLength, const uint8_t* salt, int32_t saltLength, const uint8_t* data,
                int32_t dataLength) {
    if (out == nullptr || length < 0 || iterations < 1 || purpose < 1 || purpose > 3 || passwordLength < 0 ||
        passwordLength > kMaxInput || saltLength < 0 || saltLength > kMaxInput ||
        (password == nullptr && passwordLength > 0) || (salt == nullptr && saltLength > 0) ||
        (purpose == 3 && (length > kDigest || dataLength < 0 || (data == nullptr && dataLength > 0))))
        return VOREL_ERR_BAD_ARGUMENT;
    if (purpose != 3) return derive(out, length, iterations, purpose, password, passwordLength, salt, saltLength);
    uint8_t key[kDigest];
    uint8_t mac[kDigest];
    int32_t rc = derive(key, kDigest, iterations, purpose, password, passwordLength, salt, saltLength);
    void* hmac = nullptr;
    if (rc >= 0) rc = Vorel_hmacInit(&hmac, nullptr, VOREL_HASH_SHA1, key, kDigest);
    if (rc >= 0) rc = Vorel_hmac(hmac, data, dataLength, mac);
    if (rc >= 0) std::memcpy(out, mac, static_cast<size_t>(length));
    Vorel_dispose(&hmac);
    explicit_bzero(key, sizeof key);
    explicit_bzero(mac, sizeof mac);
    return rc < 0 ? rc : 0;
}

int32_t Vorel_p12(void** out, void* context, const uint8_t* pfx, const uint8_t* password, int32_t passwordLength) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    // Done before the other arguments are checked, so *out must be null or a valid handle on
    // entry.
    Vorel_dispose(out);
    if (pfx == nullptr || context == nullptr || typeOf(context) != VOREL_TYPE_SW_CONTEXT || passwordLength < 0 ||
        (password == nullptr && passwordLength > 0))
        return VOREL_ERR_BAD_ARGUMENT;
    // There is no length argument: the size comes from the element's own header, so the caller
    // must hold the whole element in memory.
    int32_t length = Vorel_asn1_size(pfx);
    if (length < 0) return length;
    Vorel_asn1Item pfxItems[8] = {};
    int32_t rc = Vorel_asn1_scan(
        "30(02[0]30(06[1+]A0(04[2](30[7])))30(30(30(06[3+]X?:)04[4])04[5]02?[6+]))", pfx, length, pfxItems);
    if (rc < 0) return rc;
    // The only version accepted is 3.
    if (pfxItems[0].length != 1 || pfxItems[0].pointer[0] != 3) return VOREL_ERR_DECODE;
    if (!elementIs(pfxItems[1], kDataOid) || !elementIs(pfxItems[3], kSha1Oid)) return VOREL_ERR_INVALID;
    const int32_t macIterations = iterationCount(pfxItems[6]);
    if (macIterations < 0) return macIterations;

    uint8_t mac[kDigest];
    // The MAC covers slot 2, the OCTET STRING's content with the inner SEQUENCE header included;
    // slot 7 is the same data without that header and is what the walks below use.
    rc = p12_pbe(mac, kDigest, macIterations, 3, password, passwordLength, pfxItems[5].pointer, pfxItems[5].length,
                 pfxItems[2].pointer, pfxItems[2].length);
    if (rc < 0) return rc;
    // A wrong password ends here, before a part is scanned. The length test keeps a short stored
    // digest from being read past its end.
    if (pfxItems[4].length != kDigest || std::memcmp(mac, pfxItems[4].pointer, kDigest) != 0)
        return VOREL_ERR_INTEGRITY;

    // Every part's algorithm is checked before anything is decrypted.
    const Vorel_asn1Item& safe = pfxItems[7];
    rc = eachElement(safe.pointer, safe.length, [&](const uint8_t* p, int32_t size) {
        Vorel_asn1Item info[2] = {}, inner[6] = {};
        bool encrypted = false;
        int32_t scanned = scanPart(p, size, info, inner, &encrypted);
        if (scanned < 0) return scanned;
        return encrypted ? tripleDes(inner[2]) : 0;
    });
    if (rc < 0) return rc;

    // The token is made only once the checks have passed, so the errors above leave *out empty.
    rc = makeToken(out, context, VOREL_TYPE_P12, 0);
    if (rc < 0) return rc;
    Decoder d{context, *out, password, passwordLength};
    rc = eachElement(safe.pointer, safe.length, [&](const uint8_t* p, int32_t size) {
        Vorel_asn1Item info[2] = {}, inner[6] = {};
        bool encrypted = false;
        int32_t scanned = scanPart(p, size, info, inner, &encrypted);
        if (scanned < 0) return scanned;
        if (!encrypted) return safeContents(d, inner[0].pointer, inner[0].length);
        // Only encrypted parts are counted; a plain one returned just above.
        ++d.parts;
        Plain plain;
        int32_t done = decrypt(context, inner[2], inner[3], password, passwordLength, inner[5], plain);
        if (done < 0) return done;
        Vorel_asn1Item contents[1] = {};
        // Takes off the outer SEQUENCE header, as scanPart's template does for a plain part, so
        // safeContents gets the bags alone either way.
        done = Vorel_asn1_scan("30[0]", plain.bytes, plain.length, contents);
        return done < 0 ? done : safeContents(d, contents[0].pointer, contents[0].length);
    });
    if (rc < 0) {
        // Members added before the failure go with the token; the caller gets all of the file or
        // none of it.
        Vorel_dispose(out);
        return rc;
    }
    TokenBody* body = tokenBody(*out);
    body->info[0] = macIterations;
    body->info[1] = d.parts;
    body->info[2] = d.bags;
    return 0;
}

// Each output may be null if it is not wanted. A null token is reported as the wrong type.
int32_t Vorel_p12_info(const void* token, int32_t* macIterations, int32_t* encryptedParts, int32_t* bags) {
    if (token == nullptr || typeOf(token) != VOREL_TYPE_P12) return VOREL_ERR_WRONG_TYPE;
    const TokenBody* body = tokenBody(token);
    if (macIterations != nullptr) *macIterations = body->info[0];
    if (encryptedParts != nullptr) *encryptedParts = body->info[1];
    if (bags != nullptr) *bags = body->info[2];
    return 0;
}

}  // extern "C"
