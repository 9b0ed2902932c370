/*
 * Has the openssl command make RSA, DSA and Diffie-Hellman keys and carries their numbers across
 * to the library's key objects. A key travels as PEM text: OpenSSL parses it inside the test
 * process, and its components go as hexadecimal to the key builders. An error in how the library
 * reads a key format therefore cannot hide on both sides of a comparison. One function goes the
 * other way and turns our public value into OpenSSL's PEM. The made keys are kept in function
 * statics, and failures are thrown.
 */
#include "InteropKit.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "vorel.h"

namespace interop {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

namespace {

// "@key" names the file that text("key") reads back. The folder is local to the call, so the PEM
// is returned as a string and not as a path.
std::string generated(const std::vector<std::string>& args) {
    OpensslFolder folder;
    std::vector<std::string> all{"genpkey"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-out", "@key"});
    mustRun(folder, all);
    return folder.text("key");
}

struct PkeyFromPem {
    vorel_test::Pkey key;
    explicit PkeyFromPem(const std::string& pem) {
        // The BIO reads pem in place without copying it. It is freed before the null check, so the
        // throw leaks nothing.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        if (!key) throw std::runtime_error("OpenSSL cannot read its own key");
    }
    std::string hex(const char* name) const {
        // A null b makes OpenSSL allocate the number, which owned then frees. A component the key
        // lacks throws, so ourKey asks only for those its type needs.
        BIGNUM* b = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), name, &b) != 1) throw std::runtime_error(std::string("no ") + name);
        vorel_test::Bn owned(b);
        return vorel_test::bnToHex(owned.get());
    }
};

}  // namespace

const std::string& opensslRsaKey() {
    static const std::string key = generated({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    return key;
}

const std::string& opensslDsaKey() {
    static const std::string key = [] {
        OpensslFolder folder;
        mustRun(folder, {"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-pkeyopt",
                         "dsa_paramgen_q_bits:160", "-out", "@params"});
        mustRun(folder, {"genpkey", "-paramfile", "@params", "-out", "@key"});
        return folder.text("key");
    }();
    return key;
}

const std::string& opensslDhKey(int which) {
    // The first call makes both keys, whichever is asked for. They share one group, as a key
    // agreement needs; which must be 0 or 1.
    static const std::string keys[2] = {generated({"-algorithm", "DH", "-pkeyopt", "group:ffdhe2048"}),
                                        generated({"-algorithm", "DH", "-pkeyopt", "group:ffdhe2048"})};
    return keys[which];
}

void ourKey(vorel_test::Handle& out, const std::string& pem, int32_t type) {
    PkeyFromPem k(pem);
    bool isPrivate = type == VOREL_TYPE_RSA_PRIVATE || type == VOREL_TYPE_DSA_PRIVATE || type == VOREL_TYPE_DH_PRIVATE;
    int32_t rc;
    if (type == VOREL_TYPE_RSA_PUBLIC || type == VOREL_TYPE_RSA_PRIVATE) {
        vorel_test::RsaHex h{k.hex(OSSL_PKEY_PARAM_RSA_N), k.hex(OSSL_PKEY_PARAM_RSA_E), "", "", "", "", "", ""};
        if (isPrivate) {
            h.d = k.hex(OSSL_PKEY_PARAM_RSA_D);
            h.p = k.hex(OSSL_PKEY_PARAM_RSA_FACTOR1);
            h.q = k.hex(OSSL_PKEY_PARAM_RSA_FACTOR2);
            h.dp = k.hex(OSSL_PKEY_PARAM_RSA_EXPONENT1);
            h.dq = k.hex(OSSL_PKEY_PARAM_RSA_EXPONENT2);
            h.qInv = k.hex(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        }
        rc = vorel_test::buildRsaKey(out.out(), vorel_test::sharedContext(), type, h);
    } else {
        // A Diffie-Hellman group's q is as long as p: the body holds a DSA q only.
        bool dsa = type >= VOREL_TYPE_DSA_PARAMETERS && type <= VOREL_TYPE_DSA_PRIVATE;
        bool parameters = type == VOREL_TYPE_DSA_PARAMETERS || type == VOREL_TYPE_DH_PARAMETERS;
        // The private value is filled in for a private type only, and the public value is left
        // empty for parameters.
        vorel_test::DlHex h{k.hex(OSSL_PKEY_PARAM_FFC_P), dsa ? k.hex(OSSL_PKEY_PARAM_FFC_Q) : "",
                            k.hex(OSSL_PKEY_PARAM_FFC_G), parameters ? "" : k.hex(OSSL_PKEY_PARAM_PUB_KEY),
                            isPrivate ? k.hex(OSSL_PKEY_PARAM_PRIV_KEY) : ""};
        rc = vorel_test::buildDlKey(out.out(), vorel_test::sharedContext(), type, h);
    }
    if (rc != 0) throw std::runtime_error("key components refused: " + std::to_string(rc));
}

std::string opensslPublicDhKey(const std::string& groupPem, const Bytes& y) {
    PkeyFromPem group(groupPem);
    vorel_test::Bn p = vorel_test::bnFromHex(group.hex(OSSL_PKEY_PARAM_FFC_P));
    vorel_test::Bn q = vorel_test::bnFromHex(group.hex(OSSL_PKEY_PARAM_FFC_Q));
    vorel_test::Bn g = vorel_test::bnFromHex(group.hex(OSSL_PKEY_PARAM_FFC_G));
    // y is read as an unsigned big-endian number, so leading zero bytes do not change it.
    vorel_test::Bn pub(BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr));
    vorel_test::Pkey key = vorel_test::evpKey("DH", EVP_PKEY_PUBLIC_KEY,
                                              {{OSSL_PKEY_PARAM_FFC_P, p.get()},
                                               {OSSL_PKEY_PARAM_FFC_Q, q.get()},
                                               {OSSL_PKEY_PARAM_FFC_G, g.get()},
                                               {OSSL_PKEY_PARAM_PUB_KEY, pub.get()}});
    if (!key) throw std::runtime_error("OpenSSL refused our public value");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied before BIO_free.
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

}  // namespace interop
