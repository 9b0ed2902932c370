// The shared global configuration: peer list, vport lists, registration list.
#ifndef HS_GLOBAL_CONFIG_H
#define HS_GLOBAL_CONFIG_H

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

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

    // The registration list. A local registration's request stays the
    // caller's; RegDupException and RegMaxExceededException go back to it.
    void localRegUp(const Message* request, RegListRecord record);
    // Withdraws every record of the client.
    void localRegDown(const uint32_t& client_number);
    // A peer's announcements: records as they came off the wire (any alignment).
    void remoteRegUp(RegListRecord* records, int count);
    void remoteRegDown(RegListRecord* records, int count);
    void insertRegistration(const RegListRecord& record);
    // A copy of the removed record; ClientNotFoundException when there is none.
    RegListRecord deleteRegistration(uint32_t server_address, uint32_t client_number);
    // The record after the removed one, or the end when the quorum evaluation
    // that follows the removal changed the list.
    RegList::iterator deleteRegistration(RegList::iterator record);
    // The shared registration list itself (tests fill it directly).
    RegList& getRegList() { return reg_list; }
    uint32_t getPvbRegs() const { return pvb_regs; }
    uint32_t getElRegs() const { return el_regs; }

    // Quorum.
    bool quorumCheck();
    void updateQuorumStatus();
    void insertNoQuorum(uint32_t mask);
    void removeNoQuorum(uint32_t mask);
    static bool quorumTransitionDetected(QuorumStatus old_status, QuorumStatus new_status);
    static std::string quorumString(QuorumStatus status);
    QuorumStatus getPvbQuorumStatus() const { return pvb_quorum_status; }
    QuorumStatus getElQuorumStatus() const { return el_quorum_status; }
    bool beginQuorumModification();
    void endQuorumModification(bool in_charge, bool pvb_update, bool el_update);
    bool isQuorumModificationInProgress() const { return quorum_mod_in_progress; }

    // Master lists and their timers.
    void buildRegListMessage(Message* msg, uint32_t master_bit);
    void sendRegListUpdate(uint32_t mask);
    void sendLocalRegListUpdate(uint32_t mask);
    void scheduleRegListUpdate(uint32_t mask);
    void peerConnectionRegBroadcast(uint32_t peer_address);
    void checkTimers(Timer& now);
    bool isRegListUpdateScheduled(uint32_t master_bit) const {
        return (master_bit == HS_PVB_MASTER ? pvb_list_timer_ptr : el_list_timer_ptr) != nullptr;
    }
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

    // A walk over registrations that may change under it: the records' keys
    // are taken first, and each is checked again before use, which costs a
    // pass over the list only after the list changed.
    class RegWalk {
    public:
        struct Key {
            uint32_t hs_address;
            uint32_t client_id;
            uint32_t ip_address;
            uint32_t reg_mask;
        };
        RegWalk(const GlobalConfig& owner, const std::function<bool(const RegListRecord&)>& wanted);
        size_t size() const { return keys.size(); }
        const Key& operator[](size_t i) const { return keys[i]; }
        // True while keys[i] is still listed.
        bool listed(size_t i);

    private:
        const GlobalConfig& config;
        std::vector<Key> keys;
        std::vector<bool> alive;
        uint64_t seen_changes;
    };

    static Message* newCopy(const Message* msg);
    static Message* newRecordMessage(const RegListRecord& record, bool up);
    void applyQuorumOutcome(QuorumStatus& status, uint32_t master_bit, const char* name, bool candidate,
                            bool quorum_wanted, bool quorum);
    void sendListUpdate(uint32_t mask, bool local_only);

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
    // Insertions and removals so far: a walk re-checks its records only when it moved.
    uint64_t reg_changes = 0;
    // Quorum evaluations started so far: a later one has seen a fresher list.
    uint64_t quorum_evaluations = 0;
    // A failed local delivery's list update is under way.
    bool failed_delivery_update = false;
};

#endif
