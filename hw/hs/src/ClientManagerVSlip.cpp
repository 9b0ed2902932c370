#include "ClientManager.h"

void ClientManager::initializeVirtualSlipDaemon(uint16_t, uint32_t, uint8_t) {}
