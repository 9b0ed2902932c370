// Console identity from firmware images: a 1 MiB file stands in for physical
// memory, with the VPD area at 0xE0000 and the SMBIOS area at 0xF0000.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CaseName.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KvoBios.h"
#include "TraceCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The table sits below both scanned areas, so structures written here cannot overlap the VPD area
// at 0xE0000 or the entry points at 0xF0000 and up.
constexpr uint32_t kTableAddress = 0x80000;

// Builds an image in memory and writes it out with save(). Bytes not put() stay zero, so an
// untouched image has no anchor or signature. Later writes win where ranges overlap, which lets a
// test spoil a single byte after a helper has written a block.
class FirmwareImage {
public:
    FirmwareImage() : mem_(0x100000, 0) {}

    void put(uint32_t address, const Bytes& bytes) {
        // A failed ASSERT returns from put() only. The copy is skipped and the test is marked
        // failed, but the caller carries on with the image as it was.
        ASSERT_LE(address + bytes.size(), mem_.size());
        std::copy(bytes.begin(), bytes.end(), mem_.begin() + address);
    }

    // A version-2 entry point: "_DMI_" with length, address and BCD revision,
    // checksummed over its 15 bytes; optionally the "_SM_" point 16 bytes before.
    void smbiosEntry(uint32_t at, uint32_t table, uint16_t length, uint8_t bcd, bool with_sm = false,
                     uint8_t sm_major = 0, uint8_t sm_minor = 0) {
        // The structure count in bytes 12 and 13 is fixed at 1, though most tables here hold more.
        // Tests expect those later structures to be found, so a walk has to go by table length and
        // not by this count.
        Bytes e = {'_', 'D', 'M', 'I', '_', 0,
                   static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                   static_cast<uint8_t>(table), static_cast<uint8_t>(table >> 8),
                   static_cast<uint8_t>(table >> 16), static_cast<uint8_t>(table >> 24),
                   1, 0, bcd};
        uint8_t sum = 0;
        for (uint8_t b : e) sum = static_cast<uint8_t>(sum + b);
        // Byte 5 is still 0 while summing, so this value brings the 15 bytes to 0 modulo 256. A
        // sum ending in 0xDC gives 0x24; a sum of 0 gives 0x100, which the cast turns into 0.
        e[5] = static_cast<uint8_t>(0x100 - sum);
        put(at, e);
        // Needs an address of at least 16. Byte 4 of this point stays 0 and is not balanced, so it
        // supplies only a version, not a valid checksum of its own.
        if (with_sm) put(at - 16, {'_', 'S', 'M', '_', 0, 0x1F, sm_major, sm_minor});
    }

    // A whole SMBIOS table made of the given structures, with its entry point.
    void smbios(const Bytes& table, uint8_t bcd = 0x26) {
        put(kTableAddress, table);
        // The length field has 16 bits, so a table must stay below 64 KiB or the cast would cut
        // its size.
        smbiosEntry(0xF0100, kTableAddress, static_cast<uint16_t>(table.size()), bcd);
    }

    // A VPD block of the given length: signature, length, serial at 22 and
    // type-model at 40; byte 13 balances the 13..47 checksum unless told not to.
    void vpd(uint32_t at, const std::string& type_model, const std::string& serial, uint8_t length = 64,
             bool good_checksum = true) {
        // A block reaching past the image is written only as far as the image goes.
        size_t size = std::min<size_t>(length < 48 ? 48 : length, mem_.size() - at);
        Bytes b(size, 0);
        b[0] = 0xAA;
        b[1] = 0x55;
        b[2] = 'V';
        b[3] = 'P';
        b[4] = 'D';
        b[5] = length;
        // Text longer than 7 characters is cut and shorter text is padded with zero bytes, since
        // the fields have no terminator or length of their own.
        memcpy(&b[22], serial.data(), std::min<size_t>(serial.size(), 7));
        memcpy(&b[40], type_model.data(), std::min<size_t>(type_model.size(), 7));
        uint8_t sum = 0;
        for (int i = 14; i <= 47; ++i) sum = static_cast<uint8_t>(sum + b[i]);
        // With bytes 14 to 47 summed, this brings 13 to 47 to 0 modulo 256. The bad variant is off
        // by exactly one. Signature and length byte lie outside the sum, so changing the length
        // leaves the checksum valid.
        b[13] = static_cast<uint8_t>(0x100 - sum + (good_checksum ? 0 : 1));
        put(at, b);
    }

