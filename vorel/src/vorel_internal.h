// Helpers shared by the library's families. Not installed, not exported:
// everything here has C++ linkage inside namespace vorel.
#ifndef VOREL_INTERNAL_H
#define VOREL_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "vorel.h"
#include "vorel_layout.h"

// Scratch words of the big-number functions, on the caller's stack frame
// (at least one word; never inside a loop).
#define BN_SCRATCH(words) \
    static_cast<uint32_t*>(__builtin_alloca(sizeof(uint32_t) * ((words) > 0 ? static_cast<size_t>(words) : 1u)))

namespace vorel {

inline Vorel_header* header(const void* body) { return Vorel_headerOf(body); }

inline int32_t typeOf(const void* body) { return header(body)->type; }

// Parent in the type tree; a type outside the table hangs off the root.
inline int32_t parentOf(int32_t type) {
    return type >= 0 && type < VOREL_TYPE_COUNT ? Vorel_RTI[type] : 0;
}

// Every allocation of the library goes through these two, so every block it
// frees has been wiped first. release(nullptr, n) does nothing.
void* allocate(size_t size);
void release(void* block, size_t size);

// Byte or bit size of an object (Vorel_getSize, Vorel_getBitSize).
int32_t getsize(const void* obj, bool bits);

// The option list of a symmetric key. 0, VOREL_ERR_NULL_OBJECT,
// VOREL_ERR_WRONG_TYPE. Bytes of the list's block past count entries are
// always zero, so the list can shrink in place.
int32_t optionCount(const void* obj, Vorel_option** list, int32_t* count);
int32_t setOptionPtr(void* obj, Vorel_option* list, int32_t count);
// force: a bit-set key takes value as it is instead of gaining its bits.
int32_t forceOption(void* obj, int32_t key, int32_t value, bool force);
// Frees the option list of an object about to be freed or reused (no-op for
// types without one).
void releaseOptions(void* obj);

// The system time in whole seconds (the generator's timed top-ups).
uint32_t secondsNow();

inline uint32_t loadBig32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void storeBig32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace vorel

#endif
