// The agent's reports as the server receives them, cut from the byte stream
// at the offsets of the report format (never through the shared struct).
#ifndef TESTS_KORV_AGENT_REPORT_H
#define TESTS_KORV_AGENT_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

struct AgentReport {
    std::vector<uint8_t> header;  // the 30 header bytes
    std::vector<uint8_t> head;    // the 32 bytes of the record head
    std::string mtms, p1, p2;     // as sent, terminating NUL included

    uint32_t bop() const { return le32(header, 0); }
    uint8_t major() const { return header[4]; }
    uint8_t minor() const { return header[5]; }
    uint16_t length() const { return static_cast<uint16_t>(header[6] | header[7] << 8); }
    uint32_t vport() const { return le32(header, 8); }
    uint16_t u() const { return static_cast<uint16_t>(header[12] | header[13] << 8); }
    std::vector<uint8_t> correlator() const { return {header.begin() + 14, header.end()}; }

    int action() const { return head[0]; }
    int type() const { return head[1]; }
    int role() const { return head[2]; }
    int mgr() const { return head[3]; }
    uint32_t rsvd1() const { return le32(head, 4); }
    uint32_t ipA() const { return le32(head, 8); }
    uint32_t ipB() const { return le32(head, 12); }
    uint32_t mtmsLen() const { return le32(head, 16); }
    uint32_t currLen() const { return le32(head, 20); }
    uint32_t newLen() const { return le32(head, 24); }
    uint32_t rsvd2() const { return le32(head, 28); }
    // The MTMS text without its NUL.
    std::string mtmsText() const { return mtms.substr(0, mtms.find('\0')); }

    // "action/type/role ip_a ip_b mtms", for messages and comparisons.
    std::string brief() const;

    static uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    }
};

// Cuts the whole reports at the front of buffer off it; a frame that is no
// report sets error and stops.
std::vector<AgentReport> cutReports(std::string& buffer, std::string* error);

// One line of hex fields, and back.
std::string encodeReport(const AgentReport& r);
bool decodeReport(const std::string& line, AgentReport* out);

// "10.9.9.9" as the host-order number of the head.
uint32_t ipNumber(const std::string& dotted);

#endif
