// A service-processor link: the command link or, under partition management,
// its stream link for virtual-serial sessions.
#ifndef HS_KEL_CLIENT_H
#define HS_KEL_CLIENT_H

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "Client.h"
#include "KelConnectionRecord.h"
#include "KelInterface.h"
#include "Timer.h"

class ClientManager;
class GlobalConfig;
class HsException;
class Message;

constexpr int KEL_MAX_SESSION_STATE_FLAG_LENGTH = 8;
constexpr int RETRY_KEL_CONNECT_TIME_OUT = 2000;  // hundredths of a second
// Copies of hypervisor asyncs waiting for their acknowledgement, per link.
constexpr size_t MAX_ASYNC_COPIES = 256;
constexpr size_t MAX_ASYNC_COPY_BYTES = 16u << 20;

// Configured parameters of one hypervisor session.
struct SessionConfigRecord {
    uint16_t up_buffers = 1;
    uint16_t down_buffers = 0;
    std::vector<uint8_t> capabilities;
};

class KelClient : public Client {
public:
    struct MessageInfo {
        Message* msg_ptr;
    };

    // Buffer credits of the service processor or of one hypervisor session.
    struct SessionState {
        Timer session_open_timer;
        bool is_open_request_in_flight = false;
        uint16_t up_buffers = 0;
        uint16_t up_buffers_in_use = 0;
        uint16_t down_buffers = 0;
        uint16_t down_buffers_in_use = 0;
        uint16_t flag_length = 0;
        uint8_t flags[KEL_MAX_SESSION_STATE_FLAG_LENGTH] = {};
    };

    enum QUILCommunicationState {
        DOWN = 0,
        KEL_TO_QUIL_OPEN_IN_FLIGHT = 1,
        UP = 2,
    };

    KelClient(ClientManager& manager, KelConnectionRecord* record, bool is_virtual_serial, GlobalConfig& config);
    // Never throws.
    ~KelClient() override;
    KelClient(const KelClient&) = delete;
    KelClient& operator=(const KelClient&) = delete;

    void sendMessage(Message* msg) override;
    void processMessages(bool can_read, bool can_write) override;
    void registrationRequest(RegType& reg, int source_client) override;
    void checkTimers(Timer& now) override;
    uint32_t getIPAddress() override { return 0; }
    void flushOutput() override;
    long nextTimerSecond() const override;
    void touchOwnRecord() override;

    // The record the client manager stores a link's last-down reason in.
    KelConnectionRecord* getConnectionRecord() const { return connection_record; }
    bool isVirtualSerial() const { return is_virtual_serial; }
    // The up set: the states in which the link takes traffic.
    static bool isUpState(KelConnectionState state);
    bool isLinkUp() const { return isUpState(*connection_state); }

    int openSocket();
    // True when the link now holds the request.
    bool sendDisconnect(Message* request);
    // The only way the link state changes after construction.
    void kelConnectionStateChanged(KelConnectionState new_state, HsException* cause);
    void registerTorvenRPCClient(int client_number);
    // The link's section of the state dump.
    virtual void dumpState(FILE* out);

    static SessionConfigRecord getQUILSessionConfig(uint16_t session_id);
    static void setQUILSessionConfig(uint16_t session_id, const SessionConfigRecord& config);
    // Tests only: forgets every configured session.
    static void clearQUILSessionConfig();

    // Observations for tests and the dump.
    KelConnectionState getKelConnectionState() const { return *connection_state; }
    const SessionState& getKelSessionState() const { return kel_session_state; }
    const std::map<uint16_t, SessionState>& getSessionMap() const { return session_map; }
    QUILCommunicationState getQUILCommunicationState() const { return quil_communication_state; }
    size_t outgoingCount() const { return out_msgs.size(); }
    size_t keptCount() const { return correlation_map.size(); }
    size_t asyncCopyCount() const { return async_message_map.size(); }
    size_t asyncCopyBytes() const { return async_bytes; }
    int getEventHandler() const { return event_handler; }
    int getOutstandingPollRequests() const { return outstanding_poll_requests; }
    uint32_t getNextCorrelationToken() const { return next_available_correlation_token; }
    const Timer& getKillAlarm() const { return kill_alarm_ptr; }
    const Timer& getPollAlarm() const { return poll_alarm_ptr; }
    int getUsingDefaultPwd() const { return using_default_pwd; }
    int getDisconnectResponseRc() const { return disconnect_response_rc; }

private:
    void releaseHeldDisconnect(const Message* replacement);
    void keepAsyncCopy(uint32_t token, const Message* msg);
    void forgetAsyncCopy(std::map<uint32_t, Message*>::iterator copy);
    void forgetAllAsyncCopies(const char* log_description);
    class Passwords;

