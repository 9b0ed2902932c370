// The library's speed against OpenSSL's EVP and BN in the same run: each row
// measures ours and OpenSSL's in five alternating rounds and reports the
// median of the rounds' ratios ours / OpenSSL (of speeds: above 1 is faster).
// Both sides run pinned to one core; a figure is the work done per second of
// CPU time, so a neighbour sharing the core does not count against either.
//
// OpenSSL reads OPENSSL_ia32cap once, when libcrypto loads, so a masked
// baseline runs in a child made by re-executing this program with the
// variable set (a fork alone keeps the parent's capabilities):
//   AES rows     "~0x200000000000000"  AES-NI off (also the leaf-7 words);
//                "~0x200020000000000"  AES-NI and SSSE3 off (table code);
//                the faster of the two is the baseline.
//   digest rows  "0x0:0x0"             every capability off: integer code.
//   other rows   unset                 OpenSSL's default code.
// The unmasked figure is printed beside each masked one; a masked row is
// marked "mask not applied" when its baseline is not at least 1.5 times as
// slow as the unmasked one on a CPU whose flags list the feature masked.
//
// Environment: BENCH_CPU=<n> pins to CPU n (default: the CPU the bench
// starts on); BENCH_ONLY="sha256 rsa-sign" runs only the rows of these keys.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/dsa.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pexa_crypto.h"
#include "sec_key.h"
#include "vorel.h"
#include "vorel_bn.h"
#include "vorel_pk.h"

namespace {

// An odd count makes the median a figure that was really measured. Rounds 0, 2 and 4 run ours
// first, rounds 1 and 3 OpenSSL's.
constexpr int kRounds = 5;
// A whole multiple of the 8-byte DES block and the 16-byte AES block, so unpadded CBC takes all of
// it in one call.
constexpr int kBlock = 16384;
// Least CPU time of one measurement, not its exact length: opsPerSecond looks at the clock only
// between batches and may overshoot.
constexpr double kSymmetricSeconds = 0.1;
constexpr double kPublicKeySeconds = 0.25;

// This clock counts the CPU time of the calling process alone. Time spent waiting for a child in
// maskedBaseline is not charged here; the child times itself with its own clock.
double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// For the steps in absoluteFigures whose waiting matters, such as reading the key file, which a
// CPU clock would not show.
double wallSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Operations per CPU second: one call untimed, then batches that double
// until the run lasts at least `seconds`.
double opsPerSecond(const std::function<void()>& op, double seconds) {
    // The untimed call also pays for what is built on first use, such as the static data behind
    // block(), before the clock starts.
    op();
    long done = 0;
    long batch = 1;
    double start = cpuSeconds();
    double elapsed = 0;
    // With an operation of 1 ms and seconds = 0.1, the batches 1, 2, 4, 8, 16 and 32 make 63 calls
    // in 0.063 s, so a batch of 64 follows: 127 calls in 0.127 s, or 1000 per second. Doubling
    // keeps the clock reads few however fast the operation is.
    while (elapsed < seconds) {
        for (long i = 0; i < batch; ++i) op();
        done += batch;
        batch *= 2;
        elapsed = cpuSeconds() - start;
    }
    return static_cast<double>(done) / elapsed;
}

// Sorts its own copy, so the caller's figures stay in round order. The vector must not be empty.
// {3, 1, 2} gives 2 and {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Ends the process with status 1. In a re-executed child the message goes to stderr, apart from
// the figure on the pipe, and the status makes the parent's maskedBaseline fail in turn.
void fail(const std::string& why) {
    fprintf(stderr, "bench_crypto: %s\n", why.c_str());
    exit(1);
}

// The same size and seed give the same bytes in every process, so both sides, and a re-executed
// child too, work on equal keys and data without passing them around.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // The xorshift steps below would stay at zero for ever from a zero state; the + 1 keeps seed 0
    // from starting there.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

// ---- Block ciphers and digests over 16 KiB ----

const std::vector<uint8_t>& block() {
    static const std::vector<uint8_t> data = pattern(kBlock, 1);
    return data;
}

// Makes the key handle once, outside the timing, so only the bulk work is measured. Direction 0
// encrypts and 1 decrypts; the key is 32 bytes for AES and 24 for triple DES. The handle belongs
// to this function and is disposed of after the run.
double ourCipher(bool aes, int32_t direction, double seconds) {
    std::vector<uint8_t> key = pattern(aes ? 32 : 24, 2);
    void* handle = nullptr;
    int32_t rc = aes ? Vorel_aesKey(&handle, nullptr, 0, key.data(), 32, 16)
                     : Vorel_desKey(&handle, nullptr, 0, key.data(), 24);
    if (rc != 0) fail("our key refused");
    auto cipher = aes ? Vorel_aes : Vorel_des;
    // The same starting bytes as the IV in evpCipher.
    std::vector<uint8_t> chain(16, 0x5a), out(kBlock);
    double ops = opsPerSecond([&] { cipher(handle, direction, chain.data(), block().data(), out.data(), kBlock); },
                              seconds);
    Vorel_dispose(&handle);
    // Megabytes of 10^6 bytes: 10000 calls per second of 16384 bytes are 163.84 MB/s.
    return ops * kBlock / 1e6;
}

// The counterpart of ourCipher: cipher lookup, key setup and IV are done once before the timing,
// and each operation is a single update over the block.
double evpCipher(const char* name, bool encrypt, double seconds) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) fail(std::string("OpenSSL has no ") + name);
    // The length comes from the cipher, 32 bytes for aes-256-cbc and 24 for des-ede3-cbc. With
    // seed 2 the bytes equal those ourCipher uses.
    std::vector<uint8_t> key = pattern(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)), 2);
    std::vector<uint8_t> iv(16, 0x5a), out(kBlock + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) fail("EVP init");
    // With padding on, a decrypting update holds back its last block until the final call, which
    // is never made here. Without it each update turns 16384 bytes in into 16384 bytes out. It has
    // to follow the init, which sets the context up.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    // The context is not initialised again between calls, so the CBC chain runs on from one block
    // to the next.
    double ops = opsPerSecond([&] { EVP_CipherUpdate(ctx, out.data(), &n, block().data(), kBlock); }, seconds);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ops * kBlock / 1e6;
}

