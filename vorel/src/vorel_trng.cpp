// The timing-jitter entropy source of a software context: samples of the
// processor's time-stamp counter, their entropy estimated from a histogram,
// digested into a 20-byte pool that hands out 8 bytes per harvest.
#include <atomic>
#include <cstring>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "vorel_internal.h"
#include "vorel_seams.h"

extern "C" const uint16_t logtab[64] = {
    0,   22,  44,  66,  87,  109, 129, 150, 170, 190, 209, 229, 248, 267, 285, 304,
    322, 340, 358, 375, 392, 409, 426, 443, 459, 476, 492, 508, 524, 539, 555, 570,
    585, 600, 615, 629, 644, 658, 672, 687, 700, 714, 728, 741, 755, 768, 781, 794,
    807, 820, 833, 845, 858, 870, 883, 895, 907, 919, 931, 943, 954, 966, 977, 989,
};

namespace {

uint32_t readCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return static_cast<uint32_t>(__rdtsc());
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint32_t>(ts.tv_nsec) + static_cast<uint32_t>(ts.tv_sec) * 1000000000u;
#endif
}

uint32_t readSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

std::atomic<vorel::seams::CounterRead> counterRead{readCounter};
std::atomic<vorel::seams::SecondsClock> secondsClock{readSeconds};
std::atomic<vorel::seams::Sha1Call> harvestSha1{Vorel_sha};

// A counter that does not jitter (some virtual machines) never gathers
// enough entropy: one harvest gives up after this many samples.
constexpr uint32_t kSampleLimit = 1u << 16;
// Counter reads per sample, bounded for a counter that jumps.
constexpr uint32_t kReadLimit = 1u << 16;

// 1000 log2(x) for x >= 1: x brought into 64..127, 1000 per doubling.
uint32_t lg(uint32_t x) {
    uint32_t whole = 6;
    while (x < 64) {
        x <<= 1;
        --whole;
    }
    while (x > 127) {
        x >>= 1;
        ++whole;
    }
    return 1000 * whole + logtab[x - 64];
}

int32_t harvest(Vorel_jitter* jitter) {
    const vorel::seams::CounterRead counter = counterRead.load(std::memory_order_relaxed);
    uint32_t want = jitter->samples != 0 ? jitter->samples : 64;
    uint32_t histogram[32] = {};
    uint8_t buffer[256] = {};
    uint32_t position = 255;
    uint32_t last = 0, taken = 0, weight = 0;

    const uint32_t t0 = counter();
    // volatile: otherwise the compiler drops the loop that is being timed.
    volatile uint32_t down = t0 + 1000;
    while (down != t0) down = down - 1;
    uint32_t reads = counter() - t0;
    if (reads == 0) reads = 1;
    if (reads > kReadLimit) reads = kReadLimit;

    for (;;) {
        while (taken < want) {
            uint32_t c = 0;
            for (uint32_t k = 0; k < reads; ++k) c = counter();
            buffer[position] = static_cast<uint8_t>(c);
            if (position == 0) {
                position = 255;
                weight = 0;
            } else {
                --position;
            }
            uint32_t step = last - c;
            if (step * step != 1) last = c;
            histogram[last % 32] += weight;
            weight = 1;
            ++taken;
        }
        // Entropy of the histogram in thousandths of a bit, against the
        // samples it counts: measured against all samples taken, the ones
        // left out at each start and wrap would credit a counter that never
        // moves with entropy. No cell exceeds the total, so no term is
        // negative, and the sum stays below 2^16 * 16000.
        uint32_t counted = 0;
        for (uint32_t cell : histogram) counted += cell;
        uint32_t entropy = 0;
        const uint32_t lgCounted = counted != 0 ? lg(counted) : 0;
        for (uint32_t cell : histogram)
            if (cell != 0) entropy += cell * (lgCounted - lg(cell));
        uint64_t needed = 0;
        if (entropy > 0) {
            needed = 96000ull * taken / entropy;
            if (needed <= taken) {
                jitter->samples = static_cast<uint32_t>(needed);
                break;
            }
        }
        uint64_t next = entropy > taken ? needed + 3 : static_cast<uint64_t>(taken) + 32;
        if (next > kSampleLimit) {
            explicit_bzero(buffer, sizeof buffer);
            return VOREL_ERR_NO_RANDOMNESS;
        }
        want = static_cast<uint32_t>(next);
        weight = 0;
    }

    uint8_t digest[20];
    int32_t rc = harvestSha1.load(std::memory_order_relaxed)(nullptr, buffer, sizeof buffer, digest);
    explicit_bzero(buffer, sizeof buffer);
    if (rc < 0) return rc;
    for (size_t k = 0; k < sizeof digest; ++k) jitter->pool[k] ^= digest[k];
    explicit_bzero(digest, sizeof digest);
    jitter->pooled += 8;
    return 0;
}

}  // namespace

namespace vorel {

uint32_t secondsNow() { return secondsClock.load(std::memory_order_relaxed)(); }

}  // namespace vorel

namespace vorel::seams {

CounterRead setCounterRead(CounterRead read) { return counterRead.exchange(read != nullptr ? read : readCounter); }

SecondsClock setSecondsClock(SecondsClock clock) {
    return secondsClock.exchange(clock != nullptr ? clock : readSeconds);
}

Sha1Call setHarvestSha1(Sha1Call sha1) { return harvestSha1.exchange(sha1 != nullptr ? sha1 : Vorel_sha); }

}  // namespace vorel::seams

extern "C" int32_t Vorel_trng(Vorel_jitter* jitter) {
    if (jitter == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    if (jitter->pooled < 1) {
        int32_t rc = harvest(jitter);
        if (rc < 0) return rc;
    }
    --jitter->pooled;
    return jitter->pool[jitter->pooled % 20];
}