    // An existing file of the same name is replaced, so one image can be saved, changed and saved
    // again. The file lies in the caller's TempDir, which has to outlive the readers using the
    // path.
    std::string save(const TempDir& dir, const std::string& name = "mem.img") const {
        std::string path = dir.file(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(mem_.data()), static_cast<std::streamsize>(mem_.size()));
        return path;
    }

private:
    Bytes mem_;
};

// type, formatted length, handle, the rest of the formatted area, the strings
// and the closing NUL (two NULs when there are no strings).
Bytes structure(uint8_t type, const Bytes& formatted_rest, const std::vector<std::string>& strings) {
    // The length byte counts the 4 header bytes too, so a 4-byte rest gives 8. The strings come
    // after that length and are not counted. The handle is the same for each structure built here.
    Bytes s = {type, static_cast<uint8_t>(4 + formatted_rest.size()), 0x00, 0x01};
    s.insert(s.end(), formatted_rest.begin(), formatted_rest.end());
    for (const std::string& str : strings) {
        // An empty string would add a lone NUL, which reads as the end of the string set and hides
        // whatever follows. Leave a field out by giving it index 0 instead.
        s.insert(s.end(), str.begin(), str.end());
        s.push_back(0);
    }
    if (strings.empty()) s.push_back(0);
    s.push_back(0);
    return s;
}

// Type 1: manufacturer (4), product (5), version (6), serial (7).
Bytes systemInfo(uint8_t product, uint8_t serial, const std::vector<std::string>& strings) {
    // String numbers start at 1 and 0 means the field has no string. Manufacturer and version are
    // left at 0, so the first string can be the product.
    return structure(1, {0, product, 0, serial}, strings);
}
// Type 3: manufacturer (4), type (5), version (6), serial (7), asset tag (8).
Bytes enclosure(uint8_t serial, uint8_t asset, const std::vector<std::string>& strings) {
    return structure(3, {0, 0x17, 0, serial, asset}, strings);
}
// The single formatted byte is the number of strings, as a reader of type 11 expects it.
Bytes oem(const std::vector<std::string>& strings) {
    return structure(11, {static_cast<uint8_t>(strings.size())}, strings);
}
// Takes 16 bytes: 6 formatted, 8 of text and 2 NULs. It goes first in well-formed tables because
// offset 0 doubles as "not found", so a structure placed there could not be told from a missing
// one.
Bytes biosInfo() { return structure(0, {1, 2}, {"firmware"}); }
Bytes endOfTable() { return structure(127, {}, {}); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Removes the stamp from each line, so that tests can compare whole lines exactly.
std::vector<std::string> traceLines(TraceCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& l : capture.lines()) out.push_back(stripStamp(l));
    return out;
}

// Matches the entire line, so a longer message that merely contains the text does not count.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(KvoMemoryReader, ReadsTheImageAtAPhysicalAddress) {
    TempDir dir;
    FirmwareImage img;
    img.put(0xF0010, {0x11, 0x22, 0x33});
    KvoMemoryReader reader(img.save(dir));
    // Starts as zeros, so the comparison can succeed only if the bytes really came from the file.
    uint8_t buf[3] = {};
    ASSERT_TRUE(reader.read(0xF0010, 3, buf));
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x11, 0x22, 0x33}));
}

TEST(KvoMemoryReader, ReportsOpenAndReadFailures) {
    TempDir dir;
    FirmwareImage img;
    std::string path = img.save(dir);
    uint8_t buf[16];
    TraceCapture capture;
    EXPECT_FALSE(KvoMemoryReader(dir.file("missing")).read(0, 16, buf));
    EXPECT_TRUE(capture.contains("open failed\n"));
    capture.clear();
    // Starts 8 bytes before the end of the 1 MiB file and asks for 16, so the open works but the
    // read comes up short. A partial read has to count as failure.
    EXPECT_FALSE(KvoMemoryReader(path).read(0xFFFF8, 16, buf));
    EXPECT_TRUE(capture.contains("read failed\n"));
}

TEST(KvoMemoryReader, DefaultsToPhysicalMemory) {
    // Checks only the default setting; nothing is opened here.
    EXPECT_EQ(HsSettings().firmware_memory_path, "/dev/mem");
}

