// The agent's way of linking the library: entry points in the dynamic symbol
// table, usable by a loaded library, and no OpenSSL in any product binary.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "VorelTestSupport.h"

namespace {

struct Symbol {
    std::string kind;
    std::string size;  // hexadecimal, from nm -S
};

// name -> kind and size of the defined dynamic symbols of a binary.
std::map<std::string, Symbol> dynamicSymbols(const std::string& binary) {
    vorel_test::ProgramResult nm = vorel_test::runProgram({"nm", "-D", "--defined-only", "-S", binary});
    EXPECT_EQ(nm.status, 0) << nm.err;
    std::map<std::string, Symbol> symbols;
    std::istringstream lines(nm.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() == 4) symbols[f[3]] = Symbol{f[2], f[1]};
        if (f.size() == 3) symbols[f[2]] = Symbol{f[1], ""};
    }
    return symbols;
}

// Exactly the agent's 31 library names: 25 functions and 6 data objects.
// Versioned C-library data copied into the executable (stdout@GLIBC_...)
// and the sanitizer runtime's reserved names (two underscores) are none of
// the library's.
TEST(VorelExports, ProbeExportsExactlyTheEntryPointsAndTheirData) {
    std::map<std::string, Symbol> symbols = dynamicSymbols(VOREL_PROBE);
    const char* const functions[] = {
        "Vorel_aes",          "Vorel_des",        "Vorel_md5",          "Vorel_md5Init",
        "Vorel_sha",          "Vorel_shaInit",    "Vorel_sha256",       "Vorel_sha256Init",
        "Vorel_sha384",       "Vorel_sha384Init", "Vorel_sha512",       "Vorel_sha512Init",
        "bn_mul_n",           "bn_sqr_n",         "bn_karatsuba_mul_n", "bn_karatsuba_sqr_n",
        "Vorel_rngByte",      "Vorel_rsaSign",    "Vorel_rsaVerify",    "Vorel_dsaSign",
        "Vorel_dsaVerify",    "Vorel_asn1_encodeOID", "asn1_encodeInt", "asn1_encodeIntFromBytes",
        "token_disposeHook",
    };
    const std::pair<const char*, unsigned long> data[] = {
        {"Vorel_RTI", 91},           {"byte_lszb", 256},           {"AlgId_rsaEncryption", 15},
        {"AlgId_x9_57_dsa", 13},     {"AlgId_dhKeyAgreement", 15}, {"ASN1_v0", 3},
    };
    std::set<std::string> expected;
    for (const char* name : functions) {
        expected.insert(name);
        ASSERT_TRUE(symbols.count(name)) << name;
        EXPECT_EQ(symbols[name].kind, "T") << name;
    }
    for (const auto& [name, size] : data) {
        expected.insert(name);
        ASSERT_TRUE(symbols.count(name)) << name;
        EXPECT_EQ(symbols[name].kind, "R") << name;
        EXPECT_EQ(std::stoul(symbols[name].size, nullptr, 16), size) << name;
    }
    EXPECT_EQ(expected.size(), 31u);
    std::set<std::string> unversioned;
    for (const auto& entry : symbols)
        if (entry.first.find('@') == std::string::npos && entry.first.rfind("__", 0) != 0)
            unversioned.insert(entry.first);
    EXPECT_EQ(unversioned, expected);
}

TEST(VorelExports, ALoadedLibraryCallsThemThroughTheProbe) {
    vorel_test::ProgramResult probe = vorel_test::runProgram({VOREL_PROBE, VOREL_PROBE_PLUGIN});
    EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
    EXPECT_EQ(probe.out, "plugin result 0\n");
}

TEST(VorelExports, NoProductBinaryNeedsOpenssl) {
    for (const char* binary : {VOREL_OSTRAND, VOREL_PROBE}) {
        SCOPED_TRACE(binary);
        vorel_test::ProgramResult readelf = vorel_test::runProgram({"readelf", "-d", binary});
        ASSERT_EQ(readelf.status, 0) << readelf.err;
        EXPECT_NE(readelf.out.find("(NEEDED)"), std::string::npos);
        EXPECT_EQ(readelf.out.find("[libcrypto.so."), std::string::npos) << readelf.out;
        EXPECT_EQ(readelf.out.find("[libssl.so."), std::string::npos) << readelf.out;
    }
}

}  // namespace
