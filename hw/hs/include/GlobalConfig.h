// The shared global configuration: peer list, vport lists, registration list.
#ifndef HS_GLOBAL_CONFIG_H
#define HS_GLOBAL_CONFIG_H

#include <cstdint>
#include <string>

#include "Client.h"
#include "ClientManager.h"
#include "HsSysEvent.h"
#include "RegListRecord.h"
#include "Timer.h"

class Message;

class GlobalConfig {
public:
    enum GlobalPeerState {
        LOCAL_PEER = 0,
        WAITING_TO_CONNECT = 1,
        OUTBOUND_CONNECTION = 2,
        WAITING_FOR_CONNECT = 3,
        INBOUND_CONNECTION = 4,
        CONNECTION_PENDING = 5,
    };

    struct GlobalPeerRecord {
        GlobalPeerState status = WAITING_TO_CONNECT;
        uint32_t client_number = 0;
        uint32_t ip_address = 0;
        std::string string_address;
    };

    GlobalConfig(ClientManager& manager, HsSysEvent& events, RegList& registrations);
    ~GlobalConfig();
    GlobalConfig(const GlobalConfig&) = delete;
    GlobalConfig& operator=(const GlobalConfig&) = delete;

    static void setLocalKvoMtms(const std::string& text);
    static std::string getLocalKvoMtms() { return mtms; }
    uint32_t getLocalIpAddress() const { return local_peer.ip_address; }
    // Base of this server's vport numbers: its address shifted left by 14 in
    // cluster mode, 0 on a standalone console.
    uint32_t getGlobalVport() const;

    // Routes a WTN or RLD pass-through request; on ClientNotFoundException the
    // caller keeps the message.
    void sendToVport(Message* msg, uint32_t source, uint32_t vport, ClientType type);

    // Query answers built in place; the caller sends them back.
    void buildQueryGlobalWtnResponse(Message* msg);
    void buildQueryGlobalRldResponse(Message* msg);
    void buildQueryGlobalIPResponse(Message* msg);
    void buildQueryRemoteWtnResponse(Message* msg);
    void buildQueryRemoteRldResponse(Message* msg);

    // The registration list. The request stays the caller's.
    void localRegUp(const Message* request, RegListRecord record);
    void localRegDown(const uint32_t& client_number);

    void checkTimers(Timer& now);

    // An own device link entered (Up) or left (Down) its up states.
    void localVportUp(uint32_t client_number, uint32_t vport, ClientType type, const std::string& port_name);
    void localVportDown(uint32_t client_number, uint32_t vport, ClientType type, const std::string& port_name);
    // Copies an async to this server's registrations whose mask shares a bit; consumes it.
    void sendAsyncToLocalList(Message* msg, uint32_t mask);

private:
    static std::string mtms;

    ClientManager& client_manager;
    HsSysEvent& sys_event;
    RegList& reg_list;
    GlobalPeerRecord local_peer;
};

#endif
