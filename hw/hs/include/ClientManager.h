// The routing hub: owns every connection object, numbers them, maps vports
// to them, serves their descriptors and timers and delivers every message.
#ifndef HS_CLIENT_MANAGER_H
#define HS_CLIENT_MANAGER_H

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Client.h"
#include "IPSlipInterface.h"
#include "InflightMsgNode.h"
#include "IoWatch.h"
#include "KelConnectionRecord.h"
#include "RegListRecord.h"
#include "Timer.h"
#include "VserialConnectionNode.h"
#include "hs_protocol.h"

class HsException;
class Message;
class RlqConnectionRecord;

class ClientManager {
public:
    static constexpr uint32_t MIN_KEY_VALUE = 10;
    static constexpr uint32_t MAX_KEY_VALUE = 0xEFFFFFFF;
    static constexpr int MAX_VPORTS = 16384;
    static constexpr uint32_t ZK_LOCAL_MASK = 0x3FFF;
    static constexpr int PVB_NO_QUORUM_ID = 1;
    static constexpr int EL_NO_QUORUM_ID = 2;

    ClientManager(IoWatch& watch, RegList& registrations);
    ~ClientManager();
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // Registry.
    int setFdFlags(int fd, bool want_read, bool want_write);
    // The same, and whether the connection holds whole frames it has not
    // served yet (it is then served at the next turn without waiting).
    int setFdFlags(int fd, bool want_read, bool want_write, bool input_buffered);
    // Numbers the descriptor passes, so a connection can tell whether it
    // already wrote in this one.
    uint32_t fdPass() const { return fd_pass; }
    int addClient(Client* client);
    int addClient(Client* client, uint32_t vport);
    void deleteClient(int client_number);
    void deleteClientAtVport(uint32_t vport);
    void deleteAllClients();
    Client* getClientPtr(int client_number);
    bool isActiveKelClient(int client_number);
    bool isActiveRldClient(int client_number);
    void sendToClient(Message* msg, int source, int target);
    void sendToKelVport(Message* msg, int source, uint32_t vport);
    void sendToRldVport(Message* msg, int source, uint32_t vport);
    void sendToVport(Message* msg, int source, uint32_t vport);
    void sendRegistrationRequest(RegType& reg, int source, int target);
    void checkFds();
    void checkTimers(Timer& now);
    // A connection was reached outside the calls the manager makes into it:
    // its timers are checked at the next timer pass.
    void touchTimers(int client_number);
    bool doAnyKELClientsExist();
    bool anyClientExist(int client_type);
    void dumpState(FILE* out);
    void globalVportUpdate(uint32_t address_shifted, uint32_t mask);

    // Requests answered by the manager and its own registrations.
    void hsRegistrationRequest(Message* msg, int source, uint32_t local_ip);
    void registerCimClientDaemon(int client_number);
    void sendToCimClientDaemon(Message* msg, int source);
    void sendAsyncToClients(Message* msg, int source, uint32_t mask);
    void sendKelSCAsyncToCIM(KelConnectionRecord* record, KelConnectionState state);
    void sendRldSCAsyncToCIM(RlqConnectionRecord* record, KelConnectionState state);
    bool buildAddKelResponse(Message* msg);
    bool buildSetKelPlatformPasswordResponse(Message* msg);
    Message* getNextHsMainMessage();
    bool buildChangeKelPasswordResponse(Message* msg);
    bool buildResetKelConnectionResponse(Message* msg);
    bool buildResetConnectionResponse(int client_type, Message* msg);
    void temporarilyDisconnectAllKels(Message* msg);
    void buildQueryKelResponse(Message* msg);
    void buildQueryRldResponse(Message* msg);
    void buildQueryWtnResponse(Message* msg);
    void buildKelDataResponse(Message* msg);
    void buildKelDataResponse(Message* msg, KelConnectionRecord* record);
    void buildRlqDataResponse(Message* msg);
    void buildRlqDataResponse(Message* msg, RlqConnectionRecord* record);
    void buildVEVModeResponse(Message* msg);
    void buildKelRlqResponse(Message* msg);
    void buildQueryIBSwitch(Message* msg);
    Message* addIBSwitch(Message* msg);
    Message* removeIBSwitch(Message* msg);
    void sendIBSwitchAsync(Message* msg);

