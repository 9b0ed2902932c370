/*
 * Builds the bytes of an agent report from plain fields, then wraps them as a frame or as a
 * Message. The steps build on each other: the payload is the head plus the strings, the frame
 * takes a finished payload, and the message takes its header from the encoded frame.
 */
#include "AgentReports.h"

#include <cstring>

#include "Message.h"

namespace {

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An empty string adds no bytes, not even a NUL, to agree with lengthOf: "abc" adds 4 bytes and
// has length 4, "" adds none and has length 0.
void putString(std::vector<uint8_t>& out, const std::string& text) {
    if (text.empty()) return;
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

uint32_t lengthOf(const std::string& text) { return text.empty() ? 0 : static_cast<uint32_t>(text.size() + 1); }

}  // namespace

std::vector<uint8_t> agentReportHead(uint8_t action, uint8_t type, uint8_t role, uint8_t mgr, uint32_t ip_a,
                                     uint32_t ip_b, uint32_t mtms_len, uint32_t curr_len, uint32_t new_len) {
    std::vector<uint8_t> out = {action, type, role, mgr};
    putLe32(out, 0);
    putLe32(out, ip_a);
    putLe32(out, ip_b);
    putLe32(out, mtms_len);
    putLe32(out, curr_len);
    putLe32(out, new_len);
    putLe32(out, 0);
    return out;
}

std::vector<uint8_t> agentReportPayload(const AgentReportFields& s) {
    std::vector<uint8_t> out = agentReportHead(s.action, s.type, s.role, s.mgr, s.ip_a, s.ip_b, lengthOf(s.mtms),
                                               lengthOf(s.pwd1), lengthOf(s.pwd2));
    putString(out, s.mtms);
    putString(out, s.pwd1);
    putString(out, s.pwd2);
    return out;
}

HsFrame agentReportFrame(const std::vector<uint8_t>& payload) {
    HsFrame f;
    f.major = 0xA0;
    f.minor = 0xEE;
    f.vport = 0;
    f.u = 0;
    memset(f.corr, 0, sizeof f.corr);
    // Fills bytes 5 to 11, without the literal's NUL; the zeros around it come from the memset
    // above.
    memcpy(f.corr + 5, "vessold", 7);
    f.payload = payload;
    f.length = static_cast<uint16_t>(payload.size());
    return f;
}

Message* agentReportMessage(const HsFrame& frame, int source) {
    std::vector<uint8_t> bytes = frame.encode(true);
    Message* m = new Message(64, static_cast<uint32_t>(frame.payload.size()), 64);
    // The first 30 encoded bytes are the header; the payload is copied from the frame itself, not
    // from this buffer.
    memcpy(m->header, bytes.data(), 30);
    if (!frame.payload.empty()) memcpy(m->payload, frame.payload.data(), frame.payload.size());
    m->header_len = 30;
    m->payload_len = static_cast<int>(frame.payload.size());
    m->setSourceClient(static_cast<uint32_t>(source));
    m->setMessageType(19);
    return m;
}
