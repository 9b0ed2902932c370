// The shared global configuration: peer list, vport lists, registration list.
#ifndef HS_GLOBAL_CONFIG_H
#define HS_GLOBAL_CONFIG_H

#include <cstdint>
#include <string>

#include "ClientManager.h"
#include "HsSysEvent.h"
#include "RegListRecord.h"
#include "Timer.h"

class GlobalConfig {
public:
    struct GlobalPeerRecord {
        uint32_t ip_address = 0;
    };

    GlobalConfig(ClientManager& manager, HsSysEvent& events, RegList& registrations);

    void setLocalKvoMtms(const std::string& mtms);
    void checkTimers(Timer& now);

private:
    ClientManager& client_manager;
    HsSysEvent& sys_event;
    RegList& reg_list;
    std::string local_kvo_mtms;
};

#endif
