// Moves whole RLQ messages between a power-controller connection and its
// device, in the same two modes as the service-processor transport.
#ifndef HS_RLQ_INTERFACE_H
#define HS_RLQ_INTERFACE_H

#include <netinet/in.h>

#include <string>

class RlqConnectionRecord;
class Message;
class WirlAddress;
class WirlMessage;

constexpr int MAXIMUM_RLQ_PAYLOAD_SIZE = 1048576;  // largest raw total length, header included
constexpr int DEFAULT_RLQ_PAYLOAD_SIZE = 0;
constexpr int RLQ_MAXIMUM_WRITE_SIZE = 16384;

class RlqInterface {
public:
    enum RlqState {
        RLQ_NOT_CONNECTED = 1,
        RLQ_STILL_CONNECTING = 2,
        RLQ_SSL_NEGOTIATING = 3,
        RLQ_RECV_START = 4,
        RLQ_RECV_HEADER = 5,
        RLQ_RECV_PAYLOAD = 6,
        RLQ_SSL_DISCONNECTING = 7,
    };

    explicit RlqInterface(RlqConnectionRecord* connection_record);
    // Never throws: a failing close is dropped.
    ~RlqInterface();
    RlqInterface(const RlqInterface&) = delete;
    RlqInterface& operator=(const RlqInterface&) = delete;

    // The connected descriptor; EagainException while a library connect is in
    // progress, IoException when the connect failed.
    int connectFd();
    bool isConnected();
    bool isBlockedOnRead() const { return m_isBlockedOnRead; }
    bool isBlockedOnWrite() const { return m_isBlockedOnWrite; }
    int getFd() const { return m_fd; }
    // One complete message, which the caller then owns; EagainException when
    // none is complete yet, IoException when the link is unusable.
    Message* getMessage();
    // Writes from startingOffset on and returns the new offset (library mode:
    // 0 while incomplete, the frame length once done). The message stays the caller's.
    int sendMessage(Message* msg_ptr, int startingOffset);
    // Releases everything; throws IoException afterwards when a close failed.
    void closeFd();
    Message* processHeader();
    Message* processPayload();

    RlqState getState() const { return m_recv_state; }

private:
    bool libraryMode() const;
    void connectLibrary();
    void connectRaw();

    int m_fd;
    struct sockaddr_in m_connect_address;
    RlqState m_recv_state;
    RlqConnectionRecord* m_connectionRecord;
    std::string m_out_log_header;
    std::string m_in_log_header;
    int m_port_number;
    WirlAddress* m_wirlAddressPtr;
    WirlMessage* m_wirlRecvMsgPtr;
    WirlMessage* m_wirlSendMsgPtr;
    Message* m_curSendMsgPtr;
    Message* m_new_msg;
    int m_index;
    int m_bytes_remaining;
    bool m_isBlockedOnRead;
    bool m_isBlockedOnWrite;
    // wirl_stat as it was at construction: the destructor may run after the record is gone.
    bool m_library_mode;
};

#endif
