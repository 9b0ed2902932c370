// What a virtual-serial command sent to a service processor on a client's
// behalf must get back in its reply.
#ifndef HS_INFLIGHT_MSG_NODE_H
#define HS_INFLIGHT_MSG_NODE_H

#include <cstdint>

#include "hs_protocol.h"

struct InflightMsgNode {
    int client_id = 0;                     // the requester
    uint32_t target_vport = 0;             // the request's vport
    uint8_t corr[HS_CORRELATOR_SIZE] = {};  // the request's HS correlator
    uint32_t original_kel_correlator = 0xFFFFFFFF;  // token the command carried before; 0xFFFFFFFF = none
    uint16_t lpar_id = 0xFFFF;             // partition
    uint16_t session_id = 0xFFFF;
};

#endif
