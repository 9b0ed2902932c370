// The data encryption standard block cipher, table driven, for the password
// tokens. Bit 1 of a block or key is the most significant bit of its first byte.
#ifndef HS_DES_H
#define HS_DES_H

#include <cstddef>
#include <cstdint>

class HsDes {
public:
    // Builds the sixteen round keys; the parity bits of the key are ignored.
    explicit HsDes(const uint8_t key[8]);
    ~HsDes();
    HsDes(const HsDes&) = delete;
    HsDes& operator=(const HsDes&) = delete;

    void encryptBlock(uint8_t out[8], const uint8_t in[8]) const;
    void decryptBlock(uint8_t out[8], const uint8_t in[8]) const;

private:
    uint64_t crypt(uint64_t block, bool decrypt) const;

    uint64_t round_keys[16];  // 48 bits each, right aligned
};

// The password-token cipher over DES. Bytes enter DES bit-reversed (least
// significant bit first), as the bit-array interface it was first made on saw
// them; every block after the first is keyed with the cipher text before it.
constexpr size_t TOKEN_HEADER_SIZE = 8;
// The plain block ends with a NUL: a password has at most 63 characters.
constexpr size_t TOKEN_PLAIN_SIZE = 64;
extern const uint8_t TOKEN_SIGNATURE[4];

// Spreads 8 bytes into 64 one-bit values, least significant bit of each byte first.
void explode(char bits[64], const uint8_t bytes[8]);
void collapse(uint8_t bytes[8], const char bits[64]);
void enc8bytes(uint8_t out[8], const uint8_t in[8], const uint8_t key[8]);
void dec8bytes(uint8_t out[8], const uint8_t in[8], const uint8_t key[8]);
// Signature, checksum and data, chained in place; IoException on a bad size.
void encode(uint8_t* out, size_t out_size, const uint8_t* in, size_t in_size, const uint8_t key[8]);
// The inverse; IoException when a size, the signature or the checksum is wrong.
void decode(uint8_t* out, size_t out_size, const uint8_t* in, size_t in_size, const uint8_t key[8]);
void initcrc();
// Reflected CRC-32 without the final inversion.
uint32_t crc32(const uint8_t* data, size_t length);

#endif
