/*
 * Gives the tests their expected values: vector files are parsed into groups of records, and
 * OpenSSL or mcrypt compute answers independently of the library. Vector text goes from readFile
 * through readCavp to cipherCases, with keepCase choosing which cases survive. External commands
 * go from OpensslFolder::run to runProgram, which collects their output through files in a
 * temporary folder. Most helpers throw on failure, so a test stops instead of comparing against a
 * wrong answer, but runProgram reports failure in its status, which mustRun turns into an
 * exception.
 */
#include "VorelTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "vorel_asn1.h"

extern char** environ;

namespace vorel_test {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    // Text of blanks only has no first character to keep, so it becomes empty before the
    // subtraction below.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// "name = value" or "name: value"; false for anything else.
bool splitField(const std::string& line, std::string* name, std::string* value) {
    // The first '=' decides even when a ':' stands before it: "a: b = c" splits into "a: b" and
    // "c". The colon counts only in a line without '='.
    size_t at = line.find('=');
    if (at == std::string::npos) at = line.find(':');
    if (at == std::string::npos) return false;
    *name = trim(std::string_view(line).substr(0, at));
    *value = trim(std::string_view(line).substr(at + 1));
    return !name->empty();
}

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    // An empty file gives an empty string: the insertion then sets only the fail bit of text,
    // which does not affect str().
    text << in.rdbuf();
    return text.str();
}

namespace {

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check covers both steps, because a stream that failed to open stays failed through the
    // write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readBytes(const std::string& path) {
    std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

// A folder of our own below the temporary directory, removed with its files.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        // A TMPDIR that is set but empty counts as unset; otherwise the folder would land in the
        // root directory.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorel-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in its argument, so it needs a writable, zero-terminated
        // copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
    }
    ~TempFolder() {
        std::error_code ignored;
        // The path is empty after release(), when the folder belongs to someone else. The
        // error_code form keeps a failed removal from throwing out of a destructor.
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    // The folder outlives the object: its new owner removes it.
    std::string release() { return std::exchange(path_, std::string()); }

private:
    std::string path_;
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Bytes unhex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hexadecimal digit");
    };
    // Checked before the digits are read, so the loop can take them in pairs: "0aff" gives the
    // bytes 10 and 255.
    if (text.size() % 2 != 0) throw std::invalid_argument("odd number of hexadecimal digits");
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return out;
}

std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

bool sampled() { return VOREL_VECTORS_SAMPLE != 0; }

// The index counts all cases of a group, dropped ones included. Of 40 cases a sampled build keeps
// 0 to 7, 16 and 32, ten in all.
bool keepCase(size_t i, Sampling sampling) {
    if (sampling == Sampling::Full || !sampled()) return true;
    return i < 8 || i % 16 == 0;
}

std::string vectorPath(const std::string& relative) { return std::string(VOREL_VECTORS_DIR) + "/" + relative; }

std::string wycheproofPath(const std::string& name) { return std::string(VOREL_WYCHEPROOF_DIR) + "/" + name; }

std::vector<std::string> vectorFiles(const std::string& relativeFolder, const std::string& suffix) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(vectorPath(relativeFolder))) {
        std::string name = entry.path().filename().string();
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // name shorter than the suffix.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting gives each run the same order of tests and failure
    // messages.
    std::sort(files.begin(), files.end());
    return files;
}

const std::string& CavpRecord::text(const std::string& name) const {
    auto it = fields.find(name);
    // Names the missing field and the record's line, which the map's own exception would not.
    if (it == fields.end()) throw std::out_of_range("no field " + name + " in the record at line " + std::to_string(line));
    return it->second;
}

