// Keys, certificates and revocation lists that the openssl command makes in
// an OpensslFolder, for the key-store, PKCS #7 and PKCS #12 tests.
#ifndef VOREL_PKCS_MATERIAL_H
#define VOREL_PKCS_MATERIAL_H

#include <string>
#include <vector>

#include "VorelTestSupport.h"

namespace vorel_test {

// A self-signed CA "<name>.pem" with its key "<name>.key", and "<name>.cnf"
// for `openssl ca -config` to revoke and to write lists. keyArgs: the
// argument of `req -newkey`.
void makeCa(const OpensslFolder& folder, const std::string& name, const std::string& keyArgs = "rsa:1024");
// "<name>.pem" and "<name>.key", issued by the CA with the hexadecimal serial.
void makeIssued(const OpensslFolder& folder, const std::string& name, const std::string& ca,
                const std::string& serial, const std::string& keyArgs = "rsa:1024");
// The -newkey argument for DSA-1024/160 keys (parameters made once per folder).
std::string dsaKeyArgs(const OpensslFolder& folder);
// A certificate or list ("x509", "crl") in DER.
Bytes derOf(const OpensslFolder& folder, const std::string& command, const std::string& file);
// A key file as an unencrypted PrivateKeyInfo in DER.
Bytes pkcs8Of(const OpensslFolder& folder, const std::string& file);

}  // namespace vorel_test

#endif
