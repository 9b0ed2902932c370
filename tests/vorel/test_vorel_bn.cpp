// Big-number arithmetic against OpenSSL's BN: random sizes from 1 to 300
// words and edge values (zero, one, all ones, top bits set), Karatsuba
// against the schoolbook, division's corner cases, Montgomery's three
// routines, both exponentiations, inverses and byte strings.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <functional>
#include <random>

#include "VorelTestSupport.h"
#include "vorel_bn.h"
#include "vorel_seams.h"

namespace {

using vorel_test::Bn;
using Words = std::vector<uint32_t>;
using vorel::seams::MontgomeryVariant;

// Lets unique_ptr release the context with OpenSSL's own function, also when a failed assertion
// leaves the test early.
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Supplies random operands and the conversions between word vectors and OpenSSL numbers. Words are
// stored least significant first throughout.
class VorelBn : public ::testing::Test {
protected:
    // Fixed seed, and Google Test builds a new fixture for each test, so every test starts from
    // the same random sequence whichever tests ran before it.
    std::mt19937 rng{20261227};
    std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};

    // A tenth of the random cases in the sampled build.
    static int cases(int full) { return vorel_test::sampled() ? full / 10 : full; }
    // At least 1, so a number has a top word and back() is valid.
    int size(int largest = 300) { return std::uniform_int_distribution<int>(1, largest)(rng); }

    // Random words, and every fourth number an edge shape.
    Words random(int n) {
        // The words start as zero, which case 1 relies on: setting only the top word leaves
        // exactly 2^(32n-1).
        Words w(static_cast<size_t>(n));
        // Eight equally likely outcomes, two of them edge shapes.
        switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
        case 0:
            std::fill(w.begin(), w.end(), 0xFFFFFFFFu);
            break;
        case 1:
            w.back() = 0x80000000u;
            break;
        default:
            for (auto& x : w) x = static_cast<uint32_t>(rng());
        }
        return w;
    }
    // A modulus of n words: non-zero top word, odd when asked.
    Words modulus(int n, bool odd) {
        Words m = random(n);
        // Without this the value could be shorter than n words, which the division and the
        // Montgomery oracle both build on.
        if (m.back() == 0) m.back() = 1;
        // Montgomery needs an odd modulus, since only then does it have an inverse modulo 2^32.
        if (odd) m[0] |= 1;
        return m;
    }
    static Bn bn(const Words& w) { return vorel_test::bnFromWords(w.data(), w.size()); }
    static Words words(const BIGNUM* b, size_t n) { return vorel_test::bnToWords(b, n); }
    // Runs one OpenSSL operation into a new number and expects its success value 1, so a failing
    // oracle is reported as such and not just as a mismatch.
    static Bn bnOf(std::function<int(BIGNUM*)> f) {
        Bn r(BN_new());
        EXPECT_EQ(f(r.get()), 1);
        return r;
    }
};

// A value below a: a random value reduced, for operands of a modulus.
Words below(const Words& value, const Words& m) {
    Bn v = vorel_test::bnFromWords(value.data(), value.size());
    Bn mod = vorel_test::bnFromWords(m.data(), m.size());
    // A context of its own, because this function stands outside the fixture.
    BN_CTX* c = BN_CTX_new();
    BN_mod(v.get(), v.get(), mod.get(), c);
    BN_CTX_free(c);
    // As many words as the modulus, because the Montgomery routines take a single length for both
    // operands and the modulus.
    return vorel_test::bnToWords(v.get(), m.size());
}

