// Stored password values made by the openssl command: version 1, the plain
// length big-endian, then AES-256-CBC of the zero-padded text with the key's
// first 16 bytes as IV.
#ifndef STORED_PASSWORD_H
#define STORED_PASSWORD_H

#include <cstdint>
#include <string>

std::string fromHex(const std::string& hex);
std::string toHex(const std::string& bytes);
// Random bytes from the system's generator.
std::string randomBytes(size_t n);

// The stored value of plain under the key (hex); length_field, when not -1,
// is written in place of the plain length.
std::string storedPassword(const std::string& key_hex, const std::string& plain, int64_t length_field = -1);

// The AES-256 key (version 1) written by the mkkelkey program into
// "<etc_opt>/qrv/system_config/.kelkey"; false when that failed.
bool writeKelKey(const std::string& mkkelkey, const std::string& etc_opt, const std::string& key_hex);

#endif
