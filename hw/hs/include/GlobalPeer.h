// The connection object of one link to a peer server on another console.
#ifndef HS_GLOBAL_PEER_H
#define HS_GLOBAL_PEER_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "Client.h"
#include "GlobalConfig.h"
#include "PeerInterface.h"

class ClientManager;
class HsSysEvent;
class Message;

class GlobalPeer : public Client {
public:
    static constexpr uint32_t SEQUENCE_MIN = 16;
    static constexpr uint32_t SEQUENCE_MAX = 0xEFFFFFF0;
    // Hundredths of a second: a keepalive every 90 s, the link dead after 300 s without an answer.
    static constexpr int POLL_TIME = 9000;
    static constexpr int KILL_TIME = 30000;

    GlobalPeer(ClientManager& manager, GlobalConfig& config, HsSysEvent& events);
    ~GlobalPeer() override;

    // Keeps requests until their answers come; answers and asyncs are written and freed.
    void sendMessage(Message* msg) override;
    // Serves every frame that has arrived.
    void processMessages(bool can_read, bool can_write) override;
    void registrationRequest(RegType&, int) override {}
    // Lets out only ClientDownException.
    void checkTimers(Timer& now) override;
    uint32_t getIPAddress() override { return peer_address; }

    int connectToPeer(uint32_t address, int port);
    void setPeerAddress(uint32_t address);
    // Matches the far end against the peer list and brings the link up;
    // IoException (errno kept when the accept failed) ends it.
    int acceptConnection(int listen_fd);
    void startAcceptPeer() {}
    void connectionUp(GlobalConfig::GlobalPeerState state);
    void connectionDown();
    void closeFd();
    void purgeQueue(uint32_t rc);
    void sendConnectionUp();
    void sendConfigMismatch();

    uint32_t getRealIpAddress() const { return real_ip_address; }
    uint32_t getPeerStatus() const { return peer_status; }
    // Test seams.
    void setSequenceNumber(uint32_t next) { seq_num = next; }
    size_t pendingRequests() const { return request_list.size(); }
    bool hasPollTimer() const { return poll_timer_ptr != nullptr; }
    bool hasKillTimer() const { return kill_timer_ptr != nullptr; }

private:
    void processGlobalRequest(Message* msg);
    void processGlobalResponse(Message* msg);
    void processGlobalAsync(Message* msg);
    void processHsQuery(Message* msg);
    void processHsRegister(Message* msg);
    void badMajorOpcodeHandler(Message* msg);
    void badMinorOpcodeHandler(Message* msg);
    void badVportHandler(Message* msg);
    // Writes an answer built in msg back to the peer; frees it when that fails.
    void answer(Message* msg);
    void applyRegistrations(Message* msg, bool up);
    void sendLinkMessage(Message* msg);

    std::list<Message*> request_list;
    uint32_t seq_num;
    PeerInterface interface;
    ClientManager& client_manager;
    GlobalConfig& global_config;
    HsSysEvent& sys_event;
    uint32_t peer_address;
    uint32_t real_ip_address;
    uint32_t peer_status;
    std::string ip_string;
    Timer* poll_timer_ptr;
    Timer* kill_timer_ptr;
    // Cleared by the destructor. A delivery can delete this link; an
    // operation that delivers holds a copy and stops once it reads false.
    std::shared_ptr<bool> alive;
};

#endif