    void setVEVMode(uint32_t mode) { vev_running_mode = mode; }
    uint32_t getVEVMode() const { return vev_running_mode; }
    void setVEVPlatform(uint32_t platform) { vev_platform = platform; }
    uint32_t getVEVPlatform() const { return vev_platform; }
    void setDomainPWD(const std::string& pwd) { vev_domain_pwd = pwd; }
    std::string getDomainPWD() const { return vev_domain_pwd; }
    std::string getDefaultLocalPWD() const { return default_local_pwd; }
    void setKorvRunGlobalScope(bool global_scope) { run_korv_global_scope = global_scope; }
    bool korvRunGlobalScope() const { return run_korv_global_scope; }

    // Virtual-serial sessions.
    static uint64_t getVserialNodeKey(uint32_t vport, uint16_t partition, uint16_t session) {
        return (static_cast<uint64_t>(vport) << 32) | (static_cast<uint64_t>(partition) << 16) | session;
    }
    static uint32_t getPortFromKey(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
    static uint16_t getPartitionFromKey(uint64_t key) { return static_cast<uint16_t>(key >> 16); }
    static uint16_t getSessionFromKey(uint64_t key) { return static_cast<uint16_t>(key); }
    void buildListVirtualSerialResponse(Message* msg);
    bool sendOpenVirtualSerial(Message* msg);
    bool sendCloseVirtualSerial(Message* msg);
    bool sendWriteVirtualSerial(Message* msg);
    void sendCommandToKEL(InflightMsgNode* node, Message* msg, bool response_expected);
    void processVirtualSerialResponse(Message* msg, uint32_t vport);
    void cleanupVirtualSerialClientConnections(int client_number);
    void cleanupVirtualSerialKelConnections(uint32_t vport);

    // Virtual SLIP network.
    void initializeVirtualSlipDaemon(uint16_t mtu, uint32_t network, uint8_t prefix_length);
    uint32_t getNextAvailableVSLIPAddress(uint64_t session_key);
    void handleVirtualSlipDaemonInput();
    void processDownstreamSLIPData(uint64_t session_key, int source, VserialConnectionNode* node, uint16_t length,
                                   const uint8_t* bytes);
    void buildQueryVSLIPResponse(Message* msg);

    // Test seams: the numbering state, the vport slots and the table size.
    void setMaxValue(uint32_t value) { max_value = static_cast<int>(value); }
    uint32_t getMaxValue() const { return static_cast<uint32_t>(max_value); }
    bool isCheckingForCollisions() const { return check_for_collisions; }
    int getVportSlot(uint32_t vport) const { return vport_table[vport & ZK_LOCAL_MASK]; }
    size_t clientCount() const { return client_map.size(); }
    bool hasClient(int client_number) const { return client_map.count(client_number) != 0; }
    bool isCimClientDaemon(int client_number) const { return cim_client_daemon_set.count(client_number) != 0; }
    size_t hsMainMessageCount() const { return m_hsmain_message_list.size(); }
    const std::map<uint32_t, int>& getIBSwitchMap() const { return ib_switch_map; }
    const IPSlipInterface& getSlipInterface() const { return m_ip_slip_interface; }
    const VserialConnectionNode* getSession(uint64_t key) const { return findSession(key); }
    size_t sessionCount() const { return m_vserial_connection_map.size(); }
    size_t inflightCount() const { return m_kelmsg_to_hsmsg_map.size(); }

private:
    // Client numbers are unsigned on the wire and in the vport table; the map
    // keeps them in ascending unsigned order.
    struct UnsignedOrder {
        bool operator()(int a, int b) const { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); }
    };
    using ClientMap = std::map<int, Client*, UnsignedOrder>;