TEST(KvoBios, WalksTheStructureTable) {
    TempDir dir;
    FirmwareImage img;
    Bytes sys = systemInfo(1, 2, {"7042CR4", "KQ0ABCD"});
    img.smbios(cat({biosInfo(), sys, endOfTable()}));
    KvoBios bios(img.save(dir));
    ASSERT_TRUE(bios.hasTable());
    // With 16 bytes of BIOS information and 25 of system information, the structures start at
    // offsets 0, 16 and 41.
    uint32_t first = static_cast<uint32_t>(biosInfo().size());
    EXPECT_EQ(bios.nextStruct(0), first);
    // Passing -1 starts the search at the first structure. Any other offset is itself left out of
    // the search, which is why looking for type 1 from offset 16 finds nothing.
    EXPECT_EQ(bios.findNextStruct(-1, 1), first);
    EXPECT_EQ(bios.findNextStruct(static_cast<int>(first), 1), 0u);
    EXPECT_EQ(bios.findNextStruct(-1, 127), first + sys.size());
    // A structure at offset 0 reads as "not found".
    EXPECT_EQ(bios.findNextStruct(-1, 0), 0u);
    // The structure at 41 is the last one, and running out of structures is reported as 0.
    EXPECT_EQ(bios.nextStruct(static_cast<uint32_t>(first + sys.size())), 0u);
    EXPECT_EQ(bios.getSmbiosString(first, 1), "7042CR4");
    EXPECT_EQ(bios.getSmbiosString(first, 2), "KQ0ABCD");
    EXPECT_EQ(bios.getSmbiosString(first, 0), "");
    EXPECT_EQ(bios.getSmbiosString(first, 3), "");
    EXPECT_EQ(bios.getTypeModelSerial(), "7042CR4*KQ0ABCD");
}

// Entry point, table and VPD block written out byte by byte, checksums included.
TEST(KvoVPD, LiteralImage) {
    TempDir dir;
    FirmwareImage img;
    // The length is 0x15, or 21 bytes: a 6-byte structure without strings and a 15-byte type 1.
    // The entry sums to 0xDC modulo 256 without its checksum, hence the 0x24.
    img.put(0xF0020, {0x5F, 0x44, 0x4D, 0x49, 0x5F, 0x24, 0x15, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x26});
    img.put(0x80000, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                      0x01, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 'A', 'B', 0x00, 'C', 'D', 0x00, 0x00});
    // Saved before the VPD block is added, so the same SMBIOS data is first read alone and then
    // together with a block that takes precedence.
    std::string smbios_only = img.save(dir, "smbios.img");
    EXPECT_EQ(KvoVPD(smbios_only).getTypeModelSerial(), "AB*CD");

    Bytes block(48, 0);
    const uint8_t head[] = {0xAA, 0x55, 0x56, 0x50, 0x44, 0x30};
    memcpy(&block[0], head, sizeof head);
    memcpy(&block[22], "SERIAL1", 7);
    memcpy(&block[40], "MODEL01", 7);
    // Serial and model add up to 0x3C3, so 0x3D brings the sum to 0x400. Balancing at byte 47
    // while byte 13 stays 0 shows that the sum includes the last byte.
    block[47] = 0x3D;
    img.put(0xE8000, block);
    KvoVPD vpd(img.save(dir, "both.img"));
    EXPECT_EQ(vpd.getTypeModelSerial(), "MODEL01*SERIAL1");
    EXPECT_EQ(vpd.getLength(), 48);
}

TEST(KvoBios, VersionFromEntryPoints) {
    TempDir dir;
    {
        FirmwareImage img;
        // The revision byte holds one digit in each half: 0x27 means 2.7.
        img.smbios(cat({biosInfo(), endOfTable()}), 0x27);
        KvoBios bios(img.save(dir, "bcd.img"));
        EXPECT_EQ(bios.getMajorVersion(), 2);
        EXPECT_EQ(bios.getMinorVersion(), 7);
    }
    {
        FirmwareImage img;
        Bytes table = cat({biosInfo(), endOfTable()});
        img.put(kTableAddress, table);
        // The "_DMI_" point at 0xF0110 puts "_SM_" at 0xF0100. They disagree on purpose, 2.4
        // against 2.8, and the "_SM_" version is the one expected.
        img.smbiosEntry(0xF0110, kTableAddress, static_cast<uint16_t>(table.size()), 0x24, true, 2, 8);
        KvoBios bios(img.save(dir, "sm.img"));
        EXPECT_EQ(bios.getMajorVersion(), 2);
        EXPECT_EQ(bios.getMinorVersion(), 8);
        EXPECT_EQ(bios.getTableLength(), table.size());
    }
}

