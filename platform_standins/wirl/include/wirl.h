// Network-communication library: a framed, token-correlated message link over
// TCP with a connection preface. Non-blocking use reports progress through the
// WIRL_NONBLOCK_* codes and a message's partial-transfer flag; blocking use
// bounds every wait by the address object's time-out.
#ifndef WIRL_H
#define WIRL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Return codes. 0 is success; everything else is a failure unless it is one of
// the three WIRL_NONBLOCK_* progress codes of wirlConnect.
constexpr int WIRL_OK = 0;
constexpr int WIRL_BAD_ADDRESS = 0x8701;
constexpr int WIRL_SOCKET_ERROR = 0x8702;
constexpr int WIRL_PEER_CLOSED = 0x8703;
constexpr int WIRL_BAD_FRAME = 0x8704;
constexpr int WIRL_TOO_LONG = 0x8705;
constexpr int WIRL_PREFACE_MISMATCH = 0x8706;
constexpr int WIRL_TIMEOUT = 0x8707;
constexpr int WIRL_NOT_CONNECTED = 0x8708;
constexpr int WIRL_BAD_LENGTH = 0x8709;
constexpr int WIRL_NONBLOCK_WANTS_READ = 0x87EE;
constexpr int WIRL_NONBLOCK_WANTS_WRITE = 0x87EF;
constexpr int WIRL_NONBLOCK_WANTS_READ_AND_WRITE = 0x87F0;

constexpr int WIRL_DEFAULT_PORT = 30000;
constexpr int WIRL_DEFAULT_WAIT_SECONDS = 10;  // blocking waits without setTimeout
constexpr uint32_t WIRL_FRAME_HEADER_LENGTH = 20;
constexpr uint32_t WIRL_PREFACE_LENGTH = 8;
constexpr uint32_t WIRL_MAX_DATA_LENGTH = 1048552;
constexpr uint8_t WIRL_FRAME_VERSION = 1;
constexpr size_t WIRL_READ_AHEAD = 65536;  // the most one read takes ahead
constexpr size_t WIRL_DIRECT_READ_MIN = 32768;  // a data remainder this long skips the read-ahead

// Wire layout, big-endian: magic "WM", version, flags, token (4), target (2),
// opcode (2), status (2), 0 (2), data length (4), data. The connection starts
// with the preface "WIRL" 01 00 00 00, which the peer echoes.
extern const uint8_t WIRL_PREFACE[WIRL_PREFACE_LENGTH];
constexpr uint8_t WIRL_MAGIC_0 = 0x57;
constexpr uint8_t WIRL_MAGIC_1 = 0x4D;

class WirlAddress {
public:
    // socket_type 0 is a TCP stream; rc receives 0 or WIRL_BAD_ADDRESS.
    WirlAddress(const char* dotted, int& rc, int socket_type);
    ~WirlAddress();
    WirlAddress(const WirlAddress&) = delete;
    WirlAddress& operator=(const WirlAddress&) = delete;

    void setPortNo(int port);
    int getPortNo() const { return m_port; }
    void setNonBlocking(bool on);
    bool isNonBlocking() const { return m_nonblocking; }
    // Whole seconds for each wait of a blocking call; 0 restores the default.
    void setTimeout(int seconds);
    int getTimeout() const { return m_timeout_seconds; }
    // The connection's descriptor, from the first wirlConnect until wirlClose; -1 otherwise.
    int getSocket() const { return m_fd; }

    enum ConnectStage { STAGE_NEW, STAGE_CONNECTING, STAGE_SEND_PREFACE, STAGE_READ_ECHO, STAGE_CONNECTED, STAGE_CLOSED };

    // Library state; callers only read it.
    std::string m_dotted;
    uint32_t m_ip_net;
    int m_port;
    bool m_nonblocking;
    int m_timeout_seconds;
    int m_fd;
    ConnectStage m_stage;
    uint32_t m_preface_done;
    uint8_t m_echo[WIRL_PREFACE_LENGTH];
    // Bytes read ahead of the frames received so far: one read serves every
    // frame that arrived with it.
    std::unique_ptr<uint8_t[]> m_in;  // WIRL_READ_AHEAD bytes once first used
    size_t m_in_start;
    size_t m_in_end;
};

class WirlMessage {
public:
    WirlMessage();
    WirlMessage(uint32_t token, uint16_t target, uint16_t opcode, uint8_t flags);
    ~WirlMessage();
    WirlMessage(const WirlMessage&) = delete;
    WirlMessage& operator=(const WirlMessage&) = delete;

    // Copies the data; a negative length gives WIRL_BAD_LENGTH, one above
    // WIRL_MAX_DATA_LENGTH gives WIRL_TOO_LONG, and nothing changes then.
    int setData(const void* data, int length);

    uint32_t getCorrelationToken() const { return m_token; }
    void setCorrelationToken(uint32_t token) { m_token = token; }
    uint16_t getTarget() const { return m_target; }
    void setTarget(uint16_t target) { m_target = target; }
    uint16_t getOpcode() const { return m_opcode; }
    void setOpcode(uint16_t opcode) { m_opcode = opcode; }
    uint8_t getFlags() const { return m_flags; }
    void setFlags(uint8_t flags) { m_flags = flags; }
    uint16_t getStatus() const { return m_status; }
    void setStatus(uint16_t status) { m_status = status; }
    const uint8_t* getData() const { return m_data.empty() ? nullptr : m_data.data(); }
    int getDataLength() const { return static_cast<int>(m_data.size()); }
    int getHeaderLength() const { return static_cast<int>(WIRL_FRAME_HEADER_LENGTH); }
    int getPadLength() const { return 0; }
    // Set while a non-blocking send or receive of this message is incomplete.
    bool isPartial() const { return m_partial; }

    // Library state.
    uint32_t m_token;
    uint16_t m_target;
    uint16_t m_opcode;
    uint8_t m_flags;
    uint16_t m_status;
    std::vector<uint8_t> m_data;
    bool m_partial;
    std::vector<uint8_t> m_wire;  // send: the encoded frame; receive: the header read so far
    uint32_t m_wire_done;
};

// Each returns 0 or a failure code (wirlConnect also the WIRL_NONBLOCK_* codes).
int wirlConnect(WirlAddress& address);
int wirlSend(WirlAddress& address, WirlMessage& message);
// Receives one frame; bytes of the next ones that came with it stay in the
// address object for the following calls.
int wirlRecv(WirlAddress& address, WirlMessage& message);
// Blocking: sends the request and returns the first frame carrying its token.
int wirlSendRecv(WirlAddress& address, WirlMessage& request, WirlMessage& reply);
int wirlClose(WirlAddress& address);
// Blocking waits ask this between polls (and after an interrupted one) and
// end as failed once it answers true; nullptr (the default) never ends them.
void wirlSetInterruptCheck(bool (*check)());

// The codec, shared by the library and its peers in tests.
std::vector<uint8_t> wirlEncodeFrame(const WirlMessage& message);
// Decodes a 20-byte frame header; returns 0, WIRL_BAD_FRAME or WIRL_TOO_LONG.
int wirlDecodeHeader(const uint8_t* header, WirlMessage& message, uint32_t& data_length);

#endif
