#include "GlobalConfig.h"

GlobalConfig::GlobalConfig(ClientManager& manager, HsSysEvent& events, RegList& registrations)
    : client_manager(manager), sys_event(events), reg_list(registrations) {}

void GlobalConfig::setLocalKvoMtms(const std::string& mtms) { local_kvo_mtms = mtms; }

void GlobalConfig::checkTimers(Timer&) {}