// Some entries have zero top words, since a length here counts words and not significant ones.
// ShiftsAndLengths uses entry 4 by its index and with length 3, so keep the order.
const Words kEdgeValues[] = {{0}, {1}, {0xFFFFFFFFu}, {0, 0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
                             {0, 0, 0x80000000u}, {1, 0, 0, 0}};

TEST_F(VorelBn, AddSubtractAndWordProductsWithTheirCarries) {
    // Both operands must have the same number of words, as n is taken from a alone. The steps
    // share r, so their order matters.
    auto check = [&](const Words& a, const Words& b, uint32_t w) {
        const int n = static_cast<int>(a.size());
        SCOPED_TRACE(n);
        const size_t count = a.size();
        Bn A = bn(a), B = bn(b), W(BN_new());
        BN_set_word(W.get(), w);
        Words r(count);
        // Carries show as the word above the n words.
        auto withCarry = [&](uint32_t carry) {
            Words out = r;
            out.push_back(carry);
            return out;
        };
        Bn sum = bnOf([&](BIGNUM* x) { return BN_add(x, A.get(), B.get()); });
        EXPECT_EQ(withCarry(bn_add_n(r.data(), a.data(), b.data(), n)), words(sum.get(), count + 1));
        Bn diff = bnOf([&](BIGNUM* x) { return BN_sub(x, A.get(), B.get()); });
        uint32_t borrow = bn_sub_n(r.data(), a.data(), b.data(), n);
        // A borrow means a < b. r then holds the difference wrapped by 2^(32n), which the
        // non-negative words of OpenSSL cannot be compared with.
        EXPECT_EQ(borrow, BN_is_negative(diff.get()) ? 1u : 0u);
        if (borrow == 0) {
            EXPECT_EQ(r, words(diff.get(), count));
        }
        Bn sum1 = bnOf([&](BIGNUM* x) { return BN_add(x, A.get(), W.get()); });
        EXPECT_EQ(withCarry(bn_add_1(r.data(), a.data(), n, w)), words(sum1.get(), count + 1));
        // Output and input may be the same array. r still holds the result of the separate call,
        // so this has to come before r is overwritten below.
        Words inPlace = a;
        bn_add_1(inPlace.data(), inPlace.data(), n, w);
        EXPECT_EQ(inPlace, r);
        Bn prod = bnOf([&](BIGNUM* x) { return BN_mul(x, A.get(), W.get(), ctx.get()); });
        Bn addmul = bnOf([&](BIGNUM* x) { return BN_add(x, B.get(), prod.get()); });
        // bn_addmul_1 adds a w to what r already holds, so r is loaded with b first. Even with all
        // ones the sum fits n + 1 words: (2^(32n) - 1) 2^32.
        r = b;
        EXPECT_EQ(withCarry(bn_addmul_1(r.data(), a.data(), n, w)), words(addmul.get(), count + 1));
        Bn submul = bnOf([&](BIGNUM* x) { return BN_sub(x, B.get(), prod.get()); });
        r = b;
        // With one word, b = 0, a = 1 and w = 1 give r = 0xFFFFFFFF and high = 1; the check below
        // then reads 0xFFFFFFFF + 1 = 0 + 2^32.
        uint32_t high = bn_submul_1(r.data(), a.data(), n, w);
        // b - a w = r - high 2^(32n): r + (a w) equals b + high 2^(32n).
        Bn R = bn(r), H(BN_new());
        BN_set_word(H.get(), high);
        BN_lshift(H.get(), H.get(), 32 * n);
        Bn left = bnOf([&](BIGNUM* x) { return BN_add(x, R.get(), prod.get()); });
        Bn right = bnOf([&](BIGNUM* x) { return BN_add(x, B.get(), H.get()); });
        EXPECT_EQ(BN_cmp(left.get(), right.get()), 0);
        // If b is at least a w, the difference fits in n words and nothing may be borrowed from
        // above.
        if (!BN_is_negative(submul.get())) {
            EXPECT_EQ(high, 0u);
        }
        // The m + n forms with a shorter b.
        int shorter = std::max(1, n / 2);
        Bn Bs = vorel_test::bnFromWords(b.data(), static_cast<size_t>(shorter));
        Bn sumNm = bnOf([&](BIGNUM* x) { return BN_add(x, A.get(), Bs.get()); });
        EXPECT_EQ(withCarry(bn_add_nm(r.data(), a.data(), n, b.data(), shorter)), words(sumNm.get(), count + 1));
        Bn diffNm = bnOf([&](BIGNUM* x) { return BN_sub(x, A.get(), Bs.get()); });
        if (bn_sub_nm(r.data(), a.data(), n, b.data(), shorter) == 0) {
            EXPECT_EQ(r, words(diffNm.get(), count));
        }
        EXPECT_EQ(bn_cmp(a.data(), b.data(), n), BN_cmp(A.get(), B.get()));
    };
    for (const Words& e : kEdgeValues) {
        Words ones(e.size(), 0xFFFFFFFFu);
        // All ones with the largest multiplier drives the carries furthest; the third call covers
        // equal operands and a zero multiplier.
        check(e, ones, 0xFFFFFFFFu);
        check(ones, e, 1);
        check(e, e, 0);
    }
    for (int i = 0; i < cases(300); ++i) {
        int n = size();
        check(random(n), random(n), static_cast<uint32_t>(rng()));
    }
}

TEST_F(VorelBn, ShiftsAndLengths) {
    for (int i = 0; i < cases(200); ++i) {
        int n = size();
        Words a = random(n);
        // Runs through 1 to 31. Zero must stay out, since the expected value below shifts by 32 -
        // s and a 32-bit word cannot be shifted by 32.
        int s = 1 + i % 31;
        Bn A = bn(a);
        Words r(a.size());
        Bn left = bnOf([&](BIGNUM* x) { return BN_lshift(x, A.get(), s); });
        Words l = words(left.get(), a.size() + 1);
        // The return value is what left the top word, which OpenSSL shows as word n of the longer
        // result.
        EXPECT_EQ(bn_lshift(r.data(), a.data(), n, s), l.back());
        l.pop_back();
        EXPECT_EQ(r, l);
        Bn right = bnOf([&](BIGNUM* x) { return BN_rshift(x, A.get(), s); });
        // The bits lost at the bottom come back at the top of a word: a[0] = 5 and s = 1 give
        // 0x80000000.
        EXPECT_EQ(bn_rshift(r.data(), a.data(), n, s), a[0] << (32 - s));
        EXPECT_EQ(r, words(right.get(), a.size()));
        Words inPlace = a;
        bn_rshift(inPlace.data(), inPlace.data(), n, s);
        EXPECT_EQ(inPlace, r);
        EXPECT_EQ(bn_bitLen(a.data(), n), BN_num_bits(A.get()));
        EXPECT_EQ(bn_byteLen(a.data(), n), BN_num_bytes(A.get()));
    }
    const Words zeros(4, 0);
    EXPECT_EQ(bn_bitLen(zeros.data(), 4), 0);
    EXPECT_EQ(bn_trimDigits(zeros.data(), 4), 0);
    // Only bit 36 is set (word 1, bit 4), hence two significant words, 37 bits and 5 bytes.
    Words w = {0, 0x10, 0, 0};
    EXPECT_EQ(bn_trimDigits(w.data(), 4), 2);
    EXPECT_EQ(bn_bitLen(w.data(), 4), 37);
    EXPECT_EQ(bn_byteLen(w.data(), 4), 5);
    // Bit 100 is bit 4 of word 3, and the index of the changed word is returned; clearing bit 36
    // likewise returns 1.
    EXPECT_EQ(bn_putBit(w.data(), 100, 1), 3);
    EXPECT_EQ(w[3], 0x10u);
    EXPECT_EQ(bn_putBit(w.data(), 36, 0), 1);
    EXPECT_EQ(w[1], 0u);
    // The value is 2^96 - 1. As 2^3 is 1 modulo 7 and 96 is a multiple of 3, the remainder is 0.
    EXPECT_EQ(bn_mod_1(kEdgeValues[4].data(), 3, 7), BN_mod_word(bn(kEdgeValues[4]).get(), 7));
    for (int i = 0; i < cases(100); ++i) {
        Words a = random(size());
        // Setting the low bit keeps the divisor from being zero.
        uint32_t d = static_cast<uint32_t>(rng()) | 1;
        EXPECT_EQ(bn_mod_1(a.data(), static_cast<int32_t>(a.size()), d), BN_mod_word(bn(a).get(), d));
    }
}

TEST_F(VorelBn, SchoolbookProductsAndSquares) {
    auto check = [&](const Words& a, const Words& b) {
        int m = static_cast<int>(a.size()), n = static_cast<int>(b.size());
        Bn A = bn(a), B = bn(b);
        Bn prod = bnOf([&](BIGNUM* x) { return BN_mul(x, A.get(), B.get(), ctx.get()); });
        Words r(a.size() + b.size());
        // Besides storing m + n words, the routine returns the topmost one.
        uint32_t top = bn_mul_nm(r.data(), a.data(), m, b.data(), n);
        EXPECT_EQ(r, words(prod.get(), r.size())) << m << "x" << n;
        EXPECT_EQ(top, r.back());
        // bn_mul_n and bn_sqr_n take a single length, so they can be compared only when both
        // operands have the same size.
        if (m == n) {
            bn_mul_n(r.data(), a.data(), b.data(), n);
            EXPECT_EQ(r, words(prod.get(), r.size()));
            Bn sq = bnOf([&](BIGNUM* x) { return BN_sqr(x, A.get(), ctx.get()); });
            bn_sqr_n(r.data(), a.data(), n);
            EXPECT_EQ(r, words(sq.get(), r.size())) << n;
        }
    };
    for (const Words& e : kEdgeValues) check(e, Words(e.size(), 0xFFFFFFFFu));
    for (int i = 0; i < cases(150); ++i) {
        int n = size();
        // Odd rounds use equal lengths, so that about half of them reach the equal-size branch
        // above.
        check(random(n), random(i % 2 ? n : size()));
    }
}

TEST_F(VorelBn, KaratsubaEqualsTheSchoolbook) {
    // 34, 66 and 130 halve to the odd sizes 17, 33 and 65, which cannot be split evenly again.
    for (int n : {32, 34, 64, 66, 128, 130}) {
        for (int round = 0; round < 4; ++round) {
            // Round 0 has all-ones halves: the sums carry.
            Words a = round == 0 ? Words(static_cast<size_t>(n), 0xFFFFFFFFu) : random(n);
            Words b = round == 0 ? Words(static_cast<size_t>(n), 0xFFFFFFFFu) : random(n);
            Words school(2 * a.size()), fast(2 * a.size());
            // The schoolbook routines are compared with OpenSSL in the test before, so they can
            // serve as the reference here.
            bn_mul_n(school.data(), a.data(), b.data(), n);
            bn_karatsuba_mul_n(fast.data(), a.data(), b.data(), n);
            EXPECT_EQ(fast, school) << "multiply " << n;
            bn_sqr_n(school.data(), a.data(), n);
            bn_karatsuba_sqr_n(fast.data(), a.data(), n);
            EXPECT_EQ(fast, school) << "square " << n;
        }
    }
}

TEST_F(VorelBn, DivisionAgreesWithOpenssl) {
    auto check = [&](const Words& a, const Words& m) {
        int an = static_cast<int>(a.size()), mn = static_cast<int>(m.size());
        Bn A = bn(a), M = bn(m), Q(BN_new()), R(BN_new());
        ASSERT_EQ(BN_div(Q.get(), R.get(), A.get(), M.get(), ctx.get()), 1);
        // The quotient takes an - mn + 1 words, 18 for 20 words by 3, and none for a shorter
        // dividend. The fill pattern makes a word that was not written show up.
        Words q(an >= mn ? static_cast<size_t>(an - mn + 1) : 0, 0xDEADBEEFu), r(m.size(), 0xDEADBEEFu);
        bn_div_qr(q.data(), r.data(), a.data(), an, m.data(), mn);
        EXPECT_EQ(q, words(Q.get(), q.size())) << an << "/" << mn;
        EXPECT_EQ(r, words(R.get(), r.size())) << an << "/" << mn;
    };
    for (int i = 0; i < cases(300); ++i) {
        int mn = size(150);
        // The second size less 1 adds 0 to 149 words, so the dividend has at least as many words
        // as the divisor.
        check(random(mn + size(150) - 1), modulus(mn, false));
    }
    // Top bit of the divisor set: no normalising shift.
    check(random(20), Words{0x12345678u, 0x9ABCDEF0u, 0x80000001u});
    // The quotient is 1 + 2^64 + 2^128 + 2^192, alternating words of 1 and 0, and the remainder is
    // zero.
    check(Words(8, 0xFFFFFFFFu), Words{0xFFFFFFFFu, 0xFFFFFFFFu});
    // Dividend shorter than the divisor: no quotient word, the dividend is the remainder.
    const Words shortA = {5, 6};
    const Words longM = {1, 2, 3};
    Words r(3, 0xDEADBEEFu);
    uint32_t guard = 0xDEADBEEFu;
    // The quotient pointer is valid but must stay untouched. The remainder is still filled to the
    // divisor's three words, with a zero on top.
    bn_div_qr(&guard, r.data(), shortA.data(), 2, longM.data(), 3);
    EXPECT_EQ(guard, 0xDEADBEEFu);
    EXPECT_EQ(r, (Words{5, 6, 0}));
}

// Knuth's algorithm D: 2^126 by 2^95 + 1 estimates 2^31 from the top words,
// one too many, and needs the add-back step.
TEST_F(VorelBn, DivisionAddsBackAnEstimateOneTooLarge) {
    const Words a = {0, 0, 0, 0x40000000u};
    const Words m = {1, 0, 0x80000000u};
    Words q(2), r(3);
    bn_div_qr(q.data(), r.data(), a.data(), 4, m.data(), 3);
    // The quotient is 2^31 - 1, and the remainder 2^126 - (2^31 - 1)(2^95 + 1) = 2^95 - 2^31 + 1.
    EXPECT_EQ(q, (Words{0x7FFFFFFFu, 0}));
    EXPECT_EQ(r, (Words{0x80000001u, 0xFFFFFFFFu, 0x7FFFFFFFu}));
}

TEST_F(VorelBn, ModularProductInverseAndGcd) {
    for (int i = 0; i < cases(100); ++i) {
        int n = size(100);
        // The operand lengths are independent of the modulus, so both longer and shorter operands
        // occur and neither is reduced beforehand.
        Words m = modulus(n, false), a = random(size(100)), b = random(size(100));
        Bn A = bn(a), B = bn(b), M = bn(m);
        Bn expected = bnOf([&](BIGNUM* x) { return BN_mod_mul(x, A.get(), B.get(), M.get(), ctx.get()); });
        Words r(m.size());
        bn_mulmod(r.data(), a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                  m.data(), n);
        EXPECT_EQ(r, words(expected.get(), r.size()));

        Words inv(m.size(), 0xDEADBEEFu);
        // Returns the length of the inverse in words, or 0 if there is none.
        int32_t length = bn_modinv(inv.data(), a.data(), static_cast<int32_t>(a.size()), m.data(), n);
        Bn gcd = bnOf([&](BIGNUM* x) { return BN_gcd(x, A.get(), M.get(), ctx.get()); });
        EXPECT_EQ(bn_gcdEq1(a.data(), static_cast<int32_t>(a.size()), m.data(), n), BN_is_one(gcd.get()) ? 1 : 0);
        // Modulus 1 is left out, since every value is 0 there and an inverse says nothing.
        if (BN_is_one(gcd.get()) && !BN_is_one(M.get())) {
            Bn oracle(BN_mod_inverse(nullptr, A.get(), M.get(), ctx.get()));
            ASSERT_NE(oracle, nullptr);
            EXPECT_EQ(inv, words(oracle.get(), inv.size()));
            // The number of bits rounded up to words, and at least 1: 33 bits give 2.
            EXPECT_EQ(length, std::max(1, (BN_num_bits(oracle.get()) + 31) / 32));
        } else if (!BN_is_one(gcd.get())) {
            // With a common factor the whole output is cleared, so no fill pattern or partial
            // result may remain.
            EXPECT_EQ(length, 0);
            EXPECT_EQ(inv, Words(m.size(), 0));
        }
    }
    Words r(1, 0xDEADBEEFu);
    const Words three = {3}, seven = {7}, six = {6}, nine = {9};
    // 3 * 5 = 15 = 2 * 7 + 1, so the inverse is 5. Below, 6 and 9 share the factor 3 and have
    // none.
    EXPECT_EQ(bn_modinv(r.data(), three.data(), 1, seven.data(), 1), 1);
    EXPECT_EQ(r[0], 5u);
    r[0] = 0xDEADBEEFu;
    EXPECT_EQ(bn_modinv(r.data(), six.data(), 1, nine.data(), 1), 0);
    EXPECT_EQ(r[0], 0u);
    // Product shorter than the modulus: stored as it is; a zero length gives 0.
    const Words m = {1, 2, 3, 4};
    Words p(4, 0xDEADBEEFu);
    // 21 is one word against a modulus of four; the upper three words must be written as zero over
    // the fill pattern.
    bn_mulmod(p.data(), three.data(), 1, seven.data(), 1, m.data(), 4);
    EXPECT_EQ(p, (Words{21, 0, 0, 0}));
    bn_mulmod(p.data(), three.data(), 0, seven.data(), 1, m.data(), 4);
    EXPECT_EQ(p, Words(4, 0));
}

// ---- Montgomery ----

struct MontgomeryCase {
    // Odd, with a non-zero top word. Its word count n fixes R = 2^(32n).
    Words m;
    // 2n + 1 words: R mod m starts at index 1 and R^k mod m at index 1 + n.
    Words params;
    // The negated inverse of m modulo 2^32; only the lowest word of m determines it.
    uint32_t mPrime;
};

class VorelMontgomery : public VorelBn {
protected:
    // The forced variant outlives the call that sets it. Google Test runs this after a failed
    // assertion too, so the next test starts with the automatic choice.
    void TearDown() override { vorel::seams::forceMontgomeryVariant(MontgomeryVariant::Automatic); }

    // k selects the power of R stored beside R itself; the exponentiation test uses the default 2.
    MontgomeryCase make(const Words& m, int k = 2) {
        MontgomeryCase c{m, Words(2 * m.size() + 1), 0};
        c.mPrime = bn_montgomeryParams(c.params.data(), m.data(), static_cast<int32_t>(m.size()), k);
        return c;
    }
    // Runs the variant forced at the moment. The accumulator has 2n + 1 words and starts at zero;
    // the product is read from words n to 2n - 1.
    Words multiply(const MontgomeryCase& c, const Words& a, const Words& b) {
        size_t n = c.m.size();
        Words acc(2 * n + 1, 0);
        bn_montgomeryMult(acc.data(), a.data(), b.data(), c.m.data(), static_cast<int32_t>(n), c.mPrime);
        // Each reduction step adds a multiple of m that makes one more low word zero, so a
        // non-zero word here means a wrong factor.
        EXPECT_EQ(Words(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n)), Words(n, 0)) << "low half";
        return Words(acc.begin() + static_cast<std::ptrdiff_t>(n), acc.begin() + static_cast<std::ptrdiff_t>(2 * n));
    }
    // a b / 2^(32n) mod m by OpenSSL: its own R is 2^64 per 64-bit word, so
    // an odd n is corrected by one factor of 2^32.
    Words oracle(const Words& m, const Words& a, const Words& b) {
        Bn M = bn(m), A = bn(a), B = bn(b);
        std::unique_ptr<BN_MONT_CTX, void (*)(BN_MONT_CTX*)> mont(BN_MONT_CTX_new(), BN_MONT_CTX_free);
        EXPECT_EQ(BN_MONT_CTX_set(mont.get(), M.get(), ctx.get()), 1);
        Bn r = bnOf([&](BIGNUM* x) { return BN_mod_mul_montgomery(x, A.get(), B.get(), mont.get(), ctx.get()); });
        // For n = 15 OpenSSL uses eight 64-bit words and divides by 2^512 instead of 2^480, so
        // multiplying by 2^32 gives the wanted value. This relies on the non-zero top word, as
        // OpenSSL takes R from the modulus's actual length.
        if (m.size() % 2 == 1) {
            Bn shift(BN_new());
            BN_set_word(shift.get(), 1);
            BN_lshift(shift.get(), shift.get(), 32);
            BN_mod_mul(r.get(), r.get(), shift.get(), M.get(), ctx.get());
        }
        return words(r.get(), m.size());
    }
};

