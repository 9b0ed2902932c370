// The key store: five member lists that link certificates to their signers,
// private keys and signer information as members arrive.
#include <cstring>

#include "vorel_asn1_internal.h"
#include "vorel_token.h"

namespace vorel {

namespace {

// Adds, lists and deletes the certificates, revocation lists, keys, signer information and blobs
// of a store, and resolves the links between them whichever arrives first. An add call checks type
// and membership, looks for duplicates where the kind has such a check, reserves a slot, then
// appends, so running out of memory leaves the members as they were. Each member carries a store
// word naming its store, which must agree with the list holding it: it is set on append and
// cleared before the store gives up its reference. Handles passed out by the add and list calls
// are borrowed, as the counted reference stays with the store.
bool isPrivateKey(const void* key) {
    return key != nullptr && (typeOf(key) == VOREL_TYPE_RSA_PRIVATE || typeOf(key) == VOREL_TYPE_DSA_PRIVATE);
}

// Room for one more handle; false without memory (the list unchanged).
bool reserve(MemberList& list) {
    // Capacity grows by a fixed step, not by doubling: an empty list goes from 0 to 32 slots, and
    // the 33rd member moves it to 64.
    if (list.count < list.capacity) return true;
    int32_t capacity = list.capacity + kListStep;
    // The old array stays in place until the new one exists, which is what leaves the list intact
    // on failure.
    auto** grown = static_cast<void**>(allocate(sizeof(void*) * static_cast<size_t>(capacity)));
    if (grown == nullptr) return false;
    if (list.count > 0) std::memcpy(grown, list.handles, sizeof(void*) * static_cast<size_t>(list.count));
    release(list.handles, sizeof(void*) * static_cast<size_t>(list.capacity));
    list.handles = grown;
    list.capacity = capacity;
    return true;
}

// Appends a member the list has room for (reserve first): the store takes
// a reference and the member's store word names it.
void append(void* token, MemberList& list, void* member) {
    list.handles[list.count++] = Vorel_link(member);
    *storeWord(member) = token;
}

// Compares handles by identity, not by content; -1 when the member is absent.
int32_t indexOf(const MemberList& list, const void* member) {
    for (int32_t i = 0; i < list.count; ++i)
        if (list.handles[i] == member) return i;
    return -1;
}

// Takes the member at index out of the list, keeping the order of the rest,
// and gives up the store's reference (the handle nulled if that was the last).
void removeAt(MemberList& list, int32_t index, void** handle) {
    void* member = list.handles[index];
    // With 5 members and index 1, the 3 handles after it move down one slot and the freed last
    // slot is nulled below.
    std::memmove(list.handles + index, list.handles + index + 1,
                 sizeof(void*) * static_cast<size_t>(list.count - index - 1));
    list.handles[--list.count] = nullptr;
    *storeWord(member) = nullptr;
    // When the caller's handle names this member, the disposal goes through it, so the caller is
    // not left holding a pointer to a destroyed object. Otherwise a local copy of the handle
    // serves.
    if (handle != nullptr && *handle == member) {
        Vorel_dispose(handle);
    } else {
        Vorel_dispose(&member);
    }
}

// Clears each store word before giving up the reference, since a member that others still hold
// outlives the store and must be free to join another one. The list ends empty and usable.
void releaseList(MemberList& list) {
    for (int32_t i = 0; i < list.count; ++i) {
        void* member = list.handles[i];
        *storeWord(member) = nullptr;
        Vorel_dispose(&member);
    }
    release(list.handles, sizeof(void*) * static_cast<size_t>(list.capacity));
    list = MemberList{0, 0, nullptr};
}

SignerInfoBody* signerBody(void* obj) { return static_cast<SignerInfoBody*>(obj); }

// Matches by issuer and serial number together; a certificate that cannot supply both never
// matches.
bool namesCertificate(const SignerInfoBody* signer, const void* cert) {
    Span issuer, serial;
    return certIssuerSerial(cert, &issuer, &serial) && sameSpan(issuer, signer->issuer) &&
           sameSpan(serial, signer->serial);
}

// A key entry whose key is the certificate's private key, or pairs with its
// public key (which then takes the key), leaves the store.
void absorbKeyEntry(TokenBody* body, void* cert) {
    // Decides how entries are compared: a certificate that already has a private key is matched by
    // key equality, one without is offered each entry's key in turn.
    void* own = Vorel_cert_subjectPrivateKey(cert);
    for (int32_t i = 0; i < body->keys.count; ++i) {
        auto* entry = static_cast<KeyEntryBody*>(body->keys.handles[i]);
        if (typeOf(entry) != VOREL_TYPE_KEY_ENTRY) continue;
        if ((own != nullptr && Vorel_equals(own, entry->key)) ||
            (own == nullptr && Vorel_cert_matchingKey(cert, entry->key) == 1)) {
            // Runs only after the certificate has been matched with the key, because removal may
            // destroy the entry and its reference to the key. The return is needed as well:
            // removal shifts the list under the loop, so at most one entry goes per call.
            removeAt(body->keys, i, nullptr);
            return;
        }
    }
}

// Returns the full member count even when fewer handles fit: with 5 members and max 2, two are
// written and 5 is returned. A null out with max 0 just asks for the count. No references are
// added, so the handles stay good only while something keeps the members alive.
int32_t listMembers(const void* token, MemberList TokenBody::*which, void** out, int32_t max) {
    if (!isToken(token)) return VOREL_ERR_WRONG_TYPE;
    if (out == nullptr && max != 0) return VOREL_ERR_BAD_ARGUMENT;
    const MemberList& list = tokenBody(token)->*which;
    for (int32_t i = 0; i < list.count && i < max; ++i) out[i] = list.handles[i];
    return list.count;
}

}  // namespace

int32_t makeToken(void** out, void* context, int32_t type, int32_t contentLength) {
    const uint32_t size = static_cast<uint32_t>(sizeof(TokenBody)) + static_cast<uint32_t>(contentLength);
    auto* body = static_cast<TokenBody*>(Vorel_new(out, context, type, size));
    if (body == nullptr) return VOREL_ERR_NO_MEMORY;
    // Empties the lists before the hook is installed, as the hook walks all five of them. Only the
    // body is cleared; the content bytes after it are left for the caller to fill.
    std::memset(body, 0, sizeof(TokenBody));
    header(body)->hook = token_disposeHook;
    return 0;
}

// The first group keeps a label ahead of the word, while the second starts with the word, so there
// the member's own address serves. Null for other types lets the delete call reject objects that
// can never be members.
void** storeWord(void* member) {
    switch (typeOf(member)) {
    case VOREL_TYPE_KEY_ENTRY:
    case VOREL_TYPE_CERTIFICATE:
    case VOREL_TYPE_BLOB:
        return &static_cast<Vorel_labelledBody*>(member)->token;
    case VOREL_TYPE_CRL:
    case VOREL_TYPE_SIGNER_INFO:
        return static_cast<void**>(member);
    default:
        return nullptr;
    }
}

// The outputs are written only on success, and they point at the bytes the certificate calls
// return, without a copy.
bool certIssuerSerial(const void* cert, Span* issuer, Span* serial) {
    const uint8_t* name = Vorel_cert_issuerName(cert);
    if (name == nullptr) return false;
    int32_t nameLength = Vorel_asn1_size(name);
    const uint8_t* number = nullptr;
    int32_t numberLength = Vorel_cert_serialNumber(cert, &number);
    if (nameLength < 0 || numberLength < 0) return false;
    *issuer = Span{name, nameLength};
    *serial = Span{number, numberLength};
    return true;
}

int32_t crlRevoked(const void* crl, const uint8_t** content) {
    auto* body = static_cast<const Vorel_crlBody*>(crl);
    *content = body->revoked;
    // A null pointer gives 0 whatever the stored length says, so the pair is consistent for the
    // caller.
    return body->revoked == nullptr ? 0 : body->revokedLength;
}

int32_t crlEncoding(const void* crl, const uint8_t** encoding) {
    auto* body = static_cast<const Vorel_crlBody*>(crl);
    *encoding = body->encoding;
    return body->encodingLength;
}

bool sameSpan(const Span& a, const Span& b) {
    // Two empty spans are equal without a memcmp, as their pointers may be null.
    return a.length == b.length && (a.length == 0 || std::memcmp(a.bytes, b.bytes, static_cast<size_t>(a.length)) == 0);
}

void* contextFrom(void* obj) {
    if (obj == nullptr) return nullptr;
    // An object that is not itself a context offers the one in its header, which the next line
    // accepts only if it is a software context.
    void* context = typeOf(obj) == VOREL_TYPE_SW_CONTEXT ? obj : header(obj)->context;
    return context != nullptr && typeOf(context) == VOREL_TYPE_SW_CONTEXT ? context : nullptr;
}

int32_t wholeElement(const uint8_t* p, const uint8_t* end) {
    Header h;
    if (p >= end || readHeader(p, end, &h) != 0 || h.indefinite) return -1;
    // Header plus content: for the bytes 30 03 02 01 05 the content starts 2 bytes in and is 3
    // long, giving 5. Indefinite lengths were refused above because the header then does not tell
    // where the element ends.
    return static_cast<int32_t>(h.content + h.length - p);
}

}  // namespace vorel

