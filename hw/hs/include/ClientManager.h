// The routing hub: owns every connection object and routes every message.
#ifndef HS_CLIENT_MANAGER_H
#define HS_CLIENT_MANAGER_H

#include <cstdint>
#include <cstdio>
#include <map>

#include "Client.h"
#include "IoWatch.h"
#include "RegListRecord.h"
#include "Timer.h"
#include "hs_protocol.h"

class ClientManager {
public:
    ClientManager(IoWatch& watch, RegList& registrations);
    ~ClientManager();

    int addClient(Client* client);
    void deleteAllClients();
    void checkFds();
    void checkTimers(Timer& now);
    void dumpState(FILE* out);

    void setVEVMode(uint32_t mode) { vev_mode = mode; }
    uint32_t getVEVMode() const { return vev_mode; }
    void setVEVPlatform(uint32_t platform) { vev_platform = platform; }
    uint32_t getVEVPlatform() const { return vev_platform; }
    void setKorvRunGlobalScope(bool global_scope) { korvRunGlobalScope = global_scope; }
    bool getKorvRunGlobalScope() const { return korvRunGlobalScope; }

    void initializeVirtualSlipDaemon(uint16_t mtu, uint32_t network, uint8_t prefix_length);

private:
    IoWatch& io_watch;
    std::map<int, Client*> client_map;
    RegList& reg_list;
    int max_value;
    uint32_t vev_mode;
    uint32_t vev_platform;
    bool korvRunGlobalScope;
};

#endif