// Fills current line by line and moves it into the newest group when a blank line, a bracket line
// or the end of the file closes it. Records need a separator between them, since a name that
// repeats within one record replaces the earlier value.
CavpFile readCavp(const std::string& path, Sampling sampling, const std::string& caseKey) {
    CavpFile file;
    file.path = path;
    std::istringstream in(readFile(path));
    std::string raw;
    size_t lineNo = 0;
    size_t casesInGroup = 0;
    bool inHeader = false;  // the previous line was a bracket line
    CavpRecord current;
    // Records that come before the first bracket line get a group without a header.
    auto group = [&]() -> CavpGroup& {
        if (file.groups.empty()) file.groups.emplace_back();
        return file.groups.back();
    };
    auto close = [&]() {
        if (current.fields.empty()) return;
        bool isCase = current.has(caseKey);
        // Dropped cases still advance casesInGroup, so sampling goes by position in the group,
        // while file.cases counts kept ones. isCase is worked out beforehand because the move
        // takes the fields out of current.
        if (!isCase || keepCase(casesInGroup, sampling)) {
            if (isCase) ++file.cases;
            group().records.push_back(std::move(current));
        }
        if (isCase) ++casesInGroup;
        current = CavpRecord{};
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        // Comments are cut before the emptiness test, so a line holding only a comment also closes
        // a record.
        std::string line = trim(raw.substr(0, raw.find('#')));
        if (line.empty()) {
            close();
            inHeader = false;
            continue;
        }
        if (line.front() == '[') {
            close();
            // Bracket lines that follow each other directly describe one group; a blank line or a
            // field between them starts a new one, and the case index begins again at 0.
            if (!inHeader) {
                file.groups.emplace_back();
                casesInGroup = 0;
            }
            inHeader = true;
            size_t end = line.find(']');
            // The count leaves out both brackets: in "[Keylen = 128]" the closing one is at 13, so
            // 12 characters from position 1 are taken. Without a closing bracket the rest of the
            // line is used.
            std::string inner = trim(std::string_view(line).substr(1, end == std::string::npos ? end : end - 1));
            CavpGroup& g = group();
            g.header += (g.header.empty() ? "" : " ") + inner;
            std::string name, value;
            if (splitField(inner, &name, &value))
                g.attributes[name] = value;
            else
                g.attributes[inner] = "";
            continue;
        }
        inHeader = false;
        std::string name, value;
        // A line with no separator or no name is skipped and does not end the record.
        if (!splitField(line, &name, &value)) continue;
        if (current.fields.empty()) current.line = lineNo;
        current.fields[name] = value;
    }
    close();
    return file;
}

// The results point into the records of file, so file must outlive them and its groups must stay
// unchanged. A group marked neither DECRYPT nor ENCRYPT throws, since its cases could not be given
// a direction.
std::vector<CipherCase> cipherCases(const CavpFile& file) {
    std::vector<CipherCase> cases;
    for (const auto& group : file.groups) {
        bool decrypt = group.has("DECRYPT");
        if (!decrypt && !group.has("ENCRYPT")) throw std::runtime_error("no direction in [" + group.header + "]");
        for (const auto& record : group.records)
            cases.push_back(CipherCase{&record, decrypt, record.bytes(decrypt ? "CIPHERTEXT" : "PLAINTEXT"),
                                       record.text(decrypt ? "PLAINTEXT" : "CIPHERTEXT")});
    }
    return cases;
}

