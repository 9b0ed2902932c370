/*
 * Builds stored passwords by running the openssl command on a padded temporary file, and has the
 * mkkelkey program write the matching key file. Both jobs fork a child, wait for it and judge it
 * by its exit status. Keys travel as hex text, while a stored value is returned as raw bytes that
 * toHex can turn into text for the store.
 */
#include "StoredPassword.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "TraceCapture.h"

std::string fromHex(const std::string& hex) {
    std::string out;
    // An odd last digit is dropped by the bound, and std::stoi throws on a pair that does not
    // start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string randomBytes(size_t n) {
    std::random_device rd;
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>(rd() & 0xff);
    return out;
}

std::string storedPassword(const std::string& key_hex, const std::string& plain, int64_t length_field) {
    TempDir dir;
    std::string padded = plain;
    // With -nopad openssl accepts whole blocks only: 14 characters grow to 16, while 16 stay 16.
    padded.resize((plain.size() + 15) / 16 * 16, '\0');
    if (padded.empty()) padded.assign(16, '\0');
    writeFile(dir.file("plain"), padded, 0600);
    std::string iv = key_hex.substr(0, 32);
    pid_t pid = fork();
    if (pid == 0) {
        execlp("openssl", "openssl", "enc", "-aes-256-cbc", "-nopad", "-K", key_hex.c_str(), "-iv", iv.c_str(), "-in",
               dir.file("plain").c_str(), "-out", dir.file("cipher").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl enc failed");
    // Counts the text without its padding, so 14 characters are written as 00 00 00 0e.
    uint32_t n = length_field >= 0 ? static_cast<uint32_t>(length_field) : static_cast<uint32_t>(plain.size());
    std::string stored(1, '\x01');
    for (int shift = 24; shift >= 0; shift -= 8) stored += static_cast<char>((n >> shift) & 0xff);
    return stored + readFile(dir.file("cipher"));
}

bool writeKelKey(const std::string& mkkelkey, const std::string& etc_opt, const std::string& key_hex) {
    std::string dir = etc_opt + "/qrv";
    mkdir(dir.c_str(), 0755);
    dir += "/system_config";
    mkdir(dir.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        execl(mkkelkey.c_str(), mkkelkey.c_str(), (dir + "/.kelkey").c_str(), "1", "00030204", key_hex.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl failed; _exit leaves without running the parent's destructors or
        // exit handlers in the child.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
