/*
 * Turns IPv4 packets into SLIP frames and back, and moves frames over the slave end of a
 * pseudo-terminal. slipDecode undoes slipEncode, and swapIpv4Addresses goes through both to work
 * on the bare packet. PtySlave keeps one non-blocking descriptor, so its reads wait in poll and
 * stop at a deadline. readFrames leaves the bytes of an unfinished frame in pending_ for its next
 * call, while drain reads the descriptor alone and does not return what pending_ holds.
 */
#include "SlipKit.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr uint8_t END = 0xC0, ESC = 0xDB, ESC_END = 0xDC, ESC_ESC = 0xDD;

}  // namespace

Bytes slipEncode(const Bytes& packet) {
    // The packet C0 01 DB leaves as C0 DB DC 01 DB DD C0, so an END byte inside a frame can only
    // be a boundary.
    Bytes out{END};
    for (uint8_t b : packet) {
        if (b == END) {
            out.push_back(ESC);
            out.push_back(ESC_END);
        } else if (b == ESC) {
            out.push_back(ESC);
            out.push_back(ESC_ESC);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(END);
    return out;
}

Bytes slipDecode(const Bytes& frame) {
    Bytes out;
    for (size_t i = 0; i < frame.size(); ++i) {
        uint8_t b = frame[i];
        if (b == END) continue;
        // An ESC as the last byte has no partner and is kept as it is. After an ESC, a byte other
        // than the two known codes is passed on without the ESC.
        if (b == ESC && i + 1 < frame.size()) {
            uint8_t next = frame[++i];
            out.push_back(next == ESC_END ? END : next == ESC_ESC ? ESC : next);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

Bytes ipv4Packet(uint32_t source, uint32_t destination, const Bytes& body) {
    size_t total = 20 + body.size();
    Bytes p(total, 0);
    std::copy(body.begin(), body.end(), p.begin() + 20);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<uint8_t>(source >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(destination >> (24 - 8 * i));
    }
    // The checksum bytes are still zero here, so every other header field must be set before this
    // point.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Carries were folded back into 16 bits first: 0x1234F becomes 0x234F + 1 = 0x2350, whose
    // complement is 0xDCAF.
    uint16_t check = static_cast<uint16_t>(~sum);
    p[10] = static_cast<uint8_t>(check >> 8);
    p[11] = static_cast<uint8_t>(check);
    return p;
}

Bytes swapIpv4Addresses(const Bytes& frame) {
    if (frame.empty() || frame.front() != END) return frame;
    Bytes packet = slipDecode(frame);
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return frame;
    // The checksum needs no update, because it sums the same 16-bit words in another order.
    for (int i = 0; i < 4; ++i) std::swap(packet[12 + i], packet[16 + i]);
    return slipEncode(packet);
}

PtySlave::PtySlave(const std::string& name) {
    fd_ = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    struct termios t;
    // Without raw mode the terminal would echo input, translate line ends and hold bytes back
    // until a newline.
    if (tcgetattr(fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
}

PtySlave::~PtySlave() {
    if (fd_ >= 0) close(fd_);
}

bool PtySlave::write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        // A full terminal buffer also ends here, since the descriptor does not block; part of the
        // bytes may already be out.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Bytes PtySlave::drain(int timeout_ms) {
    Bytes out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        uint8_t buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::vector<Bytes> PtySlave::readFrames(size_t count, int timeout_ms) {
    std::vector<Bytes> frames;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Cut whole frames: END, at least one byte, END.
        for (;;) {
            size_t start = 0;
            while (start < pending_.size() && pending_[start] != END) ++start;
            size_t stop = start + 1;
            while (stop < pending_.size() && pending_[stop] != END) ++stop;
            // Also taken when there is no END at all, as stop then lies past the end. The bytes
            // stay for the next read.
            if (stop >= pending_.size()) break;
            if (stop == start + 1) {  // two ENDs in a row: the second opens the next frame
                // For C0 C0 45 this drops only the first C0.
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(stop));
                continue;
            }
            frames.emplace_back(pending_.begin() + static_cast<long>(start),
                                pending_.begin() + static_cast<long>(stop + 1));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(stop + 1));
        }
        // Checked before polling, so frames already buffered need no read. One read may bring more
        // than count frames, and all of them are returned.
        if (frames.size() >= count) break;
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        uint8_t buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        pending_.insert(pending_.end(), buf, buf + n);
    }
    return frames;
}
