// The console's firmware tables in physical memory: the SMBIOS structure table
// and the BIOS vital-product-data block, read once to learn the console's
// machine type-model*serial.
#ifndef KVO_BIOS_H
#define KVO_BIOS_H

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "HsSettings.h"

// Reads bytes of physical memory; the source is a file so that a memory image
// can stand in for the real thing.
class KvoMemoryReader {
public:
    explicit KvoMemoryReader(const std::string& source = hsSettings().firmware_memory_path);
    virtual ~KvoMemoryReader() = default;

    // Opens the source for each read and closes it afterwards.
    bool read(uint32_t address, uint32_t length, uint8_t* buffer);

private:
    bool error(const char* text);

    std::string m_source;
    std::ifstream m_fin;
};

class KvoBios {
public:
    explicit KvoBios(const std::string& memory_source = hsSettings().firmware_memory_path);
    virtual ~KvoBios() = default;
    KvoBios(const KvoBios&) = delete;
    KvoBios& operator=(const KvoBios&) = delete;

    bool readSmBios();
    // Structure walk over the table; offsets are table offsets, 0 also means
    // "none".
    uint32_t nextStruct(uint32_t offset) const;
    uint32_t findNextStruct(int start, uint8_t type) const;
    std::string getSmbiosString(uint32_t offset, uint8_t index) const;

    uint8_t getMajorVersion() const { return m_majorVersion; }
    uint8_t getMinorVersion() const { return m_minorVersion; }
    uint16_t getTableLength() const { return m_biosLength; }
    bool hasTable() const { return m_bios != nullptr; }

    std::string getTypeModelSerial() const;

private:
    // A byte of a structure's formatted area; 0 when the area is shorter.
    uint8_t formattedByte(uint32_t offset, uint32_t field) const;

    std::string m_memorySource;
    uint8_t m_majorVersion;
    uint8_t m_minorVersion;
    uint16_t m_biosLength;
    std::unique_ptr<uint8_t[]> m_bios;
};

class KvoVPD {
public:
    explicit KvoVPD(const std::string& memory_source = hsSettings().firmware_memory_path);
    virtual ~KvoVPD() = default;
    KvoVPD(const KvoVPD&) = delete;
    KvoVPD& operator=(const KvoVPD&) = delete;

    bool readVPD();
    // The VPD block's text, or the SMBIOS text when the firmware has no block.
    std::string getTypeModelSerial() const;

    bool hasBlock() const { return m_vpd != nullptr; }
    uint8_t getLength() const { return m_vpdLength; }

private:
    std::string m_memorySource;
    std::unique_ptr<uint8_t[]> m_vpd;
    uint8_t m_vpdLength;
    KvoBios m_bios;
};

#endif
