// Configured peer servers as the peer-list reader makes them.
#ifndef TESTS_PEER_RECORDS_H
#define TESTS_PEER_RECORDS_H

#include <cstdint>

#include "GlobalConfig.h"

// A configured peer at one address (host order), named by its dotted text.
GlobalConfig::GlobalPeerRecord configuredPeer(uint32_t address);

#endif
