// The shared global configuration: peer list, vport lists, registration list.
#ifndef HS_GLOBAL_CONFIG_H
#define HS_GLOBAL_CONFIG_H

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "Client.h"
#include "ClientManager.h"
#include "HsSysEvent.h"
#include "IpRecord.h"
#include "RegListRecord.h"
#include "Timer.h"

class Message;

class GlobalConfig {
public:
    static constexpr uint32_t NUM_LOCAL_BITS = 9;
    static constexpr uint32_t NUM_GLOBAL_BITS = 23;
    static constexpr uint32_t MAX_LOCAL_VPORTS = 512;
    static constexpr uint32_t LOCAL_MASK = 0xFFFFFE00;
    static constexpr uint32_t GLOBAL_MASK = 0x1FF;
    static constexpr uint32_t MAX_CLIENT_REGS = 32;
    static constexpr uint32_t NO_QUORUM_IP = 0xFFFFFFFF;
    static constexpr uint32_t REG_LIST_TIME_OUT = 1500;

    enum GlobalPeerState {
        LOCAL_PEER = 0,
        WAITING_TO_CONNECT = 1,
        OUTBOUND_CONNECTION = 2,
        WAITING_FOR_CONNECT = 3,
        INBOUND_CONNECTION = 4,
        CONNECTION_PENDING = 5,
    };

    enum QuorumStatus {
        QUORUM_CHECK_DISABLED = 0,
        QUORUM_AVAILABLE = 1,
        QUORUM_UNAVAILABLE = 2,
    };

    struct VportRecord {
        uint32_t vport;
        ClientType client_type;
        uint32_t client_number;
    };

    // One configured peer server (also this server's own record). Copies are
    // deep: lists and strings by value.
    struct GlobalPeerRecord {
        GlobalPeerState status = WAITING_TO_CONNECT;
        uint32_t client_number = 0;
        uint32_t ip_address = 0;
        std::string string_address;
        IpRecord peer_ip_record;
        int fd = 0;
        std::string mtms;
        std::list<VportRecord> vport_list;
        std::string peer_type;
        std::string kvo_version;
        std::string udr_version;
        std::string traz_version;
    };

    using PeerList = std::list<GlobalPeerRecord>;

    GlobalConfig(ClientManager& manager, HsSysEvent& events, RegList& registrations);
    ~GlobalConfig();
    GlobalConfig(const GlobalConfig&) = delete;
    GlobalConfig& operator=(const GlobalConfig&) = delete;

    // Own identity.
    void localAddressUpdate(uint32_t address, const std::string& text);
    static void setLocalKvoMtms(const std::string& text);
    static std::string getLocalKvoMtms() { return mtms; }
    uint32_t getLocalIpAddress() const { return local_peer.ip_address; }
    // Base of this server's vport numbers: its address shifted left by 14 in
    // cluster mode, 0 on a standalone console.
    uint32_t getGlobalVport() const;
    void setLocalPeerType(const std::string& text) { peer_type = text; }
    void setLocalKVOVersion(const std::string& text) { kvo_version = text; }
    void setLocalUDRVersion(const std::string& text) { udr_version = text; }
    void setLocalTRAZVersion(const std::string& text) { traz_version = text; }
    const GlobalPeerRecord& getLocalPeer() const { return local_peer; }

    // Peer attributes as the peers announce them.
    void setPeerMtms(uint32_t address, const std::string& text);
    void setPeerType(uint32_t address, const std::string& text);
    void setKvoVersion(uint32_t address, const std::string& text);
    void setUdrVersion(uint32_t address, const std::string& text);
    void setTrazVersion(uint32_t address, const std::string& text);

    // The peer list.
    PeerList& getGlobalList() { return global_list; }
    void addPeerConnection(PeerList::iterator config_record);
    void addNewPeers(PeerList& config);
    void removeDefunctPeers(PeerList& config);
    PeerList::iterator removePeerConnection(PeerList::iterator record);
    // Only IoException leaves it.
    void globalPeerUp(uint32_t client_number, uint32_t address, GlobalPeerState state);
    void globalPeerDown(uint32_t client_number);