TEST_F(VorelMontgomery, ParametersAgreeWithOpenssl) {
    for (int n : {1, 2, 15, 16, 33, 64}) {
        for (int k : {2, 3}) {
            MontgomeryCase c = make(modulus(n, true), k);
            Bn M = bn(c.m);
            // m' m = -1 modulo 2^32.
            EXPECT_EQ(c.mPrime * c.m[0], 0xFFFFFFFFu);
            // Computes mPrime a second way, by inverting the low word modulo 2^32 and negating.
            // For a low word of 3 the inverse is 0xAAAAAAAB and mPrime 0x55555555.
            Bn word(BN_new()), low(BN_new());
            BN_set_word(word.get(), 1);
            BN_lshift(word.get(), word.get(), 32);
            BN_set_word(low.get(), c.m[0]);
            Bn inverse(BN_mod_inverse(nullptr, low.get(), word.get(), ctx.get()));
            EXPECT_EQ(0u - static_cast<uint32_t>(BN_get_word(inverse.get())), c.mPrime);
            // Checks both stored powers, R and R^k, as 2 raised to 32 n power modulo m.
            for (int power : {1, k}) {
                Bn e(BN_new()), two(BN_new());
                BN_set_word(two.get(), 2);
                BN_set_word(e.get(), static_cast<BN_ULONG>(32 * n * power));
                Bn expected = bnOf([&](BIGNUM* x) { return BN_mod_exp(x, two.get(), e.get(), M.get(), ctx.get()); });
                size_t at = power == 1 ? 1 : 1 + c.m.size();
                EXPECT_EQ(Words(c.params.begin() + static_cast<std::ptrdiff_t>(at),
                                c.params.begin() + static_cast<std::ptrdiff_t>(at + c.m.size())),
                          words(expected.get(), c.m.size()))
                    << "n " << n << " R^" << power;
            }
        }
    }
}

