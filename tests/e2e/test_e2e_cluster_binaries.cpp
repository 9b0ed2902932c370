// The built programs of a cluster console as the platform sees them: the
// agent's dynamic symbol table holds exactly the library's exported names
// (functions, the type table, the bit table and the algorithm identifiers),
// and neither program needs OpenSSL.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "E2eHarness.h"

namespace {

// The output of a command line, and whether it exited 0.
bool runCommand(const std::string& command, std::string& out) {
    out.clear();
    // Standard error is merged into the output, so when a tool fails its own message is what the
    // caller's ASSERT prints.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose gives the shell's wait status, which is 0 only for a clean exit; a tool that is not
    // installed makes the shell exit 127 and the call returns false.
    return pclose(pipe) == 0;
}

// The kind is nm's type letter. The size stays 0 when nm prints no size column, so such a symbol
// fails the size check of a data name.
struct Symbol {
    std::string kind;
    unsigned long size = 0;
};

const std::vector<std::string> kFunctions = {
    "Vorel_aes",      "Vorel_des",          "Vorel_md5",          "Vorel_md5Init",        "Vorel_sha",
    "Vorel_shaInit",  "Vorel_sha256",       "Vorel_sha256Init",   "Vorel_sha384",         "Vorel_sha384Init",
    "Vorel_sha512",   "Vorel_sha512Init",   "bn_mul_n",           "bn_sqr_n",             "bn_karatsuba_mul_n",
    "bn_karatsuba_sqr_n", "Vorel_rngByte",  "Vorel_rsaSign",      "Vorel_rsaVerify",      "Vorel_dsaSign",
    "Vorel_dsaVerify", "Vorel_asn1_encodeOID", "asn1_encodeInt",  "asn1_encodeIntFromBytes", "token_disposeHook"};
// Sizes are in bytes and decimal, while nm prints them in hex: 91 here is 5b there, 256 is 100.
const std::map<std::string, unsigned long> kData = {{"Vorel_RTI", 91},           {"byte_lszb", 256},
                                                    {"AlgId_rsaEncryption", 15}, {"AlgId_x9_57_dsa", 13},
                                                    {"AlgId_dhKeyAgreement", 15}, {"ASN1_v0", 3}};

TEST(ClusterBinaries, TheAgentExportsExactlyTheLibraryNames) {
    E2eBinaries binaries = builtE2eBinaries();
    ASSERT_FALSE(binaries.vessold.empty());
    std::string out;
    ASSERT_TRUE(runCommand("nm -D --defined-only -S " + e2eShellQuote(binaries.vessold), out)) << out;
    std::map<std::string, Symbol> symbols;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string w; fields >> w;) f.push_back(w);
        // With -S a line reads address, size, kind, name, or address, kind, name when the size is
        // unknown. Counting from the back finds kind and name in both forms.
        if (f.size() < 3) continue;
        const std::string& name = f.back();
        // Versioned names are the C library's (copied data such as stdout).
        if (name.find('@') != std::string::npos) continue;
        Symbol s;
        s.kind = f[f.size() - 2];
        if (f.size() == 4) s.size = std::stoul(f[1], nullptr, 16);
        symbols[name] = s;
    }

    std::set<std::string> expected(kFunctions.begin(), kFunctions.end());
    for (const auto& d : kData) expected.insert(d.first);
    // 25 functions and 6 data names; a name entered twice would collapse in the set and fail here.
    // A change to either table must change this number.
    ASSERT_EQ(31u, expected.size());
    // This direction catches extra exports; the two loops below catch missing ones and check their
    // kinds.
    for (const auto& s : symbols) EXPECT_TRUE(expected.count(s.first)) << "not a library name: " << s.first;
    for (const std::string& name : kFunctions) {
        auto found = symbols.find(name);
        if (found == symbols.end()) {
            ADD_FAILURE() << name << " missing";
            continue;
        }
        // T is a global symbol in the code section; a weak or indirect function has another letter
        // and fails.
        EXPECT_EQ("T", found->second.kind) << name;
    }
    for (const auto& d : kData) {
        auto found = symbols.find(d.first);
        if (found == symbols.end()) {
            ADD_FAILURE() << d.first << " missing";
            continue;
        }
        // R is read-only data and D is initialized writable data; a zero-filled table would show
        // as B and fail.
        EXPECT_TRUE(found->second.kind == "R" || found->second.kind == "D") << d.first << " " << found->second.kind;
        EXPECT_EQ(d.second, found->second.size) << d.first;
    }
}

TEST(ClusterBinaries, NeitherProgramNeedsOpenssl) {
    E2eBinaries binaries = builtE2eBinaries();
    for (const std::string& binary : {binaries.vessold, binaries.ostrand}) {
        SCOPED_TRACE(binary);
        std::string out;
        ASSERT_TRUE(runCommand("readelf -d " + e2eShellQuote(binary), out)) << out;
        // Shows that readelf really listed dependencies; on empty output the two absence checks
        // below would pass without proving anything.
        EXPECT_NE(std::string::npos, out.find("(NEEDED)"));
        // The name is left open after ".so" so that it matches whatever version follows. The "o"
        // before the dot keeps libcrypt, which ostrand does need, from matching.
        EXPECT_EQ(std::string::npos, out.find("[libcrypto.so")) << out;
        EXPECT_EQ(std::string::npos, out.find("[libssl.so")) << out;
    }
    std::string out;
    ASSERT_TRUE(runCommand("readelf -d " + e2eShellQuote(binaries.ostrand), out));
    EXPECT_NE(std::string::npos, out.find("Shared library: [libcrypt.so.1]")) << out;
}

}  // namespace