// One call is a whole digest. The 64 bytes of out are more than the 32, 20 and 16 that SHA-256,
// SHA-1 and MD5 need.
double ourDigest(int32_t (*digest)(void*, const uint8_t*, int32_t, uint8_t*), double seconds) {
    uint8_t out[64];
    return opsPerSecond([&] { digest(nullptr, block().data(), kBlock, out); }, seconds) * kBlock / 1e6;
}

// Fetches the digest and allocates the context before the timing, so that neither lookup nor
// allocation is counted against OpenSSL.
double evpDigest(const char* name, double seconds) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) fail(std::string("OpenSSL has no ") + name);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t out[64];
    unsigned int n = 0;
    double ops = opsPerSecond(
        [&] {
            // Init, update and final together match the library's single call; leaving out the
            // init would continue a digest that is already finished.
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, block().data(), kBlock);
            EVP_DigestFinal_ex(ctx, out, &n);
        },
        seconds);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return ops * kBlock / 1e6;
}

// ---- Keys: made by OpenSSL once, given to the library as components ----

struct PkeyFree {
    // An EVP_PKEY is opaque and reference counted, so it has to go back through its own free
    // function instead of delete.
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A BIGNUM parameter of the key as words, least significant first.
struct Words {
    std::vector<uint32_t> w;
    Words() = default;
    // The call allocates the BIGNUM for the caller. Its value is copied into w, after which it is
    // freed here.
    Words(const EVP_PKEY* key, const char* name) {
        BIGNUM* b = nullptr;
        if (EVP_PKEY_get_bn_param(key, name, &b) != 1) fail(std::string("key without ") + name);
        w = of(b);
        BN_free(b);
    }
    // Rounds the byte count up to whole words. The exponent 65537 has 3 bytes, is padded to 4 and
    // becomes the single word 0x00010001; zero has no bytes and gives an empty vector.
    static std::vector<uint32_t> of(const BIGNUM* b) {
        std::vector<uint8_t> le(static_cast<size_t>((BN_num_bytes(b) + 3) / 4 * 4));
        BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size()));
        std::vector<uint32_t> out(le.size() / 4);
        // Byte i goes to word i / 4, shifted by 8 bits for each place within it: the bytes 01 00
        // 01 00 make 0x00010001.
        for (size_t i = 0; i < le.size(); ++i) out[i / 4] |= static_cast<uint32_t>(le[i]) << (8 * (i % 4));
        return out;
    }
    // The result only points into w. The Words object must outlive every use of the Number and its
    // vector must not be resized meanwhile. An empty vector gives a null pointer with length 0.
    vorel::Number number() const {
        vorel::Number n;
        n.words = w.empty() ? nullptr : w.data();
        n.length = static_cast<int32_t>(w.size());
        return n;
    }
};

// One context serves all the key handles built in keys(). It is made on the first call and kept
// until the program ends; a failure exits, so a null context is not kept.
void* context() {
    static void* ctx = [] {
        void* c = nullptr;
        if (Vorel_getDefaultContext(&c) != 0) fail("no default context");
        return c;
    }();
    return ctx;
}

// Makes a key in one or two stages. DSA first needs its domain parameters, so set() acts on the
// parameter generation and a second context makes the key from them. For RSA and DH set() acts on
// the key generation itself.
Pkey generated(const char* algorithm, const std::function<void(EVP_PKEY_CTX*)>& set, bool parametersFirst) {
    EVP_PKEY* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
    if (parametersFirst) {
        if (EVP_PKEY_paramgen_init(ctx) != 1) fail("paramgen");
        set(ctx);
        if (EVP_PKEY_paramgen(ctx, &params) != 1) fail("paramgen");
        EVP_PKEY_CTX_free(ctx);
        // The parameters now select the algorithm, so this context needs no name and no further
        // settings.
        ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        if (EVP_PKEY_keygen_init(ctx) != 1) fail("keygen");
    } else {
        // The init comes before set(): OpenSSL accepts such settings only once the context knows
        // its operation.
        if (EVP_PKEY_keygen_init(ctx) != 1) fail("keygen");
        set(ctx);
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx, &key) != 1) fail(std::string("no ") + algorithm + " key");
    EVP_PKEY_CTX_free(ctx);
    // Still null when there was no parameter stage; EVP_PKEY_free accepts that.
    EVP_PKEY_free(params);
    return Pkey(key);
}

