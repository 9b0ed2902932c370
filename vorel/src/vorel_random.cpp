// The random generator object of a software context.
#include <cstring>

#include "vorel_internal.h"

extern "C" {

// The body starts all zero, so seeded is 0 and the first Vorel_rng call draws its own 20 seed
// bytes unless Vorel_rngSeed ran before it. A negative interval is stored as 0 here, while
// Vorel_rngPolicy takes a negative one as "leave unchanged".
int32_t Vorel_rngNew(void** out, void* context, int32_t byteInterval, int32_t timeInterval) {
    if (out == nullptr || Vorel_isA(context, VOREL_TYPE_SW_CONTEXT) < 0) return VOREL_ERR_BAD_ARGUMENT;
    auto* rng = static_cast<Vorel_rngBody*>(Vorel_new(out, context, VOREL_TYPE_RNG, sizeof(Vorel_rngBody)));
    if (rng == nullptr) return VOREL_ERR_NO_MEMORY;
    std::memset(rng, 0, sizeof *rng);
    rng->index = 21;  // forces a refill before the first byte
    rng->byteInterval = byteInterval < 0 ? 0 : byteInterval;
    rng->timeInterval = timeInterval < 0 ? 0 : timeInterval;
    return 0;
}

}  // extern "C"

namespace {

// The generator of a software context, or the generator itself; null for
// any other object.
Vorel_rngBody* generatorOf(void* obj) {
    if (obj == nullptr) return nullptr;
    switch (vorel::typeOf(obj)) {
    case VOREL_TYPE_SW_CONTEXT: {
        void* rng = static_cast<Vorel_swContextBody*>(obj)->rng;
        // The context's field may be null or hold an object of another type, so its type is
        // checked before the cast.
        return rng != nullptr && vorel::typeOf(rng) == VOREL_TYPE_RNG ? static_cast<Vorel_rngBody*>(rng) : nullptr;
    }
    case VOREL_TYPE_RNG:
        return static_cast<Vorel_rngBody*>(obj);
    default:
        return nullptr;
    }
}

// The jitter source of the generator's context; null unless that is a
// software context.
Vorel_jitter* jitterOf(const Vorel_rngBody* rng) {
    void* context = vorel::header(rng)->context;
    if (context == nullptr || vorel::typeOf(context) != VOREL_TYPE_SW_CONTEXT) return nullptr;
    return &static_cast<Vorel_swContextBody*>(context)->jitter;
}

// Compares the start of the body with the marker. Vorel_rng asks this before it seeds or refills,
// so a marked generator yields VOREL_ERR_NO_RANDOMNESS and stays as it was.
bool refuses(const Vorel_rngBody* rng) {
    return std::memcmp(rng, VOREL_UNSEEDED_MARKER, VOREL_UNSEEDED_MARKER_SIZE) == 0;
}

// r = a + b + carry over 160-bit numbers, first byte most significant; the
// carry out of the top is dropped.
void add160(uint8_t* r, const uint8_t* a, const uint8_t* b, unsigned carry) {
    // Each position is read before it is written, so r may be the same array as a or b, as refill
    // needs. For example 0xFF + 0x01 stores 0x00 and carries 1 into the byte before it.
    for (int k = 19; k >= 0; --k) {
        unsigned s = static_cast<unsigned>(a[k]) + b[k] + carry;
        r[k] = static_cast<uint8_t>(s);
        carry = s >> 8;
    }
}

// Makes the next 20 output bytes: the output is the SHA-1 of state + seed, then the state grows by
// that output plus 1. With a byteInterval of 0 no jitter is taken, and the output depends on state
// and seed alone.
int32_t refill(Vorel_rngBody* rng, Vorel_jitter* jitter) {
    if (rng->byteInterval != 0) {
        const uint64_t interval = static_cast<uint32_t>(rng->byteInterval);
        uint32_t produced = rng->produced + 20;
        if (produced < rng->produced) produced = 20;
        rng->produced = produced;
        // Every multiple of the interval passed by these 20 bytes.
        const uint64_t from = produced - 20;
        for (uint64_t g = from + interval - from % interval; g < produced; g += interval) {
            uint32_t now = vorel::secondsNow();
            if (jitter->pooled > 0 || now >= rng->nextDue) {
                int32_t byte = Vorel_trng(jitter);
                // Leaving here keeps index above 19, so old output is not handed out again and the
                // next request retries the refill. The produced count has already moved on.
                if (byte < 0) return byte;
                // Successive multiples fall on successive seed bytes: with an interval of 8, g =
                // 24 changes byte 3 and g = 32 byte 4.
                rng->seed[(g / interval) % 20] ^= static_cast<uint8_t>(byte);
                rng->nextDue = now + static_cast<uint32_t>(rng->timeInterval);
            }
        }
    }
    add160(rng->output, rng->state, rng->seed, 0);
    Vorel_sha(nullptr, rng->output, 20, rng->output);
    // Must follow the hash, since it adds the new output; the carry of 1 is the extra increment.
    add160(rng->state, rng->state, rng->output, 1);
    rng->index = 0;
    return 0;
}

}  // namespace

