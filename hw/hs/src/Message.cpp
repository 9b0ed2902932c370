// Buffers, copying, growth and dumps of the message object.
#include "Message.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "hs_util.h"

namespace {

// Fresh buffers are zeroed so that no earlier heap content can ever reach a
// peer through bytes a builder leaves untouched (padding, kept fields).
uint8_t* allocateBytes(uint32_t size) { return size == 0 ? nullptr : new uint8_t[size](); }

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Forces a stated length into 0..limit before it is used to copy or dump. A negative length gives
// 0, and a length of 5000 against a limit of 4096 gives 4096. The length fields can hold any int,
// so the raw value must not be passed on as a size.
int clampLength(int length, int limit) { return std::max(0, std::min(length, limit)); }

// dumpHex counts in 16 bits; a longer payload is dumped in whole lines.
void dumpHexLong(const uint8_t* bytes, uint32_t count, FILE* out) {
    // 0xFFF0 is 65520, the highest multiple of 16 that fits in 16 bits. A payload of 65565 bytes
    // is dumped as 65520 and then 45 bytes.
    const uint32_t chunk = 0xFFF0;
    // The body runs once even for a count of 0, so dumpHex is still called for an empty payload.
    do {
        uint32_t n = std::min(count, chunk);
        dumpHex(bytes, static_cast<uint16_t>(n), out);
        bytes += n;
        count -= n;
    } while (count > 0);
}

}  // namespace

// payload_size must match what was really allocated for payload, because copying, growing and
// dumping all take it as their bound.
BaseMessage::BaseMessage()
    : source_id(0),
      target_id(0),
      header(allocateBytes(BASE_MSG_HEADER_ALLOCATION)),
      payload(allocateBytes(BASE_MSG_DEFAULT_PAYLOAD_ALLOCATION)),
      trailer(allocateBytes(BASE_MSG_TRAILER_ALLOCATION)),
      header_len(0),
      payload_len(0),
      trailer_len(0),
      bytes_written(0),
      payload_size(static_cast<int>(BASE_MSG_DEFAULT_PAYLOAD_ALLOCATION)),
      message_type(UNASSIGNED_MSG),
      reg_class(0) {
    if (isTraceFlagEnabled(USE_MSG_CTR_TRACE))
        hs_trace("KZTVBMSL: BaseMessage(): @ 0x%" PRIXPTR ".  Allocating payload size %d", address(this),
                 payload_size);
}

// Only the payload allocation varies. Header and trailer get their fixed sizes, which copyMessage
// relies on when it copies a whole header. A payload_alloc of 0 leaves payload null with
// payload_size 0.
BaseMessage::BaseMessage(uint32_t, uint32_t payload_alloc, uint32_t)
    : source_id(0),
      target_id(0),
      header(allocateBytes(BASE_MSG_HEADER_ALLOCATION)),
      payload(allocateBytes(payload_alloc)),
      trailer(allocateBytes(BASE_MSG_TRAILER_ALLOCATION)),
      header_len(0),
      payload_len(0),
      trailer_len(0),
      bytes_written(0),
      payload_size(static_cast<int>(payload_alloc)),
      message_type(UNASSIGNED_MSG),
      reg_class(0) {
    if (isTraceFlagEnabled(USE_MSG_CTR_TRACE))
        hs_trace("KZTVBMSL: BaseMessage(parms): @ 0x%" PRIXPTR ".  Allocating payload size %d", address(this),
                 payload_size);
}

BaseMessage::~BaseMessage() {
    if (isTraceFlagEnabled(USE_MSG_CTR_TRACE))
        hs_trace("KZTVBMSL: ~BaseMessage(): @ 0x%" PRIXPTR ".  Destructing payload size %d", address(this),
                 payload_size);
    delete[] header;
    delete[] payload;
    delete[] trailer;
}

// Makes this message a deep copy, with no buffer shared. The payload buffer grows if the source's
// is larger but does not shrink, so payload_size may stay above the source's. A null source or the
// message itself is ignored.
void BaseMessage::copyMessage(const BaseMessage* from) {
    if (from == nullptr || from == this) return;
    message_type = from->message_type;
    header_len = from->header_len;
    payload_len = from->payload_len;
    trailer_len = from->trailer_len;
    source_id = from->source_id;
    target_id = from->target_id;
    bytes_written = 0;
    // The old bytes are not carried over, since the source payload replaces them.
    if (payload_size < from->payload_size) {
        delete[] payload;
        payload = allocateBytes(static_cast<uint32_t>(from->payload_size));
        payload_size = from->payload_size;
    }
    // The whole header allocation is copied whatever header_len says, so bytes set beyond that
    // length come along too.
    memcpy(header, from->header, BASE_MSG_HEADER_ALLOCATION);
    // The bound is the smaller of the two buffers, so neither the read nor the write can run past
    // its end. payload_len is then set to what was really copied.
    int n = clampLength(payload_len, std::min(payload_size, from->payload_size));
    if (n > 0) memcpy(payload, from->payload, static_cast<size_t>(n));
    payload_len = n;
    int t = clampLength(trailer_len, static_cast<int>(BASE_MSG_TRAILER_ALLOCATION));
    if (t > 0) memcpy(trailer, from->trailer, static_cast<size_t>(t));
}