TEST_F(VorelMontgomery, EveryRoutineGivesOneProduct) {
    const MontgomeryVariant variants[] = {MontgomeryVariant::Portable, MontgomeryVariant::Unrolled,
                                          MontgomeryVariant::Vector, MontgomeryVariant::Wide,
                                          MontgomeryVariant::Automatic};
    for (int n : {15, 16, 32, 64, 512}) {
        for (int round = 0; round < 6; ++round) {
            Words m = modulus(n, true);
            Words a, b;
            if (round == 0) {
                // Top word all ones and a = b = m - 1: the largest intermediate sums.
                m.back() = 0xFFFFFFFFu;
                // m is odd, so subtracting 1 from the lowest word cannot borrow. The top word is
                // set before this copy and before make, so operands, parameters and oracle all see
                // the same modulus.
                a = m;
                a[0] -= 1;
                b = a;
            } else {
                // Montgomery multiplication expects operands below the modulus; only then do all
                // routines agree on one fully reduced result.
                a = below(random(n), m);
                b = below(random(n), m);
            }
            MontgomeryCase c = make(m);
            Words expected = oracle(m, a, b);
            // Automatic stands last in the list, so the loop leaves no variant forced for the
            // direct calls that follow.
            for (MontgomeryVariant v : variants) {
                vorel::seams::forceMontgomeryVariant(v);
                EXPECT_EQ(multiply(c, a, b), expected) << "n " << n << " variant " << static_cast<int>(v);
            }
            Words acc(2 * m.size() + 1, 0);
            bn_montgomeryMult_C(acc.data(), a.data(), b.data(), m.data(), n, c.mPrime);
            EXPECT_EQ(Words(acc.begin() + n, acc.begin() + 2 * n), expected);
            // The reduction alone: a b (2n words) / R.
            Words buf(2 * m.size());
            bn_mul_n(buf.data(), a.data(), b.data(), n);
            bn_montgomeryMod(buf.data(), m.data(), n, c.mPrime);
            EXPECT_EQ(Words(buf.begin() + n, buf.end()), expected);
        }
    }
}