using namespace vorel;

extern "C" {

void token_disposeHook(void* body) {
    auto* token = static_cast<TokenBody*>(body);
    // Signer information kept by others must not point at certificates
    // that go with the store.
    for (int32_t i = 0; i < token->signers.count; ++i) signerBody(token->signers.handles[i])->cert = nullptr;
    // Certificates go before the signer information, which is why the signers' uncounted pointers
    // are cleared first.
    releaseList(token->certs);
    releaseList(token->crls);
    releaseList(token->keys);
    releaseList(token->signers);
    releaseList(token->blobs);
}

void key_disposeHook(void* body) {
    auto* entry = static_cast<KeyEntryBody*>(body);
    // The release call needs the allocated size, so the terminating zero is counted in.
    if (entry->label != nullptr) release(entry->label, std::strlen(entry->label) + 1);
    entry->label = nullptr;
    // Gives up the reference the entry took on its key when it was made.
    Vorel_dispose(&entry->key);
}

// Only the label is a separate allocation; the type and data bytes lie in the blob's own body and
// go with it.
void blob_disposeHook(void* body) {
    auto* blob = static_cast<BlobBody*>(body);
    if (blob->label != nullptr) release(blob->label, std::strlen(blob->label) + 1);
    blob->label = nullptr;
}

int32_t Vorel_token_addCert(void* token, void* cert) {
    if (!isToken(token) || cert == nullptr || typeOf(cert) != VOREL_TYPE_CERTIFICATE) return VOREL_ERR_WRONG_TYPE;
    // A member belongs to one store at a time, because it has a single store word.
    if (*storeWord(cert) != nullptr) return VOREL_ERR_MEMBERSHIP;
    TokenBody* body = tokenBody(token);
    for (int32_t i = 0; i < body->certs.count; ++i) {
        void* stored = body->certs.handles[i];
        if (!Vorel_equals(stored, cert)) continue;
        void* key = Vorel_cert_subjectPrivateKey(cert);
        // A refused duplicate can still contribute: if it carries a private key and the stored
        // certificate has none, the key is offered to the stored one before the error is returned.
        if (key != nullptr && Vorel_cert_subjectPrivateKey(stored) == nullptr) Vorel_cert_matchingKey(stored, key);
        return VOREL_ERR_STORE_13;
    }
    if (!reserve(body->certs)) return VOREL_ERR_NO_MEMORY;
    append(token, body->certs, cert);
    // Signer links are best effort: a certificate whose signature cannot be
    // checked simply stays unlinked.
    Vorel_cert_isSignerOf(cert, cert);
    // The new certificate is last in the list and was just tested against itself, so the loop
    // stops one short: with two stored before, count is 3 and i takes 0 and 1. Testing both
    // directions makes the links independent of arrival order.
    for (int32_t i = 0; i < body->certs.count - 1; ++i) {
        void* stored = body->certs.handles[i];
        Vorel_cert_isSignerOf(stored, cert);
        Vorel_cert_isSignerOf(cert, stored);
    }
    absorbKeyEntry(body, cert);
    for (int32_t i = 0; i < body->signers.count; ++i) {
        SignerInfoBody* signer = signerBody(body->signers.handles[i]);
        // Signer information that came before its certificate is linked here; an existing link is
        // kept. The pointer is not counted, so deletion and disposal must clear it.
        if (signer->cert == nullptr && namesCertificate(signer, cert)) signer->cert = cert;
    }
    return 1;
}

// Returns 1 when a stored certificate takes the key, with that certificate in out, and 0 when a
// new key entry was made, with the entry in out.
int32_t Vorel_token_addKey(void** out, void* token, void* key) {
    if (out != nullptr) *out = nullptr;
    if (!isToken(token) || !isPrivateKey(key)) return VOREL_ERR_WRONG_TYPE;
    TokenBody* body = tokenBody(token);
    for (int32_t i = 0; i < body->keys.count; ++i) {
        auto* entry = static_cast<KeyEntryBody*>(body->keys.handles[i]);
        if (typeOf(entry) == VOREL_TYPE_KEY_ENTRY && Vorel_equals(entry->key, key)) return VOREL_ERR_STORE_12;
    }
    for (int32_t i = 0; i < body->certs.count; ++i) {
        void* cert = body->certs.handles[i];
        if (!Vorel_isKeyPair(Vorel_cert_subjectPublicKey(cert), key)) continue;
        void* own = Vorel_cert_subjectPrivateKey(cert);
        // The certificate already has a private key: the same one is reported as a duplicate, a
        // different one as a conflict.
        if (own != nullptr) return Vorel_equals(own, key) ? VOREL_ERR_STORE_12 : VOREL_ERR_STORE_13;
        Vorel_cert_matchingKey(cert, key);
        if (out != nullptr) *out = cert;
        return 1;
    }
    if (!reserve(body->keys)) return VOREL_ERR_NO_MEMORY;
    void* handle = nullptr;
    auto* entry = static_cast<KeyEntryBody*>(Vorel_new(&handle, header(token)->context, VOREL_TYPE_KEY_ENTRY,
                                                       sizeof(KeyEntryBody)));
    if (entry == nullptr) return VOREL_ERR_NO_MEMORY;
    *entry = KeyEntryBody{nullptr, nullptr, Vorel_link(key)};
    header(entry)->hook = key_disposeHook;
    append(token, body->keys, entry);
    // Drops the creation reference now that the store holds its own, so the entry lives as long as
    // its membership unless others link it.
    Vorel_dispose(&handle);
    if (out != nullptr) *out = entry;
    return 0;
}

int32_t Vorel_token_addCrl(void* token, void* crl) {
    if (!isToken(token) || crl == nullptr || typeOf(crl) != VOREL_TYPE_CRL) return VOREL_ERR_WRONG_TYPE;
    if (*storeWord(crl) != nullptr) return VOREL_ERR_MEMBERSHIP;
    TokenBody* body = tokenBody(token);
    for (int32_t i = 0; i < body->crls.count; ++i)
        if (Vorel_equals(body->crls.handles[i], crl)) return VOREL_ERR_CRL_STORE;
    if (!reserve(body->crls)) return VOREL_ERR_NO_MEMORY;
    append(token, body->crls, crl);
    return 1;
}

int32_t Vorel_token_addSignerInfo(void* token, void* signerInfo) {
    if (!isToken(token) || signerInfo == nullptr || typeOf(signerInfo) != VOREL_TYPE_SIGNER_INFO)
        return VOREL_ERR_WRONG_TYPE;
    if (*storeWord(signerInfo) != nullptr) return VOREL_ERR_MEMBERSHIP;
    TokenBody* body = tokenBody(token);
    if (!reserve(body->signers)) return VOREL_ERR_NO_MEMORY;
    append(token, body->signers, signerInfo);
    SignerInfoBody* signer = signerBody(signerInfo);
    // The counterpart of the linking done when a certificate is added. It stops at the first
    // match, and a signer that already has a certificate keeps it.
    for (int32_t i = 0; i < body->certs.count && signer->cert == nullptr; ++i)
        if (namesCertificate(signer, body->certs.handles[i])) signer->cert = body->certs.handles[i];
    return 1;
}

int32_t Vorel_token_addBlob(void** out, void* token, const uint8_t* type, int32_t typeLength, const uint8_t* data,
                            int32_t dataLength) {
    // The handle must arrive null, since it receives a new object and an old one would be lost.
    if (out == nullptr || *out != nullptr) return VOREL_ERR_BAD_ARGUMENT;
    if (!isToken(token)) return VOREL_ERR_WRONG_TYPE;
    // Each length is capped at 1073741759, so both together make at most 2147483518, which leaves
    // room for the body below INT32_MAX.
    if (typeLength < 0 || dataLength < 0 || (type == nullptr && typeLength > 0) ||
        (data == nullptr && dataLength > 0) || typeLength > INT32_MAX / 2 - 64 || dataLength > INT32_MAX / 2 - 64)
        return VOREL_ERR_BAD_ARGUMENT;
    TokenBody* body = tokenBody(token);
    if (!reserve(body->blobs)) return VOREL_ERR_NO_MEMORY;
    const uint32_t size = static_cast<uint32_t>(sizeof(BlobBody)) + static_cast<uint32_t>(typeLength) +
                          static_cast<uint32_t>(dataLength);
    auto* blob = static_cast<BlobBody*>(Vorel_new(out, header(token)->context, VOREL_TYPE_BLOB, size));
    if (blob == nullptr) return VOREL_ERR_NO_MEMORY;
    // Type bytes come first, data directly after: with a type of 3 bytes the data starts at offset
    // 3.
    auto* bytes = reinterpret_cast<uint8_t*>(blob + 1);
    *blob = BlobBody{nullptr, nullptr, bytes + typeLength, bytes, dataLength, typeLength};
    if (typeLength > 0) std::memcpy(blob->type, type, static_cast<size_t>(typeLength));
    if (dataLength > 0) std::memcpy(blob->data, data, static_cast<size_t>(dataLength));
    header(blob)->hook = blob_disposeHook;
    append(token, body->blobs, blob);
    // Disposing through out may change the caller's handle, so it is set again afterwards, now as
    // a borrowed one.
    Vorel_dispose(out);
    *out = blob;
    return 0;
}

int32_t Vorel_token_delete(void* token, void** member) {
    if (!isToken(token)) return VOREL_ERR_WRONG_TYPE;
    if (member == nullptr || *member == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    void** word = storeWord(*member);
    // Rejects objects that cannot be members and members of another store before any list is
    // touched.
    if (word == nullptr || *word != token) return VOREL_ERR_MEMBERSHIP;
    TokenBody* body = tokenBody(token);
    MemberList* list;
    switch (typeOf(*member)) {
    case VOREL_TYPE_CERTIFICATE:
        // Signers hold this certificate without a reference, so their pointers must go before it
        // can be destroyed.
        for (int32_t i = 0; i < body->signers.count; ++i) {
            SignerInfoBody* signer = signerBody(body->signers.handles[i]);
            if (signer->cert == *member) signer->cert = nullptr;
        }
        list = &body->certs;
        break;
    case VOREL_TYPE_CRL:
        list = &body->crls;
        break;
    case VOREL_TYPE_SIGNER_INFO:
        list = &body->signers;
        break;
    case VOREL_TYPE_BLOB:
        list = &body->blobs;
        break;
    // Only key entries get here, as other types without a case had no store word and were refused
    // above.
    default:
        list = &body->keys;
        break;
    }
    int32_t index = indexOf(*list, *member);
    if (index < 0) return VOREL_ERR_MEMBERSHIP;
    // Passing the caller's handle lets it be nulled if the store held the last reference.
    removeAt(*list, index, member);
    return 0;
}

int32_t Vorel_token_certs(const void* token, void** out, int32_t max) {
    return listMembers(token, &TokenBody::certs, out, max);
}

int32_t Vorel_token_crls(const void* token, void** out, int32_t max) {
    return listMembers(token, &TokenBody::crls, out, max);
}

int32_t Vorel_token_keys(const void* token, void** out, int32_t max) {
    return listMembers(token, &TokenBody::keys, out, max);
}

int32_t Vorel_token_signerInfos(const void* token, void** out, int32_t max) {
    return listMembers(token, &TokenBody::signers, out, max);
}

int32_t Vorel_token_blobs(const void* token, void** out, int32_t max) {
    return listMembers(token, &TokenBody::blobs, out, max);
}

void* Vorel_key_privateKey(const void* keyEntry) {
    if (keyEntry == nullptr || typeOf(keyEntry) != VOREL_TYPE_KEY_ENTRY) return nullptr;
    return static_cast<const KeyEntryBody*>(keyEntry)->key;
}

// Returns the length; the optional pointer leads into the blob itself and must not outlive it.
int32_t Vorel_blob_type(const void* blob, const uint8_t** bytes) {
    if (blob == nullptr || typeOf(blob) != VOREL_TYPE_BLOB) return VOREL_ERR_WRONG_TYPE;
    auto* body = static_cast<const BlobBody*>(blob);
    if (bytes != nullptr) *bytes = body->type;
    return body->typeLength;
}

int32_t Vorel_blob_data(const void* blob, const uint8_t** bytes) {
    if (blob == nullptr || typeOf(blob) != VOREL_TYPE_BLOB) return VOREL_ERR_WRONG_TYPE;
    auto* body = static_cast<const BlobBody*>(blob);
    if (bytes != nullptr) *bytes = body->data;
    return body->dataLength;
}

}  // extern "C"
