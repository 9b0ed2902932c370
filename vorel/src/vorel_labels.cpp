// Labels and store membership of key-store members.
#include <cstring>

#include "vorel_internal.h"

namespace {

// Reads and replaces the text label, and reads the token pointer, of key entries, certificates and
// blobs. This helper is the type gate for all of that: it casts to the shared labelled layout only
// after the type code matches, and gives null otherwise.
Vorel_labelledBody* labelled(const void* obj) {
    if (obj == nullptr) return nullptr;
    int32_t type = vorel::typeOf(obj);
    if (type != VOREL_TYPE_KEY_ENTRY && type != VOREL_TYPE_CERTIFICATE && type != VOREL_TYPE_BLOB) return nullptr;
    return static_cast<Vorel_labelledBody*>(const_cast<void*>(obj));
}

}  // namespace

extern "C" {

int32_t Vorel_setLabel_utf8(void* obj, const char* text) {
    Vorel_labelledBody* body = labelled(obj);
    if (body == nullptr) return VOREL_ERR_WRONG_TYPE;
    char* copy = nullptr;
    if (text != nullptr) {
        size_t size = std::strlen(text) + 1;
        copy = static_cast<char*>(vorel::allocate(size));
        if (copy == nullptr) return VOREL_ERR_NO_MEMORY;
        std::memcpy(copy, text, size);
    }
    // The copy exists before the old label goes, so a failed allocation leaves the label
    // unchanged. A null text simply clears it.
    if (body->label != nullptr) vorel::release(body->label, std::strlen(body->label) + 1);
    body->label = copy;
    return 0;
}

const char* Vorel_label_utf8(const void* obj) {
    Vorel_labelledBody* body = labelled(obj);
    return body == nullptr ? nullptr : body->label;
}

void* Vorel__label_address(void* obj) { return labelled(obj) == nullptr ? nullptr : obj; }

void* Vorel_inToken(const void* obj) {
    Vorel_labelledBody* body = labelled(obj);
    return body == nullptr ? nullptr : body->token;
}

void Vorel__illegalDispose(void*) {}

}  // extern "C"