TEST_F(VorelMontgomery, ExponentiationsAgreeWithEachOtherAndOpenssl) {
    for (int n : {15, 16, 32}) {
        Words m = modulus(n, true);
        MontgomeryCase c = make(m);
        Words base = below(random(n), m);
        Bn M = bn(m), B = bn(base);
        // Zero must give 1, and several lengths come in neighbouring pairs such as 159 and 160 or
        // 512 and 513.
        for (int bits : {0, 1, 159, 160, 255, 256, 512, 513, 1024, 1025}) {
            // Leaves at least one zero word on top, so the routines have to find the real length
            // themselves: 160 bits fill 5 of 7 words.
            Words e(static_cast<size_t>(bits / 32 + 2), 0);
            for (int i = 0; i < bits; ++i)
                if (rng() & 1) e[static_cast<size_t>(i / 32)] |= 1u << (i % 32);
            // Forces the highest bit, so that the exponent is exactly as long as the case says.
            if (bits > 0) e[static_cast<size_t>((bits - 1) / 32)] |= 1u << ((bits - 1) % 32);
            Bn E = bn(e);
            Bn expected = bnOf([&](BIGNUM* x) { return BN_mod_exp(x, B.get(), E.get(), M.get(), ctx.get()); });
            Words want = words(expected.get(), m.size());
            Words r(m.size(), 0xDEADBEEFu);
            bn_sqrmulExp(r.data(), base.data(), e.data(), static_cast<int32_t>(e.size()), m.data(), n);
            EXPECT_EQ(r, want) << "square-and-multiply n " << n << " bits " << bits;
            for (MontgomeryVariant v : {MontgomeryVariant::Portable, MontgomeryVariant::Unrolled,
                                        MontgomeryVariant::Vector, MontgomeryVariant::Wide}) {
                vorel::seams::forceMontgomeryVariant(v);
                // Refilled for each variant; otherwise the right result of the one before would
                // hide a routine that writes nothing.
                std::fill(r.begin(), r.end(), 0xDEADBEEFu);
                // The base goes in and the result comes out in ordinary form; R and R^2 from
                // params serve the conversion.
                bn_montgomeryExp(r.data(), base.data(), e.data(), static_cast<int32_t>(e.size()), m.data(), n,
                                 c.params.data());
                EXPECT_EQ(r, want) << "windows n " << n << " bits " << bits << " variant " << static_cast<int>(v);
            }
        }
    }
}

