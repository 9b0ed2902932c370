// A device on the loopback network for transport and link tests: a listener on
// its own 127.0.0.x, a connection accepted from it, and byte-level actions on
// that connection (whole frames in either framing, pieces, trickles, close,
// reset, a peer that stops reading). Every action is synchronous; a test that
// needs the device to act while it blocks runs a script in the background.
#ifndef TESTS_FAKE_DEVICE_H
#define TESTS_FAKE_DEVICE_H

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

enum class FakeFraming {
    Raw,   // 24-byte KEL header framing, no preface
    Wirl,  // the network library's preface and 20-byte frames
};

// One raw frame's fields; the overrides produce the broken ones.
struct RawFrame {
    uint32_t token = 0;
    uint16_t target = 0;
    uint8_t flags = 0x40;
    uint16_t opcode = 0;
    uint16_t status = 0;
    Bytes payload;               // sent as is (pad it yourself)
    uint8_t pad_length = 0;
    bool bad_eyecatcher = false;
    bool override_total = false;
    uint32_t total = 0;          // used when override_total
};

struct WirlFrame {
    uint32_t token = 0;
    uint16_t target = 0;
    uint8_t flags = 0x40;
    uint16_t opcode = 0;
    uint16_t status = 0;
    Bytes data;
    bool bad_magic = false;
    bool override_length = false;
    uint32_t length = 0;
};

Bytes encodeRawFrame(const RawFrame& f);
Bytes encodeWirlFrame(const WirlFrame& f);
bool decodeRawHeader(const Bytes& header, RawFrame& f);  // fills all but payload

class FakeDevice {
public:
    // Listens on 127.0.0.<host_octet>, port chosen by the system unless given.
    explicit FakeDevice(int host_octet, FakeFraming framing = FakeFraming::Raw, int backlog = 8, uint16_t port = 0);
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    std::string address() const { return address_; }
    uint32_t addressNetOrder() const;
    uint16_t port() const { return port_; }
    int listenFd() const { return listen_fd_; }
    int connFd() const { return conn_fd_; }

    // Wirl framing: answer the preface with this instead of its echo (empty = echo).
    void setPrefaceAnswer(const Bytes& answer) { preface_answer_ = answer; }
    // Wirl framing: close at once when the preface is wrong (the default).
    void setCheckPreface(bool on) { check_early_ = on; }
    // Raw framing: read the first 4 bytes at accept and close unless they are
    // the KEL eye-catcher; the bytes read are kept in earlyBytes().
    void setCheckEyecatcherEarly(bool on) { raw_check_early_ = on; }
    const Bytes& earlyBytes() const { return early_bytes_; }
    // A small receive buffer for connections accepted later, so a peer that
    // stops reading fills up quickly. Call before the transport connects.
    void setReceiveBuffer(int bytes);

    // Accepts one connection; in Wirl framing also reads and answers the preface.
    // False on time-out or when the early check closed it.
    bool accept(int timeout_ms = 5000);
    // Connects extra clients until the listener's queue is full (nobody accepts).
    void fillBacklog();

    bool sendBytes(const Bytes& bytes);
    // Each piece in its own write; waits pause_ms between pieces.
    bool sendPieces(const Bytes& bytes, const std::vector<size_t>& sizes, int pause_ms = 0);
    bool trickle(const Bytes& bytes, size_t chunk, int pause_ms);
    bool sendRaw(const RawFrame& f) { return sendBytes(encodeRawFrame(f)); }
    bool sendWirl(const WirlFrame& f) { return sendBytes(encodeWirlFrame(f)); }

    // Exactly n bytes, or fewer when the peer closed or the time ran out.
    Bytes readBytes(size_t n, int timeout_ms = 5000);
    // Everything until the peer closes or the time runs out.
    Bytes readAll(int timeout_ms = 5000);
    bool readRaw(RawFrame& f, int timeout_ms = 5000);
    bool readWirl(WirlFrame& f, int timeout_ms = 5000);

    // An orderly close (FIN), or an abortive one (RST). closeGracefully first
    // sends the FIN and reads what is left, so unread bytes cannot turn it into a reset.
    void closeConnection();
    void closeGracefully();
    void resetConnection();
    void closeListener();

    // Runs the script on its own thread; join() waits for it.
    void runInBackground(std::function<void(FakeDevice&)> script);
    void join();

private:
    std::string address_;
    FakeFraming framing_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    uint16_t port_ = 0;
    bool check_early_ = true;
    bool raw_check_early_ = false;
    Bytes early_bytes_;
    Bytes preface_answer_;
    std::vector<int> backlog_fds_;
    std::thread worker_;
};

// Waits until fd is readable (or the time runs out); true when readable.
bool waitReadable(int fd, int timeout_ms = 5000);

#endif
