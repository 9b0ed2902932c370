// The kernel's side of the virtual SLIP network, played by a test: SLIP
// framing, IPv4 headers, and the slave end of the server's pseudo-terminal.
#ifndef TESTS_SLIP_KIT_H
#define TESTS_SLIP_KIT_H

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// END, the bytes with END and ESC escaped, END.
Bytes slipEncode(const Bytes& packet);
// The bytes of one frame with its END bytes dropped and escapes undone.
Bytes slipDecode(const Bytes& frame);
// An IPv4 packet (20-byte header, protocol UDP, checksum set) around body;
// addresses in host order.
Bytes ipv4Packet(uint32_t source, uint32_t destination, const Bytes& body);
// The frame with the source and destination of its IPv4 header swapped
// (what an echoing partition sends back); other frames unchanged.
Bytes swapIpv4Addresses(const Bytes& frame);

// The slave side of a pseudo-terminal opened by name, in raw mode.
class PtySlave {
public:
    explicit PtySlave(const std::string& name);
    ~PtySlave();
    PtySlave(const PtySlave&) = delete;
    PtySlave& operator=(const PtySlave&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool write(const Bytes& bytes);
    // Frames (END to END inclusive) read until `count` have come or the time is up.
    std::vector<Bytes> readFrames(size_t count, int timeout_ms = 3000);
    // Whatever arrives within the time.
    Bytes drain(int timeout_ms);

private:
    int fd_ = -1;
    Bytes pending_;
};

#endif