// Each key is held in OpenSSL's form and, where the library needs it, as a handle built from the
// same numbers, so both sides compute with the same values.
struct Keys {
    Pkey rsa, dsa, dhA, dhB;
    void *ourRsa = nullptr, *ourRsaPublic = nullptr, *ourDsa = nullptr, *ourDsaPublic = nullptr, *ourDh = nullptr;
    std::vector<uint8_t> dhPeer;  // B's public value, 256 bytes
};

// Built on the first call and never destroyed, so the handles stay valid to the end of the
// program. The rows with masks are ciphers and digests, which do not come here, so their children
// spend no time on key generation.
Keys& keys() {
    static Keys* k = [] {
        auto* keys = new Keys;
        keys->rsa = generated(
            "RSA", [](EVP_PKEY_CTX* c) { EVP_PKEY_CTX_set_rsa_keygen_bits(c, 2048); }, false);
        // The 160-bit q has the size of a SHA-1 digest, which is the digest the DSA rows give
        // OpenSSL.
        keys->dsa = generated(
            "DSA",
            [](EVP_PKEY_CTX* c) {
                EVP_PKEY_CTX_set_dsa_paramgen_bits(c, 1024);
                EVP_PKEY_CTX_set_dsa_paramgen_q_bits(c, 160);
            },
            true);
        auto group = [](EVP_PKEY_CTX* c) {
            // An array and not a literal, because the parameter takes a pointer to writable
            // characters. The length 0 tells OpenSSL to measure the string, and the array lives
            // until the settings have been applied.
            char name[] = "ffdhe2048";
            OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name, 0),
                              OSSL_PARAM_construct_end()};
            EVP_PKEY_CTX_set_params(c, p);
        };
        // Both keys must lie in the same group, or they could not agree on a shared value.
        keys->dhA = generated("DH", group, false);
        keys->dhB = generated("DH", group, false);

        const EVP_PKEY* r = keys->rsa.get();
        // These objects own the words that rp points to, so they have to stay alive until both
        // rsaBuild calls have returned.
        Words n(r, OSSL_PKEY_PARAM_RSA_N), e(r, OSSL_PKEY_PARAM_RSA_E), d(r, OSSL_PKEY_PARAM_RSA_D),
            p(r, OSSL_PKEY_PARAM_RSA_FACTOR1), q(r, OSSL_PKEY_PARAM_RSA_FACTOR2), dp(r, OSSL_PKEY_PARAM_RSA_EXPONENT1),
            dq(r, OSSL_PKEY_PARAM_RSA_EXPONENT2), qInv(r, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        vorel::RsaParts rp;
        rp.modulus = n.number();
        rp.e = e.number();
        // The public key is built while rp holds just the modulus and e. The private parts are
        // added to the same structure afterwards, so the order of the two builds matters.
        if (vorel::rsaBuild(&keys->ourRsaPublic, context(), VOREL_TYPE_RSA_PUBLIC, rp) != 0) fail("our RSA key");
        rp.d = d.number();
        rp.p = p.number();
        rp.q = q.number();
        rp.dp = dp.number();
        rp.dq = dq.number();
        rp.qInv = qInv.number();
        if (vorel::rsaBuild(&keys->ourRsa, context(), VOREL_TYPE_RSA_PRIVATE, rp) != 0) fail("our RSA key");

        const EVP_PKEY* s = keys->dsa.get();
        Words sp(s, OSSL_PKEY_PARAM_FFC_P), sq(s, OSSL_PKEY_PARAM_FFC_Q), sg(s, OSSL_PKEY_PARAM_FFC_G),
            sy(s, OSSL_PKEY_PARAM_PUB_KEY), sx(s, OSSL_PKEY_PARAM_PRIV_KEY);
        vorel::DlParts dl;
        dl.p = sp.number();
        dl.q = sq.number();
        dl.g = sg.number();
        dl.y = sy.number();
        // As with RSA, the public handle is built before x is filled in.
        if (vorel::dlBuild(&keys->ourDsaPublic, context(), VOREL_TYPE_DSA_PUBLIC, dl) != 0) fail("our DSA key");
        dl.x = sx.number();
        if (vorel::dlBuild(&keys->ourDsa, context(), VOREL_TYPE_DSA_PRIVATE, dl) != 0) fail("our DSA key");

        // The same group and private value as OpenSSL's key A (its short
        // exponent, so both sides do the same work).
        const EVP_PKEY* a = keys->dhA.get();
        Words hp(a, OSSL_PKEY_PARAM_FFC_P), hg(a, OSSL_PKEY_PARAM_FFC_G), hy(a, OSSL_PKEY_PARAM_PUB_KEY),
            hx(a, OSSL_PKEY_PARAM_PRIV_KEY);
        vorel::DlParts dh;
        dh.p = hp.number();
        dh.g = hg.number();
        dh.y = hy.number();
        dh.x = hx.number();
        if (vorel::dlBuild(&keys->ourDh, context(), VOREL_TYPE_DH_PRIVATE, dh) != 0) fail("our DH key");
        BIGNUM* peer = nullptr;
        EVP_PKEY_get_bn_param(keys->dhB.get(), OSSL_PKEY_PARAM_PUB_KEY, &peer);
        keys->dhPeer.resize(256);
        // Padded to the fixed 256 bytes that ourDh passes on. A public value that needs only 255
        // bytes gets a leading zero byte, where the unpadded form would be shorter and shift every
        // byte.
        BN_bn2binpad(peer, keys->dhPeer.data(), 256);
        BN_free(peer);
        return keys;
    }();
    return *k;
}

