// Library objects: life, wiping, the type tree, sizes, options, contexts,
// labels and comparisons.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AllocationWatch.h"
#include "vorel.h"
#include "vorel_layout.h"

namespace {

using vorel_test::FreeCheck;
using vorel_test::MallocFailure;

// Written out as numbers, so a changed code in the library fails these tests. With the top bit set
// they are negative as int32_t: 0x80000003 is -2147483645.
const int32_t kBadArgument = static_cast<int32_t>(0x80000003u);
const int32_t kWrongType = static_cast<int32_t>(0x80000004u);
const int32_t kNullObject = static_cast<int32_t>(0x80000005u);
const int32_t kNoMemory = static_cast<int32_t>(0x80000006u);
const int32_t kNotFound = static_cast<int32_t>(0x8000000Du);

// Shared by the tests of this file, so a test that counts hook runs has to set it to 0 first.
int g_hook_runs = 0;
void countingHook(void*) { ++g_hook_runs; }

Vorel_header* headerOf(void* body) { return Vorel_headerOf(body); }

// An object with a counting hook and a body of `size` zero bytes.
void* makeObject(int32_t type, uint32_t size, void* context = nullptr) {
    // With no handle given the object comes back as the result alone. It is used unchecked, so
    // call this while allocation works. The hook is set afterwards because Vorel_new leaves it
    // null.
    void* obj = Vorel_new(nullptr, context, type, size);
    std::memset(obj, 0, size);
    headerOf(obj)->hook = countingHook;
    return obj;
}

// A row describes the handle before Vorel_new is called and then what must hold after it.
struct LifeCase {
    const char* name;
    bool held;           // the handle holds an object before the call
    int32_t heldCount;   // its reference count
    uint32_t heldSize;
    bool failMalloc;
    bool sameAddress;    // expected: the held object is reused
    bool nullResult;
    int hookRuns;
    int32_t otherCount;  // references left on the held object when it survives (-1: freed or reused)
};

// The body size asked for in every row: a held size of 64 is larger, 32 exact and 16 smaller.
const uint32_t kAsked = 32;

// The hook runs once whenever the held object had a single reference, even if its memory is
// reused, and not at all when it was shared. In the last two rows the old object is let go before
// the allocation fails, so the caller ends up with neither the old nor a new one.
const LifeCase kLifeCases[] = {
    {"empty handle", false, 0, 0, false, false, false, 0, -1},
    {"unshared and larger is reused", true, 1, 64, false, true, false, 1, -1},
    {"unshared and exact is reused", true, 1, kAsked, false, true, false, 1, -1},
    {"unshared and smaller is replaced", true, 1, 16, false, false, false, 1, -1},
    {"shared is replaced and keeps a reference", true, 2, 64, false, false, false, 0, 1},
    {"no memory on an empty handle", false, 0, 0, true, false, true, 0, -1},
    {"no memory after releasing a shared one", true, 2, 16, true, false, true, 0, 1},
    {"no memory after freeing an unshared one", true, 1, 16, true, false, true, 1, -1},
};

TEST(VorelObjectLife, NewReusesOnlyUnsharedObjectsOfSufficientCapacity) {
    // These two integers just lend distinct addresses for telling the contexts apart.
    int context_a = 0;
    int context_b = 0;
    for (const LifeCase& c : kLifeCases) {
        SCOPED_TRACE(c.name);
        g_hook_runs = 0;
        void* handle = nullptr;
        void* other = nullptr;
        if (c.held) {
            handle = makeObject(53, c.heldSize, &context_a);
            // A pattern to show later whether a reused body was cleared.
            std::memset(handle, 0xAB, c.heldSize);
            // `other` is the extra reference that keeps a shared object alive after the handle has
            // dropped its own.
            for (int32_t i = 1; i < c.heldCount; ++i) other = Vorel_link(handle);
        }
        void* before = handle;
        void* result;
        {
            // The number is how many allocations still succeed, -1 for no failure. The braces end
            // the failure before the checks, which may allocate themselves.
            MallocFailure failure(c.failMalloc ? 0 : -1);
            result = Vorel_new(&handle, &context_b, 54, kAsked);
        }
        EXPECT_EQ(g_hook_runs, c.hookRuns);
        if (c.nullResult) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(handle, nullptr);
        } else {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(handle, result);
            // For an empty handle `before` is null, so the comparison is false, as the row
            // expects.
            EXPECT_EQ(result == before, c.sameAddress);
            Vorel_header* h = headerOf(result);
            EXPECT_EQ(h->type, 54);
            EXPECT_EQ(h->refCount, 1);
            EXPECT_EQ(h->hook, nullptr);
            EXPECT_EQ(h->context, &context_b);
            // A reused object keeps its capacity: 64 stays 64 although 32 were asked for.
            // Recording 32 would make it look too small for a later, larger request.
            EXPECT_EQ(h->bodySize, c.sameAddress ? c.heldSize : kAsked);
            if (c.sameAddress) {
                // The last byte of the old body still has the pattern, at index 63 for the larger
                // object. Callers of Vorel_new must therefore clear a body themselves if they need
                // zeros.
                EXPECT_EQ(static_cast<uint8_t*>(result)[c.heldSize - 1], 0xAB);  // not cleared
            }
        }
        // The surviving object must have lost one reference and nothing else; its type is still
        // 53, not the new 54.
        if (c.otherCount >= 0) {
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(headerOf(other)->refCount, c.otherCount);
            EXPECT_EQ(headerOf(other)->type, 53);
            Vorel_dispose(&other);
        }
        // In the rows without memory the handle is null here, which dispose accepts.
        Vorel_dispose(&handle);
    }
}

