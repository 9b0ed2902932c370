// Moves whole KEL messages between a service-processor connection and its
// device over one TCP connection: raw KEL framing on a non-blocking socket, or
// the network-communication library, as the record's wirl_stat chooses.
#ifndef HS_KEL_INTERFACE_H
#define HS_KEL_INTERFACE_H

#include <netinet/in.h>

#include <string>

class KelConnectionRecord;
class Message;
class WirlAddress;
class WirlMessage;

constexpr int KEL_HEADER_LENGTH = 24;
constexpr int MAXIMUM_KEL_PAYLOAD_SIZE = 1048576;  // largest raw total length, header included
constexpr int DEFAULT_KEL_PAYLOAD_SIZE = 0;
constexpr int KEL_MAXIMUM_WRITE_SIZE = 16384;

class KelInterface {
public:
    enum KelState {
        KEL_NOT_CONNECTED = 1,
        KEL_STILL_CONNECTING = 2,
        KEL_SSL_NEGOTIATING = 3,
        KEL_RECV_START = 4,
        KEL_RECV_HEADER = 5,
        KEL_RECV_PAYLOAD = 6,
        KEL_SSL_DISCONNECTING = 7,
    };

    KelInterface(KelConnectionRecord* connection_record, bool isStreamServer);
    // Never throws: a failing close is dropped.
    ~KelInterface();
    KelInterface(const KelInterface&) = delete;
    KelInterface& operator=(const KelInterface&) = delete;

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

    KelState getState() const { return m_recv_state; }

private:
    bool libraryMode() const;
    void connectLibrary();
    void connectRaw();

    int m_fd;
    struct sockaddr_in m_connect_address;
    KelState m_recv_state;
    KelConnectionRecord* m_connectionRecord;
    std::string m_out_log_header;
    std::string m_in_log_header;
    int m_port_number;
    bool m_isVserial;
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