// Shared by the signing and verifying rows of both sides, so each hashes the same 32 bytes.
const std::vector<uint8_t>& message() {
    static const std::vector<uint8_t> m = pattern(32, 7);
    return m;
}

double ourRsaSign(double seconds) {
    // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
    std::vector<uint8_t> sig(256);
    return opsPerSecond(
        [&] { Vorel_rsaSign(keys().ourRsa, 0x1000 | 0x20 | 4, 0, message().data(), 32, sig.data()); }, seconds);
}

// A signing or verifying context of OpenSSL's with the digest and padding
// set once; each operation hashes the message and signs or verifies.
struct EvpSigner {
    // Owned by this object and freed in its destructor, so an EvpSigner is used where it is made
    // and not copied.
    EVP_PKEY_CTX* ctx;
    // Borrowed: the callers pass the built-in EVP_sha256() or EVP_sha1() object, which is not
    // theirs to free.
    const EVP_MD* md;
    EvpSigner(EVP_PKEY* key, bool sign, const EVP_MD* digest, bool rsa) : md(digest) {
        ctx = EVP_PKEY_CTX_new(key, nullptr);
        // Choosing the operation comes first; the padding and digest settings below are refused on
        // a context that has none.
        if ((sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) != 1) fail("EVP sign init");
        if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        // EVP_PKEY_sign takes a finished hash. Naming its digest lets RSA put the matching
        // identifier in the padded block and lets the hash length be checked.
        EVP_PKEY_CTX_set_signature_md(ctx, md);
    }
    ~EvpSigner() { EVP_PKEY_CTX_free(ctx); }
    // Called inside each timed operation, because the library's functions are handed the message
    // and not its hash. Hashing once beforehand would give OpenSSL less work.
    std::vector<uint8_t> digest() const {
        std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md)));
        EVP_Digest(message().data(), message().size(), out.data(), nullptr, md, nullptr);
        return out;
    }
};

double evpSign(EVP_PKEY* key, const EVP_MD* md, bool rsa, double seconds) {
    EvpSigner s(key, true, md, rsa);
    // Room to spare for a 256-byte RSA signature and for a DER-encoded DSA signature, which with a
    // 160-bit q takes at most 2 + 2 * (2 + 21) = 48 bytes.
    std::vector<uint8_t> sig(512);
    return opsPerSecond(
        [&] {
            std::vector<uint8_t> h = s.digest();
            // The call reads n as the room available and overwrites it with the length written.
            // DSA lengths vary, so keeping a short one would leave too little room for the next
            // call.
            size_t n = sig.size();
            if (EVP_PKEY_sign(s.ctx, sig.data(), &n, h.data(), h.size()) != 1) fail("EVP sign");
        },
        seconds);
}

// Signs once before the timing, in a scope of its own that releases the signing context, and then
// times verification alone. Here n keeps the real signature length, because the verifier must get
// exactly those bytes and not all 512.
double evpVerify(EVP_PKEY* key, const EVP_MD* md, bool rsa, double seconds) {
    std::vector<uint8_t> sig(512);
    size_t n = sig.size();
    {
        EvpSigner s(key, true, md, rsa);
        std::vector<uint8_t> h = s.digest();
        if (EVP_PKEY_sign(s.ctx, sig.data(), &n, h.data(), h.size()) != 1) fail("EVP sign");
    }
    EvpSigner v(key, false, md, rsa);
    return opsPerSecond(
        [&] {
            std::vector<uint8_t> h = v.digest();
            if (EVP_PKEY_verify(v.ctx, sig.data(), n, h.data(), h.size()) != 1) fail("EVP verify");
        },
        seconds);
}

// The signature is made once, untimed, with the private handle and checked with the public one.
// Both calls must use the same option value and message, or the comparison with 1 ends the run.
double ourRsaVerify(double seconds) {
    std::vector<uint8_t> sig(256);
    Vorel_rsaSign(keys().ourRsa, 0x1000 | 0x20 | 4, 0, message().data(), 32, sig.data());
    return opsPerSecond(
        [&] {
            if (Vorel_rsaVerify(keys().ourRsaPublic, 0x1000 | 0x20 | 4, 0, message().data(), 32, sig.data(), 256, 0) !=
                1)
                fail("our RSA verify");
        },
        seconds);
}

double ourDsaSign(double seconds) {
    std::vector<uint8_t> sig(48);
    return opsPerSecond([&] { Vorel_dsaSign(keys().ourDsa, 1 | 4, 0, message().data(), 32, sig.data()); }, seconds);
}

double ourDsaVerify(double seconds) {
    std::vector<uint8_t> sig(48);
    // The return value is the length of the signature, which is then handed to each verification.
    int32_t n = Vorel_dsaSign(keys().ourDsa, 1 | 4, 0, message().data(), 32, sig.data());
    return opsPerSecond(
        [&] {
            if (Vorel_dsaVerify(keys().ourDsaPublic, 1 | 4, 0, message().data(), 32, sig.data(), n, 0) != 1)
                fail("our DSA verify");
        },
        seconds);
}

