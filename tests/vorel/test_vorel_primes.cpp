// Prime tests and searches, checked with OpenSSL's BN_check_prime and the
// Wycheproof primality file.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cmath>

#include "VorelTestSupport.h"
#include "WycheproofReader.h"
#include "vorel.h"
#include "vorel_bn.h"

namespace {

using vorel_test::Bytes;
using Words = std::vector<uint32_t>;

// A fixed byte stream that counts what it hands out.
struct ByteStream {
    // The state must not start at zero: the three xor-shift steps below would keep it zero and
    // every byte would be 0.
    uint32_t state = 2463534242u;
    size_t taken = 0;
    static int32_t next(void* user) {
        auto* s = static_cast<ByteStream*>(user);
        s->state ^= s->state << 13;
        s->state ^= s->state >> 17;
        s->state ^= s->state << 5;
        ++s->taken;
        // Only the top byte is given out, so the result lies in 0 to 255 and cannot look like an
        // error. A negative value from such a source is an error code that the prime test hands on
        // to its caller.
        return static_cast<int32_t>(s->state >> 24);
    }
};

bool opensslPrime(const Words& w) {
    vorel_test::Bn b = vorel_test::bnFromWords(w.data(), w.size());
    BN_CTX* ctx = BN_CTX_new();
    // BN_check_prime answers 1 for a prime, 0 for a composite and -1 for an error, so comparing
    // with 1 turns an error into "not prime".
    int r = BN_check_prime(b.get(), ctx, nullptr);
    BN_CTX_free(ctx);
    return r == 1;
}

// The words come from the caller's stream and advance it, so two calls with the same stream give
// different numbers, and the whole run repeats exactly because the stream starts from a fixed
// state.
Words randomWords(ByteStream& s, size_t n) {
    Words w(n);
    EXPECT_EQ(bn_random(w.data(), static_cast<int32_t>(n), 0, ByteStream::next, &s), 0);
    return w;
}

TEST(VorelPrimes, TablesOfSmallPrimesAndLogarithms) {
    EXPECT_EQ(smallPrimes[0], 3);
    EXPECT_EQ(smallPrimes[1024], 8171);
    // For the first entry, 3, the gap loop would start at 4 and so does not run. From then on
    // previous is odd: between the entries 7 and 11 the loop tests 9 alone.
    uint32_t previous = 2;
    for (int i = 0; i < 1025; ++i) {
        // Every odd number between two entries is composite.
        for (uint32_t odd = previous + 2; odd < smallPrimes[i]; odd += 2) EXPECT_FALSE(opensslPrime({odd})) << odd;
        EXPECT_TRUE(opensslPrime({smallPrimes[i]})) << smallPrimes[i];
        previous = smallPrimes[i];
    }
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(logtab[i], std::lround(1000 * std::log2((64.0 + i) / 64.0))) << i;
    // Worked by hand: 1000 * log2(65/64) is about 22.4 and 1000 * log2(127/64) about 988.7, so
    // these two entries do not depend on the formula above.
    EXPECT_EQ(logtab[1], 22);
    EXPECT_EQ(logtab[63], 989);
}

TEST(VorelPrimes, WycheproofPrimality) {
    vorel_test::WycheproofFile file = vorel_test::readWycheproof("primality_test.json");
    size_t checked = 0;
    bool small[10] = {};
    for (const vorel_test::WycheproofGroup& group : file.groups) {
        for (const nlohmann::json& test : group.tests) {
            Bytes value = vorel_test::unhex(test.at("value").get<std::string>());
            // Two's complement: negative values are not numbers of this library.
            if (!value.empty() && (value[0] & 0x80) != 0) continue;
            // One word more than the bytes need: 5 bytes give 2 + 1 = 3 words. An empty value
            // still gets one word, so p[0] can be read below, and the test also sees numbers with
            // a zero top word.
            Words p((value.size() + 3) / 4 + 1);
            ASSERT_GE(bn_readData(p.data(), static_cast<int32_t>(p.size()), value.data(),
                                  static_cast<int32_t>(value.size())),
                      0);
            ByteStream bytes;
            int32_t got = bn_isProbablePrime(80, p.data(), static_cast<int32_t>(p.size()), ByteStream::next, &bytes);
            EXPECT_EQ(got, test.at("result") == "valid" ? 1 : 0)
                << "tcId " << test.at("tcId") << " " << test.at("comment");
            // Notes which of the values 0 to 9 the file held. The bound on p[0] also keeps the
            // index inside the array.
            if (bn_trimDigits(p.data(), static_cast<int32_t>(p.size())) <= 1 && p[0] < 10) small[p[0]] = true;
            ++checked;
        }
    }
    // A lower bound on the count, so that a file read as empty or skipped throughout cannot pass
    // unnoticed.
    EXPECT_GT(checked, vorel_test::sampled() ? 10u : 250u);
    if (!vorel_test::sampled()) {
        for (int v : {0, 1, 2, 3, 4, 9}) EXPECT_TRUE(small[v]) << v << " is in the file";
    }
}

TEST(VorelPrimes, SmallNumbersAreAnsweredDirectly) {
    const std::pair<uint32_t, int32_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 1},
                                                  {9, 0}, {10, 0}, {1u << 31, 0}, {4294967291u, 1}};
    for (const auto& [value, prime] : cases) {
        Words p = {value, 0};
        ByteStream bytes;
        EXPECT_EQ(bn_isProbablePrime(80, p.data(), 2, ByteStream::next, &bytes), prime) << value;
    }
    auto failing = [](void*) -> int32_t { return static_cast<int32_t>(0x8000000Fu); };
    // 2^32 - 5 is prime, so no small divisor settles the answer and the source has to be asked for
    // a base. Its error code must come back unchanged, not as 0 or 1.
    Words p = {4294967291u};
    EXPECT_EQ(bn_isProbablePrime(80, p.data(), 1, failing, nullptr), static_cast<int32_t>(0x8000000Fu));
}

