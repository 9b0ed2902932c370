#include "FakePeer.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct sockaddr_in socketAddress(const std::string& address, uint16_t port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

PeerFrame PeerFrame::synch(uint8_t type, uint8_t major, uint8_t minor, uint32_t seq, uint32_t source,
                           std::vector<uint8_t> payload, uint32_t vport) {
    PeerFrame f;
    f.hs = HsFrame::request(major, minor, vport, std::move(payload));
    f.trailer[0] = type;
    put32(f.trailer + 4, seq);
    put32(f.trailer + 8, source);
    return f;
}

PeerFrame PeerFrame::async(uint8_t minor, uint32_t mask, std::vector<uint8_t> payload, uint32_t vport, uint8_t major) {
    PeerFrame f;
    f.hs.major = major;
    f.hs.minor = minor;
    f.hs.vport = vport;
    f.hs.payload = std::move(payload);
    f.hs.length = static_cast<uint16_t>(f.hs.payload.size());
    f.trailer[0] = 19;
    put32(f.trailer + 4, mask);
    return f;
}

uint32_t PeerFrame::trailerWord(size_t offset) const {
    return static_cast<uint32_t>(trailer[offset]) | (static_cast<uint32_t>(trailer[offset + 1]) << 8) |
           (static_cast<uint32_t>(trailer[offset + 2]) << 16) | (static_cast<uint32_t>(trailer[offset + 3]) << 24);
}

std::vector<uint8_t> PeerFrame::encode() const {
    HsFrame h = hs;
    h.u = static_cast<uint16_t>((h.u & 0xFF) | (has_trailer ? 0x100 : 0));
    std::vector<uint8_t> out = h.encode();
    if (has_trailer) out.insert(out.end(), trailer, trailer + 24);
    return out;
}

std::vector<uint8_t> regRecord(uint32_t hs_address, uint32_t client_id, uint32_t ip_address, int32_t sec,
                               int32_t usec, uint32_t mask) {
    return concat({le32(hs_address), le32(client_id), le32(ip_address), le32(static_cast<uint32_t>(sec)),
                   le32(static_cast<uint32_t>(usec)), le32(mask)});
}

uint32_t hostAddress(const std::string& dotted) {
    struct in_addr a;
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

FakePeer FakePeer::connectFrom(const std::string& source, const std::string& address, uint16_t port,
                               int receive_buffer) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return FakePeer();
    if (receive_buffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    struct sockaddr_in from = socketAddress(source, 0);
    struct sockaddr_in to = socketAddress(address, port);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return FakePeer();
    }
    return FakePeer(HsTestClient::adopt(s));
}

int FakePeer::listenOn(const std::string& address, uint16_t port, uint16_t* bound_port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = socketAddress(address, port);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
        ::close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len);
    if (bound_port != nullptr) *bound_port = ntohs(a.sin_port);
    return s;
}

FakePeer FakePeer::acceptOn(int listen_fd, int timeout_ms) {
    struct pollfd p = {listen_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return FakePeer();
    int s = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return FakePeer();
    return FakePeer(HsTestClient::adopt(s));
}

bool FakePeer::readFrame(PeerFrame& frame, int timeout_ms) {
    uint8_t head[30];
    if (!socket_.readExactly(head, sizeof head, timeout_ms)) return false;
    frame = PeerFrame();
    frame.hs = HsFrame::parseHeader(head);
    frame.hs.payload.assign(frame.hs.length, 0);
    if (frame.hs.length > 0 && !socket_.readExactly(frame.hs.payload.data(), frame.hs.length, timeout_ms)) return false;
    frame.has_trailer = head[13] == 1;
    if (frame.has_trailer && !socket_.readExactly(frame.trailer, sizeof frame.trailer, timeout_ms)) return false;
    return true;
}

std::vector<PeerFrame> FakePeer::readFrames(int quiet_ms) {
    std::vector<PeerFrame> frames;
    PeerFrame f;
    while (readFrame(f, quiet_ms)) frames.push_back(f);
    return frames;
}

void FakePeer::reset() {
    if (!connected()) return;
    struct linger hard = {1, 0};
    setsockopt(fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket_.close();
}
