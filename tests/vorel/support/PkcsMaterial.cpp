/*
 * Drives the openssl command through mustRun, so a step that fails throws before the next one
 * runs. Results stay in the caller's OpensslFolder under names built from the arguments.
 * makeIssued signs with the key and certificate that makeCa wrote, so the CA must be made first,
 * in the same folder.
 */
#include "PkcsMaterial.h"

#include <filesystem>
#include <stdexcept>

namespace vorel_test {

void makeCa(const OpensslFolder& folder, const std::string& name, const std::string& keyArgs) {
    mustRun(folder, {"req", "-x509", "-newkey", keyArgs, "-nodes", "-keyout", "@" + name + ".key", "-out",
                     "@" + name + ".pem", "-subj", "/CN=" + name + " CA", "-days", "30"});
    folder.put(name + ".index", std::string());
    folder.put(name + ".crlnumber", std::string("01\n"));
    // Full paths are written out, because "@name" is expanded only in command arguments and not in
    // file contents.
    folder.put(name + ".cnf", "[ ca ]\ndefault_ca = this\n[ this ]\ndatabase = " + folder.path(name + ".index") +
                                  "\ncrlnumber = " + folder.path(name + ".crlnumber") +
                                  "\ncertificate = " + folder.path(name + ".pem") +
                                  "\nprivate_key = " + folder.path(name + ".key") +
                                  "\ndefault_md = sha256\ndefault_crl_days = 30\n");
}

void makeIssued(const OpensslFolder& folder, const std::string& name, const std::string& ca, const std::string& serial,
                const std::string& keyArgs) {
    mustRun(folder, {"req", "-newkey", keyArgs, "-nodes", "-keyout", "@" + name + ".key", "-out", "@" + name + ".csr",
                     "-subj", "/CN=" + name});
    // The 0x prefix makes openssl read the serial as hexadecimal: "1f" gives serial number 31.
    mustRun(folder, {"x509", "-req", "-in", "@" + name + ".csr", "-CA", "@" + ca + ".pem", "-CAkey",
                     "@" + ca + ".key", "-set_serial", "0x" + serial, "-days", "30", "-out", "@" + name + ".pem"});
}

std::string dsaKeyArgs(const OpensslFolder& folder) {
    // The parameter file itself marks that the slow generation is done; later calls in the same
    // folder reuse it.
    if (!std::filesystem::exists(folder.path("dsa1024.param")))
        mustRun(folder, {"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-pkeyopt",
                         "dsa_paramgen_q_bits:160", "-out", "@dsa1024.param"});
    // Needs folder.path, since "@" is expanded only as the first character of an argument.
    return "dsa:" + folder.path("dsa1024.param");
}

Bytes derOf(const OpensslFolder& folder, const std::string& command, const std::string& file) {
    mustRun(folder, {command, "-in", "@" + file, "-outform", "DER", "-out", "@" + file + ".der"});
    return folder.get(file + ".der");
}

Bytes pkcs8Of(const OpensslFolder& folder, const std::string& file) {
    mustRun(folder, {"pkcs8", "-topk8", "-nocrypt", "-in", "@" + file, "-outform", "DER", "-out", "@" + file + ".der"});
    return folder.get(file + ".der");
}

}  // namespace vorel_test