// Each call computes one shared value from our copy of key A and B's public value. A result other
// than 256 bytes ends the bench.
double ourDh(double seconds) {
    std::vector<uint8_t> shared(256);
    return opsPerSecond(
        [&] {
            if (Vorel_dh(keys().ourDh, keys().dhPeer.data(), 256, shared.data()) != 256) fail("our DH");
        },
        seconds);
}

double evpDh(double seconds) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys().dhA.get(), nullptr);
    // The init has to precede setting the peer. Both are done once, so the loop times the
    // derivation alone.
    if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, keys().dhB.get()) != 1) fail("EVP derive");
    std::vector<uint8_t> shared(256);
    double ops = opsPerSecond(
        [&] {
            // Reset for each call, since the derivation reads it as the buffer's size and writes
            // the result's length.
            size_t n = shared.size();
            if (EVP_PKEY_derive(ctx, shared.data(), &n) != 1) fail("EVP derive");
        },
        seconds);
    EVP_PKEY_CTX_free(ctx);
    return ops;
}

// 2048-bit modulus (odd) and exponent, the Montgomery values made once on
// both sides.
struct ModExp {
    // Three numbers of 64 words each, least significant word first. The patterns are fixed, so
    // ourModExp and bnModExp each build their own object and still get the same values.
    std::vector<uint32_t> m, base, e, params;
    ModExp() {
        std::vector<uint8_t> mb = pattern(256, 11), bb = pattern(256, 12), eb = pattern(256, 13);
        // The bytes are most significant first, so this sets the top bit and makes the modulus
        // exactly 2048 bits long.
        mb[0] |= 0x80;
        // Montgomery arithmetic needs a modulus that has no factor in common with the word base,
        // which means an odd one.
        mb[255] |= 1;
        // With its top bit clear the base is below 2^2047, and so below the modulus: it is already
        // reduced.
        bb[0] &= 0x7f;
        // A set top bit gives the exponent its full 2048 bits, so the work matches the row's
        // label.
        eb[0] |= 0x80;
        m = fromBig(mb);
        base = fromBig(bb);
        e = fromBig(eb);
        params.resize(2 * 64 + 1);
        bn_montgomeryParams(params.data(), m.data(), 64, 2);
    }
    // Big-endian bytes to words, least significant first: 01 02 03 04 05 06 07 08 gives w[0] =
    // 0x05060708 and w[1] = 0x01020304. The size must be a multiple of 4, as the 256 bytes used
    // here are.
    static std::vector<uint32_t> fromBig(const std::vector<uint8_t>& b) {
        std::vector<uint32_t> w(b.size() / 4);
        for (size_t i = 0; i < b.size(); ++i) {
            size_t fromEnd = b.size() - 1 - i;
            w[fromEnd / 4] |= static_cast<uint32_t>(b[i]) << (8 * (fromEnd % 4));
        }
        return w;
    }
    // The way back, into a new BIGNUM that the caller must free. The word 0x05060708 is written as
    // the bytes 08 07 06 05.
    static BIGNUM* bn(const std::vector<uint32_t>& w) {
        std::vector<uint8_t> le(w.size() * 4);
        for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
        return BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr);
    }
};

double ourModExp(double seconds) {
    ModExp x;
    std::vector<uint32_t> r(64);
    return opsPerSecond([&] { bn_montgomeryExp(r.data(), x.base.data(), x.e.data(), 64, x.m.data(), 64, x.params.data()); },
                        seconds);
}

double bnModExp(double seconds) {
    ModExp x;
    BIGNUM *m = ModExp::bn(x.m), *base = ModExp::bn(x.base), *e = ModExp::bn(x.e), *r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    // Done once and passed to each call. Without a ready Montgomery context BN_mod_exp_mont would
    // set one up every time, which the library's side does not have to do either.
    BN_MONT_CTX_set(mont, m, ctx);
    double ops = opsPerSecond([&] { BN_mod_exp_mont(r, base, e, m, ctx, mont); }, seconds);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
    BN_free(r);
    BN_free(e);
    BN_free(base);
    BN_free(m);
    return ops;
}

// ---- The table ----

enum class Masks { None, Aes, Generic };

// One line of the table. The two functions take the least CPU time to run and return a rate in the
// row's unit; they are plain function pointers, so the small wrappers below fix all other
// arguments.
struct Row {
    const char* key;  // the re-executed child's argument
    const char* label;
    const char* unit;
    // None measures OpenSSL in this process only. The other values add a child for each mask that
    // masksOf lists.
    Masks masks;
    // Null leaves out the check that the mask took effect.
    const char* cpuFlag;  // the feature a mask turns off, in /proc/cpuinfo
    // Least ratios wanted. A missed floor makes the program exit with 1; a missed target shows
    // only in the table and in the final count.
    double floor, target;
    double (*ours)(double seconds);
    double (*theirs)(double seconds);
};

