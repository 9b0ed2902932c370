// A local client connection on TCP 8877 (client applications and the agent).
#ifndef HS_HS_CLIENT_H
#define HS_HS_CLIENT_H

#include <cstdint>
#include <list>

#include "Client.h"
#include "ClientManager.h"
#include "GlobalConfig.h"
#include "HsInterface.h"
#include "hs_protocol.h"

class Message;

class HsClient : public Client {
public:
    HsClient(ClientManager& manager, GlobalConfig& config);
    ~HsClient() override;

    int acceptConnection(int listen_fd);

    void sendMessage(Message* msg) override;
    void processMessages(bool can_read, bool can_write) override;
    void registrationRequest(RegType& reg, int source_client) override;
    uint32_t getIPAddress() override { return 0; }
    void flushOutput() override;
    long nextTimerSecond() const override { return TIMERS_NEVER; }

    void closeFd();
    void updatePollFlags();

    // The dispatch of one received request (new_msg), by major then minor.
    void processHsQuery();
    void processHsRegister();
    void processHsBasicRegister();
    void processWtnPassThrough();
    void processKelCommand();
    void processIBCommand();
    void processRldPassThrough();
    void processVirtualSerial();
    void badMajorOpcodeHandler();
    void badMinorOpcodeHandler();
    void badVportHandler();
    void queryHsVersionHandler();

    // Test seam: what starts the agent for a switch-network client.
    using AgentStarter = void (*)(const char* mode);
    static void setAgentStarter(AgentStarter starter);

private:
    void processRequest();
    // Stamps new_msg and hands it to the dispatch.
    void dispatchReceived();
    // One write call for the message being written and those behind it.
    void writeOutput();
    void processAgentReport();
    // Hands new_msg over and forgets it.
    Message* takeRequest();
    // Queues new_msg on this client as the answer and forgets it.
    void sendAnswer();
    void answerError(uint32_t rc);

    std::list<Message*> out_msgs;
    Message* current_msg;
    bool client_registered;
    HsInterface interface;
    ClientManager& client_manager;
    GlobalConfig& global_config;
    Message* new_msg;
    HsHeader* hdr_ptr;
    // Whole frames were left for the next turn by the cap.
    bool input_buffered;
    uint32_t last_write_pass;
    // Back-pressure: while its unsent answers exceed the bound the client is
    // not read, nor are its buffered frames served; below half it resumes.
    size_t queued_bytes = 0;
    bool reading_held = false;
    void answerQueued(Message* msg);
    void answerGone(Message* msg);
};

#endif
