// Rows of the public-key operations: RSA v1.5 and DSA signatures, RSA OAEP
// and v1.5 encryption, and the Diffie-Hellman shared value, against
// openssl dgst and pkeyutl with keys of openssl genpkey.
#include <gtest/gtest.h>

#include <stdexcept>

#include "InteropKit.h"
#include "vorel.h"

namespace interop {
namespace {

using vorel_test::Handle;
using vorel_test::hex;
using vorel_test::patternBytes;

// openssl dgst hashes the data file itself, while sign and verify hand the library the same
// unhashed bytes. The RSA rows join this bit with kV15 and a hash number: 0x1022 for MD5, 0x1023
// for SHA-1 and 0x1024 for SHA-256.
constexpr int32_t kHashFirst = 0x1000;
constexpr int32_t kV15 = 0x20;
constexpr int32_t kOaep = 0x60;
constexpr int32_t kDsaSha1Der = 1 | 4;

const struct {
    const char* openssl;
    int32_t hash;
} kRsaDigests[] = {{"-md5", 2}, {"-sha1", 3}, {"-sha256", 4}};

// The handle's type picks the algorithm, and whatever is not an RSA private key goes to DSA. The
// 576-byte buffer leaves ample room for the 256 bytes of a 2048-bit RSA signature and is then cut
// to the length returned.
Bytes sign(const Handle& key, int32_t flags, const Bytes& data) {
    Bytes sig(64 + 512);
    int32_t n = Vorel_getType(key) == VOREL_TYPE_RSA_PRIVATE
                    ? Vorel_rsaSign(key, flags, 0, data.data(), static_cast<int32_t>(data.size()), sig.data())
                    : Vorel_dsaSign(key, flags, 0, data.data(), static_cast<int32_t>(data.size()), sig.data());
    if (n <= 0) throw std::runtime_error("signing failed: " + std::to_string(n));
    sig.resize(static_cast<size_t>(n));
    return sig;
}

// Returns the library's answer as it is instead of throwing, since the callers expect 1 for a good
// signature and 0 for changed data.
int32_t verify(const Handle& key, int32_t flags, const Bytes& data, const Bytes& sig) {
    auto f = Vorel_getType(key) == VOREL_TYPE_RSA_PUBLIC ? Vorel_rsaVerify : Vorel_dsaVerify;
    return f(key, flags, 0, data.data(), static_cast<int32_t>(data.size()), sig.data(), static_cast<int32_t>(sig.size()),
             0);
}

// Overwrites the files key and pub in the folder. The private key stays behind in key, and the
// openssl commands of the callers read pub.
void publicKeyFile(const OpensslFolder& folder, const std::string& pem) {
    folder.put("key", pem);
    mustRun(folder, {"pkey", "-in", "@key", "-pubout", "-out", "@pub"});
}

// openssl signs; our public key verifies, and refuses changed data.
void signaturesToUs(const OpensslFolder& folder, const std::string& pem, int32_t type, const char* digest,
                    int32_t flags) {
    Handle key;
    ourKey(key, pem, type);
    folder.put("key", pem);
    // Three rounds with 64, 65 and 66 bytes, so the data differs in both length and content.
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Bytes data = patternBytes(64 + i, 100 + i);
        folder.put("data", data);
        mustRun(folder, {"dgst", digest, "-sign", "@key", "-out", "@sig", "@data"});
        Bytes sig = folder.get("sig");
        EXPECT_EQ(verify(key, flags, data, sig), 1) << hex(sig);
        // One flipped bit in the first byte is enough. The expected result is exactly 0, so an
        // error code in its place would fail the row.
        data[0] ^= 1;
        EXPECT_EQ(verify(key, flags, data, sig), 0);
    }
}

// We sign; openssl verifies, and refuses a changed signature.
void signaturesToOpenssl(const OpensslFolder& folder, const std::string& pem, int32_t type, const char* digest,
                         int32_t flags) {
    Handle key;
    ourKey(key, pem, type);
    publicKeyFile(folder, pem);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Bytes data = patternBytes(64 + i, 200 + i);
        folder.put("data", data);
        Bytes sig = sign(key, flags, data);
        folder.put("sig", sig);
        // The exit status is checked by mustRun, and the printed verdict is checked as well.
        EXPECT_NE(mustRun(folder, {"dgst", digest, "-verify", "@pub", "-signature", "@sig", "@data"}).find("Verified OK"),
                  std::string::npos);
        // The third byte from the end lies inside the RSA value, or inside the second integer of a
        // DER-coded DSA signature. The lengths and tags stay intact, so openssl has to refuse the
        // signature by its arithmetic and not by a parse error.
        sig[sig.size() - 3] ^= 0x10;
        folder.put("sig", sig);
        // This goes through run and not mustRun, because here a failing exit status is the wanted
        // outcome.
        EXPECT_NE(folder.run({"dgst", digest, "-verify", "@pub", "-signature", "@sig", "@data"}).status, 0);
    }
}

