// The virtual SLIP network between partitions and the console's IP stack.
#include "ClientManager.h"
#include "Message.h"

void ClientManager::initializeVirtualSlipDaemon(uint16_t, uint32_t, uint8_t) {}

uint32_t ClientManager::getNextAvailableVSLIPAddress(uint64_t) { return 0; }

void ClientManager::handleVirtualSlipDaemonInput() {}

void ClientManager::processDownstreamSLIPData(uint64_t, int, VserialConnectionNode*, uint16_t, const uint8_t*) {}

void ClientManager::buildQueryVSLIPResponse(Message* msg) { msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE); }