TEST_F(VorelBn, SquareAndMultiplyTakesEvenModuliAndKaratsubaSizes) {
    for (int n : {1, 3, 32, 64}) {
        Words m = modulus(n, false);
        // An even modulus has no inverse modulo 2^32, which rules out Montgomery, so only the
        // square-and-multiply routine is called.
        m[0] &= ~1u;
        // The base is not reduced first, so it may be larger than the modulus.
        Words base = random(n), e = random(2);
        Bn M = bn(m), B = bn(base), E = bn(e);
        Bn expected = bnOf([&](BIGNUM* x) { return BN_mod_exp(x, B.get(), E.get(), M.get(), ctx.get()); });
        Words r(m.size());
        bn_sqrmulExp(r.data(), base.data(), e.data(), 2, m.data(), n);
        EXPECT_EQ(r, words(expected.get(), r.size())) << n;
    }
}

// ---- Byte strings, random words and the trailing-zero table ----

TEST(VorelBnBytes, WriteAndReadTable) {
    const uint32_t x80[1] = {0x80};
    const uint32_t zero[2] = {0, 0};
    const uint32_t three[1] = {0x010203};
    uint8_t area[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // With length 0 the pointer marks the end of the area: the shortest form is written backwards
    // and its start returned. 0x80 gets a zero byte in front because its top bit is set, as in a
    // DER integer; 0x010203 needs none.
    uint8_t* p = bn_writeData(area + 8, 0, x80, 1);
    ASSERT_EQ(p, area + 6);
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1], 0x80);
    // Zero still takes one byte.
    p = bn_writeData(area + 8, 0, zero, 2);
    ASSERT_EQ(p, area + 7);
    EXPECT_EQ(p[0], 0x00);
    p = bn_writeData(area + 8, 0, three, 1);
    ASSERT_EQ(p, area + 5);
    EXPECT_EQ(vorel_test::hex(p, 3), "010203");
    // With a length given, the pointer is the start instead. Three bytes do not fit in 2, which
    // gives null, while 5 pads with zeros in front.
    EXPECT_EQ(bn_writeData(area, 2, three, 1), nullptr);
    ASSERT_EQ(bn_writeData(area, 5, three, 1), area);
    EXPECT_EQ(vorel_test::hex(area, 5), "0000010203");

    uint32_t words[2] = {0xDEADBEEFu, 0xDEADBEEFu};
    const uint8_t one[3] = {0, 0, 1};
    // Leading zero bytes do not count against the room, so three bytes fit in one word. Five
    // significant bytes do not and give -1.
    EXPECT_EQ(bn_readData(words, 1, one, 3), 1);
    EXPECT_EQ(words[0], 1u);
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(bn_readData(words, 1, five, 5), -1);
    EXPECT_EQ(bn_readData(words, 2, five, 5), 2);
    EXPECT_EQ(words[0], 0x02030405u);
    EXPECT_EQ(words[1], 0x01u);
}

