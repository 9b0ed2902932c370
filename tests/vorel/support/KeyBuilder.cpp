/*
 * Builds the same key material for two libraries: OpenSSL keys from named BIGNUMs, and the
 * library's own RSA and discrete-log keys from hex strings. Each hex part becomes a word array
 * held by a Component, a Number points into it, and the filled parts structure goes to rsaBuild or
 * dlBuild, whose status is returned unchanged.
 */
#include "KeyBuilder.h"

#include <gtest/gtest.h>
#include <openssl/param_build.h>

#include "vorel.h"
#include "vorel_pk.h"

namespace vorel_test {

Handle::~Handle() { Vorel_dispose(&obj); }

// One context serves the whole process and is disposed of at exit. A failed creation is reported
// and tried again on the next call.
void* sharedContext() {
    static Handle ctx;
    if (ctx.obj == nullptr) {
        EXPECT_EQ(Vorel_getDefaultContext(ctx.out()), 0);
    }
    return ctx;
}

Pkey evpKey(const char* algorithm, int selection, const std::vector<std::pair<const char*, const BIGNUM*>>& params) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    for (const auto& [name, value] : params) OSSL_PARAM_BLD_push_BN(bld, name, value);
    OSSL_PARAM* built = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
    EVP_PKEY* pkey = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &pkey, selection, built), 1) << algorithm;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(built);
    OSSL_PARAM_BLD_free(bld);
    // The returned Pkey takes over the key. EXPECT does not stop the function, so after a failure
    // it may hold null.
    return Pkey(pkey);
}

// Least significant word first, with odd-length input padded by a zero digit: "102030405" becomes
// 0x02030405, 0x01.
std::vector<uint32_t> wordsFromHex(const std::string& hex) {
    Bytes bytes = unhex(hex.size() % 2 == 1 ? "0" + hex : hex);
    std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        size_t fromEnd = bytes.size() - 1 - i;
        words[fromEnd / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (fromEnd % 4));
    }
    return words;
}

namespace {

// Owns the words that number() points to, so it must outlive every use of that Number. An empty
// string leaves the Number at its defaults.
struct Component {
    std::vector<uint32_t> words;
    explicit Component(const std::string& hex) : words(hex.empty() ? std::vector<uint32_t>{} : wordsFromHex(hex)) {}
    vorel::Number number() const {
        vorel::Number n;
        if (!words.empty()) {
            n.words = words.data();
            n.length = static_cast<int32_t>(words.size());
        }
        return n;
    }
};

}  // namespace

int32_t buildRsaKey(void** out, void* context, int32_t type, const RsaHex& key) {
    // These locals keep the words alive until rsaBuild returns.
    Component n(key.n), e(key.e), d(key.d), p(key.p), q(key.q), dp(key.dp), dq(key.dq), qInv(key.qInv);
    vorel::RsaParts parts;
    parts.modulus = n.number();
    parts.e = e.number();
    parts.d = d.number();
    parts.p = p.number();
    parts.q = q.number();
    parts.dp = dp.number();
    parts.dq = dq.number();
    parts.qInv = qInv.number();
    return vorel::rsaBuild(out, context, type, parts);
}

int32_t buildDlKey(void** out, void* context, int32_t type, const DlHex& key) {
    Component p(key.p), q(key.q), g(key.g), y(key.y), x(key.x);
    vorel::DlParts parts;
    parts.p = p.number();
    parts.q = q.number();
    parts.g = g.number();
    parts.y = y.number();
    parts.x = x.number();
    return vorel::dlBuild(out, context, type, parts);
}

}  // namespace vorel_test
