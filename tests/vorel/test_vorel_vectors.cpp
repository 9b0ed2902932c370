// The vector readers and the build's sampling rule: the sampled build keeps,
// per group, the first 8 cases and every 16th after, and still reads every
// record of every file.
#include <gtest/gtest.h>

#include "VorelTestSupport.h"
#include "WycheproofReader.h"

namespace {

using vorel_test::Sampling;

TEST(VorelVectors, CavpGroupsAndTheSamplingRule) {
    const std::string path = vorel_test::vectorPath("ciphers/AES/CBC/CBCVarKey128.rsp");
    vorel_test::CavpFile full = vorel_test::readCavp(path, Sampling::Full);
    ASSERT_EQ(full.groups.size(), 2u);
    EXPECT_EQ(full.groups[0].header, "ENCRYPT");
    EXPECT_EQ(full.groups[1].header, "DECRYPT");
    // Both groups hold 128 records, counted from 0, which gives 256 cases and a last COUNT of 127.
    EXPECT_EQ(full.cases, 256u);
    EXPECT_EQ(full.groups[0].records.size(), 128u);
    EXPECT_EQ(full.groups[0].records[0].text("KEY"), "80000000000000000000000000000000");
    EXPECT_EQ(full.groups[0].records[127].text("COUNT"), "127");

    vorel_test::CavpFile preset = vorel_test::readCavp(path);
    // 0 to 7, then 16, 32, ..., 112 in each group.
    EXPECT_EQ(preset.cases, vorel_test::sampled() ? 30u : 256u);
    if (vorel_test::sampled()) {
        // Indexes 0 to 7 hold counts 0 to 7, so index 8 is the first one kept by the every-16th
        // rule. The last is 112, because 128 would lie past the end. Per group that is 8 + 7 = 15,
        // and 30 for both.
        EXPECT_EQ(preset.groups[1].records[8].text("COUNT"), "16");
        EXPECT_EQ(preset.groups[1].records.back().text("COUNT"), "112");
    }
}

TEST(VorelVectors, CavpRecordsWithoutTheCaseKeyAreParameters) {
    const std::string path = vorel_test::vectorPath("asymmetric/RSA/FIPS_186-2/SigGen15_186-2.txt");
    // The third argument names the field that makes a record a case. Here the first record carries
    // the modulus n and no Msg.
    vorel_test::CavpFile file = vorel_test::readCavp(path, Sampling::Full, "Msg");
    ASSERT_FALSE(file.groups.empty());
    EXPECT_EQ(file.groups[0].attributes.at("mod"), "1024");
    EXPECT_TRUE(file.groups[0].records[0].has("n"));
    EXPECT_FALSE(file.groups[0].records[0].has("Msg"));
    EXPECT_TRUE(file.groups[0].records[2].has("S"));
    vorel_test::CavpFile sampled = vorel_test::readCavp(path, Sampling::PresetRule, "Msg");
    EXPECT_EQ(sampled.groups.size(), file.groups.size());
    // Sampling must not drop parameter records: the signature cases after them cannot be checked
    // without n.
    EXPECT_TRUE(sampled.groups[0].records[0].has("n"));
}

TEST(VorelVectors, WycheproofGroupsAndTheSamplingRule) {
    vorel_test::WycheproofFile full = vorel_test::readWycheproof("aes_cbc_pkcs5_test.json", Sampling::Full);
    EXPECT_EQ(full.header.at("algorithm"), "AES-CBC-PKCS5");
    ASSERT_EQ(full.groups.size(), 3u);
    EXPECT_EQ(full.groups[2].attributes.at("keySize"), 256);
    // Three groups of 72 tests. The sampled build keeps 8 + 4 = 12 of each, hence 36 below.
    EXPECT_EQ(full.cases, 216u);
    vorel_test::WycheproofFile preset = vorel_test::readWycheproof("aes_cbc_pkcs5_test.json");
    // 72 tests a group: 0 to 7, then 16, 32, 48, 64.
    EXPECT_EQ(preset.cases, vorel_test::sampled() ? 36u : 216u);
}

TEST(VorelVectors, HexadecimalBothWays) {
    // Either letter case is read and lower case is written. Odd lengths and other characters
    // throw, so a mistyped vector cannot pass as shorter data.
    EXPECT_EQ(vorel_test::hex(vorel_test::unhex("00ff7Aa5")), "00ff7aa5");
    EXPECT_TRUE(vorel_test::unhex("").empty());
    EXPECT_THROW(vorel_test::unhex("abc"), std::invalid_argument);
    EXPECT_THROW(vorel_test::unhex("zz"), std::invalid_argument);
}

}  // namespace
