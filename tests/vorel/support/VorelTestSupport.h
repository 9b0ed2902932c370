// Support for the library's tests and benchmarks: vector-file readers (the
// Wycheproof one in WycheproofReader.h), an
// openssl command runner and OpenSSL helpers (OpenSSL is the oracle here and
// never a part of the product).
//
// Vector sets: the readers follow the build's rule (cache variable
// VOREL_VECTORS): "full" keeps every case; "sample" (the asan preset) still
// opens and parses every file but keeps, per group, the first 8 cases and
// every 16th after. Tests skip Monte Carlo chains when sampled() is true.
// Sets small enough to run whole in both builds ask for Sampling::Full.
#ifndef VOREL_TEST_SUPPORT_H
#define VOREL_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>

namespace vorel_test {

using Bytes = std::vector<uint8_t>;

Bytes unhex(std::string_view hex);
std::string hex(const uint8_t* data, size_t size);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

enum class Sampling { PresetRule, Full };

// True in the build whose vector sets are sampled.
bool sampled();
// Index i of a group's cases is kept under the rule.
bool keepCase(size_t i, Sampling sampling);

// Path of a file of the vector collection (relative to VOREL_VECTORS_DIR).
std::string vectorPath(const std::string& relative);
// The whole content of a file; throws when it cannot be read.
std::string readFile(const std::string& path);
// Path of a Wycheproof file (tests/data/wycheproof).
std::string wycheproofPath(const std::string& name);
// The files of a folder of the vector collection with the given suffix, sorted.
std::vector<std::string> vectorFiles(const std::string& relativeFolder, const std::string& suffix);

// NIST CAVP .rsp and .txt files: "[...]" lines open a group (their
// "name = value" parts become its attributes), blank lines separate records,
// "name = value" lines fill them, "#" starts a comment. A record holding the
// case key is a case and is sampled; other records (group parameters) are
// always kept.
struct CavpRecord {
    std::map<std::string, std::string> fields;
    size_t line = 0;  // of its first field, for failure messages

    bool has(const std::string& name) const { return fields.count(name) != 0; }
    const std::string& text(const std::string& name) const;
    Bytes bytes(const std::string& name) const { return unhex(text(name)); }
};

struct CavpGroup {
    std::string header;  // the bracket lines, as written, joined by spaces
    std::map<std::string, std::string> attributes;
    std::vector<CavpRecord> records;
    bool has(const std::string& name) const { return attributes.count(name) != 0; }
};

struct CavpFile {
    std::string path;
    std::vector<CavpGroup> groups;
    size_t cases = 0;  // cases kept
};

CavpFile readCavp(const std::string& path, Sampling sampling = Sampling::PresetRule,
                  const std::string& caseKey = "COUNT");

// The cases of a CAVP block-cipher file: the direction from the record's
// [ENCRYPT] or [DECRYPT] group, the input and the expected output in
// hexadecimal (PLAINTEXT and CIPHERTEXT as the direction has them).
struct CipherCase {
    const CavpRecord* record;
    bool decrypt;
    Bytes input;
    std::string expected;
};
std::vector<CipherCase> cipherCases(const CavpFile& file);

// A program run to its end with its standard output captured.
struct ProgramResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};
ProgramResult runProgram(const std::vector<std::string>& argv);

// openssl run in a private temporary folder that is removed afterwards. In
// the arguments "@in" stands for a file holding input, "@out" for the file
// whose bytes come back in out.
struct OpensslResult {
    int status = -1;
    Bytes out;
    std::string err;
};
OpensslResult runOpenssl(const std::vector<std::string>& args, const Bytes& input);

// A private temporary folder, removed with its files, for openssl runs
// that read and write several files: an argument "@name" stands for the
// path of the folder's file "name".
class OpensslFolder {
public:
    OpensslFolder();
    ~OpensslFolder();
    OpensslFolder(const OpensslFolder&) = delete;
    OpensslFolder& operator=(const OpensslFolder&) = delete;

    std::string path(const std::string& name) const;
    void put(const std::string& name, const Bytes& content) const;
    void put(const std::string& name, const std::string& content) const;
    // The file's bytes; empty when there is no such file.
    Bytes get(const std::string& name) const;
    std::string text(const std::string& name) const;
    // openssl with the arguments, standard output and error captured.
    ProgramResult run(const std::vector<std::string>& args) const;
    // A shell script (sh -e) run in the folder, "$O" in it the openssl
    // command: several steps that share files, such as a small CA.
    ProgramResult script(const std::string& text) const;

private:
    std::string path_;
};

// openssl with the arguments in the folder; throws (the test fails with
// openssl's standard error) unless it exits 0. Its standard output comes back.
std::string mustRun(const OpensslFolder& folder, const std::vector<std::string>& args);

// The DER bytes of the first PEM block of text (any label); empty when none.
Bytes pemBody(const std::string& text);

// One-shot EVP cipher by OpenSSL name ("aes-256-cbc", "des-ede3-cbc", ...);
// legacy ciphers come from the legacy provider. Throws on failure.
Bytes evpCipher(const std::string& name, bool encrypt, bool padding, const Bytes& key, const Bytes& iv,
                const Bytes& in);
// One-shot EVP digest by OpenSSL name ("sha256", ...).
Bytes evpDigest(const std::string& name, const Bytes& data);

// Rijndael with 16-, 24- or 32-byte blocks in ECB from the second oracle
// (the only one with the larger blocks).
Bytes rijndaelOracle(size_t blockSize, bool encrypt, const Bytes& key, const Bytes& in);

// Big numbers for the arithmetic tests: owned BIGNUMs and conversions from
// and to hexadecimal and little-endian 32-bit word arrays.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn bnFromHex(const std::string& hex);
std::string bnToHex(const BIGNUM* b);
Bn bnFromWords(const uint32_t* words, size_t count);
std::vector<uint32_t> bnToWords(const BIGNUM* b, size_t count);

// Deterministic bytes for property tests (a fixed generator, not a secret).
Bytes patternBytes(size_t size, uint32_t seed);

// Our base64 text of data (a test failure when the two calls disagree).
std::string base64Text(const Bytes& data);

}  // namespace vorel_test

#endif
