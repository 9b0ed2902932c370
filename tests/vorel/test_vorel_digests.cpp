// The five digests and the MD5 and SHA-1 pair: NIST's and the RFC's vector
// files, OpenSSL's EVP over many lengths and every split between absorbing
// and finishing, and the state objects' life.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>

#include "VorelTestSupport.h"
#include "vorel.h"
#include "vorel_layout.h"

namespace {

using vorel_test::Bytes;
using vorel_test::hex;

// Drives the digest functions through one table, so the same checks run for MD5, SHA-1 and the
// three SHA-2 sizes. A start function creates or resets a state, whole blocks are then absorbed
// with a null output, and a last call with an output adds the remaining bytes and writes the
// digest. State owns such an object, finish makes the last call, and oneShot does the whole job
// without a state. Results are held against fixed digests, vector files and OpenSSL, and the later
// tests look at what happens to the state itself.
const int32_t kBadArgument = static_cast<int32_t>(0x80000003u);

struct Algorithm {
    const char* name;
    // Returns the digest length on success. The handle may be null, for a new object, or hold a
    // state that is reset or replaced.
    Vorel_digestStart start;
    // One function does three jobs. A null state with an output digests the data in one go; a
    // state with a null output absorbs and returns the block size; a state with an output finishes
    // and returns the digest length.
    Vorel_digestFunction digest;
    // The number Vorel_getType reports for this state; a digest function checks it before using a
    // state.
    int32_t type;
    size_t block;
    size_t length;
    const char* evp;
};

const Algorithm kAlgorithms[] = {
    {"MD5", Vorel_md5Init, Vorel_md5, 28, 64, 16, "md5"},
    {"SHA1", Vorel_shaInit, Vorel_sha, 29, 64, 20, "sha1"},
    {"SHA256", Vorel_sha256Init, Vorel_sha256, 30, 64, 32, "sha256"},
    {"SHA384", Vorel_sha384Init, Vorel_sha384, 31, 128, 48, "sha384"},
    {"SHA512", Vorel_sha512Init, Vorel_sha512, 32, 128, 64, "sha512"},
};

// The result refers into kAlgorithms, so it stays valid for the whole run. A misspelt name throws
// and fails the test at once.
const Algorithm& algorithm(const std::string& name) {
    for (const Algorithm& a : kAlgorithms)
        if (name == a.name) return a;
    throw std::invalid_argument(name);
}

// A state object that disposes itself.
struct State {
    void* handle = nullptr;
    // Starts empty, to be filled by Vorel_copy.
    State() = default;
    explicit State(const Algorithm& a) { EXPECT_EQ(a.start(&handle, nullptr), static_cast<int32_t>(a.length)); }
    ~State() { Vorel_dispose(&handle); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Bytes oneShot(const Algorithm& a, const uint8_t* data, size_t size) {
    Bytes out(a.length);
    EXPECT_EQ(a.digest(nullptr, data, static_cast<int32_t>(size), out.data()), static_cast<int32_t>(a.length));
    return out;
}

Bytes oneShot(const Algorithm& a, const Bytes& data) { return oneShot(a, data.data(), data.size()); }

// Finishing works on the state without using it up: the absorbed blocks stay, and the same state
// can be finished again or absorb more.
Bytes finish(const Algorithm& a, void* state, const uint8_t* data, size_t size) {
    Bytes out(a.length);
    EXPECT_EQ(a.digest(state, data, static_cast<int32_t>(size), out.data()), static_cast<int32_t>(a.length));
    return out;
}

TEST(VorelDigests, StandardExamples) {
    struct Case {
        const char* algorithm;
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"SHA1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA384", "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"SHA512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " \"" + c.message + "\"");
        EXPECT_EQ(hex(oneShot(algorithm(c.algorithm), reinterpret_cast<const uint8_t*>(c.message),
                              std::strlen(c.message))),
                  c.digest);
    }
}

// ShortMsg and LongMsg files: Len in bits, Msg (00 for the empty one), MD.
void checkMessageFile(const Algorithm& a, const std::string& path) {
    vorel_test::CavpFile file = vorel_test::readCavp(vorel_test::vectorPath(path), vorel_test::Sampling::PresetRule,
                                                     "Len");
    ASSERT_GT(file.cases, 0u) << path;
    for (const vorel_test::CavpGroup& group : file.groups) {
        for (const vorel_test::CavpRecord& record : group.records) {
            // Records that carry other fields are passed over; the case count above makes sure
            // that some are left to check.
            if (!record.has("Len")) continue;
            Bytes message = record.bytes("Msg");
            // Len 24 gives 3 bytes. Len 0 cuts the single 00 byte away, which would otherwise be
            // hashed as a message of one byte.
            message.resize(std::stoul(record.text("Len")) / 8);
            EXPECT_EQ(hex(oneShot(a, message)), record.text("MD")) << path << ":" << record.line;
        }
    }
}

TEST(VorelDigests, NistAndRfcMessageFiles) {
    checkMessageFile(algorithm("MD5"), "hashes/MD5/rfc-1321.txt");
    const std::pair<const char*, const char*> files[] = {
        {"SHA1", "hashes/SHA1/SHA1"},       {"SHA256", "hashes/SHA2/SHA256"},
        {"SHA384", "hashes/SHA2/SHA384"},   {"SHA512", "hashes/SHA2/SHA512"},
    };
    for (const auto& [name, prefix] : files) {
        checkMessageFile(algorithm(name), std::string(prefix) + "ShortMsg.rsp");
        checkMessageFile(algorithm(name), std::string(prefix) + "LongMsg.rsp");
    }
}

// The Monte Carlo chains: each of 100 checkpoints is 1000 digests of the
// last three digests joined.
TEST(VorelDigests, NistMonteCarloChains) {
    if (vorel_test::sampled()) GTEST_SKIP() << "Monte Carlo chains run in the full vector build";
    const std::pair<const char*, const char*> files[] = {
        {"SHA1", "hashes/SHA1/SHA1Monte.rsp"},     {"SHA256", "hashes/SHA2/SHA256Monte.rsp"},
        {"SHA384", "hashes/SHA2/SHA384Monte.rsp"}, {"SHA512", "hashes/SHA2/SHA512Monte.rsp"},
    };
    for (const auto& [name, path] : files) {
        const Algorithm& a = algorithm(name);
        vorel_test::CavpFile file = vorel_test::readCavp(vorel_test::vectorPath(path), vorel_test::Sampling::Full);
        Bytes seed;
        size_t checked = 0;
        for (const vorel_test::CavpRecord& record : file.groups.at(0).records) {
            if (record.has("Seed")) {
                seed = record.bytes("Seed");
                continue;
            }
            // A checkpoint begins with the seed in all three places, so its first message is the
            // seed three times over.
            Bytes md[3] = {seed, seed, seed};
            Bytes joined(3 * a.length);
            for (int i = 0; i < 1000; ++i) {
                // The oldest digest goes first. For SHA-1 the joined message is 3 * 20 = 60 bytes.
                for (int k = 0; k < 3; ++k) std::memcpy(joined.data() + k * a.length, md[k].data(), a.length);
                // Shifts the window by one: the oldest digest drops out and the new one takes the
                // last place.
                md[0] = md[1];
                md[1] = md[2];
                md[2] = oneShot(a, joined);
            }
            // The last digest seeds the next checkpoint. A wrong one would spoil the rest of the
            // chain, so the check below stops the test.
            seed = md[2];
            ASSERT_EQ(hex(seed), record.text("MD")) << path << ":" << record.line;
            ++checked;
        }
        EXPECT_EQ(checked, 100u) << path;
    }
}

// Every length up to the sweep's end, split at every whole block between
// absorb calls and the finish, and finished twice.
TEST(VorelDigests, AgreeWithEvpAtEverySplit) {
    // The upper end takes in several blocks of either size: 300 bytes hold four whole blocks of 64
    // and two of 128.
    const size_t longest = vorel_test::sampled() ? 300 : 1000;
    const Bytes data = vorel_test::patternBytes(longest, 23);
    for (const Algorithm& a : kAlgorithms) {
        for (size_t size = 0; size <= longest; ++size) {
            Bytes message(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
            std::string expected = hex(vorel_test::evpDigest(a.evp, message));
            ASSERT_EQ(hex(oneShot(a, message)), expected) << a.name << " length " << size;
            // The finish gets what is left after the split, which can be nothing, a part of a
            // block or several blocks. For 300 bytes and a block of 64, split 64 leaves 236 bytes
            // and split 256 leaves 44.
            for (size_t split = a.block; split <= size; split += a.block) {
                State state(a);
                // The absorbed part in two calls where it has two blocks.
                size_t first = split >= 2 * a.block ? a.block : split;
                // Absorbing reports the block size and not the number of bytes taken, so two
                // blocks in one call still return 64 or 128.
                ASSERT_EQ(a.digest(state.handle, data.data(), static_cast<int32_t>(first), nullptr),
                          static_cast<int32_t>(a.block));
                if (split > first) {
                    ASSERT_EQ(a.digest(state.handle, data.data() + first, static_cast<int32_t>(split - first), nullptr),
                              static_cast<int32_t>(a.block));
                }
                // The same finish runs twice on purpose. If the first call wrote its padding or
                // length into the state, the second digest would differ.
                ASSERT_EQ(hex(finish(a, state.handle, data.data() + split, size - split)), expected)
                    << a.name << " length " << size << " split " << split;
                ASSERT_EQ(hex(finish(a, state.handle, data.data() + split, size - split)), expected)
                    << a.name << " second finish, length " << size << " split " << split;
            }
        }
    }
}

TEST(VorelDigests, StateCountsBytesInTwoHalvesLowFirst) {
    const Algorithm& a = algorithm("SHA256");
    State state(a);
    const Bytes data = vorel_test::patternBytes(192, 4);
    ASSERT_EQ(Vorel_sha256(state.handle, data.data(), 192, nullptr), 64);
    auto* body = static_cast<Vorel_sha256Body*>(state.handle);
    EXPECT_EQ(body->count[0], 192u);
    EXPECT_EQ(body->count[1], 0u);
    // Past 2^32 bytes the high half carries.
    body->count[0] = 0xFFFFFFC0u;
    // The low half was set by hand just below the limit, to a multiple of 64. 0xFFFFFFC0 + 0x80 is
    // 0x100000040, so the low half becomes 0x40 and the high half 1.
    ASSERT_EQ(Vorel_sha256(state.handle, data.data(), 128, nullptr), 64);
    EXPECT_EQ(body->count[0], 0x40u);
    EXPECT_EQ(body->count[1], 1u);
}

TEST(VorelDigests, AbsorbWantsWholeBlocksAndChangesNothingElse) {
    const Bytes data = vorel_test::patternBytes(256, 5);
    const Algorithm& sha512 = algorithm("SHA512");
    State state(sha512);
    // 100 is no multiple of 128, so nothing may be absorbed. The finish below proves it by
    // matching the digest of an empty message.
    EXPECT_EQ(Vorel_sha512(state.handle, data.data(), 100, nullptr), kBadArgument);
    // Null data is accepted when the length is 0.
    EXPECT_EQ(hex(finish(sha512, state.handle, nullptr, 0)), hex(oneShot(sha512, nullptr, 0)));
    EXPECT_EQ(Vorel_sha512(state.handle, data.data(), 128, nullptr), 128);
    EXPECT_EQ(hex(finish(sha512, state.handle, nullptr, 0)), hex(oneShot(sha512, data.data(), 128)));
    // A state of another type is refused and left as it was.
    for (const Algorithm& a : kAlgorithms) {
        // SHA-384 is among the types refused here, although its block is as long as that of
        // SHA-512.
        if (a.type == sha512.type) continue;
        uint8_t out[64];
        // The type is checked on both paths: here for a finish with no data, below for an absorb
        // of one whole block.
        EXPECT_EQ(a.digest(state.handle, data.data(), 0, out), kBadArgument) << a.name;
        EXPECT_EQ(a.digest(state.handle, data.data(), static_cast<int32_t>(a.block), nullptr), kBadArgument) << a.name;
    }
    EXPECT_EQ(hex(finish(sha512, state.handle, nullptr, 0)), hex(oneShot(sha512, data.data(), 128)));
    // With neither state nor output there is nothing to absorb into.
    for (const Algorithm& a : kAlgorithms)
        EXPECT_EQ(a.digest(nullptr, data.data(), static_cast<int32_t>(a.block), nullptr), static_cast<int32_t>(a.block));
    // The length is still checked when there is no state: 3 is not a whole block, and -64 is a
    // multiple of 64 but negative.
    EXPECT_EQ(Vorel_sha256(nullptr, data.data(), 3, nullptr), kBadArgument);
    EXPECT_EQ(Vorel_sha256(nullptr, data.data(), -64, nullptr), kBadArgument);
}

TEST(VorelDigests, FurtherStateTypesOfMd5AndSha1) {
    const Bytes data = vorel_test::patternBytes(64, 6);
    const std::pair<const char*, int32_t> aliases[] = {{"MD5", 90}, {"SHA1", 89}};
    for (const auto& [name, type] : aliases) {
        const Algorithm& a = algorithm(name);
        State own(a);
        // The new object has the other type number but the same body size, so a freshly started
        // body can be copied in. The copy leaves the header alone, and the digest function has to
        // accept the type it finds there.
        void* other = Vorel_new(nullptr, nullptr, type, Vorel_headerOf(own.handle)->bodySize);
        ASSERT_NE(other, nullptr);
        std::memcpy(other, own.handle, Vorel_headerOf(own.handle)->bodySize);
        EXPECT_EQ(a.digest(other, data.data(), 64, nullptr), 64) << name;
        EXPECT_EQ(hex(finish(a, other, nullptr, 0)), hex(oneShot(a, data))) << name;
        Vorel_dispose(&other);
    }
}

TEST(VorelDigests, StartFunctionResetsOrReplacesInPlace) {
    const Bytes data = vorel_test::patternBytes(128, 7);
    const Algorithm& sha1 = algorithm("SHA1");
    const Algorithm& sha512 = algorithm("SHA512");
    State state(sha512);
    void* address = state.handle;
    ASSERT_EQ(Vorel_sha512(state.handle, data.data(), 128, nullptr), 128);
    // Its own type: reset, same object.
    EXPECT_EQ(Vorel_sha512Init(&state.handle, nullptr), 64);
    EXPECT_EQ(state.handle, address);
    // The 128 bytes absorbed before the reset must leave no trace.
    EXPECT_EQ(hex(finish(sha512, state.handle, nullptr, 0)), hex(oneShot(sha512, nullptr, 0)));
    // Another, smaller type: the same allocation becomes a SHA-1 state.
    EXPECT_EQ(Vorel_shaInit(&state.handle, nullptr), 20);
    EXPECT_EQ(state.handle, address);
    EXPECT_EQ(Vorel_getType(state.handle), 29);
    // The body size follows the new type, though the allocation was made for the larger SHA-512
    // state.
    EXPECT_EQ(Vorel_headerOf(state.handle)->bodySize, 72u);
    EXPECT_EQ(hex(finish(sha1, state.handle, data.data(), 3)), hex(oneShot(sha1, data.data(), 3)));
    // A larger type than the capacity: a new object.
    State md5(algorithm("MD5"));
    // The old object is too small here. The address is not compared, and the type and body size
    // show that the handle now leads to a SHA-256 state.
    EXPECT_EQ(Vorel_sha256Init(&md5.handle, nullptr), 32);
    EXPECT_EQ(Vorel_getType(md5.handle), 30);
    EXPECT_EQ(Vorel_headerOf(md5.handle)->bodySize, 40u);
    // Without a place to store the handle there is nothing to start.
    EXPECT_EQ(Vorel_md5Init(nullptr, nullptr), kBadArgument);
}

TEST(VorelDigests, CopyOfAHalfAbsorbedStateGoesOnByItself) {
    const Bytes data = vorel_test::patternBytes(256, 8);
    for (const Algorithm& a : kAlgorithms) {
        State state(a);
        ASSERT_EQ(a.digest(state.handle, data.data(), static_cast<int32_t>(a.block), nullptr),
                  static_cast<int32_t>(a.block));
        State copy;
        ASSERT_EQ(Vorel_copy(&copy.handle, state.handle), 0);
        // Both State objects dispose what they hold, so the copy must be an object of its own.
        ASSERT_NE(copy.handle, state.handle);
        // The copy moves on first. Had it shared its body with the original, the second block
        // would show up in the original's digest below.
        ASSERT_EQ(a.digest(copy.handle, data.data() + a.block, static_cast<int32_t>(a.block), nullptr),
                  static_cast<int32_t>(a.block));
        EXPECT_EQ(hex(finish(a, copy.handle, nullptr, 0)), hex(oneShot(a, data.data(), 2 * a.block))) << a.name;
        EXPECT_EQ(hex(finish(a, state.handle, data.data() + a.block, 5)), hex(oneShot(a, data.data(), a.block + 5)))
            << a.name;
    }
}

TEST(VorelDigests, PairIsEvpMd5Sha1) {
    const Bytes data = vorel_test::patternBytes(300, 9);
    void* pair = nullptr;
    // 36 is the 16 bytes of MD5 followed by the 20 of SHA-1.
    ASSERT_EQ(Vorel_md5shaInit(&pair, nullptr), 36);
    EXPECT_EQ(Vorel_getType(pair), 33);
    EXPECT_EQ(Vorel_md5sha(pair, data.data(), 128, nullptr), 64);
    Bytes out(36);
    // The rest of the 300 bytes: 172 is two more blocks of 64 and a tail of 44, taken by the
    // finishing call.
    EXPECT_EQ(Vorel_md5sha(pair, data.data() + 128, 172, out.data()), 36);
    EXPECT_EQ(hex(out), hex(vorel_test::evpDigest("MD5-SHA1", data)));
    // The whole-block rule holds for the pair as well, also after a finish.
    EXPECT_EQ(Vorel_md5sha(pair, data.data(), 3, nullptr), kBadArgument);
    // Started again in place: the inner states are reset.
    void* address = pair;
    ASSERT_EQ(Vorel_md5shaInit(&pair, nullptr), 36);
    EXPECT_EQ(pair, address);
    EXPECT_EQ(Vorel_md5sha(pair, data.data(), 0, out.data()), 36);
    EXPECT_EQ(hex(out), hex(vorel_test::evpDigest("MD5-SHA1", Bytes())));
    // A null state digests in one go here too, and must match the split run above.
    EXPECT_EQ(Vorel_md5sha(nullptr, data.data(), 300, out.data()), 36);
    EXPECT_EQ(hex(out), hex(vorel_test::evpDigest("MD5-SHA1", data)));
    void* sha = nullptr;
    ASSERT_EQ(Vorel_shaInit(&sha, nullptr), 20);
    // A plain SHA-1 state is refused, though SHA-1 is one half of the pair.
    EXPECT_EQ(Vorel_md5sha(sha, data.data(), 0, out.data()), kBadArgument);
    Vorel_dispose(&sha);
    EXPECT_EQ(Vorel_dispose(&pair), 0);
}

}  // namespace
