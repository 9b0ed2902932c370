// A peer server as another console's would be: peer frames (an HS frame, then
// the 24-byte trailer when header byte 13 is 1) over a real TCP socket,
// encoded here byte by byte. It connects from a chosen source address or
// accepts on a listener of its own.
#ifndef TESTS_FAKE_PEER_H
#define TESTS_FAKE_PEER_H

#include <cstdint>
#include <string>
#include <vector>

#include "HsTestClient.h"

struct PeerFrame {
    HsFrame hs;
    bool has_trailer = true;
    uint8_t trailer[24] = {};

    // {17 or 18, seq, source}.
    static PeerFrame synch(uint8_t type, uint8_t major, uint8_t minor, uint32_t seq, uint32_t source,
                           std::vector<uint8_t> payload = {}, uint32_t vport = 0);
    // {19, mask}, correlator zero.
    static PeerFrame async(uint8_t minor, uint32_t mask, std::vector<uint8_t> payload = {}, uint32_t vport = 0,
                           uint8_t major = 0xA0);
    uint8_t trailerType() const { return trailer[0]; }
    uint32_t trailerWord(size_t offset) const;
    uint32_t seq() const { return trailerWord(4); }
    uint32_t source() const { return trailerWord(8); }
    uint32_t mask() const { return trailerWord(4); }
    // Byte 13 is 1 exactly when has_trailer; byte 12 comes from hs.u.
    std::vector<uint8_t> encode() const;
};

// The 24-byte registration record of the announcements.
std::vector<uint8_t> regRecord(uint32_t hs_address, uint32_t client_id, uint32_t ip_address, int32_t sec,
                               int32_t usec, uint32_t mask);
// Host-order address of a dotted text.
uint32_t hostAddress(const std::string& dotted);

class FakePeer {
public:
    FakePeer() = default;
    FakePeer(FakePeer&&) = default;
    FakePeer& operator=(FakePeer&&) = default;

    // Connects to address:port from source (port chosen by the kernel); a
    // receive buffer size other than 0 is set before the connect.
    static FakePeer connectFrom(const std::string& source, const std::string& address, uint16_t port,
                                int receive_buffer = 0);
    // A listener on address:port (0: any port); -1 on failure.
    static int listenOn(const std::string& address, uint16_t port, uint16_t* bound_port = nullptr);
    // The next connection on the listener, or a peer that is not connected.
    static FakePeer acceptOn(int listen_fd, int timeout_ms = 2000);
    // Takes a connected socket.
    static FakePeer adopt(int fd) { return FakePeer(HsTestClient::adopt(fd)); }

    bool connected() const { return socket_.connected(); }
    int fd() const { return socket_.fd(); }
    bool send(const PeerFrame& frame) { return socket_.sendBytes(frame.encode()); }
    bool sendBytes(const std::vector<uint8_t>& bytes) { return socket_.sendBytes(bytes); }
    // One whole frame, or false on time-out or end of stream.
    bool readFrame(PeerFrame& frame, int timeout_ms = 2000);
    // Frames until none comes for quiet_ms.
    std::vector<PeerFrame> readFrames(int quiet_ms = 200);
    bool waitClosed(int timeout_ms = 2000) { return socket_.waitClosed(timeout_ms); }
    void shrinkReceiveBuffer(int bytes) { socket_.shrinkReceiveBuffer(bytes); }
    // Closes with a reset instead of an orderly end.
    void reset();
    void close() { socket_.close(); }

private:
    explicit FakePeer(HsTestClient socket) : socket_(std::move(socket)) {}
    HsTestClient socket_ = HsTestClient::adopt(-1);
};

#endif
