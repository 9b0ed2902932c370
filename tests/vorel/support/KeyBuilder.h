// Public-key objects for the tests, written from hexadecimal components by
// the library's own body routines (the ones key generation and import use).
// Test support only: no part of the library's interface.
#ifndef VOREL_KEY_BUILDER_H
#define VOREL_KEY_BUILDER_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "VorelTestSupport.h"

namespace vorel_test {

// A handle that releases its object.
struct Handle {
    void* obj = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();
    void** out() { return &obj; }
    operator void*() const { return obj; }
};

// Components in big-endian hexadecimal; an empty text is absent. A private
// key (type 9) without p and q runs without the remainder theorem.
struct RsaHex {
    std::string n, e, d, p, q, dp, dq, qInv;
};
int32_t buildRsaKey(void** out, void* context, int32_t type, const RsaHex& key);

// DSA (types 11-13) or Diffie-Hellman (15-17) components.
struct DlHex {
    std::string p, q, g, y, x;
};
int32_t buildDlKey(void** out, void* context, int32_t type, const DlHex& key);

// A default context, made once per test program.
void* sharedContext();

// An OpenSSL key of algorithm ("RSA", "DSA", "DH") from named BIGNUM
// parameters, selection EVP_PKEY_KEYPAIR or EVP_PKEY_PUBLIC_KEY.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
Pkey evpKey(const char* algorithm, int selection, const std::vector<std::pair<const char*, const BIGNUM*>>& params);

// Words of a big-endian hexadecimal number, least significant first.
std::vector<uint32_t> wordsFromHex(const std::string& hex);

}  // namespace vorel_test

#endif
