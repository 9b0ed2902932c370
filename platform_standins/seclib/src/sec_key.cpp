/*
 * Reads one key from a text file into a caller's record, and wipes and frees such records and
 * buffers. sec_read_typed_key strips comments, passes what remains to parseLine and holds the best
 * match so far in chosen. Once the file has parsed, the value is copied to a malloc block owned by
 * the record, and a cipher schedule is added if type and length fit. The record is overwritten,
 * not released, so one in use must first go through sec_release_typed_key.
 */
#include "sec_key.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cu.h"
#include "vorel.h"

namespace {

struct KeyLine {
    long version;
    uint32_t type;
    std::vector<unsigned char> value;
};

// Zeroes the bytes but keeps the size, so the length can still be read afterwards. A plain memset
// just before a free could be optimised away.
void wipe(std::vector<unsigned char>& bytes) {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, high half first: "4f" gives 4 << 4 | 15 = 79. After a bad digit, out
// still holds the bytes decoded so far, so the caller has to wipe it on failure too.
bool parseHex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 2 != 0) return false;
    out.resize(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hexDigit(text[2 * i]);
        int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

bool parseLine(const std::string& line, KeyLine& key) {
    std::istringstream in(line);
    std::string version, type, value, extra;
    if (!(in >> version >> type >> value) || (in >> extra)) return false;
    char* end = nullptr;
    errno = 0;
    key.version = strtol(version.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || key.version < 0 || key.version > INT32_MAX) return false;
    end = nullptr;
    errno = 0;
    unsigned long t = strtoul(type.c_str(), &end, 16);
    // strtoul accepts a minus sign and wraps the result, so the sign is refused here.
    if (errno != 0 || *end != '\0' || type[0] == '-' || t > UINT32_MAX) return false;
    key.type = static_cast<uint32_t>(t);
    return parseHex(value, key.value);
}

int fail(sec_key_s* key, int code, const char* path, const char* why) {
    memset(key, 0, sizeof *key);
    cu_set_error_1(code, 0, "qzseclib.cat", 2, code, "sec_read_typed_key: %1$s: %2$s\n", path, why);
    return code;
}

// False means no schedule, not an error: a PEXA_KEY_DES3 value of 16 bytes misses the wanted 24,
// and the read still succeeds with a null schedule.
bool hasSchedule(uint32_t type, size_t length, size_t* wanted, bool* aes) {
    *aes = type == PEXA_KEY_AES256;
    switch (type) {
    case PEXA_KEY_AES256: *wanted = 32; break;
    case PEXA_KEY_DES_A:
    case PEXA_KEY_DES_B: *wanted = 8; break;
    case PEXA_KEY_DES3: *wanted = 24; break;
    default: return false;
    }
    return length == *wanted;
}

}  // namespace

int sec_read_typed_key(const char* path, int version, sec_key_s* key) {
    if (key == nullptr) return SEC_KEY_BAD_ARGUMENT;
    if (path == nullptr) return fail(key, SEC_KEY_BAD_ARGUMENT, "(null)", "no path");
    std::ifstream file(path);
    if (!file) return fail(key, SEC_KEY_NO_FILE, path, strerror(errno));
    KeyLine chosen{-1, 0, {}};
    std::string line;
    int status = 0;
    while (status == 0 && std::getline(file, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        KeyLine k{};
        // Parsing goes on after a match, so a later bad line still fails the read. With versions
        // 3, 5, 5 in the file, a request for -1 keeps the first 5, as only a higher version
        // replaces it, while a request for 5 keeps the last.
        if (!parseLine(line, k)) {
            wipe(k.value);
            status = SEC_KEY_BAD_LINE;
        } else if (version < 0 ? k.version > chosen.version : k.version == version) {
            // The move below drops the old buffer, so its bytes must be wiped first.
            wipe(chosen.value);
            chosen = std::move(k);
        } else {
            wipe(k.value);
        }
    }
    if (!line.empty()) explicit_bzero(&line[0], line.size());
    if (status != 0) {
        wipe(chosen.value);
        return fail(key, status, path, "a line is not a key");
    }
    if (chosen.version < 0) return fail(key, SEC_KEY_NO_VERSION, path, "no key of that version");

    memset(key, 0, sizeof *key);
    unsigned char* value = static_cast<unsigned char*>(malloc(chosen.value.size()));
    if (value == nullptr) {
        wipe(chosen.value);
        return fail(key, SEC_KEY_NO_MEMORY, path, "no memory");
    }
    memcpy(value, chosen.value.data(), chosen.value.size());
    wipe(chosen.value);
    key->type = chosen.type;
    key->version = static_cast<int32_t>(chosen.version);
    key->length = static_cast<uint32_t>(chosen.value.size());
    key->value = value;

    size_t wanted = 0;
    bool aes = false;
    if (hasSchedule(key->type, key->length, &wanted, &aes)) {
        int32_t rc = aes ? Vorel_aesKey(&key->schedule, nullptr, 0, value, 32, 16)
                         : Vorel_desKey(&key->schedule, nullptr, 0, value, static_cast<int32_t>(wanted));
        if (rc < 0) {
            // Must come before fail, whose memset would lose the pointers to the value and the
            // schedule.
            sec_release_typed_key(key);
            return fail(key, SEC_KEY_NO_MEMORY, path, "no key schedule");
        }
    }
    return 0;
}

int sec_release_typed_key(sec_key_s* key) {
    if (key == nullptr) return SEC_KEY_BAD_ARGUMENT;
    if (key->schedule != nullptr) Vorel_dispose(&key->schedule);
    if (key->value != nullptr) {
        explicit_bzero(key->value, key->length);
        free(key->value);
    }
    memset(key, 0, sizeof *key);
    return 0;
}

// The length must still match the malloc block, since it bounds the wipe.
int sec_release_buffer(sec_buffer_s* buffer) {
    if (buffer == nullptr) return SEC_KEY_BAD_ARGUMENT;
    if (buffer->value != nullptr) {
        explicit_bzero(buffer->value, buffer->length);
        free(buffer->value);
    }
    buffer->value = nullptr;
    buffer->length = 0;
    return 0;
}
