// The byte transport shared by the service-processor and power-controller
// links: whole frames with the common 24-byte header, on a non-blocking socket
// of its own or through the network-communication library, as the record's
// wirl_stat chooses. Each kind adds its texts, its message view and its sizes.
#ifndef HS_DEVICE_INTERFACE_H
#define HS_DEVICE_INTERFACE_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "InputBuffer.h"
#include "hs_util.h"

class Message;
class WirlAddress;
class WirlMessage;

constexpr int DEVICE_MAXIMUM_FRAME_SIZE = 1048576;  // largest raw total length, header included
constexpr int DEVICE_MAXIMUM_WRITE_SIZE = 16384;
constexpr int DEVICE_MAX_BATCH = 64;  // messages carried by one write call at most

// The wording of one kind. Most texts are built from the name and protocol;
// the three whole texts are the ones whose wording differs beyond that.
struct DeviceTexts {
    const char* name;      // the class name that opens most traces and exception texts
    const char* protocol;  // "KEL" or "RLQ"
    // The state, receive and send lines go through this, after one of the two tags.
    void (*trace)(const char* format, ...) HS_PRINTF(1, 2);
    const char* flow_tag;
    const char* detail_tag;
    const char* old_address_line;
    const char* short_frame;
    const char* close_failed;
};

class DeviceInterface {
public:
    enum RecvState {
        NOT_CONNECTED = 1,
        STILL_CONNECTING = 2,
        SSL_NEGOTIATING = 3,
        RECV_START = 4,
        RECV_HEADER = 5,
        RECV_PAYLOAD = 6,
        SSL_DISCONNECTING = 7,
    };

    // Never throws: a failing close is dropped.
    virtual ~DeviceInterface();
    DeviceInterface(const DeviceInterface&) = delete;
    DeviceInterface& operator=(const DeviceInterface&) = delete;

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
    // The loop's form: a complete message or null when none is at hand. The
    // socket (or the library) is read at most once, and only while may_read
    // is set, which the read clears; IoException as getMessage.
    Message* receiveMessage(bool& may_read);
    // True while input may hold a message not handed out yet: raw, bytes
    // beyond the last message; library, the last receive was complete.
    bool hasBufferedInput() const;
    // Writes from startingOffset on and returns the new offset (library mode:
    // 0 while incomplete, the frame length once done). The message stays the caller's.
    int sendMessage(Message* msg_ptr, int startingOffset);
    // Raw mode: one write call of at most DEVICE_MAXIMUM_WRITE_SIZE bytes
    // carrying msgs in order, the first from its bytes_written on and each
    // later one from its start; bytes_written advances in each. Returns the
    // bytes written (0 when the socket took none).
    int sendMessages(Message* const* msgs, int count);
    bool isLibraryMode() const { return m_library_mode; }
    // Releases everything; throws IoException afterwards when a close failed.
    void closeFd();

protected:
    // The record's fields are read when used: the owner picks the address
    // after the transport is built.
    template <class Record>
    DeviceInterface(const DeviceTexts& texts, const Record& record, int port_number)
        : DeviceInterface(texts, record.hostname, record.ipv4_address_from_hostname, record.connection_timeout_seconds,
                          port_number, record.wirl_stat != 0) {}

    RecvState recvState() const { return m_recv_state; }

    virtual int headerLength() const = 0;
    virtual uint32_t defaultPayloadSize() const = 0;
    // Fills msg from a complete library receive of data_len bytes.
    virtual void convertFromWirl(Message& msg, const WirlMessage& wirl, int data_len) = 0;
    virtual void logMessage(const Message& msg, const char* description) const = 0;

private:
    DeviceInterface(const DeviceTexts& texts, const std::string& hostname, const uint32_t& address,
                    const uint32_t& connection_timeout_seconds, int port_number, bool library_mode);

    bool libraryMode() const;
    void connectLibrary();
    void connectRaw();
    // The kind's name followed by rest, as most exception texts read.
    std::string named(const char* rest) const;
    Message* receiveLibrary(bool& may_read);
    Message* processHeader(bool& may_read);
    Message* processPayload(bool& may_read);
    // Takes the current part's bytes from the buffer, reading first when it
    // is empty and may_read allows; false when none came.
    bool collect(uint8_t* base, bool& may_read, bool in_header);
    // The outcome of a read that returned rc: false for EAGAIN, IoException
    // for the end of the stream or an error, worded for the part.
    bool readOutcome(ssize_t rc, bool in_header);
    // The pass-through's total length follows what goes out; the frame length.
    int prepareFrame(Message* msg_ptr, int& header_len) const;

    const DeviceTexts& m_texts;
    const std::string& m_hostname;
    const uint32_t& m_address;  // network byte order
    const uint32_t& m_connection_timeout_seconds;
    int m_fd;
    struct sockaddr_in m_connect_address;
    RecvState m_recv_state;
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
    InputBuffer m_in;
    bool m_library_may_hold;  // the last library receive was complete
};

#endif
