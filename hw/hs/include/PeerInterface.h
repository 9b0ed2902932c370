// The socket of one peer-server link and the framing on it: an HS frame
// followed, when its has_trailer byte is 1, by the 24-byte correlator trailer.
#ifndef HS_PEER_INTERFACE_H
#define HS_PEER_INTERFACE_H

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "InputBuffer.h"
#include "hs_protocol.h"

class Message;

// Request and response trailers: the requesting link's sequence number and
// the client on the requesting server the answer belongs to.
struct GlobalSynchTrailer {
    uint32_t seq_num;
    uint32_t source_client;
    uint8_t reserved[12];
};

// Asynchronous trailer: the mask that picks the receiving server's recipients.
struct GlobalAsynchTrailer {
    uint32_t reg_mask;
    uint8_t reserved[16];
};

struct GlobalCorrelator {
    GlobalCorrelator();
    ~GlobalCorrelator() {}

    uint8_t trailer_type;  // 17 request, 18 response, 19 asynchronous
    uint8_t reserved_one[3];
    union {
        GlobalSynchTrailer synch;
        GlobalAsynchTrailer asynch;
        uint8_t reserved_two[20];
    } u;
};

static_assert(sizeof(GlobalSynchTrailer) == 20, "GlobalSynchTrailer is 20 bytes");
static_assert(sizeof(GlobalAsynchTrailer) == 20, "GlobalAsynchTrailer is 20 bytes");
static_assert(sizeof(GlobalCorrelator) == GLOBAL_TRAILER_SIZE, "GlobalCorrelator is 24 bytes");

class PeerInterface {
public:
    enum PeerState {
        PEER_RECV_START = 0,    // no frame begun
        PEER_RECV_HEADER = 1,   // the 30 header bytes
        PEER_RECV_PAYLOAD = 2,  // the header's length of payload
        PEER_RECV_TRAILER = 3,  // the 24 trailer bytes
    };
    enum ConnectState {
        COMPLETE = 0,
        CONNECTING = 1,
    };

    // A blocked write is retried this often, sleeping between attempts.
    static constexpr int MAX_WRITE_RETRIES = 61;
    static constexpr long WRITE_RETRY_NS = 50000000;

    PeerInterface();
    ~PeerInterface();
    PeerInterface(const PeerInterface&) = delete;
    PeerInterface& operator=(const PeerInterface&) = delete;

    // Non-blocking connect; the descriptor, connecting or connected.
    int connectFd(uint32_t address, int port);
    // IoException keeps the failing call's errno, for the caller to read.
    int acceptFd(int listen_fd);
    uint32_t getIpAddress() const { return ip_address; }
    uint32_t getConnectState() const { return static_cast<uint32_t>(connect_status); }
    void closeFd();
    // One complete frame (the caller's then); EagainException while it is incomplete.
    Message* getMessage();
    // The same, with nullptr in place of EagainException.
    Message* receiveMessage();
    // Borrows msg; IoException when it cannot be written whole.
    void sendMessage(Message* msg);

    // Test seam: the pause between write attempts (nullptr: nanosleep).
    static void setRetrySleep(void (*sleeper)(long ns));

private:
    // Moves the current part's bytes from the buffer, reading when it is
    // empty; false when nothing could be read now.
    bool collect(uint8_t* base, const char* part);
    bool readOutcome(ssize_t rc);
    void dropPartialMessage();
    // The completed frame, no longer the interface's.
    Message* handOut();

    int fd;
    struct hostent* host_ptr;
    struct sockaddr_in accept_address;
    socklen_t accept_len;
    struct sockaddr_in connect_address;
    uint32_t ip_address;
    Message* new_msg;
    HsHeader* hdr_ptr;
    PeerState recv_state;
    int bytes_remaining;
    int index;
    ConnectState connect_status;
    InputBuffer in;
};

#endif
