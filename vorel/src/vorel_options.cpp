// Option lists of symmetric keys: pairs (key, value) attached by callers.
#include <cstring>

#include "vorel_internal.h"

namespace vorel {
namespace {

// Keeps an array of key and value pairs in the body of symmetric keys. listOf finds the array by
// the object's type, optionCount turns that into error codes, and the public calls search and
// change the array through them. Keys above VOREL_OPTION_BITSET_ABOVE hold flags that are merged
// and cleared bit by bit; other keys hold one plain value.
template <typename Body>
Vorel_optionList* listIn(void* obj) {
    // An object of a key type made with a smaller body has no list.
    if (header(obj)->bodySize < sizeof(Body)) return nullptr;
    return &static_cast<Body*>(obj)->options;
}

Vorel_optionList* listOf(void* obj) {
    switch (typeOf(obj)) {
    case VOREL_TYPE_DES_KEY:
        return listIn<Vorel_desBody>(obj);
    case VOREL_TYPE_AES_KEY:
        return listIn<Vorel_aesBody>(obj);
    case VOREL_TYPE_OPTION_KEY_67:
        return listIn<Vorel_optionKey67Body>(obj);
    case VOREL_TYPE_OPTION_KEY_68:
        return listIn<Vorel_optionKey68Body>(obj);
    default:
        return nullptr;
    }
}

bool isBitSet(int32_t key) { return key > VOREL_OPTION_BITSET_ABOVE; }

// Index of key in the list, or -1.
int32_t find(const Vorel_option* list, int32_t count, int32_t key) {
    for (int32_t i = 0; i < count; ++i)
        if (list[i].key == key) return i;
    return -1;
}

// The list of obj and the index of key in it: 0, VOREL_ERR_NOT_FOUND or the
// list's error.
int32_t lookup(const void* obj, int32_t key, Vorel_option** list, int32_t* count, int32_t* at) {
    int32_t rc = optionCount(obj, list, count);
    if (rc != 0) return rc;
    *at = find(*list, *count, key);
    return *at < 0 ? VOREL_ERR_NOT_FOUND : 0;
}

}  // namespace

// Sets list and count only on success. A null array or a negative count is reported as empty.
int32_t optionCount(const void* obj, Vorel_option** list, int32_t* count) {
    if (obj == nullptr) return VOREL_ERR_NULL_OBJECT;
    const Vorel_optionList* l = listOf(const_cast<void*>(obj));
    if (l == nullptr) return VOREL_ERR_WRONG_TYPE;
    *list = l->options;
    *count = l->options == nullptr || l->count < 0 ? 0 : l->count;
    return 0;
}

// The object later passes this array to release, so it must come from allocate. The former array
// is not freed here; callers deal with it first.
int32_t setOptionPtr(void* obj, Vorel_option* list, int32_t count) {
    if (obj == nullptr) return VOREL_ERR_NULL_OBJECT;
    Vorel_optionList* l = listOf(obj);
    if (l == nullptr) return VOREL_ERR_WRONG_TYPE;
    l->options = list;
    l->count = count;
    return 0;
}

void releaseOptions(void* obj) {
    Vorel_option* list;
    int32_t count;
    if (optionCount(obj, &list, &count) != 0) return;
    release(list, static_cast<size_t>(count) * sizeof(Vorel_option));
    // Resetting the list lets a second call find it empty, so nothing is freed twice.
    setOptionPtr(obj, nullptr, 0);
}

// Returns the resulting value for a key already present, but 0 when a pair is added. A flag key
// holding 1 and set to 4 becomes 5, or 4 with force.
int32_t forceOption(void* obj, int32_t key, int32_t value, bool force) {
    Vorel_option* list;
    int32_t count;
    int32_t rc = optionCount(obj, &list, &count);
    if (rc != 0) return rc;
    int32_t at = find(list, count, key);
    if (at >= 0) {
        if (isBitSet(key) && !force)
            list[at].value |= value;
        else
            list[at].value = value;
        return list[at].value;
    }
    if (count == INT32_MAX) return VOREL_ERR_NO_MEMORY;
    auto* grown = static_cast<Vorel_option*>(allocate((static_cast<size_t>(count) + 1) * sizeof(Vorel_option)));
    if (grown == nullptr) return VOREL_ERR_NO_MEMORY;
    if (count > 0) std::memcpy(grown, list, static_cast<size_t>(count) * sizeof(Vorel_option));
    grown[count] = Vorel_option{key, value};
    // Freed only after its pairs are copied. Going through release also wipes the old block.
    release(list, static_cast<size_t>(count) * sizeof(Vorel_option));
    setOptionPtr(obj, grown, count + 1);
    return 0;
}

}  // namespace vorel

using namespace vorel;

extern "C" {

// With 7 stored under a plain key, value -1 returns 7, value 7 returns 1 and value 3 returns 0.
// Flag keys ignore value and return all their bits.
int32_t Vorel_getOption(const void* obj, int32_t key, int32_t value) {
    Vorel_option* list;
    int32_t count;
    int32_t at;
    int32_t rc = lookup(obj, key, &list, &count, &at);
    if (rc != 0) return rc;
    if (isBitSet(key) || value == -1) return list[at].value;
    return list[at].value == value ? 1 : 0;
}

int32_t Vorel_setOption(void* obj, int32_t key, int32_t value) { return forceOption(obj, key, value, false); }

int32_t Vorel_unsetOption(void* obj, int32_t key, int32_t value) {
    Vorel_option* list;
    int32_t count;
    int32_t at;
    int32_t rc = lookup(obj, key, &list, &count, &at);
    if (rc != 0) return rc;
    if (isBitSet(key)) {
        // Flags 7 without 2 leave 5; the pair stays in the list even when no bit is left.
        list[at].value &= ~value;
        return list[at].value;
    }
    int32_t found = value == -1 ? list[at].value : list[at].value == value ? 1 : 0;
    if (found == 0) return 0;
    // Compact in place and clear the freed tail, keeping the list's zero tail.
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i)
        if (list[i].key != key) list[kept++] = list[i];
    // The block keeps its length while the count shrinks, so a later release wipes only the kept
    // pairs; the rest must be cleared now.
    std::memset(list + kept, 0, static_cast<size_t>(count - kept) * sizeof(Vorel_option));
    if (kept == 0) {
        release(list, static_cast<size_t>(count) * sizeof(Vorel_option));
        list = nullptr;
    }
    setOptionPtr(obj, list, kept);
    return 1;
}

}  // extern "C"