double aesEncOurs(double s) { return ourCipher(true, 0, s); }
double aesEncTheirs(double s) { return evpCipher("aes-256-cbc", true, s); }
// Decryption is fed the same pattern block as encryption: without padding, any whole number of
// blocks can be decrypted.
double aesDecOurs(double s) { return ourCipher(true, 1, s); }
double aesDecTheirs(double s) { return evpCipher("aes-256-cbc", false, s); }
double desOurs(double s) { return ourCipher(false, 0, s); }
double desTheirs(double s) { return evpCipher("des-ede3-cbc", true, s); }
double sha256Ours(double s) { return ourDigest(Vorel_sha256, s); }
double sha256Theirs(double s) { return evpDigest("sha256", s); }
double sha1Ours(double s) { return ourDigest(Vorel_sha, s); }
double sha1Theirs(double s) { return evpDigest("sha1", s); }
double md5Ours(double s) { return ourDigest(Vorel_md5, s); }
double md5Theirs(double s) { return evpDigest("md5", s); }
double rsaSignTheirs(double s) { return evpSign(keys().rsa.get(), EVP_sha256(), true, s); }
double rsaVerifyTheirs(double s) { return evpVerify(keys().rsa.get(), EVP_sha256(), true, s); }
double dsaSignTheirs(double s) { return evpSign(keys().dsa.get(), EVP_sha1(), false, s); }
double dsaVerifyTheirs(double s) { return evpVerify(keys().dsa.get(), EVP_sha1(), false, s); }

// Rows run and print in this order. A key must hold no space, since BENCH_ONLY separates keys by
// spaces.
const Row kRows[] = {
    {"aes-enc", "AES-256-CBC encrypt, 16 KiB", "MB/s", Masks::Aes, "aes", 0.4, 0.6, aesEncOurs, aesEncTheirs},
    {"aes-dec", "AES-256-CBC decrypt, 16 KiB", "MB/s", Masks::Aes, "aes", 0.35, 0.6, aesDecOurs, aesDecTheirs},
    {"3des", "3DES-CBC encrypt, 16 KiB", "MB/s", Masks::None, nullptr, 0.5, 0.8, desOurs, desTheirs},
    {"sha256", "SHA-256, 16 KiB", "MB/s", Masks::Generic, "sha_ni", 0.6, 0.9, sha256Ours, sha256Theirs},
    {"sha1", "SHA-1, 16 KiB", "MB/s", Masks::Generic, "sha_ni", 0.4, 0.7, sha1Ours, sha1Theirs},
    {"md5", "MD5, 16 KiB", "MB/s", Masks::Generic, nullptr, 0.6, 0.8, md5Ours, md5Theirs},
    {"modexp", "mod. exponentiation, 2048/2048 bits", "op/s", Masks::None, nullptr, 0.1, 0.2, ourModExp, bnModExp},
    {"rsa-sign", "RSA-2048 sign (CRT, SHA-256, v1.5)", "op/s", Masks::None, nullptr, 0.08, 0.2, ourRsaSign,
     rsaSignTheirs},
    {"rsa-verify", "RSA-2048 verify (e = 65537)", "op/s", Masks::None, nullptr, 0.08, 0.25, ourRsaVerify,
     rsaVerifyTheirs},
    {"dsa-sign", "DSA-1024 sign", "op/s", Masks::None, nullptr, 0.08, 0.25, ourDsaSign, dsaSignTheirs},
    {"dsa-verify", "DSA-1024 verify", "op/s", Masks::None, nullptr, 0.08, 0.2, ourDsaVerify, dsaVerifyTheirs},
    {"dh", "DH-2048 agreement (one shared value)", "op/s", Masks::None, nullptr, 0.08, 0.2, ourDh, evpDh},
};

// An empty list means that no child is started and the figure taken in this process is the
// baseline itself.
std::vector<const char*> masksOf(Masks m) {
    switch (m) {
        case Masks::Aes:
            return {"~0x200000000000000", "~0x200020000000000"};
        case Masks::Generic:
            return {"0x0:0x0"};
        case Masks::None:
            break;
    }
    return {};
}

// The unit picks the duration. An AES row spends at least 0.4 s of CPU time a round: ours, two
// masked children and the unmasked run, 0.1 s each. A public-key row spends at least 0.5 s, 0.25 s
// for each side.
double seconds(const Row& row) { return std::strcmp(row.unit, "MB/s") == 0 ? kSymmetricSeconds : kPublicKeySeconds; }

// Holds /proc/self/exe, which the kernel resolves to the running binary whatever the working
// directory or argv[0]. In a forked child it still names the same program.
std::string self;

// OpenSSL's figure for the row in a child re-executed with the mask.
double maskedBaseline(const Row& row, const char* mask) {
    int fds[2];
    if (pipe(fds) != 0) fail("pipe");
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // The child's printf must end up in the pipe. Once descriptor 1 refers to it, both
        // original descriptors can go.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("OPENSSL_ia32cap", mask, 1);
        execl(self.c_str(), self.c_str(), "--baseline", row.key, static_cast<char*>(nullptr));
        // Reached only if the exec failed. _exit leaves the inherited stdio buffers alone, where
        // exit would write the parent's pending output a second time.
        _exit(127);
    }
    // The read loop ends when no write end is open any more; keeping this one would make the
    // parent wait for ever.
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Comes after the pipe has been read to its end, so the child cannot be stuck on a full pipe
    // while the parent waits for it.
    waitpid(pid, &status, 0);
    // Catches a failed exec (127), an unknown key (2), a failure inside the child (1), death by a
    // signal and a child that printed nothing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
        fail(std::string("the masked baseline of ") + row.key + " failed");
    return std::strtod(text.c_str(), nullptr);
}