TEST(KvoBios, AnchorWithBadChecksumIsSkipped) {
    TempDir dir;
    FirmwareImage img;
    Bytes good = cat({biosInfo(), systemInfo(1, 2, {"GOOD", "S1"}), endOfTable()});
    Bytes bad = cat({biosInfo(), systemInfo(1, 2, {"BAD", "S2"}), endOfTable()});
    img.put(kTableAddress, good);
    img.put(kTableAddress + 0x1000, bad);
    // Both anchors point to complete tables and this one lies lower. If it were accepted, the
    // result would be BAD*S2.
    img.smbiosEntry(0xF0040, kTableAddress + 0x1000, static_cast<uint16_t>(bad.size()), 0x26);
    // Offset 5 of the entry is its checksum. The balanced value here is 0x03, so writing 0x01
    // breaks the sum.
    img.put(0xF0045, {0x01});  // spoils the first anchor's checksum
    img.smbiosEntry(0xF0200, kTableAddress, static_cast<uint16_t>(good.size()), 0x26);
    KvoBios bios(img.save(dir));
    EXPECT_EQ(bios.getTypeModelSerial(), "GOOD*S1");
}

// One table with the text it should give and one trace line that has to appear. The trace tells
// apart sources whose resulting text could look the same.
struct SmbiosCase {
    const char* name;
    Bytes table;
    const char* expected;
    const char* trace;
};

class SmbiosTextTest : public ::testing::TestWithParam<SmbiosCase> {};

TEST_P(SmbiosTextTest, GivesTypeModelSerial) {
    const SmbiosCase& c = GetParam();
    TempDir dir;
    FirmwareImage img;
    img.smbios(c.table);
    std::string path = img.save(dir);
    // Capturing starts before construction, so messages from loading the table are kept as well as
    // those from the query.
    TraceCapture capture;
    KvoBios bios(path);
    EXPECT_EQ(bios.getTypeModelSerial(), c.expected);
    EXPECT_TRUE(hasLine(traceLines(capture), c.trace)) << capture.text();
}

// The rows follow the order of preference. The model comes from type 1, then from matching OEM
// strings, joined with nothing between them. The serial comes from type 1, then the type 3 serial,
// then the asset tag. Without a model the result is empty even if a serial exists, as in noModel;
// without a serial the model stands alone with no "*". In shortSystemStructure the formatted area
// is 5 bytes long, so offset 5 already holds string text and must not be taken as the product
// index.
const SmbiosCase kSmbiosCases[] = {
    {"type1", cat({biosInfo(), systemInfo(1, 2, {"8141E1A", "KQ12345"}), endOfTable()}), "8141E1A*KQ12345",
     "Found mtms in type 1 structure"},
    {"type3Serial",
     cat({biosInfo(), systemInfo(1, 0, {"8141E1A"}), enclosure(1, 2, {"ENC0001", "ASSET01"}), endOfTable()}),
     "8141E1A*ENC0001", "Found mtms in type 3 structure"},
    // Product and serial empty, no type-3 serial: OEM model and the asset tag.
    {"oemAndAssetTag",
     cat({biosInfo(), systemInfo(0, 0, {}), enclosure(0, 1, {"ASSET01"}),
          oem({"Dell 7062-100", "Other text", "Dellmodel"}), endOfTable()}),
     "Dell 7062-100Dellmodel*ASSET01", "Found typemodel*assetnumber"},
    {"productIndexWithoutStrings", cat({biosInfo(), systemInfo(1, 2, {}), endOfTable()}), "",
     "Did not find the model, aborting"},
    {"onlyModel", cat({biosInfo(), systemInfo(1, 0, {"8141E1A"}), endOfTable()}), "8141E1A", "Only found typemodel"},
    {"onlyModelEmptyEnclosure", cat({biosInfo(), systemInfo(1, 0, {"8141E1A"}), enclosure(0, 0, {}), endOfTable()}),
     "8141E1A", "Only found typemodel"},
    {"noModel", cat({biosInfo(), enclosure(1, 0, {"ENC"}), oem({"Other"}), endOfTable()}), "",
     "Did not find the model, aborting"},
    // The formatted area ends before the product and serial fields.
    {"shortSystemStructure", cat({biosInfo(), structure(1, {1}, {"x"}), oem({"Dell Y"}), endOfTable()}), "Dell Y",
     "Only found typemodel"},
};