    // Handshake.
    void sendQuerySlpRequest();
    void sendJnxVersionRequest();
    void sendKelAuthenticationRequest(const uint8_t* password, uint16_t length);
    void sendKelInterfaceImplementationLimitsRequest();
    void sendSetPWDRequest(uint32_t version, uint32_t kind, const std::string& old_pwd, const std::string& new_pwd);
    void sendPollRequest();
    void sendOwnRequest(Message* msg);
    void sendPaddedAuthentication(const std::string& password, bool is_default);
    bool searchSameKel(Message* reply);
    void processSlpResponse(Message* reply);
    void processJnxVersionResponse(Message* reply);
    void processAuthenticationResponse(Message* reply);
    void applyPasswordRules();
    void processImplLimitsResponse(Message* reply);
    void processChangePasswordResponse(Message* reply, Message* request);
    void processPollResponse(Message* reply, Message* request);
    void enterImplLimits();
    [[noreturn]] void failHandshake(Message* reply, const char* text, uint16_t reason, uint16_t category,
                                    uint32_t code);

    // Traffic.
    void updatePollFlags();
    // took_kel_credit, when given, says whether the choice took a credit of
    // the service processor itself.
    Message* validateMessage(bool* took_kel_credit = nullptr);
    void sendNextMessage();
    // A message completely written: kept for its reply or freed.
    void completeSend(Message* done);
    void processResponseMessage(Message* msg);
    void processSynchResponse(Message* msg);
    void processPassThroughResponse(Message* reply, Message* request);
    void flushOutgoingMessages();
    void validateQUILRuntimeState(Message* msg);
    void cleanupQUILState();
    void checkSessionTimers(Timer& now);
    Message* getKelToQUILOpenRequestMsg();
    Message* getQUILOpenSessionRequestMsg(uint16_t target);
    void sendToEventHandler(Message* msg);
    void sendToTorvenRPCClient(Message* msg);
    // Answers msg to its source with the pass-through failure; frees it when
    // the source is 0, this link or gone.
    void answerFailure(Message* msg, uint32_t rc, const char* missing_warning);
    bool isOwnHandshakeRequest(const Message* msg) const;
    void returnKelCredit();
    void takeToken(Message* msg);
    void keepRequest(uint32_t token, Message* msg);
    void destroyLink();

    KelInterface interface;
    ClientManager& client_manager;
    GlobalConfig& global_config;
    Timer kill_alarm_ptr;
    Timer poll_alarm_ptr;
    KelConnectionState* connection_state;
    int outstanding_poll_requests;
    int event_handler;
    std::list<MessageInfo> out_msgs;
    Message* current_msg;
    uint32_t next_available_correlation_token;
    std::map<uint32_t, Message*> correlation_map;
    std::map<uint32_t, Message*> async_message_map;
    SessionState kel_session_state;
    std::map<uint16_t, SessionState> session_map;
    QUILCommunicationState quil_communication_state;
    std::string jnx_name;
    bool is_virtual_serial;
    KelConnectionRecord* connection_record;
    Message* disconnect_request_msg;
    int disconnect_response_rc;
    int torven_rpc_client;
    int using_default_pwd;
    // Whole frames were left for the next turn by the cap.
    bool input_buffered = false;
    uint32_t last_write_pass = 0;
    // Tokens of async_message_map's copies, oldest first, and their bytes:
    // a device that is never acknowledged cannot pin more than the bound.
    std::list<uint32_t> async_order;
    size_t async_bytes = 0;

    static std::map<uint16_t, SessionConfigRecord> session_config_map;
};

#endif