    // Routes a WTN or RLD pass-through request; on ClientNotFoundException the
    // caller keeps the message.
    void sendToVport(Message* msg, uint32_t source, uint32_t vport, ClientType type);
    // Delivers a peer's answer; on ClientNotFoundException the caller keeps it.
    void sendToClient(Message* msg, uint32_t source, uint32_t target);

    // Query answers built in place; the caller sends them back.
    void buildQueryRldResponse(Message* msg);
    void buildQueryWtnResponse(Message* msg);
    void buildQueryGlobalWtnResponse(Message* msg);
    void buildQueryGlobalRldResponse(Message* msg);
    void buildQueryGlobalIPResponse(Message* msg);
    void buildQueryRemoteWtnResponse(Message* msg);
    void buildQueryRemoteRldResponse(Message* msg);
    void buildVevStataAsync(uint32_t address, Message* msg);

    // The registration list. The request stays the caller's.
    void localRegUp(const Message* request, RegListRecord record);
    void localRegDown(const uint32_t& client_number);
    void checkTimers(Timer& now);
    // The shared registration list itself (tests fill it directly).
    RegList& getRegList() { return reg_list; }

    // Registration-list bookkeeping used by the peer walks.
    void updateQuorumStatus();
    bool beginQuorumModification();
    void endQuorumModification(bool in_charge, bool pvb_update, bool el_update);
    bool isQuorumModificationInProgress() const { return quorum_mod_in_progress; }
    void remoteRegDown(const RegListRecord& record, int reason);
    void sendRegListUpdate(uint32_t masks);
    // Tests only: observes sendRegListUpdate.
    void setRegListUpdateHook(std::function<void(uint32_t)> hook) { reg_list_update_hook = std::move(hook); }

    // An own device link entered (Up) or left (Down) its up states.
    void localVportUp(uint32_t client_number, uint32_t vport, ClientType type, const std::string& port_name);
    void localVportDown(uint32_t client_number, uint32_t vport, ClientType type, const std::string& port_name);
    // A peer announced one of its links up or down.
    void remoteVportUp(uint32_t client_number, uint32_t vport, ClientType type);
    void remoteVportDown(uint32_t client_number, uint32_t vport, ClientType type);
    void announceRemoteVport(bool up, GlobalPeerRecord& peer, uint32_t client_number, uint32_t vport,
                             ClientType type);

    // Fan-outs. All consume the message except sendAsyncToGlobalPeer on
    // ClientNotFoundException.
    void sendAsyncToLocalList(Message* msg, uint32_t mask);
    void sendAsyncToGlobalPeers(Message* msg, uint32_t mask);
    void sendAsyncToGlobalPeer(Message* msg, uint32_t mask, uint32_t client_number);
    void sendAsyncToGlobalList(Message* msg, uint32_t mask);

private:
    static std::string mtms;

    GlobalPeerRecord* peerByClient(uint32_t client_number);
    GlobalPeerRecord* peerByAddress(uint32_t address, const char* op);
    void writePeerState(uint8_t* out, const GlobalPeerRecord& peer, bool own) const;
    void buildPeerVportAnswer(Message* msg, ClientType type, uint8_t minor, uint8_t failure);
    void buildGlobalVportAnswer(Message* msg, ClientType type, uint8_t minor, uint8_t failure);

    ClientManager& client_manager;
    HsSysEvent& sys_event;
    RegList& reg_list;
    uint32_t pvb_regs;
    uint32_t el_regs;
    PeerList global_list;
    GlobalPeerRecord local_peer;
    std::string kvo_version;
    std::string udr_version;
    std::string traz_version;
    std::string peer_type;
    QuorumStatus pvb_quorum_status;
    QuorumStatus last_pvb_quorum_status;
    QuorumStatus el_quorum_status;
    QuorumStatus last_el_quorum_status;
    bool quorum_mod_in_progress;
    bool pvb_update_requested;
    bool el_update_requested;
    Timer* pvb_list_timer_ptr;
    Timer* el_list_timer_ptr;
    std::function<void(uint32_t)> reg_list_update_hook;
};

#endif
