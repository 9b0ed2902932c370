// Agent reports as the agent writes them: an HS frame 0xA0/0xEE with payload
// length 32 + the three string lengths, vport 0, the 16-bit field 0, a
// correlator of five zero bytes then "vessold" and NULs; the payload is the
// 32-byte little-endian head, then the MTMS, current and new password, each
// with its NUL and absent (length 0) when empty.
#ifndef TESTS_AGENT_REPORTS_H
#define TESTS_AGENT_REPORTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "HsTestClient.h"

class Message;

struct AgentReportFields {
    uint8_t action = 0;
    uint8_t type = 0;
    uint8_t role = 0;
    uint8_t mgr = 0;
    uint32_t ip_a = 0;  // first octet in the top byte
    uint32_t ip_b = 0;
    std::string mtms;
    std::string pwd1;
    std::string pwd2;
};

// The 32-byte head with the lengths as given (they need not match anything).
std::vector<uint8_t> agentReportHead(uint8_t action, uint8_t type, uint8_t role, uint8_t mgr, uint32_t ip_a,
                                     uint32_t ip_b, uint32_t mtms_len, uint32_t curr_len, uint32_t new_len);
std::vector<uint8_t> agentReportPayload(const AgentReportFields& fields);
// The whole frame around any payload.
HsFrame agentReportFrame(const std::vector<uint8_t>& payload);
inline HsFrame agentReportFrame(const AgentReportFields& fields) { return agentReportFrame(agentReportPayload(fields)); }
// The frame as the local link hands it on: a message with its header and
// payload, the payload buffer exactly as long as the payload.
Message* agentReportMessage(const HsFrame& frame, int source = 0);

#endif
