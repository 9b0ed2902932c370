/*
 * Cuts the agent's byte stream into report frames and turns each report into one line of text and
 * back. A frame is 30 header bytes, a 32-byte head and three strings whose sizes stand in the
 * head. cutReports leaves an unfinished frame in the buffer for its next call, while encodeReport
 * and decodeReport carry whole reports as five fields parted by spaces.
 */
#include "AgentReport.h"

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>

namespace {

std::string hex(const std::string& bytes) {
    // An empty field would vanish between the spaces of a line and shift the ones after it, so it
    // is written as "-", which unhex turns back into nothing.
    if (bytes.empty()) return "-";
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

bool unhex(const std::string& text, std::string* out) {
    out->clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) out->push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return true;
}

}  // namespace

uint32_t ipNumber(const std::string& dotted) {
    struct in_addr in;
    if (inet_pton(AF_INET, dotted.c_str(), &in) != 1) return 0;
    return ntohl(in.s_addr);
}

std::string AgentReport::brief() const {
    char text[128];
    snprintf(text, sizeof text, "%d/%d/%d %08x %08x ", action(), type(), role(), ipA(), ipB());
    return text + mtmsText();
}

std::vector<AgentReport> cutReports(std::string& buffer, std::string* error) {
    std::vector<AgentReport> out;
    for (;;) {
        if (buffer.size() < 30) return out;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(buffer.data());
        // The length is little-endian and counts what follows the header: bytes 2c 01 mean 300, so
        // the whole frame takes 330.
        size_t length = static_cast<size_t>(b[6] | b[7] << 8);
        if (b[4] != 0xA0 || b[5] != 0xEE || length < 32) {
            *error = "not a report: major " + std::to_string(b[4]) + " minor " + std::to_string(b[5]) + " length " +
                     std::to_string(length);
            return out;
        }
        if (buffer.size() < 30 + length) return out;
        AgentReport r;
        r.header.assign(b, b + 30);
        r.head.assign(b + 30, b + 62);
        size_t lens[3] = {AgentReport::le32(r.head, 16), AgentReport::le32(r.head, 20), AgentReport::le32(r.head, 24)};
        // Strings of 10, 3 and 4 bytes need a header length of 32 + 17 = 49. On a mismatch the
        // frame stays in the buffer, so the caller has to drop it or meet the same error again.
        if (32 + lens[0] + lens[1] + lens[2] != length) {
            *error = "string lengths do not add up to the header length";
            return out;
        }
        size_t at = 62;
        std::string* strings[3] = {&r.mtms, &r.p1, &r.p2};
        for (int i = 0; i < 3; ++i) {
            strings[i]->assign(buffer, at, lens[i]);
            at += lens[i];
        }
        buffer.erase(0, 30 + length);
        out.push_back(r);
    }
}

std::string encodeReport(const AgentReport& r) {
    return hex(std::string(r.header.begin(), r.header.end())) + " " + hex(std::string(r.head.begin(), r.head.end())) +
           " " + hex(r.mtms) + " " + hex(r.p1) + " " + hex(r.p2);
}

bool decodeReport(const std::string& line, AgentReport* out) {
    std::istringstream in(line);
    std::string f[5];
    for (std::string& field : f)
        if (!(in >> field)) return false;
    std::string header, head;
    // The accessors of AgentReport index these two blocks unchecked, so only the exact sizes are
    // let through.
    if (!unhex(f[0], &header) || !unhex(f[1], &head) || header.size() != 30 || head.size() != 32) return false;
    out->header.assign(header.begin(), header.end());
    out->head.assign(head.begin(), head.end());
    return unhex(f[2], &out->mtms) && unhex(f[3], &out->p1) && unhex(f[4], &out->p2);
}
