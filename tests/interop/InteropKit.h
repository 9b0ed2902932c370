// The interoperability table and what its rows share. A row exchanges one
// file format in one direction with the openssl command, in a private
// temporary folder: "OpensslToUs" rows read what openssl wrote,
// "UsToOpenssl" rows write what openssl then reads and checks.
#ifndef INTEROP_KIT_H
#define INTEROP_KIT_H

#include <ostream>
#include <string>
#include <vector>

#include "KeyBuilder.h"
#include "VorelTestSupport.h"

namespace interop {

using vorel_test::Bytes;
using vorel_test::OpensslFolder;

struct Row {
    const char* name;
    void (*run)(const OpensslFolder& folder);
};
inline void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

using vorel_test::mustRun;

Bytes bytesOf(const std::string& text);

// Keys made once per test program by openssl genpkey, as PEM (PKCS #8):
// RSA 2048 bits, DSA 1024/160 bits, two Diffie-Hellman keys of ffdhe2048.
const std::string& opensslRsaKey();
const std::string& opensslDsaKey();
const std::string& opensslDhKey(int which);

// Our objects with the components of an openssl key (read by OpenSSL in
// the test, not by the library): type names the parameters, the public or
// the private form.
void ourKey(vorel_test::Handle& out, const std::string& pem, int32_t type);
// A PEM SubjectPublicKeyInfo, written by OpenSSL in the test, of our
// Diffie-Hellman key over the group of groupPem.
std::string opensslPublicDhKey(const std::string& groupPem, const Bytes& y);

}  // namespace interop

#endif
