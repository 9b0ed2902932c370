// Software and hardware-cryptography contexts.
#include <cstring>

#include "vorel_internal.h"

using vorel::header;

extern "C" {

// Builds the two kinds of context object and the hooks that free what they own. A software context
// owns a random generator, which is either seeded at once or stamped with a marker and left
// unseeded, depending on bit 0 of the flags. The other context owns a zeroed record of fixed size.
// On failure each constructor disposes of the half-built object and returns a negative code.
int32_t Vorel_internalGetDefaultContext(void** out, int32_t flags) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    auto* body = static_cast<Vorel_swContextBody*>(Vorel_new(out, nullptr, VOREL_TYPE_SW_CONTEXT, sizeof(Vorel_swContextBody)));
    if (body == nullptr) return VOREL_ERR_NO_MEMORY;
    // A reused body holds old bytes, and the jitter pool is XOR-accumulated.
    std::memset(body, 0, sizeof *body);
    // Installed before the generator is made, so both failure paths below dispose of a body that
    // already has its hook.
    header(body)->hook = defaultContext_disposeHook;
    int32_t rc = Vorel_rngNew(&body->rng, body, 128, 30);
    if (rc < 0) {
        Vorel_dispose(out);
        return rc;
    }
    if (flags & 1) {
        auto* rng = static_cast<Vorel_rngBody*>(body->rng);
        std::memcpy(rng, VOREL_UNSEEDED_MARKER, VOREL_UNSEEDED_MARKER_SIZE);
        rng->seeded = 0;
    } else {
        rc = Vorel_rngSeed(body->rng, nullptr, 20);
        if (rc < 0) {
            Vorel_dispose(out);
            return rc;
        }
    }
    return 0;
}

int32_t Vorel_getDefaultContext(void** out) { return Vorel_internalGetDefaultContext(out, 0); }

int32_t Vorel_getUnseededSwContext(void** out) { return Vorel_internalGetDefaultContext(out, 1); }

void defaultContext_disposeHook(void* body) {
    if (body != nullptr) Vorel_dispose(&static_cast<Vorel_swContextBody*>(body)->rng);
}

int32_t Vorel_getQTBContext(void** out) {
    if (out == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    auto* body = static_cast<Vorel_qtbContextBody*>(Vorel_new(out, nullptr, VOREL_TYPE_QTB_CONTEXT, sizeof(Vorel_qtbContextBody)));
    if (body == nullptr) return VOREL_ERR_NO_MEMORY;
    // Cleared before the hook goes in, because the hook releases this pointer and the allocation
    // below can fail.
    body->record = nullptr;
    header(body)->hook = qtbContext_disposeHook;
    auto* record = static_cast<uint8_t*>(vorel::allocate(VOREL_QTB_RECORD_SIZE));
    if (record == nullptr) {
        Vorel_dispose(out);
        return VOREL_ERR_NO_MEMORY;
    }
    std::memset(record, 0, VOREL_QTB_RECORD_SIZE);
    std::memcpy(record + 20, "Hello", 5);
    body->record = record;
    return 0;
}

// The pointer is nulled after release, so a repeated call does not pass on a stale address.
void qtbContext_disposeHook(void* body) {
    if (body == nullptr) return;
    auto* qtb = static_cast<Vorel_qtbContextBody*>(body);
    vorel::release(qtb->record, VOREL_QTB_RECORD_SIZE);
    qtb->record = nullptr;
}

}  // extern "C"
