/*
 * Writes and reads frames field by field, low byte first, over a blocking socket, and runs the
 * server's end of the same connection in the calling thread. A test builds a LocalServerRig, gets
 * a client from connectClient, sends a frame, calls turn until the server has dealt with it and
 * then reads the reply. The rig does nothing between turns, so a read with no turn before it runs
 * into its time-out. An HsTestClient owns its descriptor, and -1 stands for none.
 */
#include "HsTestClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ClientManager.h"
#include "GlobalConfig.h"
#include "HsClient.h"
#include "HsSysEvent.h"
#include "IoWatch.h"
#include "RegListRecord.h"

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // in a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed gives 0, not a negative number, which poll would take as a wait
    // without limit.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::vector<uint8_t> le32(uint32_t value) {
    std::vector<uint8_t> out;
    put32(out, value);
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

HsFrame HsFrame::request(uint8_t major, uint8_t minor, uint32_t vport, std::vector<uint8_t> payload) {
    HsFrame f;
    f.major = major;
    f.minor = minor;
    f.vport = vport;
    for (int i = 0; i < 16; ++i) f.corr[i] = static_cast<uint8_t>(i + 1);
    f.payload = std::move(payload);
    f.length = static_cast<uint16_t>(f.payload.size());
    return f;
}

// The fixed part is 4+1+1+2+4+2+16 = 30 bytes, the count readFrame asks for. With keep_length the
// header can announce more or fewer bytes than follow it.
std::vector<uint8_t> HsFrame::encode(bool keep_length) const {
    std::vector<uint8_t> out;
    put32(out, bop);
    out.push_back(major);
    out.push_back(minor);
    put16(out, keep_length ? length : static_cast<uint16_t>(payload.size()));
    put32(out, vport);
    put16(out, u);
    out.insert(out.end(), corr, corr + 16);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

HsFrame HsFrame::parseHeader(const uint8_t* b) {
    HsFrame f;
    f.bop = get32(b);
    f.major = b[4];
    f.minor = b[5];
    f.length = get16(b + 6);
    f.vport = get32(b + 8);
    f.u = get16(b + 12);
    memcpy(f.corr, b + 14, 16);
    return f;
}

uint32_t HsFrame::payloadWord(size_t index) const {
    // Word 1 needs 8 bytes; with fewer, the marker comes back instead of a read past the end.
    if (payload.size() < 4 * (index + 1)) return 0xDEADDEAD;
    return get32(payload.data() + 4 * index);
}

HsTestClient::HsTestClient(uint16_t port, const std::string& address) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return;
    }
    fd_ = s;
}

HsTestClient HsTestClient::adopt(int fd) {
    HsTestClient c;
    c.fd_ = fd;
    return c;
}

HsTestClient::HsTestClient(HsTestClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HsTestClient& HsTestClient::operator=(HsTestClient&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

HsTestClient::~HsTestClient() { close(); }

void HsTestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool HsTestClient::sendBytes(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. The socket blocks, so a large send can hang while the
        // rig in this same thread is not reading.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool HsTestClient::readExactly(uint8_t* dest, size_t count, int timeout_ms) {
    // One deadline covers all the bytes, so data trickling in does not prolong the wait. After a
    // false return the bytes already taken are gone from the socket.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < count) {
        struct pollfd p = {fd_, POLLIN, 0};
        int rc = poll(&p, 1, msLeft(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        ssize_t n = ::recv(fd_, dest + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool HsTestClient::readFrame(HsFrame& frame, int timeout_ms) {
    uint8_t head[30];
    if (!readExactly(head, sizeof head, timeout_ms)) return false;
    frame = HsFrame::parseHeader(head);
    frame.payload.assign(frame.length, 0);
    if (frame.length == 0) return true;
    // The payload gets a fresh timeout_ms, so a frame can take up to twice the time given.
    return readExactly(frame.payload.data(), frame.length, timeout_ms);
}

std::vector<uint8_t> HsTestClient::readAvailable(int timeout_ms) {
    std::vector<uint8_t> out;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return out;
    uint8_t buffer[65536];
    for (;;) {
        // Only the poll above waits. This drains what is queued and stops at end of stream, an
        // error or an empty queue, so an empty result does not tell a time-out from a close.
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool HsTestClient::waitClosed(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        struct pollfd p = {fd_, POLLIN, 0};
        int rc = poll(&p, 1, msLeft(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        uint8_t byte;
        ssize_t n = ::recv(fd_, &byte, 1, 0);
        if (n == 0) return true;
        // A reset counts as closed too. Data ahead of the close is read and dropped a byte at a
        // time, so replies still wanted must be read first.
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

void HsTestClient::shrinkReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// The order matters: manager is built from watch and reg_list, and config from manager, so each
// stands after what it uses, and destruction runs the other way.
struct LocalServerRig::Parts {
    IoWatch watch;
    RegList reg_list;
    HsSysEvent sys_event;
    ClientManager manager{watch, reg_list};
    GlobalConfig config{manager, sys_event, reg_list};
};

LocalServerRig::LocalServerRig() : parts_(new Parts()) {
    watch_ = &parts_->watch;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname below finds out which.
    bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

LocalServerRig::~LocalServerRig() {
    parts_.reset();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

ClientManager& LocalServerRig::manager() { return parts_->manager; }

GlobalConfig& LocalServerRig::config() { return parts_->config; }

int LocalServerRig::acceptOne() {
    struct pollfd p = {listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return -1;
    HsClient* client = new HsClient(parts_->manager, parts_->config);
    int fd;
    try {
        fd = client->acceptConnection(listen_fd_);
    } catch (...) {
        // The manager has not been given the client yet, so it is freed here.
        delete client;
        return -1;
    }
    parts_->watch.setFdFlags(fd, true, false);
    client->setStatus(CLIENT_ACTIVE);
    return parts_->manager.addClient(client);
}

HsTestClient LocalServerRig::connectClient(int* client_number) {
    // The kernel completes the connect on the listener's queue, so one thread can connect first
    // and accept after. If the accept fails the number is -1, although the client may still look
    // connected.
    HsTestClient c(port_);
    int number = acceptOne();
    if (client_number != nullptr) *client_number = number;
    return c;
}

int LocalServerRig::turn(int timeout_ms) {
    parts_->watch.setTimeout(timeout_ms);
    int rc = parts_->watch.doSelect();
    if (rc >= 0) parts_->manager.checkFds();
    return rc;
}

HsClient* LocalServerRig::hsClient(int client_number) {
    return dynamic_cast<HsClient*>(parts_->manager.getClientPtr(client_number));
}
