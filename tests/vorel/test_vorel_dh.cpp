// Diffie-Hellman: the RFC 5114 agreements, the built-in groups against
// OpenSSL's padded derive, and the refused peer values.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>

#include "KeyBuilder.h"
#include "VorelTestSupport.h"
#include "vorel.h"
#include "vorel_bn.h"
#include "vorel_pk.h"

namespace {

using vorel_test::Bytes;
using vorel_test::DlHex;
using vorel_test::Handle;
using vorel_test::hex;
using vorel_test::unhex;

// Makes Diffie-Hellman keys from file values, built-in groups and generated parameters, and checks
// that both sides reach the same secret. agree and publicValue both go through Vorel_dh and size
// their output with Vorel_getSize, so a result must fill the whole length. For an outside opinion,
// opensslKey turns a key's words into an OpenSSL key and opensslDerive computes the same secret
// there. The tests that create keys or parameters at random draw on this shared context.
void* context() { return vorel_test::sharedContext(); }

Bytes agree(void* key, const Bytes& peer) {
    Bytes out(static_cast<size_t>(Vorel_getSize(key)));
    EXPECT_EQ(Vorel_dh(key, peer.data(), static_cast<int32_t>(peer.size()), out.data()),
              static_cast<int32_t>(out.size()));
    return out;
}

// A null peer of length 0 makes Vorel_dh write the key's own public value, which the other side
// then passes to agree.
Bytes publicValue(void* key) {
    Bytes out(static_cast<size_t>(Vorel_getSize(key)));
    EXPECT_EQ(Vorel_dh(key, nullptr, 0, out.data()), static_cast<int32_t>(out.size()));
    return out;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, so the char goes through unsigned
    // char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The shared value from XstatIUT and YstatCAVS; q is not used (A.2 and A.3
// have 224- and 256-bit private values: x is as long as p).
TEST(VorelDh, Rfc5114Agreements) {
    vorel_test::CavpFile file = vorel_test::readCavp(vorel_test::vectorPath("asymmetric/DH/RFC5114.txt"),
                                                    vorel_test::Sampling::Full, "Z");
    size_t run = 0;
    for (const auto& group : file.groups) {
        // The values of a group may be spread over several records, so they are gathered before
        // the key is built; a later record overrides an earlier one.
        DlHex k;
        std::string yCavs, yIut, z;
        for (const auto& record : group.records) {
            if (record.has("P")) k.p = record.text("P");
            if (record.has("G")) k.g = record.text("G");
            if (record.has("XstatIUT")) k.x = record.text("XstatIUT");
            if (record.has("YstatIUT")) yIut = record.text("YstatIUT");
            if (record.has("YstatCAVS")) yCavs = record.text("YstatCAVS");
            if (record.has("Z")) z = record.text("Z");
        }
        if (z.empty()) continue;
        Handle key;
        ASSERT_EQ(vorel_test::buildDlKey(key.out(), nullptr, VOREL_TYPE_DH_PRIVATE, k), 0) << group.header;
        // Without a y the key computes its own first.
        EXPECT_EQ(upper(hex(publicValue(key))), upper(yIut)) << group.header;
        EXPECT_EQ(upper(hex(agree(key, unhex(yCavs)))), upper(z)) << group.header;
        ++run;
    }
    EXPECT_EQ(run, 3u);
}

using vorel_test::Pkey;

Pkey opensslKey(void* key, bool withPrivate) {
    vorel::DlView v = vorel::dlView(key);
    auto n = static_cast<size_t>(v.n);
    // The BIGNUMs must outlive the evpKey call, as params holds just their pointers. x has its own
    // word count, xw, apart from the n shared by p, g and y.
    auto p = vorel_test::bnFromWords(v.p, n), g = vorel_test::bnFromWords(v.g, n), y = vorel_test::bnFromWords(v.y, n),
         x = vorel_test::bnFromWords(v.x, static_cast<size_t>(v.xw));
    std::vector<std::pair<const char*, const BIGNUM*>> params = {
        {OSSL_PKEY_PARAM_FFC_P, p.get()}, {OSSL_PKEY_PARAM_FFC_G, g.get()}, {OSSL_PKEY_PARAM_PUB_KEY, y.get()}};
    if (withPrivate) params.push_back({OSSL_PKEY_PARAM_PRIV_KEY, x.get()});
    return vorel_test::evpKey("DH", withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
}

// OpenSSL's derive, padded to the length of p.
Bytes opensslDerive(EVP_PKEY* mine, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    // Without padding OpenSSL drops leading zero bytes, and a secret starting with 00 would come
    // out shorter than the one from Vorel_dh.
    EXPECT_EQ(EVP_PKEY_CTX_set_dh_pad(ctx, 1), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer_ex(ctx, peer, 0), 1);
    size_t size = 0;
    EXPECT_EQ(EVP_PKEY_derive(ctx, nullptr, &size), 1);
    Bytes out(size);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &size), 1);
    out.resize(size);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

TEST(VorelDh, BuiltInGroupsAgreeOnBothSidesAndWithOpenssl) {
    const int bits[] = {512, 1024, 2048};
    // Negative sizes pick a built-in group: -1, -2 and -3 map to index 0, 1 and 2 through -size -
    // 1, so -2 expects 1024 bits.
    for (int32_t size = -1; size >= -3; --size) {
        Handle a, b;
        ASSERT_EQ(Vorel_dhKeyGen(a.out(), context(), nullptr, size), 0);
        ASSERT_EQ(Vorel_dhKeyGen(b.out(), context(), nullptr, size), 0);
        EXPECT_EQ(Vorel_getType(a), VOREL_TYPE_DH_PRIVATE);
        EXPECT_EQ(Vorel_getBitSize(a), bits[-size - 1]);
        vorel::DlView v = vorel::dlView(a);
        EXPECT_EQ(v.g[0], 7u);
        const size_t k = static_cast<size_t>(v.k);
        Bytes p(k);
        BN_bn2binpad(vorel_test::bnFromWords(v.p, static_cast<size_t>(v.n)).get(), p.data(), static_cast<int>(k));
        // These primes are FF bytes up to the last three, which come from LSB_PRIMES. For 1024
        // bits k is 128, so 125 bytes, or 250 hex digits f, are expected.
        EXPECT_EQ(hex(Bytes(p.begin(), p.end() - 3)), std::string(2 * (k - 3), 'f'));
        EXPECT_EQ(hex(Bytes(p.end() - 3, p.end())), hex(Bytes(LSB_PRIMES[-size - 1], LSB_PRIMES[-size - 1] + 3)));
        Bytes ab = agree(a, publicValue(b));
        EXPECT_EQ(hex(ab), hex(agree(b, publicValue(a))));
        Pkey sa = opensslKey(a, true), pb = opensslKey(b, false);
        EXPECT_EQ(hex(opensslDerive(sa.get(), pb.get())), hex(ab)) << size;
    }
    Handle params;
    ASSERT_EQ(Vorel_dhParamGen(params.out(), context(), -2), 0);
    EXPECT_EQ(Vorel_getType(params), VOREL_TYPE_DH_PARAMETERS);
    EXPECT_EQ(Vorel_dhParamGen(params.out(), context(), -4), VOREL_ERR_BAD_ARGUMENT);
}

// A pair whose shared value starts with 00 keeps all 128 bytes.
TEST(VorelDh, LeadingZeroBytesAreKept) {
    Handle a;
    ASSERT_EQ(Vorel_dhKeyGen(a.out(), context(), nullptr, -2), 0);
    bool found = false;
    // About one shared value in 256 starts with a zero byte, so 4000 tries miss with a chance
    // below one in a million. a stays fixed while b is renewed.
    for (int i = 0; i < 4000 && !found; ++i) {
        Handle b;
        ASSERT_EQ(Vorel_dhKeyGen(b.out(), context(), nullptr, -2), 0);
        Bytes shared = agree(a, publicValue(b));
        ASSERT_EQ(shared.size(), 128u);
        if (shared[0] != 0) continue;
        found = true;
        EXPECT_EQ(hex(shared), hex(agree(b, publicValue(a))));
        Pkey sa = opensslKey(a, true), pb = opensslKey(b, false);
        EXPECT_EQ(hex(opensslDerive(sa.get(), pb.get())), hex(shared));
    }
    EXPECT_TRUE(found);
}

TEST(VorelDh, GeneratedParametersAndRefusals) {
    Handle params, a, b;
    ASSERT_EQ(Vorel_dhParamGen(params.out(), context(), 512), 0);
    EXPECT_EQ(Vorel_getType(params), VOREL_TYPE_DH_PARAMETERS);
    ASSERT_EQ(Vorel_dhKeyGen(a.out(), context(), params, 0), 0);
    ASSERT_EQ(Vorel_dhKeyGen(b.out(), context(), params, 0), 0);
    EXPECT_EQ(Vorel_compare(params, a), 2);
    EXPECT_EQ(hex(agree(a, publicValue(b))), hex(agree(b, publicValue(a))));
    vorel::DlView v = vorel::dlView(a);
    const auto k = static_cast<size_t>(v.k);
    Bytes p(k);
    BN_bn2binpad(vorel_test::bnFromWords(v.p, static_cast<size_t>(v.n)).get(), p.data(), static_cast<int>(k));
    Bytes pLessOne = p;
    pLessOne[k - 1] -= 1;  // p is odd
    Bytes out(k + 1);
    struct Case {
        const char* what;
        Bytes peer;
    };
    // 0 and 1 give a fixed result whatever the private key, and p - 1 gives 1 or p - 1; p and the
    // FF value lie outside the range. 0 and 1 are passed as single bytes, so they are refused for
    // their value and not for a wrong padding.
    const Case refused[] = {{"0", Bytes{0}}, {"1", Bytes{1}}, {"p - 1", pLessOne}, {"p", p}, {"all FF", Bytes(k, 0xFF)}};
    for (const Case& c : refused)
        EXPECT_EQ(Vorel_dh(a, c.peer.data(), static_cast<int32_t>(c.peer.size()), out.data()), VOREL_ERR_BAD_ARGUMENT)
            << c.what;
    // The value 2 itself is in range, but k + 1 bytes is longer than p, and the leading zeros do
    // not excuse that.
    Bytes longer(k + 1, 0);
    longer[k] = 2;
    EXPECT_EQ(Vorel_dh(a, longer.data(), static_cast<int32_t>(longer.size()), out.data()), VOREL_ERR_BAD_ARGUMENT);
    // Parameters hold no private key, so neither a public value nor an agreement can be had from
    // them.
    EXPECT_EQ(Vorel_dh(params, nullptr, 0, out.data()), VOREL_ERR_WRONG_TYPE);
    Bytes two{2};
    EXPECT_EQ(Vorel_dh(params, two.data(), 1, out.data()), VOREL_ERR_WRONG_TYPE);
    EXPECT_EQ(Vorel_dhKeyGen(a.out(), context(), nullptr, -5), VOREL_ERR_BAD_ARGUMENT);
}

}  // namespace