// Looks at the first flags line only and returns false if there is none.
bool cpuHasFlag(const char* flag) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        // The spaces on both sides make the search match whole words: "aes" is not found in a list
        // that has only "vaes".
        std::string padded = " " + line.substr(line.find(':') + 1) + " ";
        return padded.find(std::string(" ") + flag + " ") != std::string::npos;
    }
    return false;
}

// Has to run before the first child is started, because the children get their affinity from this
// process.
int pin() {
    const char* chosen = std::getenv("BENCH_CPU");
    int cpu = chosen != nullptr ? std::atoi(chosen) : sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot pin to CPU " + std::to_string(cpu));
    return cpu;
}

struct Figures {
    // One entry per round. The unmasked figures stay empty for a row without masks, and median()
    // must not be called on them then.
    std::vector<double> ours, baseline, unmasked, ratio;
    // Indexed like the list from masksOf, then by round.
    std::vector<std::vector<double>> perMask;
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The context: one jitter harvest. The stored password: the agent's layer
// with its key read from a typed-key file.
void absoluteFigures() {
    std::vector<double> contextMs;
    for (int i = 0; i < kRounds; ++i) {
        void* ctx = nullptr;
        double t0 = wallSeconds();
        // Makes a new context each round and disposes of it; context() would hand back the one it
        // made first and show no cost.
        if (Vorel_getDefaultContext(&ctx) != 0) fail("no default context");
        contextMs.push_back((wallSeconds() - t0) * 1e3);
        Vorel_dispose(&ctx);
    }
    double ms = median(contextMs);
    printf("\ndefault context (one jitter harvest): median %.2f ms of %d, limit 50 ms -> %s\n", ms, kRounds,
           verdict(ms < 50));

    // An array, because mkdtemp writes the chosen name over the X characters.
    char folder[] = "/tmp/bench-crypto-XXXXXX";
    if (mkdtemp(folder) == nullptr) fail("mkdtemp");
    std::string keyPath = std::string(folder) + "/kelkey";
    std::vector<uint8_t> keyBytes = pattern(32, 21);
    std::string hex;
    for (uint8_t b : keyBytes) {
        // Two hex digits and the terminating null; the 32 key bytes become 64 digits.
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    {
        // The enclosing braces close the stream, and so write the line to disk, before the file is
        // read back below.
        std::ofstream out(keyPath);
        out << "1 00030204 " << hex << "\n";
    }
    // A 20-byte password in the stored form, made with OpenSSL.
    std::vector<uint8_t> plain(32, 0);
    // Copies the 20 characters without a terminator. The 12 zero bytes that follow fill up two AES
    // blocks.
    std::memcpy(plain.data(), "Element-Password-20!", 20);
    std::vector<uint8_t> stored{1, 0, 0, 0, 20};
    std::vector<uint8_t> cipher(48);
    {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, keyBytes.data(), keyBytes.data());
        // The 32 bytes are already whole blocks, so the update writes all of them and no final
        // call is needed.
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, cipher.data(), &n, plain.data(), 32);
        EVP_CIPHER_CTX_free(c);
        // Takes the 32 bytes of ciphertext and not the spare room behind them, so the stored form
        // is 5 + 32 = 37 bytes.
        stored.insert(stored.end(), cipher.begin(), cipher.begin() + 32);
    }
    std::vector<double> readUs, decryptUs;
    for (int i = 0; i < kRounds; ++i) {
        sec_key_s key{};
        double t0 = wallSeconds();
        if (sec_read_typed_key(keyPath.c_str(), -1, &key) != 0) fail("typed key");
        readUs.push_back((wallSeconds() - t0) * 1e6);
        sec_buffer_s in{static_cast<uint32_t>(stored.size()), stored.data()};
        // Turns a rate into a time: 200000 calls per second are 5 microseconds each.
        double perCall = 1e6 / opsPerSecond(
                                   [&] {
                                       // A fresh output for every call, released within the same
                                       // call; otherwise the timed loop would pile up buffers.
                                       sec_buffer_s out{0, nullptr};
                                       if (pexa_aes256_decrypt_message(&key, &in, &out) != 0 || out.length != 20)
                                           fail("agent decryption");
                                       sec_release_buffer(&out);
                                   },
                                   0.05);
        decryptUs.push_back(perCall);
        // Pairs with the read at the top of the round, after the last decryption that uses the
        // key.
        sec_release_typed_key(&key);
    }
    // The file goes first, as rmdir removes only an empty folder.
    unlink(keyPath.c_str());
    rmdir(folder);
    printf("agent decryption of one stored password (20 bytes): median %.2f us per call (CPU); "
           "key file read with its schedule %.1f us (wall)\n",
           median(decryptUs), median(readUs));
}

}  // namespace

