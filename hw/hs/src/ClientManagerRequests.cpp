// Requests the client manager answers itself, its own registrations and the
// requests it queues for the main object.
#include "ClientManager.h"
#include "HsCallLog.h"
#include "HsException.h"
#include "Message.h"

namespace {

// Until these requests are served they are refused, and the refusal is the answer.
bool refuse(Message* msg) {
    msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE);
    return true;
}

}  // namespace

void ClientManager::hsRegistrationRequest(Message* msg, int, uint32_t) { delete msg; }

void ClientManager::registerCimClientDaemon(int client_number) {
    getClientPtr(client_number);
    cim_client_daemon_set.insert(client_number);
}

void ClientManager::sendToCimClientDaemon(Message* msg, int source) {
    hsLogCall("ClientManager::sendToCimClientDaemon", {source}, std::string(), msg);
    delete msg;
}

void ClientManager::sendAsyncToClients(Message* msg, int, uint32_t) { delete msg; }

bool ClientManager::buildAddKelResponse(Message* msg) { return refuse(msg); }

bool ClientManager::buildSetKelPlatformPasswordResponse(Message* msg) { return refuse(msg); }

Message* ClientManager::getNextHsMainMessage() {
    if (m_hsmain_message_list.empty()) return nullptr;
    Message* msg = m_hsmain_message_list.front();
    m_hsmain_message_list.pop_front();
    return msg;
}

bool ClientManager::buildChangeKelPasswordResponse(Message* msg) { return refuse(msg); }

bool ClientManager::buildResetKelConnectionResponse(Message* msg) { return refuse(msg); }

bool ClientManager::buildResetConnectionResponse(int, Message* msg) { return refuse(msg); }

void ClientManager::temporarilyDisconnectAllKels(Message* msg) { delete msg; }

void ClientManager::buildQueryKelResponse(Message* msg) { refuse(msg); }

void ClientManager::buildQueryRldResponse(Message* msg) { refuse(msg); }

void ClientManager::buildQueryWtnResponse(Message* msg) { refuse(msg); }

void ClientManager::buildKelDataResponse(Message* msg) { refuse(msg); }

void ClientManager::buildRlqDataResponse(Message* msg) { refuse(msg); }

void ClientManager::buildVEVModeResponse(Message* msg) { refuse(msg); }

void ClientManager::buildKelRlqResponse(Message* msg) { refuse(msg); }

void ClientManager::buildQueryIBSwitch(Message* msg) { refuse(msg); }

Message* ClientManager::addIBSwitch(Message* msg) {
    refuse(msg);
    return nullptr;
}

Message* ClientManager::removeIBSwitch(Message* msg) {
    refuse(msg);
    return nullptr;
}

void ClientManager::sendIBSwitchAsync(Message* msg) { delete msg; }
