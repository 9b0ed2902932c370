/*
 * Holds the message object and turns it into frame bytes and back, with the multi-byte fields in
 * big-endian order. The encoder writes header and data as one block; the decoder reads the header
 * alone and hands back the data length, so the receiver knows how much to fetch next.
 */
#include <cstring>

#include "wirl.h"

const uint8_t WIRL_PREFACE[WIRL_PREFACE_LENGTH] = {0x57, 0x49, 0x52, 0x4C, 0x01, 0x00, 0x00, 0x00};

WirlMessage::WirlMessage() : WirlMessage(0, 0, 0, 0) {}

WirlMessage::WirlMessage(uint32_t token, uint16_t target, uint16_t opcode, uint8_t flags)
    : m_token(token),
      m_target(target),
      m_opcode(opcode),
      m_flags(flags),
      m_status(0),
      m_partial(false),
      m_wire_done(0) {}

WirlMessage::~WirlMessage() {}

int WirlMessage::setData(const void* data, int length) {
    // Tested before the cast, which would turn -1 into 4294967295. A null pointer is accepted with
    // length 0, which empties the data; a refused call leaves the old data in place.
    if (length < 0) return WIRL_BAD_LENGTH;
    if (static_cast<uint32_t>(length) > WIRL_MAX_DATA_LENGTH) return WIRL_TOO_LONG;
    if (length > 0 && data == nullptr) return WIRL_BAD_LENGTH;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_data.assign(bytes, bytes + length);
    return WIRL_OK;
}

namespace {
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
    // Widened first, because a byte of 0x80 or more shifted left by 24 would not fit a signed int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
}  // namespace

std::vector<uint8_t> wirlEncodeFrame(const WirlMessage& message) {
    std::vector<uint8_t> frame(WIRL_FRAME_HEADER_LENGTH + message.m_data.size());
    uint8_t* h = frame.data();
    h[0] = WIRL_MAGIC_0;
    h[1] = WIRL_MAGIC_1;
    h[2] = WIRL_FRAME_VERSION;
    h[3] = message.m_flags;
    put32(h + 4, message.m_token);
    put16(h + 8, message.m_target);
    put16(h + 10, message.m_opcode);
    put16(h + 12, message.m_status);
    put16(h + 14, 0);
    put32(h + 16, static_cast<uint32_t>(message.m_data.size()));
    if (!message.m_data.empty()) memcpy(h + WIRL_FRAME_HEADER_LENGTH, message.m_data.data(), message.m_data.size());
    return frame;
}

int wirlDecodeHeader(const uint8_t* header, WirlMessage& message, uint32_t& data_length) {
    if (header[0] != WIRL_MAGIC_0 || header[1] != WIRL_MAGIC_1 || header[2] != WIRL_FRAME_VERSION) return WIRL_BAD_FRAME;
    uint32_t length = get32(header + 16);
    // Checked before a field is written, so a refused header leaves message and data_length
    // unchanged and recvSteps does not allocate for an excessive length.
    if (length > WIRL_MAX_DATA_LENGTH) return WIRL_TOO_LONG;
    message.m_flags = header[3];
    message.m_token = get32(header + 4);
    message.m_target = get16(header + 8);
    message.m_opcode = get16(header + 10);
    message.m_status = get16(header + 12);
    data_length = length;
    return WIRL_OK;
}