INSTANTIATE_TEST_SUITE_P(Tables, SmbiosTextTest, ::testing::ValuesIn(kSmbiosCases), CaseName());

TEST(KvoBios, NoTableGivesEmptyText) {
    TempDir dir;
    // The image is all zeros, so the scan finds no anchor.
    FirmwareImage img;
    std::string path = img.save(dir);
    TraceCapture capture;
    KvoBios bios(path);
    EXPECT_FALSE(bios.hasTable());
    EXPECT_EQ(bios.getTypeModelSerial(), "");
    EXPECT_TRUE(hasLine(traceLines(capture), "Didn't find mtms in BIOS!"));
}

TEST(KvoVPD, VpdBeatsSmbios) {
    TempDir dir;
    FirmwareImage img;
    img.smbios(cat({biosInfo(), systemInfo(1, 2, {"SMBIOSM", "SMBIOSS"}), endOfTable()}));
    img.vpd(0xE1230, "8141E1A", "KQ12345");
    std::string path = img.save(dir);
    TraceCapture capture;
    KvoVPD vpd(path);
    EXPECT_EQ(vpd.getTypeModelSerial(), "8141E1A*KQ12345");
    EXPECT_EQ(vpd.getLength(), 64);
    auto lines = traceLines(capture);
    EXPECT_TRUE(hasLine(lines, "Found VPD header at 0xE1230"));
    EXPECT_TRUE(hasLine(lines, "Found valid header checksum"));
    EXPECT_TRUE(hasLine(lines, "Reading VPD area"));
    // One multi-line match also fixes the order of these messages and that nothing is traced
    // between them.
    EXPECT_TRUE(capture.contains("VPD initialized successfully\nVPDTableLength = 64\n<- readVPD\n"));
}

TEST(KvoVPD, BadChecksumThenGoodOne) {
    TempDir dir;
    FirmwareImage img;
    img.vpd(0xE0100, "BADMODL", "BADSERL", 64, false);
    // The odd address requires a scan that moves byte by byte; steps of 2 or 16 would miss this
    // block.
    img.vpd(0xE0401, "8141E1A", "KQ12345");
    std::string path = img.save(dir);
    TraceCapture capture;
    KvoVPD vpd(path);
    EXPECT_EQ(vpd.getTypeModelSerial(), "8141E1A*KQ12345");
    auto lines = traceLines(capture);
    // A missing line gives the position lines.size(). As the checks form a strictly rising chain
    // and the last one requires a position below the size, they also prove that the four messages
    // are present.
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("Found VPD header at 0xE0100"), at("Invalid header checksum"));
    EXPECT_LT(at("Invalid header checksum"), at("Found VPD header at 0xE0401"));
    EXPECT_LT(at("Found VPD header at 0xE0401"), at("Found valid header checksum"));
    EXPECT_LT(at("Found valid header checksum"), static_cast<long>(lines.size()));
}

TEST(KvoVPD, NoBlockFallsBackToSmbios) {
    TempDir dir;
    FirmwareImage img;
    img.smbios(cat({biosInfo(), systemInfo(1, 2, {"SMBIOSM", "SMBIOSS"}), endOfTable()}));
    // The signature is there but the checksum is off by one, so the block must not hide the SMBIOS
    // data.
    img.vpd(0xE0100, "BADMODL", "BADSERL", 64, false);
    KvoVPD vpd(img.save(dir));
    EXPECT_FALSE(vpd.hasBlock());
    EXPECT_EQ(vpd.getTypeModelSerial(), "SMBIOSM*SMBIOSS");
}

