// The random generator and the timing-jitter source behind it: a golden
// stream from rng_golden.py, seeding rules, contexts that refuse, harvests
// from fake counters (the ctest time-out, not a timer, would catch a hang)
// and the statistical tests of rngtest on the real counter's output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VorelTestSupport.h"
#include "vorel.h"
#include "vorel_layout.h"
#include "vorel_seams.h"

namespace {

using vorel_test::Bytes;
using vorel_test::hex;

const int32_t kNoRandomness = static_cast<int32_t>(0x8000000Fu);
const int32_t kWrongType = static_cast<int32_t>(0x80000004u);
const int32_t kIncomplete = static_cast<int32_t>(0x80000008u);

// Fake counters: read number k gives pattern(k); the reads are counted.
std::atomic<uint32_t> reads{0};
uint32_t (*pattern)(uint32_t) = nullptr;

uint32_t fakeCounter() { return pattern(reads++); }
uint32_t constantPattern(uint32_t) { return 0x12345678u; }
// Both as in rng_golden.py.
uint32_t widePattern(uint32_t k) { return 7 * k + ((k * 0x9E3779B1u) >> 27); }
uint32_t narrowPattern(uint32_t k) { return 32 * k + ((k * 0x9E3779B1u) >> 31); }

// The real counter, counted.
uint32_t (*realCounter)() = nullptr;
uint32_t countingRealCounter() {
    ++reads;
    return realCounter();
}

class VorelRandom : public ::testing::Test {
protected:
    void* context = nullptr;
    void* generator = nullptr;
    void TearDown() override {
        vorel::seams::setCounterRead(nullptr);
        vorel::seams::setSecondsClock(nullptr);
        Vorel_dispose(&generator);
        Vorel_dispose(&context);
    }
    void useFake(uint32_t (*p)(uint32_t)) {
        pattern = p;
        reads = 0;
        vorel::seams::setCounterRead(fakeCounter);
    }
    // A fresh generator in a context that itself read no jitter.
    Vorel_rngBody* freshGenerator(int32_t byteInterval) {
        EXPECT_EQ(Vorel_getUnseededSwContext(&context), 0);
        EXPECT_EQ(Vorel_rngNew(&generator, context, byteInterval, 30), 0);
        return static_cast<Vorel_rngBody*>(generator);
    }
    Bytes draw(void* from, size_t count) {
        Bytes out(count);
        EXPECT_EQ(Vorel_rng(from, out.data(), static_cast<int32_t>(count), 0), static_cast<int32_t>(count));
        return out;
    }
};

// From rng_golden.py: the stream after seeding "abc" into a zero state.
const uint8_t kGoldenAbc[100] = {
    0x39, 0x70, 0xD7, 0x20, 0x61, 0xA6, 0xA1, 0xAA, 0x85, 0x46, 0x10, 0x7B, 0xE5, 0x74, 0xD2, 0x99, 0xEF,
    0x41, 0x9A, 0xC7, 0xB7, 0x24, 0xA7, 0x46, 0xF3, 0x79, 0x7D, 0xBC, 0x1B, 0x19, 0x19, 0x56, 0xFC, 0xF6,
    0x47, 0xFF, 0xA1, 0xB6, 0xAA, 0x81, 0x18, 0x99, 0x87, 0x41, 0xBE, 0x0D, 0x39, 0x0C, 0x84, 0xE0, 0x5E,
    0xDD, 0x99, 0x79, 0xF1, 0x73, 0xB3, 0x31, 0x79, 0x23, 0x99, 0x55, 0x8F, 0xA6, 0x4A, 0x55, 0xEC, 0x3F,
    0x3B, 0x9F, 0xE9, 0x2B, 0x84, 0xDC, 0xA9, 0x7F, 0xE5, 0xC0, 0x2C, 0xEF, 0x0D, 0xB4, 0x4E, 0xA3, 0x8B,
    0xA3, 0x0F, 0xE5, 0xE7, 0x5B, 0x2D, 0xE6, 0xCC, 0x15, 0xD2, 0xB0, 0x91, 0x12, 0xAF, 0x1F,
};

TEST_F(VorelRandom, SeededGeneratorGivesTheGoldenStreamAndReadsNoJitter) {
    freshGenerator(0);
    realCounter = vorel::seams::setCounterRead(countingRealCounter);
    reads = 0;
    ASSERT_EQ(Vorel_rngSeed(generator, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
    Bytes out(100);
    // In pieces, through the generator and the byte function.
    ASSERT_EQ(Vorel_rng(generator, out.data(), 7, 0), 7);
    for (size_t k = 7; k < 20; ++k) {
        int32_t byte = Vorel_rngByte(generator);
        ASSERT_GE(byte, 0);
        out[k] = static_cast<uint8_t>(byte);
    }
    ASSERT_EQ(Vorel_rng(generator, out.data() + 20, 80, 0), 80);
    EXPECT_EQ(hex(out), hex(kGoldenAbc, sizeof kGoldenAbc));
    EXPECT_EQ(reads.load(), 0u);
    // Seeded again the same way from a zero state: the same stream.
    ASSERT_EQ(Vorel_rngNew(&generator, context, 0, 30), 0);
    ASSERT_EQ(Vorel_rngSeed(generator, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
    EXPECT_EQ(hex(draw(generator, 100)), hex(kGoldenAbc, sizeof kGoldenAbc));
}

TEST_F(VorelRandom, LongSeedsAreHashedFortyBytesFoldTwice) {
    const Bytes seed41 = vorel_test::patternBytes(41, 3);
    Bytes digest = vorel_test::evpDigest("sha1", seed41);
    auto* rng = freshGenerator(0);
    ASSERT_EQ(Vorel_rngSeed(generator, seed41.data(), 41), 0);
    EXPECT_EQ(hex(rng->seed, 20), hex(digest));
    EXPECT_EQ(rng->seeded, 1);

    const Bytes seed40 = vorel_test::patternBytes(40, 4);
    ASSERT_EQ(Vorel_rngNew(&generator, context, 0, 30), 0);
    rng = static_cast<Vorel_rngBody*>(generator);
    ASSERT_EQ(Vorel_rngSeed(generator, seed40.data(), 40), 0);
    Bytes folded(20);
    for (size_t j = 0; j < 20; ++j) folded[j] = seed40[j] ^ seed40[j + 20];
    EXPECT_EQ(hex(rng->seed, 20), hex(folded));

    EXPECT_EQ(Vorel_rngSeed(generator, seed40.data(), -1), kIncomplete);
    EXPECT_EQ(Vorel_rngSeed(nullptr, seed40.data(), 1), kWrongType);
    void* sha = nullptr;
    ASSERT_EQ(Vorel_shaInit(&sha, nullptr), 20);
    EXPECT_EQ(Vorel_rngSeed(sha, seed40.data(), 1), kWrongType);
    EXPECT_EQ(Vorel_rngByte(sha), kWrongType);
    EXPECT_EQ(Vorel_rngPolicy(sha, 1, 1), kWrongType);
    Vorel_dispose(&sha);
}

TEST_F(VorelRandom, PolicyActsOnTheGeneratorOrTheContextsGenerator) {
    auto* rng = freshGenerator(5);
    EXPECT_EQ(rng->byteInterval, 5);
    ASSERT_EQ(Vorel_rngPolicy(generator, -1, 9), 0);
    EXPECT_EQ(rng->byteInterval, 5);
    EXPECT_EQ(rng->timeInterval, 9);
    auto* own = static_cast<Vorel_rngBody*>(static_cast<Vorel_swContextBody*>(context)->rng);
    ASSERT_EQ(Vorel_rngPolicy(context, 64, -1), 0);
    EXPECT_EQ(own->byteInterval, 64);
    EXPECT_EQ(own->timeInterval, 30);
}

TEST_F(VorelRandom, UnseededContextRefusesEveryRequestADefaultOneGivesBytes) {
    ASSERT_EQ(Vorel_getUnseededSwContext(&context), 0);
    EXPECT_EQ(Vorel_rngByte(context), kNoRandomness);
    uint8_t byte = 0;
    EXPECT_EQ(Vorel_rng(context, &byte, 0, 0), kNoRandomness);
    void* rng = static_cast<Vorel_swContextBody*>(context)->rng;
    EXPECT_EQ(Vorel_rng(rng, &byte, 1, 0), kNoRandomness);
    // Seeding does not lift the marker.
    EXPECT_EQ(Vorel_rngSeed(rng, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    EXPECT_EQ(Vorel_rngByte(rng), kNoRandomness);

    void* fine = nullptr;
    ASSERT_EQ(Vorel_getDefaultContext(&fine), 0);
    EXPECT_EQ(Vorel_getType(fine), 2);
    auto* seeded = static_cast<Vorel_rngBody*>(static_cast<Vorel_swContextBody*>(fine)->rng);
    EXPECT_EQ(seeded->seeded, 1);
    Bytes a = draw(fine, 64);
    EXPECT_NE(a, Bytes(64, 0));
    EXPECT_GE(Vorel_rngByte(fine), 0);
    Vorel_dispose(&fine);
}

TEST_F(VorelRandom, AGeneratorSeedsItselfFromJitterOnItsFirstRequest) {
    auto* rng = freshGenerator(0);
    useFake(widePattern);
    EXPECT_EQ(draw(generator, 5).size(), 5u);
    EXPECT_EQ(rng->seeded, 1);
    EXPECT_GT(reads.load(), 0u);
}

uint32_t clockNow = 1000;
uint32_t fakeClock() { return clockNow; }

// Every 10 output bytes one jitter byte, taken while the pool holds some or
// once the time interval has passed: a harvest at most once per interval.
TEST_F(VorelRandom, TopUpsComeFromThePoolOrWhenTheTimeIsDue) {
    auto* rng = freshGenerator(10);
    auto* jitter = &static_cast<Vorel_swContextBody*>(context)->jitter;
    ASSERT_EQ(Vorel_rngSeed(generator, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
    clockNow = 1000;
    vorel::seams::setSecondsClock(fakeClock);
    useFake(widePattern);
    draw(generator, 20);
    const uint32_t firstHarvest = reads.load();
    EXPECT_GT(firstHarvest, 0u);
    EXPECT_EQ(jitter->pooled, 7);
    EXPECT_EQ(rng->nextDue, 1030u);
    // Seven more refills empty the pool, the eighth finds it empty and the time not due.
    draw(generator, 160);
    EXPECT_EQ(jitter->pooled, 0);
    EXPECT_EQ(reads.load(), firstHarvest);
    clockNow = 1029;
    draw(generator, 20);
    EXPECT_EQ(reads.load(), firstHarvest);
    clockNow = 1030;
    draw(generator, 20);
    EXPECT_GT(reads.load(), firstHarvest);
    EXPECT_EQ(jitter->pooled, 7);
    EXPECT_EQ(rng->nextDue, 1060u);
    EXPECT_EQ(rng->produced, 220u);
}

TEST_F(VorelRandom, AConstantCounterEndsTheHarvestWithAnError) {
    useFake(constantPattern);
    Vorel_jitter jitter = {};
    EXPECT_EQ(Vorel_trng(&jitter), kNoRandomness);
    EXPECT_EQ(jitter.pooled, 0);
    EXPECT_EQ(Vorel_getDefaultContext(&context), kNoRandomness);
    EXPECT_EQ(context, nullptr);
}

// Sample counts and pools from rng_golden.py.
TEST_F(VorelRandom, PatternedCountersGiveTheExpectedHarvest) {
    struct Case {
        uint32_t (*pattern)(uint32_t);
        uint32_t samples;
        uint32_t reads;
        uint8_t pool[20];
    };
    const Case cases[] = {
        {widePattern, 19, 1666, {0x3D, 0xFA, 0x30, 0x94, 0x10, 0xBF, 0xAE, 0xB7, 0xE0, 0x5F,
                                 0xE4, 0xE0, 0x63, 0xAF, 0xEC, 0x99, 0x17, 0x52, 0x9E, 0x70}},
        // Two histogram cells: more than the first 64 samples are needed.
        {narrowPattern, 97, 3302, {0xC0, 0xE9, 0xA0, 0x7D, 0x5A, 0xE9, 0xBE, 0xBB, 0x3C, 0x75,
                                   0x9A, 0xB7, 0x40, 0x1F, 0xB4, 0xC3, 0x8D, 0x31, 0x06, 0xC5}},
    };
    for (const Case& c : cases) {
        useFake(c.pattern);
        Vorel_jitter jitter = {};
        int32_t byte = Vorel_trng(&jitter);
        EXPECT_EQ(reads.load(), c.reads);
        EXPECT_EQ(jitter.samples, c.samples);
        EXPECT_EQ(jitter.pooled, 7);
        EXPECT_EQ(hex(jitter.pool, 20), hex(c.pool, 20));
        EXPECT_EQ(byte, c.pool[7]);
        // The next seven bytes come from the pool without reading the counter.
        for (int k = 6; k >= 0; --k) EXPECT_EQ(Vorel_trng(&jitter), c.pool[k]);
        EXPECT_EQ(reads.load(), c.reads);
    }
}

// 1000 blocks of 20000 bits from a default context; /dev/urandom itself
// fails 0 to 2 blocks here. rngtest's exit status is 1 on any failed block,
// so its failure count is read instead.
TEST_F(VorelRandom, OutputPassesRngtest) {
    ASSERT_EQ(Vorel_getDefaultContext(&context), 0);
    Bytes out = draw(context, 2500000 + 32);
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorel-rngtest-XXXXXX";
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    close(fd);
    vorel_test::ProgramResult r = vorel_test::runProgram({"sh", "-c", "exec \"$0\" -c 1000 < \"$1\"", VOREL_RNGTEST, path});
    unlink(path.c_str());
    size_t at = r.err.find("FIPS 140-2 failures: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    int failures = std::atoi(r.err.c_str() + at + std::strlen("FIPS 140-2 failures: "));
    EXPECT_LE(failures, 5) << r.err;
}

}  // namespace
