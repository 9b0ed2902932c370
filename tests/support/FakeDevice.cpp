/*
 * Plays the device end of a TCP connection on a 127.0.0.x address, in a raw framing or in WIRL
 * framing, and can send damaged headers, split frames, resets and stalls on purpose. The
 * constructor listens, accept() takes one connection and does the opening checks, and the send and
 * read helpers then work on that current connection. A script may run on a worker thread that uses
 * the same descriptors without a lock, so the test thread calls join() before it touches them
 * itself.
 */
#include "FakeDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "wirl.h"

namespace {

// Network byte order, high byte first: 0x1234 is stored as 12 34.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
    // Widened before the shift, because a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// The total in bytes 4 to 7 counts the 24-byte header too, so a 10-byte payload announces 34. With
// override_total only the announced number changes; the bytes sent stay those of the real payload.
Bytes encodeRawFrame(const RawFrame& f) {
    Bytes out(24 + f.payload.size());
    uint8_t* h = out.data();
    static const uint8_t eye[4] = {0xDE, 0xCA, 0xFF, 0x00};
    if (f.bad_eyecatcher) {
        h[0] = 0xBA; h[1] = 0xD0; h[2] = 0xBA; h[3] = 0xD0;
    } else {
        memcpy(h, eye, 4);
    }
    put32(h + 4, f.override_total ? f.total : static_cast<uint32_t>(out.size()));
    put32(h + 8, f.token);
    put16(h + 12, f.target);
    h[14] = f.flags;
    h[15] = f.pad_length;
    put32(h + 16, 0);
    put16(h + 20, f.opcode);
    put16(h + 22, f.status);
    if (!f.payload.empty()) memcpy(h + 24, f.payload.data(), f.payload.size());
    return out;
}

// Fails only on a short header. A wrong eye-catcher is recorded in the frame instead, and
// override_total is set so that encoding the frame again repeats the total the peer announced. The
// payload is left alone.
bool decodeRawHeader(const Bytes& header, RawFrame& f) {
    if (header.size() < 24) return false;
    const uint8_t* h = header.data();
    f.bad_eyecatcher = !(h[0] == 0xDE && h[1] == 0xCA && h[2] == 0xFF && h[3] == 0x00);
    f.override_total = true;
    f.total = get32(h + 4);
    f.token = get32(h + 8);
    f.target = get16(h + 12);
    f.flags = h[14];
    f.pad_length = h[15];
    f.opcode = get16(h + 20);
    f.status = get16(h + 22);
    return true;
}

// Unlike the raw total, the length here counts the data alone: 10 bytes of data announce 10 in a
// frame of 30.
Bytes encodeWirlFrame(const WirlFrame& f) {
    Bytes out(20 + f.data.size());
    uint8_t* h = out.data();
    h[0] = f.bad_magic ? 0x00 : 0x57;
    h[1] = f.bad_magic ? 0x00 : 0x4D;
    h[2] = 1;
    h[3] = f.flags;
    put32(h + 4, f.token);
    put16(h + 8, f.target);
    put16(h + 10, f.opcode);
    put16(h + 12, f.status);
    put16(h + 14, 0);
    put32(h + 16, f.override_length ? f.length : static_cast<uint32_t>(f.data.size()));
    if (!f.data.empty()) memcpy(h + 20, f.data.data(), f.data.size());
    return out;
}

// A closed or failed connection also counts as readable; the read that follows reports it. A
// signal restarts the wait with the full timeout.
bool waitReadable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

FakeDevice::FakeDevice(int host_octet, FakeFraming framing, int backlog, uint16_t port)
    : address_("127.0.0." + std::to_string(host_octet)), framing_(framing) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake device: socket");
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    if (bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, backlog) != 0) {
        // The destructor does not run when a constructor throws, so the socket has to be closed
        // here.
        close(listen_fd_);
        throw std::runtime_error("fake device: bind/listen " + address_ + ": " + strerror(errno));
    }
    socklen_t len = sizeof sa;
    // With port 0 the system picks a free port, so the real number is read back for the tests to
    // connect to.
    getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