extern "C" {

int32_t Vorel_rngPolicy(void* obj, int32_t byteInterval, int32_t timeInterval) {
    Vorel_rngBody* rng = generatorOf(obj);
    if (rng == nullptr) return VOREL_ERR_WRONG_TYPE;
    if (byteInterval >= 0) rng->byteInterval = byteInterval;
    if (timeInterval >= 0) rng->timeInterval = timeInterval;
    return 0;
}

// Mixes into the seed by exclusive or, so earlier seed material stays in effect. A null seed means
// length bytes from the jitter source, which needs a software context; a given seed does not.
int32_t Vorel_rngSeed(void* obj, const uint8_t* seed, int32_t length) {
    Vorel_rngBody* rng = generatorOf(obj);
    if (rng == nullptr) return VOREL_ERR_WRONG_TYPE;
    if (length < 0) return VOREL_ERR_INCOMPLETE;
    if (seed != nullptr) {
        uint8_t digest[20];
        if (length > 40) {
            Vorel_sha(nullptr, seed, length, digest);
            seed = digest;
            length = 20;
        }
        // Bytes past the twentieth fold back: with 40 bytes, byte 20 lands on seed byte 0 and byte
        // 39 on byte 19.
        for (int32_t j = length - 1; j >= 0; --j) rng->seed[j % 20] ^= seed[j];
        explicit_bzero(digest, sizeof digest);
    } else {
        Vorel_jitter* jitter = jitterOf(rng);
        if (jitter == nullptr) return VOREL_ERR_WRONG_TYPE;
        rng->nextDue = vorel::secondsNow() + static_cast<uint32_t>(rng->timeInterval);
        for (int32_t j = length - 1; j >= 0; --j) {
            int32_t byte = Vorel_trng(jitter);
            if (byte < 0) return byte;
            rng->seed[j % 20] ^= static_cast<uint8_t>(byte);
        }
    }
    rng->seeded = 1;
    return 0;
}

int32_t Vorel_rng(void* obj, uint8_t* out, int32_t count, int32_t unused) {
    (void)unused;
    Vorel_rngBody* rng = generatorOf(obj);
    if (rng == nullptr) return VOREL_ERR_WRONG_TYPE;
    if (refuses(rng)) return VOREL_ERR_NO_RANDOMNESS;
    Vorel_jitter* jitter = jitterOf(rng);
    if (jitter == nullptr) return VOREL_ERR_WRONG_TYPE;
    if (count < 0 || (count > 0 && out == nullptr)) return VOREL_ERR_BAD_ARGUMENT;
    if (rng->seeded == 0) {
        int32_t rc = Vorel_rngSeed(rng, nullptr, 20);
        if (rc < 0) return rc;
    }
    // Output left in the block serves the next call, so a refill happens once per 20 bytes, not
    // once per call.
    for (int32_t k = 0; k < count; ++k) {
        if (rng->index > 19) {
            int32_t rc = refill(rng, jitter);
            if (rc < 0) return rc;
        }
        out[k] = rng->output[rng->index % 20];
        ++rng->index;
    }
    return count;
}

// Gives 0 to 255, or a negative error code. Key generation passes this function to the number
// routines as their byte source.
int32_t Vorel_rngByte(void* obj) {
    uint8_t byte = 0;
    int32_t rc = Vorel_rng(obj, &byte, 1, 0);
    return rc < 0 ? rc : byte;
}

}  // extern "C"
