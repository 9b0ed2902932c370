// A power-controller link: the service-processor command link's handshake,
// polls and credit-limited pass-through, with the power assembly's
// acknowledgements and asynchronous messages of its own.
#ifndef HS_RLQ_CLIENT_H
#define HS_RLQ_CLIENT_H

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>

#include "Client.h"
#include "RlqConnectionRecord.h"
#include "RlqInterface.h"
#include "Timer.h"

class ClientManager;
class GlobalConfig;
class HsException;
class Message;

constexpr int RETRY_RLQ_CONNECT_TIME_OUT = 4000;  // hundredths of a second

class RlqClient : public Client {
public:
    struct MessageInfo {
        Message* msg_ptr;
    };

    // The power controller's buffer credits.
    struct SessionState {
        uint16_t up_buffers = 1;
        uint16_t up_buffers_in_use = 0;
    };

    RlqClient(ClientManager& manager, RlqConnectionRecord* record, GlobalConfig& config);
    // Never throws.
    ~RlqClient() override;
    RlqClient(const RlqClient&) = delete;
    RlqClient& operator=(const RlqClient&) = delete;

    void sendMessage(Message* msg) override;
    void processMessages(bool can_read, bool can_write) override;
    void registrationRequest(RegType& reg, int source_client) override;
    void checkTimers(Timer& now) override;
    uint32_t getIPAddress() override { return 0; }
    void flushOutput() override;
    long nextTimerSecond() const override;
    void touchOwnRecord() override;

    // The record the client manager stores the link's last-down reason in.
    RlqConnectionRecord* getConnectionRecord() const { return connection_record; }
    int getVPD(uint8_t* buffer, int length) { return connection_record->getVPD(buffer, length); }

    int openSocket();
    // True when the link now holds the request.
    bool sendDisconnect(Message* request);
    // The only way the link state changes after construction.
    void rlqConnectionStateChanged(KelConnectionState new_state, HsException* cause);
    // The link's section of the state dump.
    virtual void dumpState(FILE* out);

    // Observations for tests.
    KelConnectionState getRlqConnectionState() const { return *connection_state; }
    const SessionState& getRlqSessionState() const { return rlq_session_state; }
    size_t outgoingCount() const { return out_msgs.size(); }
    size_t keptCount() const { return correlation_map.size(); }
    int getEventHandler() const { return event_handler; }
    int getOutstandingPollRequests() const { return outstanding_poll_requests; }
    uint32_t getNextCorrelationToken() const { return next_available_correlation_token; }
    const Timer& getKillAlarm() const { return kill_alarm_ptr; }
    const Timer& getPollAlarm() const { return poll_alarm_ptr; }
    int getUsingDefaultPwd() const { return using_default_pwd; }
    int getDisconnectResponseRc() const { return disconnect_response_rc; }

private:
    void releaseHeldDisconnect(const Message* replacement);
    class Passwords;

    // Handshake.
    void sendQuerySlpRequest();
    void sendRlqVersionRequest();
    void sendAuthenticateRequest();
    void sendRLQAuthenticationRequest(const uint8_t* password, uint16_t length);
    void sendRLQInterfaceImplementationLimitsRequest();
    void sendSetPWDRequest(uint32_t version, uint32_t kind, const std::string& old_pwd, const std::string& new_pwd);
    void sendPollRequest();
    void sendOwnRequest(Message* msg);
    void sendPaddedAuthentication(const std::string& password, bool is_default);
    bool searchSameRlq(Message* reply);
    void processRlqQuerySlpResponse(Message* reply);
    void processRlqVersionResponse(Message* reply);
    void processAuthenticationResponse(Message* reply);
    void applyPasswordRules();
    void processRlqPollResponse(Message* reply, Message* request);
    void processRegularResponse(Message* reply, Message* request);
    void processImplLimitsResponse(Message* reply);
    void processChangePasswordResponse(Message* reply, Message* request);
    void enterImplLimits();
    [[noreturn]] void failHandshake(Message* reply, const char* text, uint16_t reason, uint16_t category,
                                    uint32_t code);

    // Traffic.
    void updatePollFlags();
    // took_credit, when given, says whether the choice took a credit.
    Message* validateMessage(bool* took_credit = nullptr);
    void sendNextMessage();
    // A message completely written: kept for its reply or freed.
    void completeSend(Message* done);
    void processResponseMessage(Message* msg);
    void processSynchResponse(Message* msg);
    void clearOutstandingRequest(std::map<uint32_t, Message*>::iterator entry);
    void sendToEventHandler(Message* msg);
    // Rewrites a power-controller async for the local registrations of `mask`.
    void sendToLocalRegistrations(Message* msg, uint32_t mask);
    // Answers msg to its source with the pass-through failure; frees it when
    // the source is 0, this link or gone.
    void answerFailure(Message* msg, uint32_t rc, const char* missing_warning);
    void answerDisconnectRequest();
    bool isOwnHandshakeRequest(const Message* msg) const;
    void takeToken(Message* msg);
    void keepRequest(uint32_t token, Message* msg);
    void destroyLink();

    RlqInterface* interface;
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
    SessionState rlq_session_state;
    std::string rlq_name;
    RlqConnectionRecord* connection_record;
    Message* disconnect_request_msg;
    int disconnect_response_rc;
    int using_default_pwd;
    // Whole frames were left for the next turn by the cap.
    bool input_buffered = false;
    uint32_t last_write_pass = 0;
};

#endif
