// Password tokens: the only form in which a device password reaches the disk.
#include <cerrno>
#include <cstring>
#include <crypt.h>

#include "HsDes.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "hs_util.h"

const char* const HsMain::PW_VER_0 = "00";
const char* const HsMain::SALT = HS_TOKEN_SALT;

// Proves that a block was made by this cipher.
const uint8_t TOKEN_SIGNATURE[4] = {'T', 'O', 'K', '0'};

namespace {

constexpr size_t PLAIN_BLOCK_SIZE = TOKEN_PLAIN_SIZE;
constexpr size_t CIPHER_SIZE = PLAIN_BLOCK_SIZE + TOKEN_HEADER_SIZE;
constexpr size_t TOKEN_DIGITS = CIPHER_SIZE * 2;

uint32_t crc_table[256];
bool crc_table_ready = false;

uint8_t reverseBits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

void reverseEach(uint8_t out[8], const uint8_t in[8]) {
    for (int i = 0; i < 8; ++i) out[i] = reverseBits(in[i]);
}

// One block with the byte order the bit-array interface gave the cipher.
void oneBlock(uint8_t out[8], const uint8_t in[8], const uint8_t key[8], bool decrypt) {
    uint8_t des_key[8];
    uint8_t des_in[8];
    uint8_t des_out[8];
    reverseEach(des_key, key);
    reverseEach(des_in, in);
    {
        HsDes des(des_key);
        if (decrypt)
            des.decryptBlock(des_out, des_in);
        else
            des.encryptBlock(des_out, des_in);
    }
    reverseEach(out, des_out);
    explicit_bzero(des_key, sizeof des_key);
    explicit_bzero(des_in, sizeof des_in);
    explicit_bzero(des_out, sizeof des_out);
}

}  // namespace

void explode(char bits[64], const uint8_t bytes[8]) {
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) bits[i * 8 + j] = static_cast<char>((bytes[i] >> j) & 1);
}

void collapse(uint8_t bytes[8], const char bits[64]) {
    for (int i = 0; i < 8; ++i) {
        uint8_t b = 0;
        for (int j = 0; j < 8; ++j) b = static_cast<uint8_t>(b | ((bits[i * 8 + j] & 1) << j));
        bytes[i] = b;
    }
}

void enc8bytes(uint8_t out[8], const uint8_t in[8], const uint8_t key[8]) { oneBlock(out, in, key, false); }

void dec8bytes(uint8_t out[8], const uint8_t in[8], const uint8_t key[8]) { oneBlock(out, in, key, true); }

void initcrc() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    crc_table_ready = true;
}

uint32_t crc32(const uint8_t* data, size_t length) {
    if (!crc_table_ready) initcrc();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) c = crc_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}

void encode(uint8_t* out, size_t out_size, const uint8_t* in, size_t in_size, const uint8_t key[8]) {
    if (in_size % 8 != 0) throw IoException("Length not a multiple of 8");
    if (out_size < in_size + TOKEN_HEADER_SIZE) throw IoException("Encoding buffer too small");
    memcpy(out, TOKEN_SIGNATURE, sizeof TOKEN_SIGNATURE);
    uint32_t crc = crc32(in, in_size);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    memmove(out + TOKEN_HEADER_SIZE, in, in_size);
    const uint8_t* block_key = key;
    for (size_t offset = 0; offset < in_size + TOKEN_HEADER_SIZE; offset += 8) {
        enc8bytes(out + offset, out + offset, block_key);
        block_key = out + offset;
    }
}