TEST(VorelBnBytes, RandomWordsComeTopWordFirstMostSignificantByteFirst) {
    // A predictable byte source: each call returns the next number's low byte, so the order in
    // which bytes enter the words is visible.
    struct Counter {
        int32_t next = 1;
        static int32_t take(void* user) { return static_cast<Counter*>(user)->next++ & 0xFF; }
    };
    Counter counter;
    uint32_t r[3] = {0xDEADBEEFu, 0xDEADBEEFu, 0xDEADBEEFu};
    ASSERT_EQ(bn_random(r, 3, 0, Counter::take, &counter), 0);
    EXPECT_EQ(r[2], 0x01020304u);
    EXPECT_EQ(r[1], 0x05060708u);
    EXPECT_EQ(r[0], 0x090A0B0Cu);
    counter.next = 0xF1;
    // 36 bits need two words, so eight bytes are drawn (0xF1 to 0xF8), the upper word keeps 4 bits
    // and the unused third word is cleared.
    ASSERT_EQ(bn_random(r, 3, 36, Counter::take, &counter), 0);
    EXPECT_EQ(r[2], 0u);
    EXPECT_EQ(r[1], 0x4u);  // 0xF1F2F3F4 cut to 4 bits
    EXPECT_EQ(r[0], 0xF5F6F7F8u);
    EXPECT_EQ(counter.next, 0xF9);
    // As a signed number this is negative, which tells an error from a byte; bn_random must hand
    // it back unchanged.
    auto failing = [](void*) -> int32_t { return static_cast<int32_t>(0x8000000Fu); };
    EXPECT_EQ(bn_random(r, 3, 0, failing, nullptr), static_cast<int32_t>(0x8000000Fu));
}

TEST(VorelBnBytes, TrailingZeroTable) {
    // A zero byte has no set bit and counts as 8. The loop starts at 1 because __builtin_ctz is
    // undefined for 0; 40, binary 101000, gives 3.
    EXPECT_EQ(byte_lszb[0], 8);
    for (int v = 1; v < 256; ++v) EXPECT_EQ(byte_lszb[v], __builtin_ctz(static_cast<unsigned>(v))) << v;
}

}  // namespace
