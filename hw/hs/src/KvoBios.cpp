// The console's firmware tables. Every byte read here is outside input: a
// damaged or hostile table must end the walk, never the server.
#include "KvoBios.h"

#include <cstring>

#include "hs_util.h"

namespace {

// Where the firmware keeps its tables in physical memory.
constexpr uint32_t SMBIOS_AREA_ADDRESS = 0xF0000;
constexpr uint32_t SMBIOS_AREA_LENGTH = 0x10000;
constexpr uint32_t SMBIOS_ANCHOR_LIMIT = 0xFFF1;  // an entry point needs 15 bytes
constexpr uint32_t VPD_AREA_ADDRESS = 0xE0000;
constexpr uint32_t VPD_AREA_LENGTH = 0x20000;
// The last offset tried is 0x1FFD0, and 48 bytes from there end exactly at 0x20000.
constexpr uint32_t VPD_SCAN_LIMIT = 0x1FFD1;      // the checksummed header needs 48 bytes

// VPD block layout.
constexpr uint32_t VPD_LENGTH_OFFSET = 5;
constexpr uint32_t VPD_CHECKSUM_FIRST = 13;
constexpr uint32_t VPD_CHECKSUM_LAST = 47;
constexpr uint32_t VPD_SERIAL_OFFSET = 22;
constexpr uint32_t VPD_TYPE_MODEL_OFFSET = 40;
constexpr uint32_t VPD_FIELD_LENGTH = 7;
// 40 + 7 = 47, the end of the type-model field; the serial field ends earlier, at 29.
constexpr uint32_t VPD_MIN_LENGTH = VPD_TYPE_MODEL_OFFSET + VPD_FIELD_LENGTH;

// SMBIOS structures and fields.
constexpr uint8_t SMBIOS_TYPE_SYSTEM = 1;
constexpr uint8_t SMBIOS_TYPE_ENCLOSURE = 3;
constexpr uint8_t SMBIOS_TYPE_OEM_STRINGS = 11;
constexpr uint32_t SYSTEM_PRODUCT_NAME = 5;
constexpr uint32_t SYSTEM_SERIAL_NUMBER = 7;
constexpr uint32_t ENCLOSURE_SERIAL_NUMBER = 7;
constexpr uint32_t ENCLOSURE_ASSET_TAG = 8;
constexpr uint32_t OEM_STRING_COUNT = 4;
// A structure header (type, length, handle) is four bytes; anything shorter
// cannot be a structure and ends the walk.
constexpr uint8_t SMBIOS_MIN_FORMATTED_LENGTH = 4;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint8_t byteSum(const uint8_t* p, uint32_t count) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    return sum;
}

// A fixed-width text field; a NUL ends it early.
std::string fixedField(const uint8_t* p, uint32_t width) {
    const char* text = reinterpret_cast<const char*>(p);
    return std::string(text, strnlen(text, width));
}

}  // namespace

KvoMemoryReader::KvoMemoryReader(const std::string& source) : m_source(source) {}

bool KvoMemoryReader::error(const char* text) {
    hs_trace("%s", text);
    m_fin.close();
    return false;
}

// Opens and closes the source on every call. True means that buffer, which must have room for
// length bytes, was filled completely; after a failure its contents must not be used. A length of
// 0 succeeds if the source opens.
bool KvoMemoryReader::read(uint32_t address, uint32_t length, uint8_t* buffer) {
    m_fin.clear();
    m_fin.open(m_source, std::ios::in | std::ios::binary);
    if (!m_fin.is_open()) return error("open failed\n");
    m_fin.seekg(static_cast<std::streamoff>(address), std::ios::beg);
    if (!m_fin) return error("seekg failed\n");
    m_fin.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(length));
    if (!m_fin || m_fin.gcount() != static_cast<std::streamsize>(length)) return error("read failed\n");
    m_fin.close();
    return true;
}

// The result of readSmBios is ignored: after a failure m_bios stays null and the lookups return 0
// or an empty string.
KvoBios::KvoBios(const std::string& memory_source)
    : m_memorySource(memory_source), m_majorVersion(0), m_minorVersion(0), m_biosLength(0) {
    readSmBios();
}