// The subcommand is put in front and the padding option at the end. Version 1.5 padding needs no
// option, as it is pkeyutl's default for RSA.
std::vector<std::string> pkeyutl(int32_t format, std::vector<std::string> args) {
    args.insert(args.begin(), "pkeyutl");
    if (format == kOaep) args.insert(args.end(), {"-pkeyopt", "rsa_padding_mode:oaep"});
    return args;
}

// The longest plain text of the format with a 2048-bit key: our v1.5
// encryption takes one byte less than the format allows.
size_t longest(int32_t format, bool ours) { return format == kOaep ? 256 - 42 : ours ? 256 - 12 : 256 - 11; }

void encryptionToUs(const OpensslFolder& folder, int32_t format) {
    Handle key;
    ourKey(key, opensslRsaKey(), VOREL_TYPE_RSA_PRIVATE);
    publicKeyFile(folder, opensslRsaKey());
    // The last size fills the format completely: 214 bytes for OAEP and 245 for v1.5.
    for (size_t size : {size_t{1}, size_t{20}, longest(format, false)}) {
        SCOPED_TRACE(size);
        Bytes plain = patternBytes(size, 300 + static_cast<uint32_t>(size));
        folder.put("plain", plain);
        mustRun(folder, pkeyutl(format, {"-encrypt", "-pubin", "-inkey", "@pub", "-in", "@plain", "-out", "@cipher"}));
        Bytes cipher = folder.get("cipher");
        // The buffer is as long as the modulus, which no plain text can exceed. The resize below
        // relies on the assertion that the returned length equals size.
        Bytes out(256);
        int32_t n = Vorel_rsaDecrypt(key, format, 0, cipher.data(), static_cast<int32_t>(cipher.size()), out.data());
        ASSERT_EQ(n, static_cast<int32_t>(size));
        out.resize(size);
        EXPECT_EQ(hex(out), hex(plain));
    }
}

// Both paddings are random, so the cipher text cannot be compared with openssl's. The proof is
// that openssl decrypts it back to the same bytes.
void encryptionToOpenssl(const OpensslFolder& folder, int32_t format) {
    Handle key;
    ourKey(key, opensslRsaKey(), VOREL_TYPE_RSA_PUBLIC);
    folder.put("key", opensslRsaKey());
    // The last size here is 214 for OAEP but 244 for v1.5, one less than in the other direction.
    for (size_t size : {size_t{1}, size_t{20}, longest(format, true)}) {
        SCOPED_TRACE(size);
        Bytes plain = patternBytes(size, 400 + static_cast<uint32_t>(size));
        Bytes cipher(256);
        // An RSA cipher text is as long as the modulus, 256 bytes with this key, even for a single
        // byte of plain text.
        ASSERT_EQ(Vorel_rsaEncrypt(key, format, 0, plain.data(), static_cast<int32_t>(size), cipher.data()), 256);
        folder.put("cipher", cipher);
        mustRun(folder, pkeyutl(format, {"-decrypt", "-inkey", "@key", "-in", "@cipher", "-out", "@plain"}));
        EXPECT_EQ(hex(folder.get("plain")), hex(plain));
    }
}

// The shared value of private key `mine` (PEM) with the peer's public key
// file, padded to the prime's length as ours is.
Bytes opensslDerive(const OpensslFolder& folder, const std::string& mine, const std::string& peerFile) {
    // The private key goes to a file of its own, so a peer file such as pub or ours is left
    // untouched. The peer file must already be in the folder. Without dh_pad a value with a
    // leading zero byte would come out shorter than 256 bytes and differ from ours.
    folder.put("mine", mine);
    mustRun(folder, {"pkeyutl", "-derive", "-inkey", "@mine", "-peerkey", "@" + peerFile, "-pkeyopt", "dh_pad:1",
                     "-out", "@shared"});
    return folder.get("shared");
}