    int collisionInsertClient(Client* client);
    void insertNumbered(Client* client, int number);
    void runDeletionSequence(ClientMap::iterator entry);
    bool routeHolds(int number) const;
    void noteLastDownReason(int client_number, HsException& e);
    // The end of a connection whose input or output failed in the pass.
    void dropAfterIoException(int client_number, HsException& e);
    void flushGainedOutput();
    // The descriptor index of the descriptor pass.
    void noteOwner(int fd, int number, int previous = 0);
    int ownerOf(int fd, bool& rebuilt);
    bool hasClientAt(uint32_t vport) const;
    // Sessions: lookup, removal from the session and address maps (the caller
    // frees the node), the down async to each client, downstream data.
    VserialConnectionNode* findSession(uint64_t key) const;
    VserialConnectionNode* detachSession(uint64_t key);
    void sendSessionDown(uint64_t key, const std::vector<int>& clients);
    void processDownstreamData(Message* msg, int source, uint32_t vport);
    // The SLIP network: the address range, the pinned addresses and both directions.
    bool slipRangeEmpty() const;
    void readVSLIPConfig();
    void pinAddress(uint64_t key, uint32_t address);
    void forwardSlipPacket(Message* packet);
    void deliverSlipFrame(uint64_t key, int source, const std::vector<uint8_t>& frame);
    // The registered clients of this server whose mask passes `wanted`.
    std::vector<int> localRegistrants(uint32_t local_address, bool (*wanted)(uint32_t mask, uint32_t arg),
                                      uint32_t arg) const;

    IoWatch& io_watch;
    ClientMap client_map;
    RegList& reg_list;
    int max_value;
    bool check_for_collisions;
    int vport_table[MAX_VPORTS];
    std::set<int> cim_client_daemon_set;
    std::map<uint64_t, VserialConnectionNode*> m_vserial_connection_map;
    std::map<uint32_t, uint64_t> m_ipaddr_to_nodekey_map;
    std::map<uint32_t, uint64_t> m_ipaddr_to_nodekey_pinned_map;
    std::map<uint64_t, uint32_t> m_nodekey_to_ipaddr_pinned_map;
    IPSlipInterface m_ip_slip_interface;
    uint32_t m_slip_ip_gateway;
    uint32_t m_slip_prefix_length;
    uint32_t m_slip_network_address;
    uint32_t m_slip_ip_range_lower;
    uint32_t m_slip_ip_range_upper;
    uint32_t correlation_token_incrementer;
    uint32_t m_slip_mtu;
    uint32_t vev_running_mode;
    uint32_t vev_platform;
    std::string vev_domain_pwd;
    std::string default_local_pwd;
    bool run_korv_global_scope;
    std::map<uint32_t, InflightMsgNode> m_kelmsg_to_hsmsg_map;
    std::list<Message*> m_hsmain_message_list;
    std::map<uint32_t, int> ib_switch_map;
    uint32_t fd_pass = 1;
    bool in_fd_pass = false;
    // Connections given output during the descriptor pass, first come first.
    std::vector<int> gained_output;
    // Descriptor -> client number, checked on every use; the pass's ready connections.
    std::vector<int> fd_owner = std::vector<int>(MAX_FDS, 0);
    std::vector<int> ready_keys;
    // The timer pass: connections by the second their check is next due, and
    // those reached since their last check; the current pass's candidates.
    std::set<std::pair<long, int>> timer_queue;
    std::map<int, long> timer_second;
    std::vector<int> timers_touched;
    std::set<int, UnsignedOrder> timer_walk;
    bool in_timer_pass = false;
    void scheduleTimers(int client_number, const Client* client);
    void dropTimers(int client_number);
};

#endif