// Reads twice: first the firmware area to find the anchor, then the table at the address the
// anchor holds. m_bios and m_biosLength are set only after the second read succeeds, while the
// version numbers stay even if it fails.
bool KvoBios::readSmBios() {
    KvoMemoryReader reader(m_memorySource);
    std::unique_ptr<uint8_t[]> area(new uint8_t[SMBIOS_AREA_LENGTH]);
    if (!reader.read(SMBIOS_AREA_ADDRESS, SMBIOS_AREA_LENGTH, area.get())) return false;

    const uint8_t* anchor = nullptr;
    for (uint32_t i = 0; i < SMBIOS_ANCHOR_LIMIT; i += 16) {
        const uint8_t* p = area.get() + i;
        if (memcmp(p, "_DMI_", 5) != 0 || byteSum(p, 15) != 0) continue;
        anchor = p;
        // One nibble each: 0x27 means version 2.7.
        m_majorVersion = static_cast<uint8_t>(p[14] >> 4);
        m_minorVersion = static_cast<uint8_t>(p[14] & 0x0F);
        // An _SM_ entry point just before the anchor gives the version in whole bytes, which
        // replace the nibbles. The test on i keeps p - 16 inside the area.
        if (i > 16 && memcmp(p - 16, "_SM_", 4) == 0) {
            m_majorVersion = p[-16 + 6];
            m_minorVersion = p[-16 + 7];
        }
        break;
    }
    if (anchor == nullptr) return false;

    uint16_t length = le16(anchor + 6);
    uint32_t address = le32(anchor + 8);
    // A table of length 0 gets a one-byte buffer; m_bios is then set, and the lookups stop at
    // their length checks.
    std::unique_ptr<uint8_t[]> table(new uint8_t[length ? length : 1]);
    if (!reader.read(address, length, table.get())) return false;
    m_biosLength = length;
    m_bios = std::move(table);
    return true;
}

// A field beyond the structure's own length reads as 0, so a short structure's strings are not
// taken for fields. As a string number, 0 makes getSmbiosString return an empty string.
uint8_t KvoBios::formattedByte(uint32_t offset, uint32_t field) const {
    if (!m_bios || offset + 1 >= m_biosLength) return 0;
    uint8_t formatted = m_bios[offset + 1];
    if (field >= formatted || offset + field >= m_biosLength) return 0;
    return m_bios[offset + field];
}

// Returns 0 when nothing follows, an offset no next structure can have. With 8 formatted bytes at
// offset 0 and the one string AB, the two NULs are at 10 and 11 and the next structure is at 12.
uint32_t KvoBios::nextStruct(uint32_t offset) const {
    if (!m_bios || offset + 1 >= m_biosLength) return 0;
    uint8_t formatted = m_bios[offset + 1];
    if (formatted < SMBIOS_MIN_FORMATTED_LENGTH) return 0;
    // The string set ends with two NUL bytes; a structure without strings has
    // just the two.
    for (uint32_t p = offset + formatted; p + 1 < m_biosLength; ++p) {
        if (m_bios[p] == 0 && m_bios[p + 1] == 0) {
            uint32_t next = p + 2;
            return next < m_biosLength ? next : 0;
        }
    }
    return 0;
}

// A start of -1 begins with the first structure; otherwise start is a structure's offset and the
// search begins after it. The loop ends because nextStruct either moves forward or returns 0.
uint32_t KvoBios::findNextStruct(int start, uint8_t type) const {
    if (!m_bios || start < -1) return 0;
    uint32_t offset = 0;
    if (start != -1) {
        offset = nextStruct(static_cast<uint32_t>(start));
        if (offset == 0) return 0;
    }
    for (;;) {
        if (offset + 1 >= m_biosLength || m_bios[offset + 1] < SMBIOS_MIN_FORMATTED_LENGTH) return 0;
        if (m_bios[offset] == type) return offset;
        offset = nextStruct(offset);
        if (offset == 0) return 0;
    }
}

// String numbers start at 1. With AB and CD in the set, index 2 skips AB and its NUL and returns
// CD; index 3 meets the closing NUL and returns an empty string.
std::string KvoBios::getSmbiosString(uint32_t offset, uint8_t index) const {
    if (index < 1 || !m_bios || offset + 1 >= m_biosLength) return std::string();
    uint8_t formatted = m_bios[offset + 1];
    if (formatted < SMBIOS_MIN_FORMATTED_LENGTH) return std::string();
    uint32_t p = offset + formatted;
    for (uint8_t i = 1;; ++i) {
        if (p >= m_biosLength || m_bios[p] == 0) return std::string();  // the set ended first
        uint32_t end = p;
        while (end < m_biosLength && m_bios[end] != 0) ++end;
        if (end >= m_biosLength) return std::string();  // unterminated at the table's end
        if (i == index) return std::string(reinterpret_cast<const char*>(&m_bios[p]), end - p);
        p = end + 1;
    }
}

