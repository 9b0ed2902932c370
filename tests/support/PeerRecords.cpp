/*
 * Builds a peer record whose number, text and address list all come from one address.
 */
#include "PeerRecords.h"

#include <arpa/inet.h>

GlobalConfig::GlobalPeerRecord configuredPeer(uint32_t address) {
    GlobalConfig::GlobalPeerRecord p;
    p.ip_address = address;
    struct in_addr a;
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN];
    p.string_address = inet_ntop(AF_INET, &a, text, sizeof text);
    p.peer_ip_record.addIpAddress(address);
    return p;
}