// Carmichael numbers pass Fermat's test for every base prime to them and
// are caught by Miller-Rabin.
TEST(VorelPrimes, FermatIsFooledByCarmichaelNumbers) {
    for (uint32_t carmichael : {561u, 1105u, 1729u, 2465u, 2821u, 6601u, 8911u, 41041u, 825265u}) {
        Words p = {carmichael};
        // Base 101 divides none of the listed numbers, for example 561 = 3 * 11 * 17, so Fermat's
        // test has to accept them all.
        EXPECT_EQ(bn_isPseudoPrime(101, p.data(), 1), 1) << carmichael;
        ByteStream bytes;
        EXPECT_EQ(bn_isProbablePrime(80, p.data(), 1, ByteStream::next, &bytes), 0) << carmichael;
    }
    Words prime = {4294967291u}, composite = {4294967293u};
    EXPECT_EQ(bn_isPseudoPrime(2, prime.data(), 1), 1);
    EXPECT_EQ(bn_isPseudoPrime(2, composite.data(), 1), 0);
}

TEST(VorelPrimes, StrengthGivesTheNumberOfRounds) {
    struct Counting {
        size_t taken = 0;
        static int32_t next(void* user) {
            ++static_cast<Counting*>(user)->taken;
            return 0x5A;
        }
    };
    // A prime of two words: four bytes per word, two words per base.
    Words p = {0xFFFFFFC5u, 0xFFFFFFFFu};  // 2^64 - 59
    ASSERT_TRUE(opensslPrime(p));
    // The rounds are half the strength, rounded up, and at least one: 3 gives 2, and 0 still gives
    // 1. Strength 12 thus draws 6 * 8 = 48 bytes. The source repeats one byte, which does no harm
    // as a true prime passes for any base.
    for (const auto& [strength, rounds] : {std::pair<int32_t, size_t>{12, 6}, {80, 40}, {0, 1}, {1, 1}, {2, 1}, {3, 2}}) {
        Counting counting;
        EXPECT_EQ(bn_isProbablePrime(strength, p.data(), 2, Counting::next, &counting), 1);
        EXPECT_EQ(counting.taken, 8 * rounds) << "strength " << strength;
    }
}

TEST(VorelPrimes, SearchesFindPrimesAndSafePrimes) {
    ByteStream bytes;
    for (int32_t test : {2, -12}) {
        Words candidate = randomWords(bytes, 8);
        // The top bit makes the start a full 256-bit number, matching the bit limit given to the
        // search.
        candidate.back() |= 0x80000000u;
        ASSERT_EQ(bn_findPrime(candidate.data(), 8, 256, test, 0, ByteStream::next, &bytes), 1);
        EXPECT_TRUE(opensslPrime(candidate)) << "test " << test;
    }
    Words safe = randomWords(bytes, 4);
    safe.back() |= 0x80000000u;
    ASSERT_EQ(bn_findPrime(safe.data(), 4, 128, -12, 1, ByteStream::next, &bytes), 1);
    // With p = 2r + 1 and r an odd prime, p leaves 3 when divided by 4.
    EXPECT_EQ(safe[0] % 4, 3u);
    EXPECT_TRUE(opensslPrime(safe));
    Words half(4);
    // As p is odd, shifting out its lowest bit gives (p - 1) / 2, which has to be prime too.
    bn_rshift(half.data(), safe.data(), 4, 1);
    EXPECT_TRUE(opensslPrime(half));
}

// 2^32 - 3 has no prime above it below 2^32: the next is 2^32 + 15.
TEST(VorelPrimes, SearchStopsAtItsBitLimit) {
    ByteStream bytes;
    // The start is 2^32 - 4. Up to 32 bits only the odd numbers 2^32 - 3 and 2^32 - 1 remain, both
    // composite; with 33 bits the search carries into the second word and ends at {15, 1}.
    Words candidate = {0xFFFFFFFCu, 0};
    EXPECT_EQ(bn_findPrime(candidate.data(), 2, 32, -80, 0, ByteStream::next, &bytes), 0);
    candidate = {0xFFFFFFFCu, 0};
    ASSERT_EQ(bn_findPrime(candidate.data(), 2, 33, -80, 0, ByteStream::next, &bytes), 1);
    EXPECT_EQ(candidate, (Words{15, 1}));
    // One word: the search would carry out of it.
    Words word = {0xFFFFFFFCu};
    EXPECT_EQ(bn_findPrime(word.data(), 1, 32, -80, 0, ByteStream::next, &bytes), 0);
}

TEST(VorelPrimes, PrimePairForDsa) {
    ByteStream bytes;
    Words q = randomWords(bytes, 5);
    q.back() |= 0x80000000u;
    Words k = randomWords(bytes, 11);
    // q is an odd prime, so k must be even for k * q + 1 to be odd.
    k[0] &= ~1u;
    k.back() &= 0x7FFFFFFFu;
    Words p(16);
    ASSERT_EQ(bn_findPrime2(q.data(), 5, 160, k.data(), 11, p.data(), 12, 80, ByteStream::next, &bytes), 1);
    EXPECT_TRUE(opensslPrime(q));
    EXPECT_TRUE(opensslPrime(p));
    // 5 words times 11 words fill exactly 16. The product is formed after the call, from q and k
    // as the search left them, and has to match p in all 16 words.
    Words kq(16);
    bn_mul_nm(kq.data(), q.data(), 5, k.data(), 11);
    bn_add_1(kq.data(), kq.data(), 16, 1);
    EXPECT_EQ(kq, p);
}

}  // namespace
