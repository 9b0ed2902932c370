// HS framing on one non-blocking local client socket: frames cut from one
// buffered read, queued messages out together in pieces.
#ifndef HS_HS_INTERFACE_H
#define HS_HS_INTERFACE_H

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "InputBuffer.h"
#include "hs_protocol.h"

class Message;

enum HsState {
    HS_RECV_START = 0,
    HS_RECV_HEADER = 1,
    HS_RECV_PAYLOAD = 2,
};

// One write call never sends more, so one large answer cannot hold the loop.
constexpr int HS_MAX_WRITE_CHUNK = 16384;
// Messages carried by one write call at most.
constexpr int HS_MAX_BATCH = 64;

class HsInterface {
public:
    HsInterface();
    ~HsInterface();
    HsInterface(const HsInterface&) = delete;
    HsInterface& operator=(const HsInterface&) = delete;

    int acceptFd(int listen_fd);
    // A complete frame (ownership to the caller); EagainException while the
    // frame is incomplete, IoException when the peer closed or the read failed.
    Message* getMessage();
    // The loop's form: a complete frame or null when the bytes at hand hold
    // none. The socket is read at most once, and only while may_read is set,
    // which the read clears. IoException as getMessage.
    Message* receiveMessage(bool& may_read);
    // True once the buffer holds bytes beyond the frames handed out.
    bool hasBufferedInput() const { return !in.empty(); }
    // True once msg is completely written; msg stays the caller's.
    bool sendMessage(Message* msg);
    // One write call of at most HS_MAX_WRITE_CHUNK bytes carrying msgs in
    // order, the first from its bytes_written on, each later one from its
    // start; bytes_written advances in each. Returns how many are complete.
    int sendMessages(Message* const* msgs, int count);
    void closeFd();
    int getFd() const { return fd; }

private:
    // Takes the current part's bytes from the buffer, reading first when it
    // is empty and may_read allows; false when none came.
    bool collect(uint8_t* dest, bool& may_read, const char* part);
    // The outcome of a read that returned rc: false for EAGAIN, IoException
    // for the end of the stream or an error.
    bool readOutcome(ssize_t rc);

    int fd;
    struct hostent* host_ptr;
    struct sockaddr accept_address;
    socklen_t accept_len;
    struct sockaddr_in connect_address;
    Message* new_msg;
    HsHeader* hdr_ptr;
    HsState recv_state;
    int bytes_remaining;
    int index;
    InputBuffer in;
};

#endif