// Any length other than 256 throws, so leading zeros have to be kept for a 2048-bit prime.
Bytes ourDerive(Handle& key, const Bytes& peer) {
    Bytes out(256);
    int32_t n = Vorel_dh(key, peer.data(), static_cast<int32_t>(peer.size()), out.data());
    if (n != 256) throw std::runtime_error("derive failed: " + std::to_string(n));
    return out;
}

// The same Vorel_dh call without a peer returns the key's own public value. It is used here on
// handles of public type as well as on a freshly generated key.
Bytes publicValue(Handle& key) {
    Bytes y(256);
    if (Vorel_dh(key, nullptr, 0, y.data()) != 256) throw std::runtime_error("no public value");
    return y;
}

}  // namespace

void rsaV15SignatureToUs(const OpensslFolder& folder) {
    for (const auto& d : kRsaDigests) {
        SCOPED_TRACE(d.openssl);
        // The PEM holds a private key, and the type argument makes ourKey load its public half.
        // openssl signs with the full key from the same PEM.
        signaturesToUs(folder, opensslRsaKey(), VOREL_TYPE_RSA_PUBLIC, d.openssl, kHashFirst | kV15 | d.hash);
    }
}

void rsaV15SignatureToOpenssl(const OpensslFolder& folder) {
    for (const auto& d : kRsaDigests) {
        SCOPED_TRACE(d.openssl);
        signaturesToOpenssl(folder, opensslRsaKey(), VOREL_TYPE_RSA_PRIVATE, d.openssl, kHashFirst | kV15 | d.hash);
    }
}

void dsaSignatureToUs(const OpensslFolder& folder) {
    signaturesToUs(folder, opensslDsaKey(), VOREL_TYPE_DSA_PUBLIC, "-sha1", kDsaSha1Der);
}

void dsaSignatureToOpenssl(const OpensslFolder& folder) {
    signaturesToOpenssl(folder, opensslDsaKey(), VOREL_TYPE_DSA_PRIVATE, "-sha1", kDsaSha1Der);
}

// One constant chooses both sides of an encryption row: the format given to the library and,
// through pkeyutl, the padding option given to openssl.
void rsaOaepToUs(const OpensslFolder& folder) { encryptionToUs(folder, kOaep); }
void rsaOaepToOpenssl(const OpensslFolder& folder) { encryptionToOpenssl(folder, kOaep); }
void rsaV15EncryptionToUs(const OpensslFolder& folder) { encryptionToUs(folder, kV15); }
void rsaV15EncryptionToOpenssl(const OpensslFolder& folder) { encryptionToOpenssl(folder, kV15); }

// Two keys of openssl's: our shared value from the first key and the
// second's public value is openssl's.
void dhSharedValueToUs(const OpensslFolder& folder) {
    Handle first, second;
    ourKey(first, opensslDhKey(0), VOREL_TYPE_DH_PRIVATE);
    ourKey(second, opensslDhKey(1), VOREL_TYPE_DH_PUBLIC);
    // Writes the second key's public half to pub, the peer file that opensslDerive is told to use.
    publicKeyFile(folder, opensslDhKey(1));
    EXPECT_EQ(hex(ourDerive(first, publicValue(second))), hex(opensslDerive(folder, opensslDhKey(0), "pub")));
}

// Our key over openssl's group: openssl takes our public value and comes to
// the same shared value as we do with its public value.
void dhSharedValueToOpenssl(const OpensslFolder& folder) {
    Handle ours, theirs;
    ourKey(theirs, opensslDhKey(0), VOREL_TYPE_DH_PUBLIC);
    {
        Handle params;
        ourKey(params, opensslDhKey(0), VOREL_TYPE_DH_PARAMETERS);
        // The new key takes its group from openssl's key 0, since a shared value exists only
        // between keys of one group. The handle on the parameters goes out of scope right after,
        // before the key is used.
        ASSERT_EQ(Vorel_dhKeyGen(ours.out(), vorel_test::sharedContext(), params, 0), 0);
    }
    // Combines the group of key 0 with our public value into a key file that openssl can read as
    // its peer.
    folder.put("ours", opensslPublicDhKey(opensslDhKey(0), publicValue(ours)));
    // The two sides hold opposite halves: openssl uses its private key with our public value, and
    // we use our private key with its public value.
    EXPECT_EQ(hex(opensslDerive(folder, opensslDhKey(0), "ours")), hex(ourDerive(ours, publicValue(theirs))));
}

}  // namespace interop