// Discards the payload and leaves a zeroed buffer of the given size. payload_len drops to 0, so a
// caller that already knows the length must set it again afterwards, as
// PeerInterface::receiveMessage() does.
void BaseMessage::clearPayloadAndSetAllocationSize(uint32_t size) {
    delete[] payload;
    // The pointer is cleared before the new allocation. If that throws, the destructor finds null
    // instead of a buffer already freed.
    payload = nullptr;
    payload_len = 0;
    payload_size = static_cast<int>(size);
    if (isTraceFlagEnabled(USE_MSG_CTR_TRACE))
        hs_trace("KZTVBMSL: BaseMessage.clearPayloadAndSetAllocationSize(): @ 0x%" PRIXPTR
                 ".  Reallocating payload size %d",
                 address(this), payload_size);
    payload = allocateBytes(size);
}

// Grows the payload to exactly the given size and keeps the used bytes; a buffer that is large
// enough is left alone. Growing moves the buffer, so a payload pointer taken before the call must
// be read again.
void BaseMessage::ensurePayloadAllocation(uint32_t size) {
    // The sign is tested first because a negative payload_size cast to unsigned would look like a
    // huge buffer.
    if (payload_size >= 0 && size <= static_cast<uint32_t>(payload_size)) return;
    // The new buffer is obtained before the old one is freed, so a failed allocation leaves the
    // message as it was.
    uint8_t* grown = allocateBytes(size);
    int keep = clampLength(payload_len, payload_size);
    if (keep > 0) memcpy(grown, payload, static_cast<size_t>(keep));
    delete[] payload;
    payload = grown;
    payload_len = keep;
    payload_size = static_cast<int>(size);
    if (isTraceFlagEnabled(USE_MSG_CTR_TRACE))
        hs_trace("KZTVBMSL: BaseMessage.ensurePayloadAllocation(): @ 0x%" PRIXPTR ".  Growing payload size %d",
                 address(this), payload_size);
}

void BaseMessage::logMessage(const char* description, uint32_t max_payload) const {
    if (!isTraceFlagEnabled(USE_STDOUT_TRACE | USE_XTR_TRACE)) return;
    __VTrace("%s\n header_len = %d", description != nullptr ? description : "", header_len);
    int hlen = clampLength(header_len, static_cast<int>(BASE_MSG_HEADER_ALLOCATION));
    if (hlen != 0) hs_dump_bytes("Header:", header, static_cast<uint32_t>(hlen));
    int plen = payload == nullptr ? 0 : clampLength(payload_len, payload_size);
    // The test uses the stated length, while the dump below is bounded by the clamped one. With
    // payload_len 5000, payload_size 4096 and max_payload 4500 the trace says it is clipped to
    // 4500, and 4096 bytes are shown.
    if (payload_len > 0 && static_cast<uint32_t>(payload_len) > max_payload) {
        __VTrace("payload_size = %d, payload_len = %d [trace clipped to %d]", payload_size, payload_len,
                 static_cast<int>(max_payload));
        uint32_t shown = std::min(static_cast<uint32_t>(plen), max_payload);
        if (shown > 0) hs_dump_bytes("Payload:", payload, shown);
    } else {
        __VTrace("payload_size = %d, payload_len = %d", payload_size, payload_len);
        if (plen > 0) hs_dump_bytes("Payload:", payload, static_cast<uint32_t>(plen));
    }
    if (trailer_len != 0) {
        __VTrace("trailer_len = %d", trailer_len);
        int tlen = clampLength(trailer_len, static_cast<int>(BASE_MSG_TRAILER_ALLOCATION));
        if (tlen > 0) hs_dump_bytes("Trailer:", trailer, static_cast<uint32_t>(tlen));
    }
}

// Unlike the trace variant, this one writes whatever the trace flags are and does not clip the
// payload to a caller's maximum.
void BaseMessage::logMessage(const char* description, FILE* out) const {
    if (out == nullptr) return;
    dumpNow(out);
    if (description != nullptr) fprintf(out, "%s\n", description);
    fprintf(out, " header_len = %d\n", header_len);
    int hlen = clampLength(header_len, static_cast<int>(BASE_MSG_HEADER_ALLOCATION));
    dumpHex(header, static_cast<uint16_t>(hlen), out);
    fprintf(out, " payload_size = %d\n", payload_size);
    fprintf(out, " payload_len = %d\n", payload_len);
    int plen = payload == nullptr ? 0 : clampLength(payload_len, payload_size);
    dumpHexLong(payload, static_cast<uint32_t>(plen), out);
    if (trailer_len != 0) {
        fprintf(out, " trailer_len = %d\n", trailer_len);
        int tlen = clampLength(trailer_len, static_cast<int>(BASE_MSG_TRAILER_ALLOCATION));
        dumpHex(trailer, static_cast<uint16_t>(tlen), out);
    }
}
