/*
 * Takes the place of malloc and free at link time and keeps a hash table of live blocks with their
 * sizes. The malloc side records what it hands out; the free side looks the block up and, while a
 * FreeCheck exists, scans its bytes before the real free. FreeCheck reports differences from the
 * totals at its construction, so scopes can nest. MallocFailure arms one shared countdown, which
 * the failure or the destructor disarms.
 */
#include "AllocationWatch.h"

#include <cstdint>
#include <cstdlib>

extern "C" void* __real_malloc(size_t size);
extern "C" void __real_free(void* block);

namespace {

// Open addressing over hidden addresses: the table must not keep a leaked
// block reachable for the leak checker.
constexpr size_t kSlots = 1u << 16;
constexpr uintptr_t kHide = static_cast<uintptr_t>(0xA5A5A5A5A5A5A5A5ull);
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kGone = 1;

struct Slot {
    uintptr_t hidden;
    size_t size;
};

Slot g_slots[kSlots];
int g_checking = 0;
size_t g_checked = 0;
size_t g_dirty = 0;
int g_fail_after = -1;  // successful mallocs left before the failure; -1 none
bool g_failed = false;

// The shift leaves the top 16 bits of the 64-bit product, which is exactly the index range of
// 65536 slots.
size_t home(uintptr_t hidden) { return static_cast<size_t>((hidden * 0x9E3779B97F4A7C15ull) >> 48) % kSlots; }

// With every slot taken the block stays unrecorded, and its later free is not checked.
void record(void* block, size_t size) {
    uintptr_t hidden = reinterpret_cast<uintptr_t>(block) ^ kHide;
    for (size_t i = home(hidden), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
        if (g_slots[i].hidden == kEmpty || g_slots[i].hidden == kGone) {
            g_slots[i] = Slot{hidden, size};
            return;
        }
    }
}

// Removes the block's entry; false when it was not recorded.
bool forget(void* block, size_t* size) {
    uintptr_t hidden = reinterpret_cast<uintptr_t>(block) ^ kHide;
    // The search passes over kGone slots and stops at kEmpty; stopping at kGone would lose blocks
    // stored further along.
    for (size_t i = home(hidden), n = 0; n < kSlots && g_slots[i].hidden != kEmpty; i = (i + 1) % kSlots, ++n) {
        if (g_slots[i].hidden == hidden) {
            *size = g_slots[i].size;
            // No probe chain runs through a slot followed by an empty one.
            g_slots[i].hidden = g_slots[(i + 1) % kSlots].hidden == kEmpty ? kEmpty : kGone;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    if (g_fail_after == 0) {
        g_fail_after = -1;
        g_failed = true;
        return nullptr;
    }
    if (g_fail_after > 0) --g_fail_after;
    void* block = __real_malloc(size);
    if (block != nullptr) record(block, size);
    return block;
}

extern "C" void __wrap_free(void* block) {
    if (block == nullptr) return;
    size_t size;
    // forget runs even outside a check, or a stale entry could match a later block at the same
    // address.
    if (forget(block, &size) && g_checking > 0) {
        ++g_checked;
        const auto* bytes = static_cast<const unsigned char*>(block);
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] != 0) {
                ++g_dirty;
                break;
            }
        }
    }
    __real_free(block);
}

namespace vorel_test {

FreeCheck::FreeCheck() : checked_at_start(g_checked), dirty_at_start(g_dirty) { ++g_checking; }

FreeCheck::~FreeCheck() { --g_checking; }

size_t FreeCheck::checked() const { return g_checked - checked_at_start; }

size_t FreeCheck::dirty() const { return g_dirty - dirty_at_start; }

MallocFailure::MallocFailure(int succeeding) {
    // With 2, two mallocs succeed and the third returns null.
    g_fail_after = succeeding;
    g_failed = false;
}

MallocFailure::~MallocFailure() { g_fail_after = -1; }

bool MallocFailure::failed() const { return g_failed; }

}  // namespace vorel_test