// Takes the model from the system structure, or else joins the OEM strings that have the tested
// prefix. The serial comes from the system structure, then the enclosure's serial number, then its
// asset tag. Model ABCD and serial 123 give ABCD*123; no serial gives the model alone, no model an
// empty string.
std::string KvoBios::getTypeModelSerial() const {
    if (!m_bios) {
        hs_trace("Didn't find mtms in BIOS!");
        return std::string();
    }

    uint32_t system = findNextStruct(-1, SMBIOS_TYPE_SYSTEM);
    std::string model;
    if (system != 0) model = getSmbiosString(system, formattedByte(system, SYSTEM_PRODUCT_NAME));
    if (model.empty()) {
        uint32_t oem = findNextStruct(-1, SMBIOS_TYPE_OEM_STRINGS);
        if (oem != 0) {
            uint8_t count = formattedByte(oem, OEM_STRING_COUNT);
            // i is wider than a byte because with a count of 255 a uint8_t would wrap to 0 and the
            // loop would not end.
            for (unsigned i = 1; i <= count; ++i) {
                std::string text = getSmbiosString(oem, static_cast<uint8_t>(i));
                if (text.compare(0, 4, "Dell") == 0) model += text;
            }
        }
    }
    if (model.empty()) {
        hs_trace("Did not find the model, aborting");
        return std::string();
    }

    std::string serial;
    if (system != 0) serial = getSmbiosString(system, formattedByte(system, SYSTEM_SERIAL_NUMBER));
    if (!serial.empty()) {
        hs_trace("Found mtms in type 1 structure");
    } else {
        uint32_t enclosure = findNextStruct(-1, SMBIOS_TYPE_ENCLOSURE);
        if (enclosure != 0) {
            serial = getSmbiosString(enclosure, formattedByte(enclosure, ENCLOSURE_SERIAL_NUMBER));
            if (!serial.empty()) {
                hs_trace("Found mtms in type 3 structure");
            } else {
                serial = getSmbiosString(enclosure, formattedByte(enclosure, ENCLOSURE_ASSET_TAG));
                if (!serial.empty()) hs_trace("Found typemodel*assetnumber");
            }
        }
    }
    if (serial.empty()) {
        hs_trace("Only found typemodel");
        return model;
    }
    return model + "*" + serial;
}

// m_bios is built from the same source before readVPD runs, so the fallback has been prepared
// whether or not a VPD block is found.
KvoVPD::KvoVPD(const std::string& memory_source)
    : m_memorySource(memory_source), m_vpdLength(0), m_bios(memory_source) {
    readVPD();
}

// Tries every offset in turn, without assuming that the signature is aligned. A candidate with a
// wrong checksum or length is passed over and the scan goes on; the first good one is copied,
// since area is freed on return.
bool KvoVPD::readVPD() {
    KvoMemoryReader reader(m_memorySource);
    std::unique_ptr<uint8_t[]> area(new uint8_t[VPD_AREA_LENGTH]);
    if (!reader.read(VPD_AREA_ADDRESS, VPD_AREA_LENGTH, area.get())) return false;

    static const uint8_t signature[] = {0xAA, 0x55, 'V', 'P', 'D'};
    for (uint32_t i = 0; i < VPD_SCAN_LIMIT; ++i) {
        const uint8_t* p = area.get() + i;
        if (memcmp(p, signature, sizeof signature) != 0) continue;
        hs_trace("Found VPD header at 0x%X", VPD_AREA_ADDRESS + i);
        // Bytes 13 to 47 inclusive, 35 in all, must add up to 0 modulo 256.
        if (byteSum(p + VPD_CHECKSUM_FIRST, VPD_CHECKSUM_LAST - VPD_CHECKSUM_FIRST + 1) != 0) {
            hs_trace("Invalid header checksum");
            continue;
        }
        hs_trace("Found valid header checksum");
        uint8_t length = p[VPD_LENGTH_OFFSET];
        // The fields must lie within the block and the block within the area.
        if (length < VPD_MIN_LENGTH || i + length > VPD_AREA_LENGTH) {
            hs_trace("Invalid VPD block length %u", static_cast<unsigned>(length));
            continue;
        }
        hs_trace("Reading VPD area");
        m_vpdLength = length;
        m_vpd.reset(new uint8_t[length]);
        memcpy(m_vpd.get(), p, length);
        hs_trace("VPD initialized successfully\nVPDTableLength = %d\n<- readVPD", static_cast<int>(m_vpdLength));
        return true;
    }
    return false;
}

// A VPD block wins over the SMBIOS data. Type-model 1234567 and serial AB12 followed by a NUL give
// 1234567*AB12.
std::string KvoVPD::getTypeModelSerial() const {
    if (!m_vpd) return m_bios.getTypeModelSerial();
    return fixedField(&m_vpd[VPD_TYPE_MODEL_OFFSET], VPD_FIELD_LENGTH) + "*" +
           fixedField(&m_vpd[VPD_SERIAL_OFFSET], VPD_FIELD_LENGTH);
}