TEST(KvoVPD, BlockTooShortOrPastTheAreaCountsAsNone) {
    TempDir dir;
    FirmwareImage img;
    // The type-model ends at byte 46, so a block needs at least 47 bytes to contain it. The helper
    // writes 48 bytes with a good checksum in both cases, which leaves the length byte as the only
    // reason to reject 46 and accept 47.
    img.vpd(0xE0100, "SHORTMD", "SHORTSR", 46);
    img.vpd(0xE0200, "8141E1A", "KQ12345", 47);
    std::string path = img.save(dir, "short.img");
    {
        TraceCapture capture;
        KvoVPD vpd(path);
        EXPECT_EQ(vpd.getTypeModelSerial(), "8141E1A*KQ12345");
        EXPECT_EQ(vpd.getLength(), 47);
    }
    // The last scanned offset, with a length reaching past the area's end.
    FirmwareImage end;
    // Exactly 48 bytes remain from here to the end of the area at 0x100000. The signature and
    // checksum are complete, but the stated 255 bytes would run to 0x1000CF.
    end.vpd(0xE0000 + 0x1FFD0, "ENDMODL", "ENDSERL", 0xFF);
    end.smbios(cat({biosInfo(), systemInfo(1, 2, {"SMBIOSM", "SMBIOSS"}), endOfTable()}));
    KvoVPD vpd(end.save(dir, "end.img"));
    EXPECT_FALSE(vpd.hasBlock());
    EXPECT_EQ(vpd.getTypeModelSerial(), "SMBIOSM*SMBIOSS");
    // The same block a little lower fits, and reads.
    FirmwareImage fits;
    // From 0xFFF00 a length of 0xFF ends at 0xFFFFF, one byte inside the area.
    fits.vpd(0xE0000 + 0x1FF00, "ENDMODL", "ENDSERL", 0xFF);
    EXPECT_EQ(KvoVPD(fits.save(dir, "fits.img")).getTypeModelSerial(), "ENDMODL*ENDSERL");
}

TEST(KvoVPD, MissingMemoryGivesEmptyText) {
    TempDir dir;
    TraceCapture capture;
    KvoVPD vpd(dir.file("no-such-memory"));
    EXPECT_EQ(vpd.getTypeModelSerial(), "");
    auto lines = traceLines(capture);
    // The failures are counted, not just looked for: one failed open must not end the attempt, and
    // there must be no further retries.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "open failed"), 2);
}

// Malformed tables must end the walk cleanly; the sanitizer build checks that
// nothing is read outside the buffers.
TEST(KvoBios, MalformedTablesEndCleanly) {
    // No result is compared for these tables; the calls only have to return. Most break off inside
    // a structure or refer to strings that do not exist.
    const Bytes cases[] = {
        {},                                                  // empty table
        {0x01},                                              // one byte
        {0x01, 0x02, 0x00, 0x00, 0x00, 0x00},                // formatted length below 4
        {0x01, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00},          // formatted area past the end
        {0x01, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 'A', 'B', 'C'},  // unterminated string
        cat({biosInfo(), {0x01, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 'A', 0x00, 'B'}}),
        cat({biosInfo(), structure(11, {0xFF}, {"Dell A", "Dell B"})}),  // count beyond the strings
        cat({biosInfo(), {0x0B, 0x05, 0x00, 0x01, 0xFF, 'D', 'e', 'l', 'l'}}),
        cat({biosInfo(), {0x03, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x09, 'x', 0x00, 0x00}}),
    };
    TempDir dir;
    TraceCapture capture;
    for (const Bytes& table : cases) {
        FirmwareImage img;
        img.smbios(table);
        KvoBios bios(img.save(dir));
        bios.getTypeModelSerial();
        // Goes on to one byte past the end offset, and also lands in the middle of structures,
        // where text gets read as header bytes.
        for (uint32_t off = 0; off < table.size() + 2; ++off) {
            bios.nextStruct(off);
            bios.findNextStruct(static_cast<int>(off), 1);
            for (uint8_t idx = 0; idx < 4; ++idx) bios.getSmbiosString(off, idx);
        }
        // A negative start other than -1 must be handled too.
        bios.findNextStruct(-2, 1);
    }

    // Random tables, rewritten in place in one image.
    FirmwareImage img;
    // The entry point is written once. Its checksum covers only its own 15 bytes, so replacing the
    // 600 table bytes in the file leaves it valid.
    img.smbiosEntry(0xF0100, kTableAddress, 600, 0x26);
    std::string path = img.save(dir, "fuzz.img");
    // A fixed seed makes a failing round repeatable. Table contents and string indexes draw from
    // the same sequence, so adding or removing a call changes the data of later rounds.
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        Bytes table(600);
        for (uint8_t& b : table) {
            uint32_t r = rng();
            // About three bytes in four become 0 to 15, which gives plausible types, short
            // lengths, string numbers and many NULs. The rest take any value. Uniform bytes would
            // end most walks almost at once.
            b = (r & 0x300) ? static_cast<uint8_t>(r & 0x0F) : static_cast<uint8_t>(r >> 16);
        }
        {
            // Opening for both input and output keeps the rest of the file; output alone would
            // truncate it. The inner block closes the stream, so the data is in the file before
            // the reader opens it.
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(kTableAddress);
            f.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
        }
        KvoBios bios(path);
        // Holds for any table contents, since the table is located through the entry point alone.
        ASSERT_TRUE(bios.hasTable());
        bios.getTypeModelSerial();
        for (uint32_t off = 0; off < 602; off += 7) {
            bios.nextStruct(off);
            bios.findNextStruct(static_cast<int>(off), 3);
            bios.getSmbiosString(off, static_cast<uint8_t>(rng()));
        }
    }

    // Random VPD areas full of signatures.
    FirmwareImage vimg;
    std::string vpath = vimg.save(dir, "vfuzz.img");
    for (int round = 0; round < 20; ++round) {
        // Covers 0xE0000 to 0xFFFFF, so the SMBIOS area is random as well.
        Bytes area(0x20000);
        for (uint8_t& b : area) b = static_cast<uint8_t>(rng());
        for (int k = 0; k < 200; ++k) {
            // The highest start is 0x1FFFA, which leaves room for the 5 signature bytes.
            uint32_t at = rng() % (0x20000 - 5);
            const uint8_t sig[] = {0xAA, 0x55, 'V', 'P', 'D'};
            memcpy(&area[at], sig, 5);
        }
        {
            std::fstream f(vpath, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(0xE0000);
            f.write(reinterpret_cast<const char*>(area.data()), static_cast<std::streamsize>(area.size()));
        }
        KvoVPD vpd(vpath);
        std::string t = vpd.getTypeModelSerial();
        // A random block passes the checksum about once in 256 tries, so with 200 signatures many
        // rounds can reach the accepting path. The limit is 7 characters, the "*" and 7 more.
        EXPECT_LE(t.size(), 15u);
    }
}

