// Rows of the symmetric formats: CBC cipher texts with and without PKCS #7
// padding, the agent's stored passwords, base64 and armour.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "InteropKit.h"
#include "pexa_crypto.h"
#include "sec_key.h"
#include "vorel.h"
#include "vorel_asn1.h"

namespace interop {
namespace {

using vorel_test::hex;
using vorel_test::patternBytes;
using vorel_test::unhex;

// One CBC cipher with a fixed key and chaining value, both in hex because openssl takes them in
// that form on its command line. The function ours turns them into bytes.
struct Cipher {
    const char* name;  // openssl's
    const char* key;
    const char* iv;
    // Chooses PKCS #7 padding on both sides, and through sizes also the input lengths that can be
    // used.
    bool padded;
    // Selects the library's key and cipher functions, and decides whether openssl has to load its
    // legacy provider.
    bool aes;
};

const Cipher kAes256Cbc{"aes-256-cbc", "7bf9e536b66a215c22233fe2daaa743a898b9acb9f7802de70b40e3d6e43ef97",
                        "eb38ef61717e1324ae064e86f1c3e797", true, true};
// The three DES entries go through the same Vorel_desKey call. The key length alone, here 24 bytes
// and then 16 and 8, tells it which variant is meant.
const Cipher kDesEde3Cbc{"des-ede3-cbc", "0123456789abcdeffedcba987654321089abcdef01234567", "a1b2c3d4e5f60718",
                         true, false};
const Cipher kDesEdeCbc{"des-ede-cbc", "0123456789abcdeffedcba9876543210", "a1b2c3d4e5f60718", false, false};
const Cipher kDesCbc{"des-cbc", "0123456789abcdef", "a1b2c3d4e5f60718", false, false};

// Our stream over the whole input at once.
Bytes ours(const Cipher& c, bool decrypt, const Bytes& in) {
    Bytes key = unhex(c.key);
    Bytes iv = unhex(c.iv);
    void* handle = nullptr;
    int32_t rc = c.aes ? Vorel_aesKey(&handle, nullptr, 0, key.data(), static_cast<int32_t>(key.size()), 16)
                       : Vorel_desKey(&handle, nullptr, 0, key.data(), static_cast<int32_t>(key.size()));
    if (rc != 0) throw std::runtime_error("key refused");
    Vorel_cipher record{};
    Vorel_cipherInit(&record, handle, c.aes ? Vorel_aes : Vorel_des);
    // The mode is the encrypting constant with its lowest bit set for decryption, which works for
    // the padded and the unpadded mode alike.
    Vorel_cipherReset(&record, (c.padded ? VOREL_CIPHER_PAD_ENCRYPT : VOREL_CIPHER_ENCRYPT) | (decrypt ? 1 : 0),
                      iv.data());
    // Padding adds up to one full block, 16 bytes for AES, so 32 spare bytes leave room to grow.
    Bytes out(in.size() + 32);
    int32_t n = Vorel_cipherUpdate(&record, in.data(), static_cast<int32_t>(in.size()), out.data());
    // A failed update skips the finish and carries its error on in tail. The record is therefore
    // disposed of on both paths before the one check that throws.
    int32_t tail = n < 0 ? n : Vorel_cipherFinish(&record, out.data() + n);
    Vorel_cipherDispose(&record);
    if (tail < 0) throw std::runtime_error("stream failed: " + std::to_string(tail));
    // The output is what both steps wrote together. Five bytes under AES with padding come to 16,
    // and an empty input also gives one whole block.
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

std::vector<std::string> enc(const Cipher& c, bool decrypt) {
    std::vector<std::string> args{"enc", std::string("-") + c.name};
    if (decrypt) args.push_back("-d");
    // Without this openssl would append a padding block when encrypting and expect one when
    // decrypting.
    if (!c.padded) args.push_back("-nopad");
    args.insert(args.end(), {"-K", c.key, "-iv", c.iv});
    // Single DES sits in OpenSSL 3's legacy provider. Naming a provider switches off the automatic
    // loading of the default one, so that has to be named too.
    if (!c.aes) args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
    args.insert(args.end(), {"-in", "@in", "-out", "@out"});
    return args;
}

// The padded sizes include empty input, a partial block and exact multiples: 8 is one DES block
// but half an AES block, and 16 is whole for both. Without padding the length must be a multiple
// of the block, here seven DES blocks or 56 bytes.
std::vector<size_t> sizes(const Cipher& c) {
    if (c.padded) return {0, 5, 8, 16, 45, 1000};
    return {8 * 7};
}

// openssl encrypts and our stream must give the plain text back, with padding removed where the
// cipher uses it.
void opensslToUs(const OpensslFolder& folder, const Cipher& c) {
    for (size_t size : sizes(c)) {
        SCOPED_TRACE(size);
        Bytes plain = patternBytes(size, 20 + static_cast<uint32_t>(size));
        folder.put("in", plain);
        mustRun(folder, enc(c, false));
        EXPECT_EQ(hex(ours(c, true, folder.get("out"))), hex(plain));
    }
}

// Checks our cipher text twice: openssl must decrypt it, and must produce the same bytes from the
// plain text. The second check also catches a difference in the padding that decryption would let
// through.
void usToOpenssl(const OpensslFolder& folder, const Cipher& c) {
    for (size_t size : sizes(c)) {
        SCOPED_TRACE(size);
        Bytes plain = patternBytes(size, 40 + static_cast<uint32_t>(size));
        Bytes cipher = ours(c, false, plain);
        folder.put("in", cipher);
        mustRun(folder, enc(c, true));
        EXPECT_EQ(hex(folder.get("out")), hex(plain));
        // CBC is deterministic: the same bytes as openssl's own.
        folder.put("in", plain);
        mustRun(folder, enc(c, false));
        EXPECT_EQ(hex(folder.get("out")), hex(cipher));
    }
}

// 1, 2 and 3 bytes give the three endings of base64: two equals signs, one and none. 48 bytes fill
// a 64-character line exactly, so 47 and 49 lie on either side of the line break. The two large
// sizes spread over many lines.
const size_t kBase64Sizes[] = {1, 2, 3, 47, 48, 49, 1000, 4099};

// The first call, without a buffer, gives the space to set aside. The second returns the real
// length, to which the result is cut.
Bytes decode(const std::string& text) {
    int32_t estimate = Vorel_decodeBase64(text.data(), static_cast<int32_t>(text.size()), nullptr);
    Bytes out(static_cast<size_t>(estimate));
    int32_t n = Vorel_decodeBase64(text.data(), static_cast<int32_t>(text.size()), out.data());
    if (n < 0) throw std::runtime_error("base64 refused: " + std::to_string(n));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A certificate of openssl's, as DER.
Bytes certificate(const OpensslFolder& folder) {
    // Leaves the certificate in the file cert as well as returning it; pemArmourToUs reads that
    // file afterwards.
    folder.put("key", opensslRsaKey());
    mustRun(folder, {"req", "-x509", "-key", "@key", "-subj", "/CN=armour", "-days", "1", "-outform", "DER", "-out",
                     "@cert"});
    return folder.get("cert");
}

}  // namespace

void aes256CbcToUs(const OpensslFolder& f) { opensslToUs(f, kAes256Cbc); }
void aes256CbcToOpenssl(const OpensslFolder& f) { usToOpenssl(f, kAes256Cbc); }
void desEde3CbcToUs(const OpensslFolder& f) { opensslToUs(f, kDesEde3Cbc); }
void desEde3CbcToOpenssl(const OpensslFolder& f) { usToOpenssl(f, kDesEde3Cbc); }
void desEdeCbcToUs(const OpensslFolder& f) { opensslToUs(f, kDesEdeCbc); }
void desEdeCbcToOpenssl(const OpensslFolder& f) { usToOpenssl(f, kDesEdeCbc); }
void desCbcToUs(const OpensslFolder& f) { opensslToUs(f, kDesCbc); }
void desCbcToOpenssl(const OpensslFolder& f) { usToOpenssl(f, kDesCbc); }

// The agent's stored form: version 1, the plain length in four big-endian
// bytes, then the zero-filled plain text under AES-256-CBC without padding,
// the chaining value being the key's first 16 bytes.
void storedPasswordToUs(const OpensslFolder& folder) {
    struct Case {
        std::string keyHex;
        std::string password;
        // Null for the generated cases, which have no fixed answer to compare openssl's output
        // with.
        const char* cipherHex;  // when known
    };
    std::vector<Case> cases{{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "hello",
                             "8418c49b7dfe555c5a6eb34a9416acd1"}};
    // The lengths lie around the 16-byte block: just below, exactly one and just above, then three
    // whole blocks and a longer partial one.
    for (size_t length : {1u, 15u, 16u, 17u, 48u, 100u}) {
        Bytes p = patternBytes(length, static_cast<uint32_t>(length));
        std::string password;
        // Maps a byte to the characters from 33 to 122, which are printable and exclude zero. The
        // password can thus not be confused with its zero filling.
        for (uint8_t b : p) password += static_cast<char>('!' + b % 90);
        cases.push_back({hex(patternBytes(32, 500 + static_cast<uint32_t>(length))), password, nullptr});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        Bytes plain(c.password.begin(), c.password.end());
        // Rounds up to whole blocks: 5 becomes 16, 16 stays 16 and 17 becomes 32. A length that is
        // already a multiple gets no extra block, unlike with PKCS #7.
        plain.resize((plain.size() + 15) / 16 * 16, 0);
        folder.put("in", plain);
        // The text is already filled to whole blocks, so -nopad is needed to keep openssl from
        // adding another. 32 hex digits of the key make the 16 bytes of the chaining value.
        mustRun(folder, {"enc", "-aes-256-cbc", "-nopad", "-K", c.keyHex, "-iv", c.keyHex.substr(0, 32), "-in", "@in",
                         "-out", "@out"});
        Bytes cipher = folder.get("out");
        if (c.cipherHex != nullptr) {
            EXPECT_EQ(hex(cipher), c.cipherHex);
        }
        uint32_t n = static_cast<uint32_t>(c.password.size());
        // The length is that of the password before filling. For 100 characters the header is 01
        // 00 00 00 64, followed by 112 bytes of cipher text.
        Bytes stored{1, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
        stored.insert(stored.end(), cipher.begin(), cipher.end());

        // The first line is a comment which the key reader has to pass over before it reaches the
        // key.
        folder.put("kelkey", "# the agent's key\n1 00030204 " + c.keyHex + "\n");
        sec_key_s key{};
        ASSERT_EQ(sec_read_typed_key(folder.path("kelkey").c_str(), -1, &key), 0);
        // The input buffer borrows the vector's memory and is not released. The output starts
        // empty, is filled by the decryption and is released after the comparison.
        sec_buffer_s in{static_cast<uint32_t>(stored.size()), stored.data()};
        sec_buffer_s out{0, nullptr};
        EXPECT_EQ(pexa_aes256_decrypt_message(&key, &in, &out), 0);
        // out.length must be the stored length, not the filled one: a 17-character password has to
        // come back without its 15 zero bytes.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.value), out.length), c.password);
        sec_release_buffer(&out);
        sec_release_typed_key(&key);
    }
}

void base64TextToUs(const OpensslFolder& folder) {
    for (size_t size : kBase64Sizes) {
        SCOPED_TRACE(size);
        Bytes data = patternBytes(size, static_cast<uint32_t>(size));
        folder.put("in", data);
        // -A makes openssl write the text as one line. The second run leaves it out, so the
        // decoder also has to skip line breaks.
        mustRun(folder, {"base64", "-A", "-in", "@in", "-out", "@out"});
        EXPECT_EQ(decode(folder.text("out")), data);
        // And openssl's 64-character lines.
        mustRun(folder, {"base64", "-in", "@in", "-out", "@out"});
        EXPECT_EQ(decode(folder.text("out")), data);
    }
}

void base64TextToOpenssl(const OpensslFolder& folder) {
    for (size_t size : kBase64Sizes) {
        SCOPED_TRACE(size);
        Bytes data = patternBytes(size, static_cast<uint32_t>(size));
        std::string text = vorel_test::base64Text(data);
        folder.put("in", text);
        // openssl decodes our text first. The later comparison with its own -A output then
        // requires the same single line, character for character.
        mustRun(folder, {"base64", "-d", "-A", "-in", "@in", "-out", "@out"});
        EXPECT_EQ(folder.get("out"), data);
        folder.put("in", data);
        mustRun(folder, {"base64", "-A", "-in", "@in", "-out", "@out"});
        EXPECT_EQ(folder.text("out"), text);
    }
}

void pemArmourToUs(const OpensslFolder& folder) {
    Bytes der = certificate(folder);
    mustRun(folder, {"x509", "-inform", "DER", "-in", "@cert", "-out", "@pem"});
    std::string pem = folder.text("pem");
    const char* label = nullptr;
    int32_t labelLength = 0;
    const char* after = nullptr;
    // Without an output buffer the decoder returns the size as a positive number, along with the
    // label and the position after the armour.
    int32_t size = Vorel_decodeASCIIArmor(pem.c_str(), &label, &labelLength, &after, nullptr, 0);
    ASSERT_EQ(size, static_cast<int32_t>(der.size()));
    // The label is read by its length, because it need not end in a NUL.
    EXPECT_EQ(std::string(label, static_cast<size_t>(labelLength)), "CERTIFICATE");
    // The position after the armour must be the very end of the text, so the line break behind the
    // END line counts as part of it.
    EXPECT_EQ(after, pem.c_str() + pem.size());
    Bytes out(der.size());
    // A buffer one byte too short gives the needed size negated, and the exact size succeeds on
    // the next line.
    EXPECT_EQ(Vorel_decodeASCIIArmor(pem.c_str(), nullptr, nullptr, nullptr, out.data(), size - 1), -size);
    EXPECT_EQ(Vorel_decodeASCIIArmor(pem.c_str(), nullptr, nullptr, nullptr, out.data(), size), size);
    EXPECT_EQ(out, der);
}

void pemArmourToOpenssl(const OpensslFolder& folder) {
    Bytes der = certificate(folder);
    // Unlike the decoder, the encoder answers a size query with a negative number. That size
    // counts the terminating NUL.
    int32_t size = Vorel_encodeASCIIArmor(der.data(), static_cast<int32_t>(der.size()), "CERTIFICATE", nullptr, 0);
    ASSERT_LT(size, 0);
    std::string text(static_cast<size_t>(-size), '\0');
    ASSERT_EQ(Vorel_encodeASCIIArmor(der.data(), static_cast<int32_t>(der.size()), "CERTIFICATE", text.data(), -size),
              -size);
    text.pop_back();  // the terminating NUL
    folder.put("pem", text);
    mustRun(folder, {"x509", "-inform", "PEM", "-in", "@pem", "-outform", "DER", "-out", "@back"});
    // openssl has read our armour and written DER again, so equal bytes show that nothing was lost
    // on the way.
    EXPECT_EQ(folder.get("back"), der);
}

}  // namespace interop