void decode(uint8_t* out, size_t out_size, const uint8_t* in, size_t in_size, const uint8_t key[8]) {
    if (in_size % 8 != 0) throw IoException("Length not a multiple of 8");
    if (in_size < TOKEN_HEADER_SIZE) throw IoException("Header not valid");
    if (out_size < in_size - TOKEN_HEADER_SIZE) throw IoException("Decoding buffer too small");
    uint8_t* work = new uint8_t[in_size];
    const char* failure = nullptr;
    const uint8_t* block_key = key;
    for (size_t offset = 0; offset < in_size; offset += 8) {
        dec8bytes(work + offset, in + offset, block_key);
        block_key = in + offset;
    }
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(work[4 + i]) << (8 * i);
    if (memcmp(work, TOKEN_SIGNATURE, sizeof TOKEN_SIGNATURE) != 0)
        failure = "Header not valid";
    else if (crc32(work + TOKEN_HEADER_SIZE, in_size - TOKEN_HEADER_SIZE) != stored)
        failure = "Checksum failed";
    else
        memcpy(out, work + TOKEN_HEADER_SIZE, in_size - TOKEN_HEADER_SIZE);
    explicit_bzero(work, in_size);
    delete[] work;
    if (failure != nullptr) throw IoException(failure);
}

void HsMain::genkey(uint8_t key[8], const std::string& hostname) {
    memset(key, 0, 8);
    std::string input = std::string(getKvoMTMS()) + hostname;
    errno = 0;
    const char* result = crypt(input.c_str(), SALT);
    // The system's crypt reports failure with a short text such as "*0", not NULL.
    if (result == nullptr || strncmp(result, SALT, strlen(SALT)) != 0 || strlen(result) != 13) {
        __VError("KZTVHSMF: <~ Could not generate key");
        return;
    }
    memcpy(key, result + 3, 8);
}

std::string HsMain::encAuthtok(const std::string& hostname, const std::string& password) {
    if (password.size() >= PLAIN_BLOCK_SIZE) {
        __VErrorExternal("KZTVHSMF: <~ Password is too long");
        return std::string();
    }
    uint8_t plain[PLAIN_BLOCK_SIZE];
    uint8_t cipher[CIPHER_SIZE];
    uint8_t key[8];
    memset(plain, 0, sizeof plain);
    memcpy(plain, password.data(), password.size());
    genkey(key, hostname);
    std::string token;
    try {
        encode(cipher, sizeof cipher, plain, sizeof plain, key);
        token = std::string(PW_VER_0) + bytesToHexstring(cipher, sizeof cipher);
    } catch (IoException&) {
        __VErrorInternal("KZTVHSMF: <~ Password encoding failed");
    }
    explicit_bzero(plain, sizeof plain);
    explicit_bzero(cipher, sizeof cipher);
    explicit_bzero(key, sizeof key);
    return token;
}

bool HsMain::readAuthtok(const std::string& hostname, const std::string& token, std::string& password) {
    password.clear();
    if (m_nocpt) {
        password = token;
        return true;
    }
    if (token.size() < 2) {
        __VError("KZTVHSMF: <~ Authtok wrong length: %d", static_cast<int>(token.size()));
        return false;
    }
    if (token.compare(0, 2, PW_VER_0) != 0) {
        __VError("KZTVHSMF: <~ Unsupported authtok version");
        return false;
    }
    std::string digits = token.substr(2);
    if (digits.size() != TOKEN_DIGITS) {
        __VError("KZTVHSMF: <~ Authtok wrong length: %d", static_cast<int>(digits.size()));
        return false;
    }
    uint8_t cipher[CIPHER_SIZE];
    if (!hexstringToBytes(cipher, digits)) {
        __VError("KZTVHSMF: <~ Not a valid hexstring");
        return false;
    }
    uint8_t key[8];
    uint8_t plain[PLAIN_BLOCK_SIZE];
    memset(plain, 0, sizeof plain);
    genkey(key, hostname);
    bool ok = true;
    try {
        decode(plain, sizeof plain, cipher, sizeof cipher, key);
        if (plain[PLAIN_BLOCK_SIZE - 1] != 0) {
            __VError("KZTVHSMF: <~ Doesn't end with null");
            ok = false;
        } else {
            password.assign(reinterpret_cast<const char*>(plain));
        }
    } catch (IoException& e) {
        __VError("KZTVHSMF: <~ Decoding failed: %s", e.getErrorMessage().c_str());
        ok = false;
    }
    explicit_bzero(plain, sizeof plain);
    explicit_bzero(key, sizeof key);
    return ok;
}

std::string HsMain::decAuthtok(const std::string& hostname, const std::string& token) {
    std::string password;
    if (!readAuthtok(hostname, token, password)) password.clear();
    return password;
}