int main(int argc, char** argv) {
    self = "/proc/self/exe";
    // Must stay ahead of the environment check below. A child has the mask set on purpose, and
    // that check would drop it and start the whole bench again.
    if (argc == 3 && std::strcmp(argv[1], "--baseline") == 0) {
        for (const Row& row : kRows)
            if (std::strcmp(row.key, argv[2]) == 0) {
                // The figure is the only thing a child writes to standard output, so the parent
                // can parse the text as one number.
                printf("%.6f\n", row.theirs(seconds(row)));
                return 0;
            }
        return 2;
    }
    // The unmasked side must not inherit a mask: start again without it.
    if (std::getenv("OPENSSL_ia32cap") != nullptr) {
        // Clearing the variable is not enough, as libcrypto has already read it. The new process
        // finds it unset, so this happens at most once.
        unsetenv("OPENSSL_ia32cap");
        execv(self.c_str(), argv);
        fail("cannot re-execute");
    }
    int cpu = pin();
    printf("Crypto benchmark: the library against %s in the same run, %d alternating rounds, pinned to CPU %d.\n"
           "Figures per CPU second, medians of the rounds; ratio = ours / OpenSSL's speed (median of the rounds'\n"
           "ratios), OpenSSL's side masked as the baseline column says (unmasked figure printed beside).\n",
           OPENSSL_VERSION_TEXT, kRounds, cpu);
    keys();  // keys made before any timing

    bool floorsMet = true;
    int targetsMet = 0, rowsRun = 0;
    std::vector<std::string> missed;
    printf("\n%-37s %5s %10s %10s %10s %7s %11s %11s\n", "measure", "unit", "ours", "OpenSSL", "unmasked", "ratio",
           "floor", "target");
    const char* only = std::getenv("BENCH_ONLY");
    for (const Row& row : kRows) {
        // Spaces around both strings make only whole keys match: "sha1 dh" selects two rows, while
        // "rsa" selects none.
        if (only != nullptr && (" " + std::string(only) + " ").find(std::string(" ") + row.key + " ") == std::string::npos)
            continue;
        std::vector<const char*> masks = masksOf(row.masks);
        ++rowsRun;
        Figures f;
        f.perMask.resize(masks.size());
        double s = seconds(row);
        for (int round = 0; round < kRounds; ++round) {
            double ours = 0, baseline = 0, unmasked = 0;
            // For a masked row this runs one child per mask and then the unmasked code in this
            // process. For other rows the figure from this process is the baseline.
            auto measureTheirs = [&] {
                if (masks.empty()) {
                    baseline = row.theirs(s);
                    return;
                }
                for (size_t i = 0; i < masks.size(); ++i) {
                    double b = maskedBaseline(row, masks[i]);
                    f.perMask[i].push_back(b);
                    // Keeps the fastest masked speed of the round: 150 and 90 MB/s give a baseline
                    // of 150.
                    baseline = std::max(baseline, b);
                }
                unmasked = row.theirs(s);
            };
            // Alternate who goes first, so a drift of the machine's speed
            // within a round falls on both sides.
            if (round % 2 == 0) {
                ours = row.ours(s);
                measureTheirs();
            } else {
                measureTheirs();
                ours = row.ours(s);
            }
            f.ours.push_back(ours);
            f.baseline.push_back(baseline);
            if (!masks.empty()) f.unmasked.push_back(unmasked);
            // Pairs two figures taken close together. The printed ratio is the median of these, so
            // it need not equal the quotient of the two medians beside it.
            f.ratio.push_back(ours / baseline);
        }
        double ratio = median(f.ratio);
        bool floorMet = ratio >= row.floor, targetMet = ratio >= row.target;
        floorsMet = floorsMet && floorMet;
        targetsMet += targetMet ? 1 : 0;
        if (!floorMet) missed.push_back(row.label);
        char unmasked[32] = "-";
        if (!f.unmasked.empty()) snprintf(unmasked, sizeof unmasked, "%.1f", median(f.unmasked));
        printf("%-37s %5s %10.1f %10.1f %10s %7.3f %5.2f %-6s %5.2f %-6s", row.label, row.unit, median(f.ours),
               median(f.baseline), unmasked, ratio, row.floor, verdict(floorMet), row.target,
               targetMet ? "met" : "short");
        if (masks.size() > 1) {
            printf(" (");
            // Shows the median of each mask alone. The baseline column can differ from both, since
            // the faster mask is chosen anew each round.
            for (size_t i = 0; i < masks.size(); ++i) printf("%s%s %.1f", i ? ", " : "", masks[i], median(f.perMask[i]));
            printf(")");
        }
        // A baseline of 1000 against 1200 unmasked is marked, since 1500 is above 1200; one of 300
        // against 3000 is not, since 450 is below it.
        if (!masks.empty() && row.cpuFlag != nullptr && cpuHasFlag(row.cpuFlag) &&
            median(f.baseline) * 1.5 > median(f.unmasked))
            printf(" mask not applied");
        printf("\n");
        // Shows each row as soon as it is done and leaves nothing buffered when the next row
        // forks.
        fflush(stdout);
    }
    absoluteFigures();
    std::string list;
    for (const auto& m : missed) list += (list.empty() ? "" : "; ") + m;
    // The joined string is a temporary that lives until printf has returned, so its c_str() stays
    // valid for the call.
    printf("\noverall: %s; %d of %d targets met\n", floorsMet ? "every floor met" : ("floors MISSED: " + list).c_str(),
           targetsMet, rowsRun);
    // Depends on the floors alone. If BENCH_ONLY selects no row, none is missed and the status is
    // 0.
    return floorsMet ? 0 : 1;
}
