// Virtual-serial sessions of local clients to partitions.
#include "ClientManager.h"
#include "HsCallLog.h"
#include "HsException.h"
#include "Message.h"

VserialConnectionNode::VserialConnectionNode(SerialProtocol protocol, uint32_t address, int client, uint32_t mtu)
    : available_up_bytes(1024),
      hs_client_id(protocol == SLIP_REFCOUNT_PROTOCOL ? -1 : client),
      ipv4_address(address),
      isDownstreamStopped(false),
      outgoingSLIPPacketData(mtu, 0xEE),
      outgoingSLIPPacketMTU(mtu),
      outgoingSLIPPacketLength(0),
      session_protocol(protocol),
      total_up_bytes_sent(0),
      total_down_bytes_sent(0),
      isSessionOpen(false) {
    if (protocol == SLIP_REFCOUNT_PROTOCOL) hs_client_refcount_set.insert(client);
}

// Until sessions are served, the requests are refused at once.
void ClientManager::buildListVirtualSerialResponse(Message* msg) { msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE); }

bool ClientManager::sendOpenVirtualSerial(Message* msg) {
    msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE);
    return false;
}

bool ClientManager::sendCloseVirtualSerial(Message* msg) {
    msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE);
    return false;
}

bool ClientManager::sendWriteVirtualSerial(Message* msg) {
    msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE);
    return false;
}

void ClientManager::sendCommandToKEL(InflightMsgNode*, Message*, bool) {
    throw ClientNotFoundException("There is no active Client for that vport  id.");
}

void ClientManager::processVirtualSerialResponse(Message* msg, uint32_t vport) {
    hsLogCall("ClientManager::processVirtualSerialResponse", {vport}, std::string(), msg);
    delete msg;
}

void ClientManager::cleanupVirtualSerialClientConnections(int) {}

void ClientManager::cleanupVirtualSerialKelConnections(uint32_t vport) {
    hsLogCall("ClientManager::cleanupVirtualSerialKelConnections", {vport});
}