FakeDevice::~FakeDevice() {
    // The script may still be using the descriptors, so it must end before they are closed.
    join();
    if (conn_fd_ >= 0) close(conn_fd_);
    for (int fd : backlog_fds_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
}

uint32_t FakeDevice::addressNetOrder() const {
    struct in_addr in;
    inet_pton(AF_INET, address_.c_str(), &in);
    return in.s_addr;
}

// A new connection replaces the current one. The wait for the connection and the read of the
// opening bytes each get the whole timeout, so a call can take about twice timeout_ms.
bool FakeDevice::accept(int timeout_ms) {
    if (!waitReadable(listen_fd_, timeout_ms)) return false;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return false;
    if (conn_fd_ >= 0) close(conn_fd_);
    conn_fd_ = fd;
    if (framing_ == FakeFraming::Wirl) {
        Bytes preface = readBytes(WIRL_PREFACE_LENGTH, timeout_ms);
        bool good = preface.size() == WIRL_PREFACE_LENGTH && memcmp(preface.data(), WIRL_PREFACE, WIRL_PREFACE_LENGTH) == 0;
        if (!good && check_early_) {
            closeGracefully();
            return false;
        }
        // Without check_early_ even a wrong or short preface is answered, by default with the very
        // bytes that were read.
        return sendBytes(preface_answer_.empty() ? preface : preface_answer_);
    }
    if (raw_check_early_) {
        static const uint8_t eye[4] = {0xDE, 0xCA, 0xFF, 0x00};
        Bytes first = readBytes(4, timeout_ms);
        if (first.size() != 4 || memcmp(first.data(), eye, 4) != 0) {
            closeGracefully();
            return false;
        }
        // These four bytes are gone from the socket. They are kept here because a later read
        // starts at byte 4 of the header.
        early_bytes_ = first;
    }
    return true;
}

// Accepted sockets take the listener's buffer size from the handshake on.
void FakeDevice::setReceiveBuffer(int bytes) {
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Opens connections to its own listener until one stays pending for 200 ms, at most 16. They stay
// open until the destructor so that the queue remains full; a later accept() gets one of these
// first.
void FakeDevice::fillBacklog() {
    for (int i = 0; i < 16; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        sa.sin_addr.s_addr = addressNetOrder();
        int r = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
        backlog_fds_.push_back(fd);
        if (r == 0) continue;
        struct pollfd p = {fd, POLLOUT, 0};
        // A connect the full queue does not answer stays pending.
        if (poll(&p, 1, 200) == 0) return;
    }
}

bool FakeDevice::sendBytes(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A peer that has gone gives an error here instead of a SIGPIPE, which would kill the test
        // program. A send may take only part of the bytes, hence the loop.
        ssize_t n = send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Pauses between the listed pieces, and whatever the sizes do not cover goes out at once at the
// end. Ten bytes with sizes 3 and 4 go as 3, a pause, 4, then the last 3 with no pause.
bool FakeDevice::sendPieces(const Bytes& bytes, const std::vector<size_t>& sizes, int pause_ms) {
    size_t at = 0;
    for (size_t i = 0; i < sizes.size() && at < bytes.size(); ++i) {
        size_t n = std::min(sizes[i], bytes.size() - at);
        if (!sendBytes(Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n)))) return false;
        at += n;
        if (i + 1 < sizes.size()) sleepMs(pause_ms);
    }
    if (at < bytes.size()) return sendBytes(Bytes(bytes.begin() + static_cast<long>(at), bytes.end()));
    return true;
}

bool FakeDevice::trickle(const Bytes& bytes, size_t chunk, int pause_ms) {
    if (chunk == 0) chunk = 1;
    // Rounded up so the last short piece is counted: 10 bytes in chunks of 4 make (10 + 3) / 4 = 3
    // pieces of 4, 4 and 2.
    std::vector<size_t> sizes((bytes.size() + chunk - 1) / chunk, chunk);
    return sendPieces(bytes, sizes, pause_ms);
}

// One deadline covers the whole read. On timeout, close or error it returns what has arrived, so
// callers compare the size. It never takes more than n bytes, which leaves the next frame in the
// socket.
Bytes FakeDevice::readBytes(size_t n, int timeout_ms) {
    Bytes out;
    out.reserve(n);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[65536];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !waitReadable(conn_fd_, static_cast<int>(left))) break;
        ssize_t got = read(conn_fd_, buf, std::min(sizeof buf, n - out.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Ends when the peer closes, on an error or at the deadline, so a connection that stays open costs
// the full timeout.
Bytes FakeDevice::readAll(int timeout_ms) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !waitReadable(conn_fd_, static_cast<int>(left))) break;
        ssize_t got = read(conn_fd_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool FakeDevice::readRaw(RawFrame& f, int timeout_ms) {
    Bytes header = readBytes(24, timeout_ms);
    // A total below 24 would wrap around in the subtraction below, and the 1 MiB cap keeps a wild
    // total from reserving that much memory. A wrong eye-catcher does not fail the read; the
    // caller looks at the flag.
    if (!decodeRawHeader(header, f) || f.total < 24 || f.total > (1u << 20)) return false;
    f.payload = readBytes(f.total - 24, timeout_ms);
    return f.payload.size() == f.total - 24;
}

bool FakeDevice::readWirl(WirlFrame& f, int timeout_ms) {
    Bytes h = readBytes(20, timeout_ms);
    if (h.size() != 20) return false;
    f.bad_magic = !(h[0] == 0x57 && h[1] == 0x4D);
    f.flags = h[3];
    f.token = get32(h.data() + 4);
    f.target = get16(h.data() + 8);
    f.opcode = get16(h.data() + 10);
    f.status = get16(h.data() + 12);
    f.override_length = true;
    f.length = get32(h.data() + 16);
    // Checked before the read, which reserves the announced length up front.
    if (f.length > WIRL_MAX_DATA_LENGTH) return false;
    f.data = readBytes(f.length, timeout_ms);
    return f.data.size() == f.length;
}

void FakeDevice::closeConnection() {
    if (conn_fd_ >= 0) close(conn_fd_);
    conn_fd_ = -1;
}

void FakeDevice::closeGracefully() {
    if (conn_fd_ < 0) return;
    // Unread bytes at close would turn the FIN into a reset; take them first.
    shutdown(conn_fd_, SHUT_WR);
    // Returns early once the peer closes as well; otherwise this takes the full 200 ms.
    readAll(200);
    closeConnection();
}

void FakeDevice::resetConnection() {
    if (conn_fd_ < 0) return;
    // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
    // orderly end.
    struct linger lg = {1, 0};
    setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(conn_fd_);
    conn_fd_ = -1;
}

// The accepted connection lives on; only new connects are turned away. The -1 keeps the destructor
// from closing the descriptor again.
void FakeDevice::closeListener() {
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

void FakeDevice::runInBackground(std::function<void(FakeDevice&)> script) {
    // Assigning to a thread that is still joinable would end the program, so an earlier script is
    // waited for first.
    join();
    worker_ = std::thread([this, script]() { script(*this); });
}

void FakeDevice::join() {
    if (worker_.joinable()) worker_.join();
}
