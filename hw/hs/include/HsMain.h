// The server's main object: owns the readiness set, the client manager, the
// global configuration, the registration list and the connection-record lists.
#ifndef HS_MAIN_H
#define HS_MAIN_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <istream>
#include <list>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ClientManager.h"
#include "GlobalConfig.h"
#include "HsSysEvent.h"
#include "IoWatch.h"
#include "KelMessage.h"
#include "RegListRecord.h"
#include "Timer.h"

class KelConnectionRecord;
class RlqConnectionRecord;
class Message;
class WirlMessage;

// Makes the connection objects of device links and starts their connect. The
// default makes what exists of each kind; tests put a fake in its place.
class DeviceLinkFactory {
public:
    virtual ~DeviceLinkFactory() {}
    // nullptr when links of that kind cannot be made.
    virtual Client* newKelClient(ClientManager& manager, KelConnectionRecord* record, bool is_stream,
                                 GlobalConfig& config) = 0;
    virtual Client* newRlqClient(ClientManager& manager, RlqConnectionRecord* record, GlobalConfig& config) = 0;
    // Starts (or completes) the connect and returns the descriptor; IoException on failure.
    virtual int openSocket(Client* link) = 0;
};

// Process-wide switches set by the command line.
extern bool MAKE_DAEMON;
extern bool RUN_AUTO_DISCOVERY;
extern bool RUN_ADD;
extern bool RUN_KVO_ONLY;

// Connections accepted per readiness of a listener.
constexpr int MAX_ACCEPTS_PER_TURN = 16;

class HsMain;
extern HsMain* ostrand;

void processCommandLineArgs(int argc, char** argv);
[[noreturn]] void exit_routine(int exit_num);
void dump_state_routine(int signal_number);
void logging_event(int signal_number);

enum ParseState {
    BEGIN_PARSE = 0,
    KVO_IP_PENDING = 1,
    KEL_IP_PENDING = 2,
};

class HsMain {
public:
    static HsMain* getInstance();
    static void set_auto_discovery(bool run);
    virtual ~HsMain();

    void run();
    virtual void checkTimers(Timer& now);
    void startPortMonitoring();
    int openHsSocket();
    int openReHsSocket();
    void createNewHsClient();
    void dumpState(FILE* out);
    bool isClusterMode();
    bool isQRV();
    pid_t execKorvAgent(const char* mode);
    static void startKorvAgent(const char* mode);

    // Neighbouring Parts called from start-up and the main loop.
    void parseGlobalKvoNetConfig();
    void acceptPeerConnection();
    void checkGlobalFds();
    void checkGlobalPeers();
    // Peer links: the own address, outgoing connects, the local versions.
    void getLocalAddress();
    void localAddressUpdate(uint32_t address, const std::string& text);
    void connectPeerConnection(GlobalConfig::PeerList::iterator record);
    std::string getKvoVersion();
    std::string getUdrVersion();
    std::string getTrazVersion();
    // The defaults a peer-list file gives its records.
    enum PeerListKind { RE_NET_CONFIG, QRV_NET_CONFIG };
    // Appends one record per line that names at least one address.
    static void readPeerList(std::istream& in, PeerListKind kind, GlobalConfig::PeerList& out);
    // The console version from the version command's output.
    static std::string parseKvoVersion(std::istream& in);
    // A version file's first word from its first "-" on.
    static std::string parseRpmVersion(std::istream& in);
    GlobalConfig::PeerList& getConfigPeerList() { return config_peer_list; }
    int getAddrBufferLength() const { return addr_buffer_len; }
    void parseKvoSessionConfig();
    void parseKvoNetConfig();
    void writeKvoNetConfig();
    // A rewrite asked for during a loop turn: the file is written once, at the
    // end of the turn (or before the process ends), from the lists as they
    // are then, which is what the last of the turn's rewrites would write.
    void markKvoNetConfig();
    void writeMarkedKvoNetConfig();
    bool isKvoNetConfigMarked() const { return kvo_net_config_marked; }
    // Test seam: the number of times the file was written.
    static unsigned long kvoNetConfigWrites() { return s_kvo_net_config_writes; }
    void resetRunTimeParameter();
    void auto_discover();
    // The leased addresses of the lease list: sorted in byte order, each once.
    static std::vector<std::string> readLeaseList(std::istream& in);
    // kind 0 probes first, 1 is a power controller, 2 a service processor; the
    // address is in network byte order.
    void add_kel_rld_connection(uint32_t address, const std::string& hostname, const std::string& password,
                                const std::string& password2, KelManagementType type, int kind,
                                const std::string& mtms, char slot);
    // The element kind the device names (-1 when the probe fails); fills mtms and slot.
    int query_kel_rld(const std::string& host, int timeout_seconds, std::string& mtms, char& slot);
    void buildGetInterfaceRequest(WirlMessage& request);
    int parseGetInterfaceResponse(const WirlMessage& reply, std::string& mtms, char& slot);
    // Agent report, action 4.
    void processRMChangeKORV(uint32_t ip_a, uint32_t ip_b, char slot, const std::string& pwd1,
                             const std::string& pwd2, const std::string& mtms, int type, KelManagementType mgr);
    void processMessages();
    // Add-connection and set-platform-password requests: the request becomes its answer.
    void createConnectRecord(Message* msg, int client_type);
    void procSetPlatformPassword(Message* msg, int client_type);
    // True when the text is acceptable; a NUL cuts the text there.
    bool validateAuthString(std::string* text);
    bool validateHostnameString(std::string* text);
    // The connection step over every record of the type.
    static void checkConnectionTimers(Timer& now, int client_type);
    // The same step over the records that are due or were touched since
    // their last step: what the loop runs each turn.
    static void checkDueConnectionTimers(Timer& now, int client_type);
    // A record's step may have changed: it is stepped in the next turn.
    static void touchRecord(KelConnectionRecord* record);
    static void touchRecord(RlqConnectionRecord* record);
    // Any record may have changed: the next turn steps them all.
    static void touchAllRecords();
    // A record joined a list (its vports set before): the lookups lay their
    // index out again, and the next turn steps every record.
    static void recordListChanged();
    // Test seam: the number of record steps taken.
    static unsigned long recordsStepped();
    // Reached from the local request dispatch and the client manager.
    static void processRMHsAsync(Message* msg);
    static int getRlqConnectionList(Message* msg);
    static bool removeDupConnectionRecord(KelConnectionRecord* record, int client_type);
    static bool removeDupConnectionRecord(RlqConnectionRecord* record, int client_type);