TEST(KvoBios, TableAddressOutsideMemoryMeansNoTable) {
    TempDir dir;
    FirmwareImage img;
    // The entry point itself is valid, so the failure comes from reading the table. Address plus
    // length exceeds 32 bits and would wrap to 0x100, so the sum must not be trusted to stay in
    // range.
    img.smbiosEntry(0xF0100, 0xFFFFFF00u, 0x200, 0x26);
    std::string path = img.save(dir);
    TraceCapture capture;
    KvoBios bios(path);
    EXPECT_FALSE(bios.hasTable());
    EXPECT_TRUE(capture.contains("read failed\n"));
    EXPECT_EQ(bios.getTypeModelSerial(), "");
}

// The class-wide MTMS, read through the settings' memory path.
class ConsoleMtms : public ::testing::Test {
protected:
    // The text is kept in a static member, so one left by an earlier test would stop this one from
    // reading its own image.
    void SetUp() override {
        saved_ = hsSettings().firmware_memory_path;
        reset();
    }
    void TearDown() override {
        hsTestSettings().firmware_memory_path = saved_;
        reset();
    }
    static void reset() {
        // The text is a C allocation and is released with free(). Setting the pointer to null
        // makes the next getKvoMTMS() read the firmware again.
        free(HsMain::s_kvo_mtms);
        HsMain::s_kvo_mtms = nullptr;
    }
    // The path is set before the cached text is dropped, and the capture is cleared last, so it
    // holds only what this read prints. Returning a std::string copies the text, which stays valid
    // after the next reset() frees the buffer.
    std::string mtmsFrom(const FirmwareImage& img, TraceCapture& capture) {
        hsTestSettings().firmware_memory_path = img.save(dir_);
        reset();
        capture.clear();
        return HsMain::getKvoMTMS();
    }

    TempDir dir_;
    std::string saved_;
};

