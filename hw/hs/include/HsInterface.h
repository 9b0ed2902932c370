// HS framing on one non-blocking local client socket: one frame at a time in,
// queued messages out in pieces.
#ifndef HS_HS_INTERFACE_H
#define HS_HS_INTERFACE_H

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "hs_protocol.h"

class Message;

enum HsState {
    HS_RECV_START = 0,
    HS_RECV_HEADER = 1,
    HS_RECV_PAYLOAD = 2,
};

// One write call never sends more, so one large answer cannot hold the loop.
constexpr int HS_MAX_WRITE_CHUNK = 16384;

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
    // True once msg is completely written; msg stays the caller's.
    bool sendMessage(Message* msg);
    void closeFd();
    int getFd() const { return fd; }

private:
    // One read into dest; returns the bytes read, never 0.
    int readSome(uint8_t* dest, int count);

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
};

#endif