    // Connection-record table.
    static uint32_t allocateVport();
    // False when handing out `count` more vports would pass the limit.
    static bool vportsLeft(int count);
    void createNewKelClient(KelConnectionRecord* record, bool is_stream);
    void createNewRlqClient(RlqConnectionRecord* record);
    int openAndAddLink(Client* link, uint32_t vport, const char* open_failed, const char* insert_failed, int& fd);
    static KelConnectionRecord* getConnectionRecordFromVport(uint32_t vport);
    static RlqConnectionRecord* getConnectRecordFromVport(uint32_t vport);
    static KelConnectionRecord* getConnectionRecordFromHostname(const std::string& hostname);
    static KelConnectionRecord* getKelConnectionRecord(const std::string& mtms, char slot, KelManagementType type);
    static RlqConnectionRecord* getRlqConnectionRecord(const std::string& mtms, char slot, KelManagementType type);
    static KelConnectionRecord* getKelConnectionRecordFromIP(uint32_t address);
    static RlqConnectionRecord* getRlqConnectionRecordFromIP(uint32_t address);
    static KelConnectionRecord* getKelRecLastUpdAuthtok(const std::string& mtms);
    static RlqConnectionRecord* getRlqRecLastUpdAuthtok(const std::string& mtms);
    static bool isDuplicateHostname(const std::string& hostname);
    static uint32_t findDuplicateIPAddress(const std::string& hostname, uint32_t address);
    static int getKelVportListFromConnectionRecordTable(Message* msg, KelManagementType type);
    static bool resetConnectionsAtVport(uint32_t vport, int client_type);
    static bool removeConnectionRecordForVport(uint32_t vport, int client_type);
    static void temporarilyDisconnectAllKels(Message* msg);
    static bool isTemporaryDisconnectHeld();
    static void resetSameMtmsUnAuthConnections(const std::string& mtms, uint32_t vport, int client_type,
                                               const std::string& password);
    // The record at caller_vport takes the new password but is not reset.
    static void updateSameKelMtmsAuthtoks(const std::string& authtok, uint64_t timestamp, const std::string& mtms,
                                          uint32_t caller_vport);
    static void updateSameRlqMtmsAuthtoks(const std::string& authtok, uint64_t timestamp, const std::string& mtms,
                                          uint32_t caller_vport);
    static void check_all_kel_rld();
    // Every device link calls these as it ends: they clear the record's client
    // number and free a record taken off its list once no link points at it.
    static void linkEnded(KelConnectionRecord* record, bool is_stream);
    static void linkEnded(RlqConnectionRecord* record);
    // nullptr restores the default.
    static void setDeviceLinkFactory(DeviceLinkFactory* factory);

