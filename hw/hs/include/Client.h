// The abstract connection: every local client, peer link and device link derives from it.
#ifndef HS_CLIENT_BASE_H
#define HS_CLIENT_BASE_H

#include <cstddef>
#include <cstdint>
#include <climits>
#include <string>

#include "Timer.h"

class Message;

// What one client may have waiting at one connection: its unsent answers at
// its own link, its pass-throughs queued at a device link. Beyond it the
// client's link stops reading it, and a device link refuses more.
constexpr size_t MAX_QUEUED_MESSAGES = 256;
constexpr size_t MAX_QUEUED_BYTES = 1u << 20;
// A pass-through is below 64 KiB with its buffers, so fewer queued messages
// than this cannot reach the byte bound.
constexpr size_t QUEUED_MESSAGES_BEFORE_BYTES_COUNT = MAX_QUEUED_BYTES / (64u << 10);
// The memory a queued message holds.
size_t messageFootprint(const Message* msg);

class Message;

// Also the kind of a vport record; 1, 2 and 4 have no connection class and
// are only compared against.
enum ClientType {
    UNASSIGNED_CLIENT = 0,
    VASK_CLIENT = 1,
    WTN_CLIENT = 2,
    HS_CLIENT = 3,
    RLD_CLIENT = 4,
    KEL_CLIENT = 5,
    ZK_RLD_CLIENT = 6,
    GLOBAL_PEER = 7,
    ZK_QRV_PEER = 8,
    ZK_KVO_PEER = 9,
};

// The kinds of a link to a peer server, before and after it named its type.
inline bool isPeerLinkType(ClientType type) {
    return type == GLOBAL_PEER || type == ZK_QRV_PEER || type == ZK_KVO_PEER;
}

enum ClientStatus_t {
    CLIENT_INACTIVE = 0,
    CLIENT_ACTIVE = 1,
};

enum RegistrationType {
    UNASSIGNED_REG = 0,
    REG_VASK_EVENT_HANDLER = 1,
    DEREG_VASK_EVENT_HANDLER = 2,
    REG_VASK_CIM_PROVIDER = 3,
    DEREG_VASK_CIM_PROVIDER = 4,
    REG_VASK_VCON_SESSION = 5,
    DEREG_VASK_VCON_SESSION = 6,
};

// A point-to-point registration handed to Client::registrationRequest.
class RegType {
public:
    RegType() : reg_type(UNASSIGNED_REG) {}
    explicit RegType(RegistrationType type) : reg_type(type) {}
    virtual RegistrationType getRegType() { return reg_type; }
    virtual void setRegType(RegistrationType type) { reg_type = type; }

private:
    RegistrationType reg_type;
};

// The client manager relies on the exception kinds each operation lets out:
// sendMessage and processMessages only IoException (device links also
// ClientDeleteException from processMessages), registrationRequest only
// RegFailException, checkTimers only ClientDownException.
class Client {
public:
    explicit Client(ClientType type);
    virtual ~Client();

    // Takes ownership of msg; when it throws, the caller still owns msg.
    virtual void sendMessage(Message* msg) = 0;
    virtual void processMessages(bool can_read, bool can_write) = 0;
    virtual void registrationRequest(RegType& reg, int source_client) = 0;
    virtual void checkTimers(Timer& now);
    virtual uint32_t getIPAddress() = 0;
    // Called after the descriptor pass for a connection that was given output
    // during it: writes once unless it already made a write call in this
    // pass, so a request reaches its device in the turn it arrived. Lets out
    // IoException, as processMessages does.
    virtual void flushOutput() {}
    // The first uptime second at which checkTimers can do anything while
    // nothing else reaches the connection: TIMERS_EVERY_TURN (the default,
    // for connections that do not say), a second, or TIMERS_NEVER. The client
    // manager asks again after each call it makes into the connection.
    static constexpr long TIMERS_EVERY_TURN = LONG_MIN;
    static constexpr long TIMERS_NEVER = LONG_MAX;
    virtual long nextTimerSecond() const { return TIMERS_EVERY_TURN; }
    // A device link touches its connection record (see HsMain::touchRecord):
    // whatever the manager reaches it for may change the record.
    virtual void touchOwnRecord() {}

    void setClientNumber(int number) { client_number = number; }
    int getClientNumber() const { return client_number; }
    void setIdString(const std::string& id) { id_string = id; }
    std::string getIdString() const { return id_string; }
    void setClientType(ClientType type) { client_type = type; }
    ClientType getClientType() const { return client_type; }
    void setStatus(ClientStatus_t status) { client_status = status; }
    ClientStatus_t getStatus() const { return client_status; }
    void setVportNumber(uint32_t vport) { vport_number = vport; }
    uint32_t getVportNumber() const { return vport_number; }
    int getFd() const { return fd; }

protected:
    ClientStatus_t client_status;
    int client_number;
    uint32_t vport_number;
    ClientType client_type;
    std::string id_string;
    int fd;
};

#endif
