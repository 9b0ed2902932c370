// Diffie-Hellman: parameters generated as DSA's or one of three built-in
// groups, keys, and the agreement.
#include <cstring>

#include "vorel_bn.h"
#include "vorel_dl.h"

namespace vorel {

namespace {

// Makes Diffie-Hellman parameters and keys and computes the shared value. A negative size selects
// a built-in group, assembled by builtParameters, while other sizes go to the shared
// discrete-logarithm code. Vorel_dh serves both halves of an exchange: without a peer value it
// exports the public value, and with one it checks that value and raises it to the private
// exponent.
const int32_t kBuiltInBits[3] = {512, 1024, 2048};

// 1 < value < p - 1, value n words.
bool usablePeerValue(const uint32_t* value, const DlView& v) {
    uint32_t* pLessOne = BN_SCRATCH(v.n);
    bn_sub_1(pLessOne, v.p, v.n, 1);
    // Words are stored least significant first, so at most one significant word with a value of 0
    // or 1 means the number is too small.
    bool small = bn_trimDigits(value, v.n) <= 1 && value[0] <= 1;
    return !small && bn_cmp(value, pLessOne, v.n) < 0;
}

}  // namespace

}  // namespace vorel

using namespace vorel;

extern "C" {

const uint8_t LSB_PRIMES[3][3] = {{0xFF, 0x6B, 0x1B}, {0xEF, 0x51, 0x27}, {0xE2, 0x5C, 0xEF}};

int32_t builtParameters(void** out, void* context, int32_t type, int32_t size) {
    // The range check must come first because size picks the table entries: -1 gives group 0 with
    // 512 bits, and -3 gives group 2 with 2048 bits, whose 256 bytes and 64 words exactly fill the
    // local arrays. Callers have already checked out and context.
    if (size < -3 || size > -1 || (type != VOREL_TYPE_DH_PARAMETERS && type != VOREL_TYPE_DH_PRIVATE))
        return VOREL_ERR_BAD_ARGUMENT;
    const int32_t group = -size - 1;
    const int32_t k = kBuiltInBits[group] / 8;
    const int32_t n = k / 4;
    // Every byte FF but the last three.
    uint8_t bytes[256];
    std::memset(bytes, 0xFF, static_cast<size_t>(k));
    std::memcpy(bytes + k - 3, LSB_PRIMES[group], 3);
    uint32_t p[64];
    bn_readData(p, n, bytes, k);
    uint32_t g = 7;
    DlParts parts;
    parts.p = {p, n};
    parts.q = {p, kDsaQWords};
    parts.g = {&g, 1};
    int32_t rc = dlBuild(out, context, type, parts);
    // Parameters are complete here; a private key still needs its random x and the y computed from
    // it.
    if (rc < 0 || type != VOREL_TYPE_DH_PRIVATE) return rc;
    DlView v = dlView(*out);
    rc = bn_random(v.x, v.xw, 160, Vorel_rngByte, context);
    if (rc < 0) {
        Vorel_dispose(out);
        return rc;
    }
    bn_montgomeryExp(v.y, v.g, v.x, bn_trimDigits(v.x, v.xw), v.p, n, v.params);
    return 0;
}

int32_t Vorel_dhParamGen(void** out, void* context, int32_t bits) {
    if (out == nullptr || context == nullptr || typeOf(context) != VOREL_TYPE_SW_CONTEXT)
        return VOREL_ERR_BAD_ARGUMENT;
    if (bits < 0) return builtParameters(out, context, VOREL_TYPE_DH_PARAMETERS, bits);
    if (dlCheckBits(bits) < 0) return VOREL_ERR_BAD_ARGUMENT;
    return dlParamGen(out, context, VOREL_TYPE_DH_PARAMETERS, bits & ~kKeyRoom, nullptr, nullptr);
}

int32_t Vorel_dhKeyGen(void** out, void* context, const void* params, int32_t bits) {
    if (out == nullptr || context == nullptr || typeOf(context) != VOREL_TYPE_SW_CONTEXT)
        return VOREL_ERR_BAD_ARGUMENT;
    // Built-in groups apply only when no parameters are given; otherwise bits is passed on as it
    // stands.
    if (params == nullptr && bits < 0) return builtParameters(out, context, VOREL_TYPE_DH_PRIVATE, bits);
    return dlKeyGen(out, context, params, bits, VOREL_TYPE_DH_PRIVATE);
}

int32_t Vorel_dh(void* key, const uint8_t* peer, int32_t peerLength, uint8_t* out) {
    if (key == nullptr) return VOREL_ERR_WRONG_TYPE;
    const int32_t type = typeOf(key);
    DlView v = dlView(key);
    if (peer == nullptr) {
        if (type != VOREL_TYPE_DH_PUBLIC && type != VOREL_TYPE_DH_PRIVATE) return VOREL_ERR_WRONG_TYPE;
        // A zero y means the public value has not been computed yet. It is derived from x and kept
        // in the key, so this export can write to the key.
        if (type == VOREL_TYPE_DH_PRIVATE && bn_trimDigits(v.y, v.n) == 0)
            bn_montgomeryExp(v.y, v.g, v.x, bn_trimDigits(v.x, v.xw), v.p, v.n, v.params);
        if (out != nullptr) bn_writeData(out, v.k, v.y, v.n);
        return v.k;
    }
    if (type != VOREL_TYPE_DH_PRIVATE) return VOREL_ERR_WRONG_TYPE;
    if (peerLength < 0 || peerLength > v.k) return VOREL_ERR_BAD_ARGUMENT;
    uint32_t* value = BN_SCRATCH(v.n);
    bn_readData(value, v.n, peer, peerLength);
    // 0, 1, p - 1 and values from p up give a shared value anyone can predict.
    if (!usablePeerValue(value, v)) return VOREL_ERR_BAD_ARGUMENT;
    // A null out asks for the output size, but only after the peer value has passed its checks.
    if (out == nullptr) return v.k;
    uint32_t* shared = BN_SCRATCH(v.n);
    bn_montgomeryExp(shared, value, v.x, bn_trimDigits(v.x, v.xw), v.p, v.n, v.params);
    bn_writeData(out, v.k, shared, v.n);
    // The scratch copy is the shared secret itself, so it is wiped once written out.
    bn_clear(shared, v.n);
    return v.k;
}

}  // extern "C"
