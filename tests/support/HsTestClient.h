// A local client as an application would be: it speaks HS frames over a real
// TCP socket. Frames are encoded here byte by byte, independently of the
// server's own header code. LocalServerRig is the server side in-process:
// a loopback listener, the client manager and the global configuration,
// turned one main-loop step at a time.
#ifndef TESTS_HS_TEST_CLIENT_H
#define TESTS_HS_TEST_CLIENT_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class ClientManager;
class GlobalConfig;
class HsClient;
class HsSysEvent;
class IoWatch;

struct HsFrame {
    uint32_t bop = 0xABABABAB;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t length = 0;  // as sent: encode() writes it unless told to keep it
    uint32_t vport = 0;
    uint16_t u = 0;
    uint8_t corr[16] = {};
    std::vector<uint8_t> payload;

    // A request with length = payload size and correlator bytes 1..16.
    static HsFrame request(uint8_t major, uint8_t minor, uint32_t vport = 0, std::vector<uint8_t> payload = {});
    std::vector<uint8_t> encode(bool keep_length = false) const;
    // Parses 30 header bytes; the payload is filled by the reader.
    static HsFrame parseHeader(const uint8_t* bytes);
    uint32_t payloadWord(size_t index) const;
};

std::vector<uint8_t> le32(uint32_t value);
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

class HsTestClient {
public:
    // Connects to address:port; connected() tells whether that worked.
    explicit HsTestClient(uint16_t port, const std::string& address = "127.0.0.1");
    // Takes an already connected socket.
    static HsTestClient adopt(int fd);
    HsTestClient(HsTestClient&& other) noexcept;
    HsTestClient& operator=(HsTestClient&& other) noexcept;
    ~HsTestClient();
    HsTestClient(const HsTestClient&) = delete;
    HsTestClient& operator=(const HsTestClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool sendBytes(const std::vector<uint8_t>& bytes);
    bool send(const HsFrame& frame) { return sendBytes(frame.encode()); }
    // One whole frame, or false on time-out or end of stream.
    bool readFrame(HsFrame& frame, int timeout_ms = 2000);
    // Whatever arrives within the time (without waiting for more once some came).
    std::vector<uint8_t> readAvailable(int timeout_ms);
    // True when the server closed the connection within the time.
    bool waitClosed(int timeout_ms = 2000);
    void shrinkReceiveBuffer(int bytes);
    void close();
    // Exactly count bytes, or false on time-out or end of stream.
    bool readExactly(uint8_t* dest, size_t count, int timeout_ms);

private:
    HsTestClient() = default;

    int fd_ = -1;
};

class LocalServerRig {
public:
    LocalServerRig();
    ~LocalServerRig();
    LocalServerRig(const LocalServerRig&) = delete;
    LocalServerRig& operator=(const LocalServerRig&) = delete;

    uint16_t port() const { return port_; }
    IoWatch& watch() { return *watch_; }
    ClientManager& manager();
    GlobalConfig& config();

    // Accepts one pending connection as the main object does; its client number.
    int acceptOne();
    // Connects a test client and accepts it.
    HsTestClient connectClient(int* client_number = nullptr);
    // One loop step: poll up to timeout_ms, then the manager's descriptor pass.
    int turn(int timeout_ms = 200);
    HsClient* hsClient(int client_number);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    IoWatch* watch_ = nullptr;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
};

#endif
