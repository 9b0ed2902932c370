// Peers, vports and routing to other consoles.
#include "GlobalConfig.h"

#include "HsCallLog.h"
#include "HsException.h"
#include "Message.h"
#include "hs_util.h"

std::string GlobalConfig::mtms = "undefined";

GlobalConfig::GlobalConfig(ClientManager& manager, HsSysEvent& events, RegList& registrations)
    : client_manager(manager), sys_event(events), reg_list(registrations) {
    local_peer.status = LOCAL_PEER;
    local_peer.ip_address = 0xFFFFFFFF;
}

GlobalConfig::~GlobalConfig() {
    hs_trace("KZTVGLCT: -> GlobalConfig::~GlobalConfig()");
    // Connections report themselves down to the configuration as they go.
    client_manager.deleteAllClients();
    hs_trace("KZTVGLCT: <- GlobalConfig::~GlobalConfig()");
}

uint32_t GlobalConfig::getGlobalVport() const {
    if (client_manager.getVEVMode() != CLUSTER_MODE) return 0;
    return local_peer.ip_address << 14;
}

void GlobalConfig::setLocalKvoMtms(const std::string& text) { mtms = text; }

// No peer links exist yet, and no local link serves these two kinds.
void GlobalConfig::sendToVport(Message*, uint32_t, uint32_t, ClientType) {
    throw ClientNotFoundException("There is no active Client for that vport  id.");
}

// Until the peer list is kept, these queries are refused.
void GlobalConfig::buildQueryGlobalWtnResponse(Message* msg) { msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE); }

void GlobalConfig::buildQueryGlobalRldResponse(Message* msg) { msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE); }

void GlobalConfig::buildQueryGlobalIPResponse(Message* msg) { msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE); }

void GlobalConfig::buildQueryRemoteWtnResponse(Message* msg) { msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE); }

void GlobalConfig::buildQueryRemoteRldResponse(Message* msg) { msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE); }

// Until vport lists and registrations are kept, the calls are only journaled.
void GlobalConfig::localVportUp(uint32_t client_number, uint32_t vport, ClientType type, const std::string& port_name) {
    hsLogCall("GlobalConfig::localVportUp", {client_number, vport, type}, port_name);
}

void GlobalConfig::localVportDown(uint32_t client_number, uint32_t vport, ClientType type,
                                  const std::string& port_name) {
    hsLogCall("GlobalConfig::localVportDown", {client_number, vport, type}, port_name);
}

void GlobalConfig::sendAsyncToLocalList(Message* msg, uint32_t mask) {
    hsLogCall("GlobalConfig::sendAsyncToLocalList", {mask}, std::string(), msg);
    delete msg;
}