TEST_F(ConsoleMtms, ReadsOnceAndPrintsIt) {
    FirmwareImage img;
    img.vpd(0xE1230, "8141E1A", "KQ12345");
    TraceCapture capture;
    EXPECT_STREQ(mtmsFrom(img, capture).c_str(), "8141E1A*KQ12345");
    EXPECT_TRUE(capture.contains("the mtms is 8141E1A*KQ12345\n"));
    // Later calls keep the text even when the firmware changes.
    hsTestSettings().firmware_memory_path = dir_.file("gone");
    capture.clear();
    EXPECT_STREQ(HsMain::getKvoMTMS(), "8141E1A*KQ12345");
    EXPECT_EQ(capture.text(), "");
}

struct ShapeCase {
    const char* product;
    const char* serial;
    const char* expected;
};

TEST_F(ConsoleMtms, BracketShaping) {
    // The text between the last "[" and a "]" after it replaces the whole model part, while the
    // serial after "*" is kept. "A [x] B [7042CR5]-" therefore gives 7042CR5. Without such a pair
    // the text stays unchanged.
    const ShapeCase cases[] = {
        {"Console [7042CR4]", "KQ0ABCD", "7042CR4*KQ0ABCD"},
        {"A [x] B [7042CR5]-", "KQ1", "7042CR5*KQ1"},
        {"Console [7042CR6]", "", "7042CR6"},           // no "*": the model alone
        {"Console ]7042CR7[", "KQ2", "Console ]7042CR7[*KQ2"},  // "]" before "[": no brackets
        {"Console [7042CR8", "KQ3", "Console [7042CR8*KQ3"},
        {"Console 7042CR9]", "KQ4", "Console 7042CR9]*KQ4"},
    };
    for (const ShapeCase& c : cases) {
        FirmwareImage img;
        std::vector<std::string> strings = {c.product};
        uint8_t serial_index = 0;
        // For an empty serial the index stays 0 and no string is added, so the text has no "*".
        if (*c.serial) {
            strings.push_back(c.serial);
            serial_index = 2;
        }
        img.smbios(cat({biosInfo(), systemInfo(1, serial_index, strings), endOfTable()}));
        TraceCapture capture;
        EXPECT_EQ(mtmsFrom(img, capture), c.expected) << c.product;
    }
}

TEST_F(ConsoleMtms, CutAt79Characters) {
    FirmwareImage img;
    // The full text would be 107 characters: 100 of model, the "*" and 6 of serial. The cut keeps
    // the first 79, so separator and serial are lost entirely.
    std::string product(100, 'M');
    img.smbios(cat({biosInfo(), systemInfo(1, 2, {product, "SERIAL"}), endOfTable()}));
    TraceCapture capture;
    EXPECT_EQ(mtmsFrom(img, capture), std::string(79, 'M'));
}

TEST_F(ConsoleMtms, MissingMemoryGivesEmptyText) {
    hsTestSettings().firmware_memory_path = dir_.file("no-such-memory");
    TraceCapture capture;
    // This first call does the reading. A failed read still leaves an allocated empty text, so
    // callers get a valid C string and not null.
    ASSERT_NE(HsMain::getKvoMTMS(), nullptr);
    EXPECT_STREQ(HsMain::getKvoMTMS(), "");
    EXPECT_NE(HsMain::s_kvo_mtms, nullptr);
    EXPECT_TRUE(capture.contains("open failed\n"));
    EXPECT_TRUE(capture.contains("the mtms is \n"));
}

TEST_F(ConsoleMtms, SetterAllocatesAndCuts) {
    hsTestSettings().firmware_memory_path = dir_.file("no-such-memory");
    // The fixture has reset the pointer to null, so the setter must allocate by itself without an
    // earlier getKvoMTMS().
    HsMain::setKvoMTMS("7042CR4*KQ0ABCD");
    ASSERT_NE(HsMain::s_kvo_mtms, nullptr);
    TraceCapture capture;
    EXPECT_STREQ(HsMain::getKvoMTMS(), "7042CR4*KQ0ABCD");
    EXPECT_EQ(capture.text(), "");  // the firmware is not read once a text is set
    // The temporary string is gone after this statement, so the setter has to copy the text and
    // not keep the pointer.
    HsMain::setKvoMTMS(std::string(120, 'x').c_str());
    EXPECT_EQ(std::string(HsMain::getKvoMTMS()), std::string(79, 'x'));
    HsMain::setKvoMTMS("");
    EXPECT_STREQ(HsMain::getKvoMTMS(), "");
}

}  // namespace
