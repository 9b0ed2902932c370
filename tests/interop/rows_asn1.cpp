// Rows of the encoding layer: indefinite-length BER streamed by openssl cms,
// expanded by us and read back by openssl asn1parse.
#include <gtest/gtest.h>

#include <regex>

#include "InteropKit.h"
#include "vorel_asn1.h"

namespace interop {
namespace {

// Depth, form, type and value of each element as openssl asn1parse reads
// the file (a primitive's length too); the end-of-contents markers, which
// the expansion removes, are left out.
std::string tree(const OpensslFolder& folder, const std::string& file) {
    std::string out = mustRun(folder, {"asn1parse", "-inform", "DER", "-in", "@" + file});
    static const std::regex element(R"(d=(\d+)\s+hl=\s*(\d+)\s+l=\s*(\S+)\s+(prim|cons):\s*(.*))");
    std::string shape;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        std::string line = out.substr(pos, eol - pos);
        pos = eol == std::string::npos ? out.size() : eol + 1;
        std::smatch m;
        if (!std::regex_search(line, m, element) || m[5].str().rfind("EOC", 0) == 0) continue;
        shape += m[1].str() + " " + m[4].str() + (m[4] == "prim" ? " " + m[3].str() : "") + " " + m[5].str() + "\n";
    }
    return shape;
}

}  // namespace

void streamedBerToUs(const OpensslFolder& folder) {
    folder.put("key", opensslRsaKey());
    mustRun(folder, {"req", "-x509", "-key", "@key", "-subj", "/CN=s", "-days", "1", "-out", "@cert"});
    // The signer's own certificate is the content, streamed in constructed parts.
    mustRun(folder, {"cms", "-sign", "-stream", "-outform", "DER", "-signer", "@cert", "-inkey", "@key", "-in", "@cert",
                     "-out", "@ber"});
    Bytes ber = folder.get("ber");
    int32_t length = static_cast<int32_t>(ber.size());
    EXPECT_EQ(Vorel_isIndefiniteEnc(ber.data(), length), 1);
    int32_t size = Vorel_definiteSize(ber.data(), length);
    ASSERT_GT(size, 0);
    Bytes der(static_cast<size_t>(size));
    ASSERT_EQ(Vorel_expandIndefinite(ber.data(), length, der.data()), size);
    EXPECT_EQ(Vorel_isIndefiniteEnc(der.data(), size), 0);
    folder.put("der", der);
    std::string before = tree(folder, "ber");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, tree(folder, "der"));
    // And the round trip through the indefinite form comes back to it.
    int32_t ndefSize = def2ndef(der.data(), size, nullptr);
    ASSERT_GT(ndefSize, 0);
    Bytes ndef(static_cast<size_t>(ndefSize));
    def2ndef(der.data(), size, ndef.data());
    Bytes again(static_cast<size_t>(size));
    EXPECT_EQ(ndef2def(ndef.data(), ndefSize, again.data()), size);
    EXPECT_EQ(again, der);
}

}  // namespace interop