    // Password tokens.
    std::string encAuthtok(const std::string& hostname, const std::string& password);
    std::string decAuthtok(const std::string& hostname, const std::string& token);
    void genkey(uint8_t key[8], const std::string& hostname);
    static const char* const PW_VER_0;
    static const char* const SALT;

    // Tests only: drops the main object, every record and the class-wide state.
    static void resetForTest();
    int getMaximumVport() const { return maximum_vport; }
    void setMaximumVport(int value) { maximum_vport = value; }
    const std::string& getDomainPWDString() const { return DomainPWDString; }
    bool isNoCrypt() const { return m_nocpt; }
    bool isConfigWriteDisabled() const { return m_do_not_overwrite_kvonetconfig; }
    const uint16_t* getVslipdNetworkAddress() const { return vslipd_network_address; }

    static const char* getKvoMTMS();
    // Replaces the console MTMS text (cut at 79 characters), allocating the buffer when needed.
    static void setKvoMTMS(const char* text);

    IoWatch& getIoWatch() { return io_watch; }
    ClientManager& getClientManager() { return client_manager; }
    GlobalConfig& getGlobalConfig() { return global_config; }
    HsSysEvent& getSysEvent() { return sys_event; }
    int getHsFd() const { return hs_fd; }
    int getGlobalFd() const { return global_fd; }

    static std::list<RlqConnectionRecord*> s_rlqConnectList;
    static std::list<KelConnectionRecord*> s_kelConnectList;
    static char* s_kvo_mtms;
    static bool s_kvo_mtms_is_overridden;
    static HsMain* s_hs_main_singleton_ptr;
    static bool run_auto_discovery;
    static Message* s_hs_temporary_disconnect_msg;
    static bool s_in_stasis;

private:
    HsMain();
    HsMain(const HsMain&) = delete;
    HsMain& operator=(const HsMain&) = delete;

    enum ListenStep { LISTEN_OK, LISTEN_BIND, LISTEN_FCNTL, LISTEN_LISTEN };
    // Binds, replaces the status flags with exactly non-blocking, listens.
    static ListenStep bindAndListen(int fd, const struct sockaddr_in& addr);
    static const char* listenFailureText(ListenStep step);

    void mainLoop();
    // One accept on the local port; false when no further one should be tried this turn.
    bool acceptHsClient();
    // A listener whose accept ran out of descriptors is left out of the
    // readiness set, so the loop does not spin on it, until a connection ends
    // or a second has passed; the condition is traced once per episode.
    struct AcceptPause {
        bool paused = false;
        bool traced = false;
        size_t clients = 0;
        Timer resume;
    };
    bool pauseAccepting(AcceptPause& pause, int fd, int err, const char* port);
    void resumeAccepting(AcceptPause& pause, int fd);
    // decAuthtok's work: false when the token cannot be read.
    bool readAuthtok(const std::string& hostname, const std::string& token, std::string& password);
    void closeListener(int& fd, const char* shutdown_fmt, const char* close_fmt);

    std::list<GlobalConfig::GlobalPeerRecord> config_peer_list;
    ParseState parse_state;
    bool net_config_status;
    char* addr_buffer;
    int addr_buffer_len;
    std::string DomainPWDString;
    IoWatch io_watch;
    // The registration list and the event recorder are built before the
    // members that hold references to them.
    RegList reg_list;
    HsSysEvent sys_event;
    ClientManager client_manager;
    GlobalConfig global_config;
    int global_fd;
    struct sockaddr_in global_addr;
    int hs_fd;
    struct sockaddr_in hs_addr;
    int maximum_vport;
    uint16_t vslipd_network_address[5];
    AcceptPause hs_accept_pause;
    AcceptPause global_accept_pause;
    Timer main_event_loop_timer;
    Timer main_auto_discover_timer;
    Timer main_connect_peer_timer;
    int loop_timer_log_threshold_ms;
    int longest_loop_time_ms;
    time_t longest_loop_time_timestamp;
    bool m_nocpt;
    bool m_do_not_overwrite_kvonetconfig;
    bool kvo_net_config_marked = false;
    static unsigned long s_kvo_net_config_writes;
    pid_t korv_lpar;
    pid_t korv_pvb;
    pid_t korv_traz;
};

#endif
