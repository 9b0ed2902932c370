// One virtual-serial session of a local client to a partition.
#ifndef HS_VSERIAL_CONNECTION_NODE_H
#define HS_VSERIAL_CONNECTION_NODE_H

#include <cstdint>
#include <set>
#include <vector>

// Numbering starts at 1, so a zeroed value names none of the three protocols.
enum SerialProtocol {
    RAW_PROTOCOL = 1,
    SLIP_PROTOCOL = 2,
    SLIP_REFCOUNT_PROTOCOL = 3,
};

struct VserialConnectionNode {
    VserialConnectionNode(SerialProtocol protocol, uint32_t address, int client, uint32_t mtu);

    uint32_t available_up_bytes;
    int hs_client_id;
    // A set holds each client id once: adding an id that is already there changes nothing, so its
    // size counts distinct clients, not how often they opened the session.
    std::set<int> hs_client_refcount_set;
    uint32_t ipv4_address;
    bool isDownstreamStopped;
    std::vector<uint8_t> outgoingSLIPPacketData;
    uint32_t outgoingSLIPPacketMTU;
    uint32_t outgoingSLIPPacketLength;
    SerialProtocol session_protocol;
    uint32_t total_up_bytes_sent;
    uint32_t total_down_bytes_sent;
    bool isSessionOpen;
};

#endif