TEST(VorelObjectLife, ReuseWithoutContextKeepsTheOldOne) {
    int context = 0;
    void* obj = makeObject(53, 64, &context);
    void* handle = obj;
    // A null context means no change, where a non-null one replaces the old. The 8 bytes fit the
    // held 64, so the object is reused.
    ASSERT_EQ(Vorel_new(&handle, nullptr, 54, 8), obj);
    EXPECT_EQ(headerOf(obj)->context, &context);
    Vorel_dispose(&handle);
}

TEST(VorelObjectLife, DisposeCountsDownThenFreesAndNullsTheHandle) {
    g_hook_runs = 0;
    void* obj = makeObject(53, 16);
    // Both references are given up through this one variable, so `obj` must not be used after the
    // second dispose.
    void* handle = Vorel_link(obj);
    // The result is the number of references left. While there are some, the handle keeps its
    // value and the hook does not run.
    EXPECT_EQ(Vorel_dispose(&handle), 1);
    EXPECT_EQ(handle, obj);
    EXPECT_EQ(g_hook_runs, 0);
    EXPECT_EQ(Vorel_dispose(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(g_hook_runs, 1);
    // Disposing an emptied handle, or no handle at all, does nothing, so cleanup code can run
    // twice.
    EXPECT_EQ(Vorel_dispose(&handle), 0);
    EXPECT_EQ(Vorel_dispose(nullptr), 0);
    EXPECT_EQ(Vorel_link(nullptr), nullptr);
}

TEST(VorelObjectLife, EveryFreedBlockIsWiped) {
    static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // Set up before the first allocation, so that blocks freed from here on are examined for bytes
    // left in them.
    FreeCheck check;
    void* aes = nullptr;
    void* des = nullptr;
    void* context = nullptr;
    void* qtb = nullptr;
    ASSERT_EQ(Vorel_aesKey(&aes, nullptr, 0, key, 32, 16), 0);
    ASSERT_EQ(Vorel_setOption(aes, 7, 70), 0);
    ASSERT_EQ(Vorel_setOption(aes, 0x40000001, 3), 0);
    ASSERT_EQ(Vorel_desKey(&des, nullptr, 0, key, 24), 0);
    ASSERT_EQ(Vorel_setOption(des, 9, 90), 0);
    // Removing the sole option of the DES key has to free its list at once, not when the key goes.
    ASSERT_EQ(Vorel_unsetOption(des, 9, -1), 1);
    ASSERT_EQ(Vorel_getUnseededSwContext(&context), 0);
    ASSERT_EQ(Vorel_getQTBContext(&qtb), 0);
    void* entry = Vorel_new(nullptr, nullptr, VOREL_TYPE_KEY_ENTRY, sizeof(Vorel_labelledBody));
    // Zeroed so that the first label finds no old one to release.
    std::memset(entry, 0, sizeof(Vorel_labelledBody));
    ASSERT_EQ(Vorel_setLabel_utf8(entry, "first label"), 0);
    // The second label replaces the first and the null removes the second, which makes two freed
    // label blocks.
    ASSERT_EQ(Vorel_setLabel_utf8(entry, "second"), 0);
    ASSERT_EQ(Vorel_setLabel_utf8(entry, nullptr), 0);
    // Reusing a key with options frees its list too.
    ASSERT_EQ(Vorel_setOption(aes, 8, 80), 0);
    // The key object still has its options here, so making a new key in it must drop them: option
    // 8 is gone afterwards.
    ASSERT_EQ(Vorel_aesKey(&aes, nullptr, 0, key, 16, 16), 0);
    EXPECT_EQ(Vorel_getOption(aes, 8, -1), kNotFound);
    Vorel_dispose(&aes);
    Vorel_dispose(&des);
    Vorel_dispose(&context);
    Vorel_dispose(&qtb);
    Vorel_dispose(&entry);
    // Option lists (4, one of them freed on unset), labels (2), objects (7).
    EXPECT_GE(check.checked(), 13u);
    // No dirty block would also be the result of a check that saw nothing, so the count above is
    // needed with it. It is a lower bound, 4 + 2 + 7 = 13.
    EXPECT_EQ(check.dirty(), 0u);
}

TEST(VorelObjectLife, TheFreeCheckSeesABlockThatWasNotWiped) {
    // Through volatile pointers, so the compiler cannot drop the pair.
    void* (*volatile allocate)(size_t) = malloc;
    void (*volatile release)(void*) = free;
    FreeCheck check;
    auto* block = static_cast<char*>(allocate(16));
    std::memset(block, 0, 16);
    // Just the last byte is set, so a check that looked at the start of the block alone would miss
    // it.
    block[15] = 1;
    release(block);
    EXPECT_EQ(check.checked(), 1u);
    EXPECT_EQ(check.dirty(), 1u);
}

// The Part's type tree, written by runs.
TEST(VorelTypeTree, EveryEntryMatchesTheTable) {
    // One slot for each type from 0 to 90; -1 marks a type with no parent entered yet.
    std::vector<int> expected(91, -1);
    auto set = [&](std::initializer_list<std::pair<int, int>> ranges, int parent) {
        for (auto [from, to] : ranges)
            for (int t = from; t <= to; ++t) {
                // Stops on a type listed in two runs, which would otherwise silently keep the
                // later parent.
                ASSERT_EQ(expected[t], -1) << t;
                expected[t] = parent;
            }
    };
    set({{0, 1}, {3, 6}, {18, 26}, {34, 38}, {45, 53}, {55, 55}, {57, 58}, {69, 79}, {82, 85}, {87, 88}}, 0);
    set({{2, 2}, {86, 86}}, 1);
    set({{7, 7}, {10, 10}, {14, 14}}, 6);
    set({{8, 9}}, 7);
    set({{11, 13}}, 10);
    set({{15, 17}}, 14);
    set({{27, 33}, {89, 90}}, 26);
    set({{39, 44}}, 38);
    set({{54, 54}, {56, 56}, {59, 68}}, 53);
    set({{80, 81}}, 79);
    // Type 0 is its own parent, so a walk up ends there: 8, 7, 6, 0 and then 0 again.
    for (int t = 0; t < 91; ++t) EXPECT_EQ(Vorel_RTI[t], expected[t]) << "type " << t;
}

TEST(VorelTypeTree, IsAWalksUpTheTree) {
    void* rsa = Vorel_new(nullptr, nullptr, VOREL_TYPE_RSA_PUBLIC, 8);
    const struct {
        int32_t t;
        int32_t expected;
    } cases[] = {{7, 8}, {10, -1}, {-1, 7}, {-2, 6}, {0, 8}, {8, 8}, {6, 8}, {9, -1}, {-3, 0}, {-100, 0}};
    // With t of 0 or more the result is the object's own type if t is that type or an ancestor,
    // else -1. A negative t climbs that many steps: from 8, -1 gives 7, -2 gives 6, -3 gives 0,
    // and -100 stays at the root.
    for (const auto& c : cases) EXPECT_EQ(Vorel_isA(rsa, c.t), c.expected) << "t = " << c.t;
    EXPECT_EQ(Vorel_getType(rsa), 8);
    // Null is no type at all, so it does not even count as the root type 0.
    EXPECT_EQ(Vorel_isA(nullptr, 0), -1);
    EXPECT_EQ(Vorel_getType(nullptr), -1);
    Vorel_dispose(&rsa);
}

TEST(VorelSizes, ByteAndBitSizesByType) {
    static const uint8_t key[32] = {};
    void* aes16 = nullptr;
    void* aes32 = nullptr;
    void* des = nullptr;
    // Key length and block size are crossed on purpose of the check: a 32-byte key with 16-byte
    // blocks must report 16, the block and not the key.
    ASSERT_EQ(Vorel_aesKey(&aes16, nullptr, 0, key, 32, 16), 0);
    ASSERT_EQ(Vorel_aesKey(&aes32, nullptr, 0, key, 16, 32), 0);
    ASSERT_EQ(Vorel_desKey(&des, nullptr, 0, key, 8), 0);
    // The bodies of these objects are left unset, so the sizes have to come from the type in the
    // header.
    void* d27 = Vorel_new(nullptr, nullptr, 27, 4);
    void* md5 = Vorel_new(nullptr, nullptr, 28, 4);
    void* sha512 = Vorel_new(nullptr, nullptr, 32, 4);
    void* context = Vorel_new(nullptr, nullptr, 2, 4);
    const struct {
        const char* name;
        void* obj;
        int32_t bytes;
        int32_t bits;
    } cases[] = {
        {"AES, 16-byte block", aes16, 16, 128},
        {"AES, 32-byte block", aes32, 32, 256},
        {"DES", des, kBadArgument, kBadArgument},
        {"16-byte digest block", d27, 16, 128},
        {"MD5", md5, 64, 512},
        {"SHA-512", sha512, 128, 1024},
        {"context", context, kBadArgument, kBadArgument},
        {"null", nullptr, 0, 0},
    };
    // Bits are eight times the bytes where there is a size. Types without one give the same error
    // from both functions, and null gives 0, not an error.
    for (const auto& c : cases) {
        EXPECT_EQ(Vorel_getSize(c.obj), c.bytes) << c.name;
        EXPECT_EQ(Vorel_getBitSize(c.obj), c.bits) << c.name;
    }
    // `obj` is a copy, so dispose nulls the copy and the named variables keep their old addresses.
    // They must not be used after this loop.
    for (void* obj : {aes16, aes32, des, d27, md5, sha512, context}) Vorel_dispose(&obj);
}

TEST(VorelCopy, CopiesDigestStatesOnly) {
    void* state = Vorel_new(nullptr, nullptr, VOREL_TYPE_SHA256, 24);
    // Values from 1 to 24, none of them zero, so a copy that was left blank cannot pass.
    for (int i = 0; i < 24; ++i) static_cast<uint8_t*>(state)[i] = static_cast<uint8_t>(i + 1);
    // The hook must travel with the state, since a new object starts without one.
    headerOf(state)->hook = Vorel__illegalDispose;
    void* copy = nullptr;
    ASSERT_EQ(Vorel_copy(&copy, state), 0);
    ASSERT_NE(copy, state);
    EXPECT_EQ(Vorel_getType(copy), VOREL_TYPE_SHA256);
    EXPECT_EQ(headerOf(copy)->hook, Vorel__illegalDispose);
    EXPECT_EQ(std::memcmp(copy, state, 24), 0);
    void* kept = copy;
    ASSERT_EQ(Vorel_copy(&copy, state), 0);
    EXPECT_EQ(copy, kept);  // reused in place
    {
        // A failed copy into an empty handle must leave it empty.
        MallocFailure failure(0);
        void* fresh = nullptr;
        EXPECT_EQ(Vorel_copy(&fresh, state), kNoMemory);
        EXPECT_EQ(fresh, nullptr);
    }
    // This type is refused although it is built from digests, and a null source gets the same
    // code. Nothing is put in the handle.
    void* pair = Vorel_new(nullptr, nullptr, VOREL_TYPE_MD5SHA, 8);
    void* other = nullptr;
    EXPECT_EQ(Vorel_copy(&other, pair), kWrongType);
    EXPECT_EQ(Vorel_copy(&other, nullptr), kWrongType);
    EXPECT_EQ(other, nullptr);
    for (void* obj : {state, copy, pair}) Vorel_dispose(&obj);
}

TEST(VorelFormat, BoundedFormattingReportsTruncation) {
    char buffer[8] = "xxxxxxx";
    // With size 0 not even a terminator may be written, so the old text stays.
    EXPECT_EQ(Vorel_snprintf(buffer, 0, "%d", 1), -1);
    EXPECT_STREQ(buffer, "xxxxxxx");
    EXPECT_EQ(Vorel_snprintf(buffer, sizeof buffer, "%s", "abc"), 3);
    EXPECT_STREQ(buffer, "abc");
    // Eight characters need nine bytes with the terminator. The text is cut to seven, still
    // terminated, and -1 reports the cut; seven characters fit exactly and return 7.
    EXPECT_EQ(Vorel_snprintf(buffer, sizeof buffer, "%s", "12345678"), -1);
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_EQ(Vorel_snprintf(buffer, sizeof buffer, "%s", "1234567"), 7);
    EXPECT_EQ(Vorel_snprintf(buffer, sizeof buffer, "%s", ""), 0);
    EXPECT_STREQ(buffer, "");
}

class VorelOptions : public ::testing::Test {
protected:
    void SetUp() override {
        static const uint8_t key[16] = {};
        // If this fails, the test body is skipped but TearDown still runs, and disposing a null
        // handle does nothing.
        ASSERT_EQ(Vorel_aesKey(&aes, nullptr, 0, key, 16, 16), 0);
    }
    void TearDown() override { Vorel_dispose(&aes); }
    void* aes = nullptr;
};

TEST_F(VorelOptions, BitSetKeysCollectAndClearBits) {
    // Keys above 0x40000000 hold bits that add up. The first set returns 0, later ones the
    // combined bits, 1 | 4 = 5, and unset returns what is left, 5 without 1 = 4. Reading ignores
    // the last argument, as 0 and 123 show.
    const int32_t flags = 0x40000001;
    EXPECT_EQ(Vorel_setOption(aes, flags, 1), 0);
    EXPECT_EQ(Vorel_setOption(aes, flags, 4), 5);
    EXPECT_EQ(Vorel_getOption(aes, flags, 0), 5);
    EXPECT_EQ(Vorel_unsetOption(aes, flags, 1), 4);
    EXPECT_EQ(Vorel_getOption(aes, flags, 123), 4);
}

TEST_F(VorelOptions, ValueKeysAreReplacedAndRemoved) {
    const int32_t key = 0x40000000;  // the highest value key
    EXPECT_EQ(Vorel_setOption(aes, key, 10), 0);
    // A first set returns 0, a replacement the new value.
    EXPECT_EQ(Vorel_setOption(aes, key, 20), 20);
    EXPECT_EQ(Vorel_getOption(aes, key, -1), 20);
    // Reading with -1 returns the stored value, and any other argument is compared with it, giving
    // 1 or 0. Unset works alike: 10 does not match 20, so nothing is removed, while -1 removes
    // whatever is there.
    EXPECT_EQ(Vorel_getOption(aes, key, 20), 1);
    EXPECT_EQ(Vorel_getOption(aes, key, 10), 0);
    EXPECT_EQ(Vorel_unsetOption(aes, key, 10), 0);
    EXPECT_EQ(Vorel_getOption(aes, key, -1), 20);
    EXPECT_EQ(Vorel_unsetOption(aes, key, -1), 1);
    EXPECT_EQ(Vorel_getOption(aes, key, -1), kNotFound);
    EXPECT_EQ(Vorel_unsetOption(aes, key, -1), kNotFound);
}

TEST_F(VorelOptions, ListGrowsAndShrinksAroundOtherKeys) {
    for (int32_t k = 1; k <= 5; ++k) ASSERT_EQ(Vorel_setOption(aes, k, k * 100), 0);
    // The key is taken from the middle, so the ones behind it must survive the closing of the gap.
    EXPECT_EQ(Vorel_unsetOption(aes, 3, 300), 1);
    EXPECT_EQ(static_cast<Vorel_aesBody*>(aes)->options.count, 4);
    for (int32_t k : {1, 2, 4, 5}) EXPECT_EQ(Vorel_getOption(aes, k, -1), k * 100) << k;
    EXPECT_EQ(Vorel_getOption(aes, 3, -1), kNotFound);
    // Growing again after shrinking checks that the list's count and its memory still agree.
    EXPECT_EQ(Vorel_setOption(aes, 6, 600), 0);
    EXPECT_EQ(Vorel_getOption(aes, 6, 600), 1);
}

TEST_F(VorelOptions, ANegativeStoredValueComesBackAsItIs) {
    EXPECT_EQ(Vorel_setOption(aes, 2, kNotFound), 0);
    // A stored value equal to the not-found code looks like a missing key when read with -1.
    // Comparing with the value tells them apart: 1 means it is stored.
    EXPECT_EQ(Vorel_getOption(aes, 2, -1), kNotFound);
    EXPECT_EQ(Vorel_getOption(aes, 2, kNotFound), 1);
}

TEST_F(VorelOptions, NullWrongTypeAndNoMemory) {
    void* des = nullptr;
    static const uint8_t key[8] = {};
    ASSERT_EQ(Vorel_desKey(&des, nullptr, 0, key, 8), 0);
    // DES keys carry options as well as AES keys.
    EXPECT_EQ(Vorel_setOption(des, 1, 1), 0);
    EXPECT_EQ(Vorel_getOption(des, 1, -1), 1);
    Vorel_dispose(&des);
    void* context = Vorel_new(nullptr, nullptr, VOREL_TYPE_SW_CONTEXT, 8);
    // The cast gives both list elements the same type, which the braces need. Null and an object
    // without options are refused with different codes.
    for (void* obj : {static_cast<void*>(nullptr), context}) {
        int32_t expected = obj == nullptr ? kNullObject : kWrongType;
        EXPECT_EQ(Vorel_getOption(obj, 1, 1), expected);
        EXPECT_EQ(Vorel_setOption(obj, 1, 1), expected);
        EXPECT_EQ(Vorel_unsetOption(obj, 1, 1), expected);
    }
    Vorel_dispose(&context);
    ASSERT_EQ(Vorel_setOption(aes, 1, 11), 0);
    {
        // The list has to grow for the second key. When that fails the old list must stay whole,
        // so key 1 still reads 11 and key 2 is absent.
        MallocFailure failure(0);
        EXPECT_EQ(Vorel_setOption(aes, 2, 22), kNoMemory);
    }
    EXPECT_EQ(Vorel_getOption(aes, 1, -1), 11);
    EXPECT_EQ(Vorel_getOption(aes, 2, -1), kNotFound);
}

TEST(VorelContexts, UnseededContextCarriesTheRefusingGenerator) {
    void* context = nullptr;
    ASSERT_EQ(Vorel_getUnseededSwContext(&context), 0);
    EXPECT_EQ(Vorel_getType(context), VOREL_TYPE_SW_CONTEXT);
    EXPECT_EQ(headerOf(context)->hook, defaultContext_disposeHook);
    EXPECT_EQ(headerOf(context)->context, nullptr);
    auto* body = static_cast<Vorel_swContextBody*>(context);
    static const uint8_t zeroJitter[sizeof(Vorel_jitter)] = {};
    // The jitter state must be zero throughout, so the whole of it is compared.
    EXPECT_EQ(std::memcmp(&body->jitter, zeroJitter, sizeof zeroJitter), 0);
    ASSERT_NE(body->rng, nullptr);
    EXPECT_EQ(Vorel_getType(body->rng), VOREL_TYPE_RNG);
    // The generator points back to the context that holds it.
    EXPECT_EQ(headerOf(body->rng)->context, context);
    auto* rng = static_cast<Vorel_rngBody*>(body->rng);
    // 42 characters and the terminator make 43. The text lies at the very start of the generator's
    // body, in place of random output.
    static const char marker[43] = "(( THIS OBJECT CAN'T PROVIDE RANDOMNESS ))";
    EXPECT_EQ(std::memcmp(rng, marker, 43), 0);
    EXPECT_EQ(rng->state[19], 0);
    EXPECT_EQ(rng->seeded, 0);
    EXPECT_EQ(rng->index, 21u);
    EXPECT_EQ(rng->byteInterval, 128);
    EXPECT_EQ(rng->timeInterval, 30);
    // Made again through the same handle: the same object, its old generator released.
    void* before = context;
    // Remaking must release the old generator before its pointer is overwritten, or that object
    // would be lost.
    ASSERT_EQ(Vorel_getUnseededSwContext(&context), 0);
    EXPECT_EQ(context, before);
    Vorel_dispose(&context);
    EXPECT_EQ(context, nullptr);
}

TEST(VorelContexts, NoMemoryLeavesTheHandleNull) {
    // With 0 the first allocation fails; with 1 the first succeeds and the next fails, so an
    // object already made has to be released again.
    for (int succeeding : {0, 1}) {
        SCOPED_TRACE(succeeding);
        void* context = nullptr;
        MallocFailure failure(succeeding);
        EXPECT_EQ(Vorel_getUnseededSwContext(&context), kNoMemory);
        EXPECT_EQ(context, nullptr);
        void* qtb = nullptr;
        // The first count has been used up by now, so the second call gets a fresh one.
        MallocFailure again(succeeding);
        EXPECT_EQ(Vorel_getQTBContext(&qtb), kNoMemory);
        EXPECT_EQ(qtb, nullptr);
    }
}

TEST(VorelContexts, QtbRecordSaysHello) {
    void* qtb = nullptr;
    ASSERT_EQ(Vorel_getQTBContext(&qtb), 0);
    EXPECT_EQ(Vorel_getType(qtb), VOREL_TYPE_QTB_CONTEXT);
    EXPECT_EQ(headerOf(qtb)->hook, qtbContext_disposeHook);
    static const uint8_t expected[44] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'H', 'e',
                                         'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Comparing all 44 bytes also shows that the record is zero around the five letters.
    EXPECT_EQ(std::memcmp(static_cast<Vorel_qtbContextBody*>(qtb)->record, expected, 44), 0);
    Vorel_dispose(&qtb);
}

TEST(VorelContexts, GeneratorNeedsASoftwareContext) {
    void* context = nullptr;
    ASSERT_EQ(Vorel_getUnseededSwContext(&context), 0);
    void* qtb = nullptr;
    ASSERT_EQ(Vorel_getQTBContext(&qtb), 0);
    void* rng = nullptr;
    // Another kind of context is refused just like none, and the handle stays empty.
    EXPECT_EQ(Vorel_rngNew(&rng, qtb, 1, 1), kBadArgument);
    EXPECT_EQ(Vorel_rngNew(&rng, nullptr, 1, 1), kBadArgument);
    EXPECT_EQ(rng, nullptr);
    // Negative intervals are accepted and stored as 0.
    ASSERT_EQ(Vorel_rngNew(&rng, context, -5, -1), 0);
    auto* body = static_cast<Vorel_rngBody*>(rng);
    EXPECT_EQ(body->byteInterval, 0);
    EXPECT_EQ(body->timeInterval, 0);
    EXPECT_EQ(body->index, 21u);
    EXPECT_EQ(body->seeded, 0);
    // The OR is 0 only if all four sampled bytes are, which stands in for a look at each array.
    EXPECT_EQ(body->lead[0] | body->output[0] | body->state[19] | body->seed[0], 0);
    Vorel_dispose(&rng);
    Vorel_dispose(&qtb);
    Vorel_dispose(&context);
}

TEST(VorelLabels, LabelledTypesOnly) {
    int store = 0;
    void* blob = Vorel_new(nullptr, nullptr, VOREL_TYPE_BLOB, sizeof(Vorel_labelledBody));
    std::memset(blob, 0, sizeof(Vorel_labelledBody));
    // Set directly in the body, so the read through Vorel_inToken below has a known address to
    // return.
    static_cast<Vorel_labelledBody*>(blob)->token = &store;
    EXPECT_EQ(Vorel_label_utf8(blob), nullptr);
    // C3 BC is one letter in UTF-8, and the text must come back byte for byte. The s after \xBC
    // ends the escape; a letter from a to f there would be read as part of it.
    EXPECT_EQ(Vorel_setLabel_utf8(blob, "sch\xC3\xBCssel"), 0);
    EXPECT_STREQ(Vorel_label_utf8(blob), "sch\xC3\xBCssel");
    // The label pointer is the first field of the body, so its address is that of the object.
    EXPECT_EQ(Vorel__label_address(blob), blob);
    EXPECT_EQ(Vorel_inToken(blob), &store);
    {
        MallocFailure failure(0);
        // The old label may be given up only once memory for the new one is there, so after the
        // failure it still reads the same.
        EXPECT_EQ(Vorel_setLabel_utf8(blob, "other"), kNoMemory);
    }
    EXPECT_STREQ(Vorel_label_utf8(blob), "sch\xC3\xBCssel");
    ASSERT_EQ(Vorel_setLabel_utf8(blob, nullptr), 0);

    // The body is large enough for a label, so it is the type that decides. It is left unset, and
    // the functions must refuse before reading it.
    void* crl = Vorel_new(nullptr, nullptr, VOREL_TYPE_CRL, sizeof(Vorel_labelledBody));
    for (void* obj : {crl, static_cast<void*>(nullptr)}) {
        EXPECT_EQ(Vorel_setLabel_utf8(obj, "x"), kWrongType);
        EXPECT_EQ(Vorel_label_utf8(obj), nullptr);
        EXPECT_EQ(Vorel__label_address(obj), nullptr);
        EXPECT_EQ(Vorel_inToken(obj), nullptr);
    }
    Vorel_dispose(&crl);
    Vorel_dispose(&blob);
}

void* byteString(const char* text) {
    uint32_t length = static_cast<uint32_t>(std::strlen(text));
    // The body is a 4-byte length followed by the bytes, without a terminator: "abcdef" takes 10
    // bytes and an empty text 4.
    auto* s = static_cast<Vorel_byteString*>(Vorel_new(nullptr, nullptr, VOREL_TYPE_BYTE_STRING, 4 + length));
    s->length = length;
    std::memcpy(s->bytes, text, length);
    return s;
}

TEST(VorelComparison, NullAndTypeRules) {
    // The 8-byte bodies are left unset, so the answers below must come from the null and type
    // checks, before any number is read.
    void* rsaPublic = Vorel_new(nullptr, nullptr, VOREL_TYPE_RSA_PUBLIC, 8);
    void* rsaPrivate = Vorel_new(nullptr, nullptr, VOREL_TYPE_RSA_PRIVATE, 8);
    void* dsaPublic = Vorel_new(nullptr, nullptr, VOREL_TYPE_DSA_PUBLIC, 8);
    void* aes = Vorel_new(nullptr, nullptr, VOREL_TYPE_AES_KEY, 8);
    void* des = Vorel_new(nullptr, nullptr, VOREL_TYPE_DES_KEY, 8);
    // Two nulls count as fully equal, while one null equals nothing.
    EXPECT_EQ(Vorel_compare(nullptr, nullptr), 3);
    EXPECT_EQ(Vorel_compare(rsaPublic, nullptr), 0);
    EXPECT_EQ(Vorel_compare(nullptr, rsaPublic), 0);
    EXPECT_EQ(Vorel_compare(rsaPublic, dsaPublic), 0);   // other algorithm
    EXPECT_EQ(Vorel_compare(rsaPrivate, rsaPublic), 0);  // b below a
    EXPECT_EQ(Vorel_compare(aes, des), 0);               // symmetric keys are no algorithm of type 6
    EXPECT_EQ(Vorel_isKeyPair(nullptr, rsaPrivate), 0);
    EXPECT_EQ(Vorel_isKeyPair(aes, des), 0);
    for (void* obj : {rsaPublic, rsaPrivate, dsaPublic, aes, des}) Vorel_dispose(&obj);
}

TEST(VorelComparison, ByteStringsEqualByLengthAndBytes) {
    void* a = byteString("abcdef");
    // A second object with the same text, so equality cannot rest on the address.
    void* same = byteString("abcdef");
    void* other = byteString("abcdeg");
    void* shorter = byteString("abcde");
    void* empty1 = byteString("");
    void* empty2 = byteString("");
    void* notString = Vorel_new(nullptr, nullptr, VOREL_TYPE_BLOB, 10);
    // Ten bytes are the 4 of the length and the 6 of the text, so the two bodies are identical and
    // just the type differs.
    std::memcpy(notString, static_cast<char*>(a), 10);
    EXPECT_EQ(Vorel_equals(a, a), 1);
    EXPECT_EQ(Vorel_equals(a, same), 1);
    EXPECT_EQ(Vorel_equals(a, other), 0);
    // Tried in both orders, as the shorter text is a prefix of the longer and matching the common
    // bytes must not be enough.
    EXPECT_EQ(Vorel_equals(a, shorter), 0);
    EXPECT_EQ(Vorel_equals(shorter, a), 0);
    EXPECT_EQ(Vorel_equals(empty1, empty2), 1);
    EXPECT_EQ(Vorel_equals(a, notString), 0);
    EXPECT_EQ(Vorel_equals(a, nullptr), 0);
    EXPECT_EQ(Vorel_equals(nullptr, a), 0);
    for (void* obj : {a, same, other, shorter, empty1, empty2, notString}) Vorel_dispose(&obj);
}

}  // namespace