// Output goes to files and not pipes, so a program that writes much cannot block on a full pipe
// while this one waits. The folder lives until the return, after both files have been read.
ProgramResult runProgram(const std::vector<std::string>& argv) {
    TempFolder folder;
    std::string outPath = folder.path() + "/stdout";
    std::string errPath = folder.path() + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A command that asks for input meets end of file at once and does not hang the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which stay in place for the whole call; execution
    // needs the closing null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramResult result;
    // posix_spawnp returns its error number directly and does not report it through errno. The
    // status stays -1, which no finished program yields.
    if (rc != 0) {
        result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, so only that error is retried.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by signal 9 reports 137, as a shell would.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// The command must write to "@out" for its bytes to come back; standard output is dropped, and out
// stays empty when that file was not made.
OpensslResult runOpenssl(const std::vector<std::string>& args, const Bytes& input) {
    OpensslFolder folder;
    folder.put("in", input);
    ProgramResult run = folder.run(args);
    OpensslResult result;
    result.status = run.status;
    result.err = run.err;
    result.out = folder.get("out");
    return result;
}

// The temporary TempFolder dies at the end of this initializer. release() has emptied its path by
// then, so the directory survives for this object to remove.
OpensslFolder::OpensslFolder() : path_(TempFolder().release()) {}

OpensslFolder::~OpensslFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string OpensslFolder::path(const std::string& name) const { return path_ + "/" + name; }

void OpensslFolder::put(const std::string& name, const Bytes& content) const { writeFile(path(name), content); }

void OpensslFolder::put(const std::string& name, const std::string& content) const {
    put(name, Bytes(content.begin(), content.end()));
}

Bytes OpensslFolder::get(const std::string& name) const {
    return fs::exists(path(name)) ? readBytes(path(name)) : Bytes{};
}

std::string OpensslFolder::text(const std::string& name) const {
    Bytes b = get(name);
    return std::string(b.begin(), b.end());
}

ProgramResult OpensslFolder::run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{VOREL_OPENSSL};
    // "@in" becomes the full path of "in", while a lone "@" is passed on as it is.
    for (const auto& a : args) argv.push_back(a.size() > 1 && a[0] == '@' ? path(a.substr(1)) : a);
    return runProgram(argv);
}

// Because of -e the first failing command ends the script, and its status is what the caller sees.
ProgramResult OpensslFolder::script(const std::string& text) const {
    return runProgram({"sh", "-ec", "cd '" + path_ + "'\nO='" + VOREL_OPENSSL + "'\n" + text});
}

Bytes pemBody(const std::string& text) {
    size_t begin = text.find("-----BEGIN ");
    if (begin == std::string::npos) return {};
    begin = text.find('\n', begin);
    size_t end = text.find("-----END ", begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    std::string body;
    // EVP_DecodeBlock takes one unbroken run of base64, so the line breaks go first.
    for (size_t i = begin; i < end; ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) body += text[i];
    Bytes out(body.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    if (n < 0) return {};
    size_t padding = 0;
    for (size_t i = body.size(); i > 0 && body[i - 1] == '='; --i) ++padding;
    // The decoder counts each '=' as a zero byte: "aGVsbG8=" decodes to 6 bytes, and taking off
    // one leaves the 5 of "hello".
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

std::string mustRun(const OpensslFolder& folder, const std::vector<std::string>& args) {
    ProgramResult r = folder.run(args);
    if (r.status != 0) {
        std::string command = "openssl";
        for (const auto& a : args) command += " " + a;
        throw std::runtime_error(command + " exited " + std::to_string(r.status) + ": " + r.err);
    }
    return r.out;
}

Bytes evpCipher(const std::string& name, bool encrypt, bool padding, const Bytes& key, const Bytes& iv,
                const Bytes& in) {
    // Plain DES lives in the legacy provider; loading it keeps the default.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Once a provider is loaded explicitly, OpenSSL no longer brings in the default one by itself,
    // and AES is not in the legacy one. Both statics load once, on the first call.
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    if (cipher == nullptr) throw std::runtime_error("no cipher " + name);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    // Padding can add up to a whole block: 16 bytes of input under AES become 32.
    Bytes out(in.size() + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)));
    int n = 0;
    int tail = 0;
    // The chain stops at the first call that fails. The final call writes behind the n bytes
    // already produced, and with padding on it fails for a decryption whose padding is wrong.
    bool ok = EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                                 nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
    // Released before the throw so that neither outcome leaks it; the context holds its own
    // reference.
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error("EVP cipher " + name + " failed");
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

Bytes evpDigest(const std::string& name, const Bytes& data) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    if (md == nullptr) throw std::runtime_error("no digest " + name);
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int size = 0;
    bool ok = EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) == 1;
    EVP_MD_free(md);
    if (!ok) throw std::runtime_error("EVP digest " + name + " failed");
    out.resize(size);
    return out;
}

Bytes rijndaelOracle(size_t blockSize, bool encrypt, const Bytes& key, const Bytes& in) {
    // mcrypt names the variants by block size in bits, so 24-byte blocks use "rijndael-192".
    std::string algorithm = "rijndael-" + std::to_string(blockSize * 8);
    MCRYPT td = mcrypt_module_open(const_cast<char*>(algorithm.c_str()), nullptr, const_cast<char*>("ecb"), nullptr);
    if (td == MCRYPT_FAILED) throw std::runtime_error("no " + algorithm);
    // mcrypt takes a non-const key and works in place, hence the copies of key and in. ECB needs
    // no initial vector, so none is passed, and the input must be whole blocks.
    Bytes keyCopy = key;
    Bytes out = in;
    bool ok = mcrypt_generic_init(td, keyCopy.data(), static_cast<int>(keyCopy.size()), nullptr) >= 0;
    if (ok)
        ok = (encrypt ? mcrypt_generic(td, out.data(), static_cast<int>(out.size()))
                      : mdecrypt_generic(td, out.data(), static_cast<int>(out.size()))) == 0;
    mcrypt_generic_deinit(td);
    mcrypt_module_close(td);
    if (!ok) throw std::runtime_error(algorithm + " failed");
    return out;
}

Bn bnFromHex(const std::string& text) {
    BIGNUM* b = nullptr;
    if (BN_hex2bn(&b, text.empty() ? "0" : text.c_str()) == 0) throw std::invalid_argument("bad number " + text);
    return Bn(b);
}

std::string bnToHex(const BIGNUM* b) {
    char* text = BN_bn2hex(b);
    std::string out(text);
    OPENSSL_free(text);
    // BN_bn2hex writes capitals; lowering them lets the text be compared with hex(). Digits come
    // in pairs, so ten reads "0a".
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Word 0 goes to the end of the big-endian buffer: the words {1, 2} make the number 0x200000001.
Bn bnFromWords(const uint32_t* words, size_t count) {
    Bytes big(count * 4);
    for (size_t i = 0; i < count; ++i)
        for (int j = 0; j < 4; ++j) big[big.size() - 1 - (4 * i + j)] = static_cast<uint8_t>(words[i] >> (8 * j));
    return Bn(BN_bin2bn(big.data(), static_cast<int>(big.size()), nullptr));
}

std::vector<uint32_t> bnToWords(const BIGNUM* b, size_t count) {
    Bytes big(count * 4);
    // Pads with leading zeros to exactly count words and fails when the number is wider:
    // 0x200000001 fits two words but not one.
    if (BN_bn2binpad(b, big.data(), static_cast<int>(big.size())) < 0) throw std::length_error("number too long");
    std::vector<uint32_t> words(count);
    for (size_t i = 0; i < count; ++i)
        for (int j = 0; j < 4; ++j) words[i] |= static_cast<uint32_t>(big[big.size() - 1 - (4 * i + j)]) << (8 * j);
    return words;
}

Bytes patternBytes(size_t size, uint32_t seed) {
    Bytes out(size);
    // Seed 0 starts from 1. The shifts and XORs below would never leave a zero state, and every
    // byte would be 0.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte depends only on the seed and its position, so a shorter result is a prefix of
        // a longer one with the same seed.
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

std::string base64Text(const Bytes& data) {
    // A null output asks only for the length, which sizes the text for the second call. '?' is no
    // base64 character, so a place left unwritten would show.
    int32_t size = Vorel_encodeBase64(data.data(), static_cast<int32_t>(data.size()), nullptr);
    std::string text(static_cast<size_t>(size), '?');
    EXPECT_EQ(Vorel_encodeBase64(data.data(), static_cast<int32_t>(data.size()), text.data()), size);
    return text;
}

}  // namespace vorel_test
