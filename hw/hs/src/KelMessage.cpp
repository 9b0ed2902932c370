/*
 * Builds, converts, classifies and logs KEL messages. A request method gets its header and zeroed
 * payload from initRequestHeaderAndPayload, writes fields in big-endian order and, where the size
 * is known only at the end, calls setPayloadLength again. The virtual serial methods instead
 * rework a payload that arrived in host byte order, so they read values before overwriting them.
 * Header, payload, payload_len and the pad count in header[15] are shared state that must agree.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "HsMain.h"
#include "Message.h"
#include "hs_names.h"
#include "hs_util.h"
#include "wirl.h"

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
uint16_t get16(const void* q) {
    const uint8_t* p = static_cast<const uint8_t*>(q);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const void* q) {
    const uint8_t* p = static_cast<const uint8_t*>(q);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The largest text whose KEL string length still fits 16 bits.
constexpr int KEL_STRING_MAX_TEXT = 65533;

// Rounds up so that the 2-byte length field plus the string fills a multiple of 4 and at least one
// NUL follows the text. 5 characters give (11 & ~3) - 2 = 6; 6 give 10. 65533 gives 65534, while
// 65534 would give 65538.
int kelStringLength(int text_length) { return ((text_length + 3 + 3) & ~3) - 2; }

bool isPasswordPair(uint32_t pair) {
    return pair == KEL_PLATFORM_PASSWORD || pair == KEL_CHANGE_PASSWORD_V1 || pair == KEL_CHANGE_PASSWORD_V2;
}

}  // namespace

// Splits pair into target (high half) and opcode (low half): 0x00050401 gives target 5, opcode
// 0x0401. The top bit, so a target of 0x8000 or more, selects the QUIL flag. Token, status and
// length stay zero until set later; the payload is not touched.
void KelMessage::initRequestHeader(uint32_t pair) {
    memset(header, 0, sizeof(KelHeader));
    header_len = static_cast<int>(sizeof(KelHeader));
    put32(header, KEL_EYECATCHER);
    put16(header + 12, static_cast<uint16_t>(pair >> 16));
    put16(header + 20, static_cast<uint16_t>(pair & 0xFFFF));
    header[14] = (pair & 0x80000000u) ? KEL_QUIL_RESPONSE_EXPECTED_FLAG : KEL_RESPONSE_EXPECTED_FLAG;
}

// Clears the payload, so values still wanted from it must be copied out first. With n = 0 the
// message still carries KEL_PAD_LENGTH zero bytes.
void KelMessage::initRequestHeaderAndPayload(uint32_t pair, int n) {
    if (n < 0) n = 0;
    initRequestHeader(pair);
    int room = std::max(n, KEL_PAD_LENGTH);
    ensurePayloadAllocation(static_cast<uint32_t>(room));
    // The padding goes out too, so it is cleared with the payload.
    memset(payload, 0, static_cast<size_t>(room));
    setPayloadLength(n);
}

// Keeps payload_len, the pad count in header[15] and the total in header bytes 4 to 7 in step; the
// total covers header and padding. The pad count lets kelGetActualPayloadLength take the padding
// off again. Added bytes are not cleared here.
void KelMessage::setPayloadLength(int n) {
    if (n < 0) n = 0;
    int len = std::max(n, KEL_PAD_LENGTH);
    ensurePayloadAllocation(static_cast<uint32_t>(len));
    payload_len = len;
    header[15] = static_cast<uint8_t>(n < KEL_PAD_LENGTH ? KEL_PAD_LENGTH - n : 0);
    put32(header + 4, static_cast<uint32_t>(len) + sizeof(KelHeader));
}

// Returns the bytes used, so that the caller can place the next field: 5 characters at offset 4
// take 2 + 6 = 8 bytes, next field at 12. payload_len is left alone, so setPayloadLength must
// follow. A null text becomes an empty string.
int KelMessage::writeKELStringToPayload(const char* text, uint16_t length, int offset) {
    int n = std::min<int>(length, KEL_STRING_MAX_TEXT);
    if (text == nullptr) n = 0;
    if (offset < 0) offset = 0;
    int L = kelStringLength(n);
    ensurePayloadAllocation(static_cast<uint32_t>(offset + 2 + L));
    put16(payload + offset, static_cast<uint16_t>(L));
    if (n > 0) memmove(payload + offset + 2, text, static_cast<size_t>(n));
    memset(payload + offset + 2 + n, 0, static_cast<size_t>(L - n));
    return 2 + L;
}

void KelMessage::kelQuerySlpRequest() { initRequestHeaderAndPayload(QUERY_SLP_OPCODE, 0); }

void KelMessage::kelJnxVersionRequest(KelManagementType type) { jnxVersionRequest(type, false); }

// The rlq argument changes only the trace wording. The first size is provisional, as the two
// fields after the name move with its padded length.
void KelMessage::jnxVersionRequest(KelManagementType type, bool rlq) {
    const char* who = rlq ? "rlq" : "kel";
    initRequestHeaderAndPayload(KEL_GET_JNX_VERSION_OPCODE, 40);
    put32(payload, 3);
    memcpy(payload + 4, type == NETWORK_MANAGEMENT ? "MSGP" : "KVO ", 4);
    const char* mtms = HsMain::getKvoMTMS();
    std::string name = mtms != nullptr ? mtms : "";
    __VTrace("%sJnxVersionRequest KVO original MTMS = %s", who, name.c_str());
    if (type == NETWORK_MANAGEMENT) name += "MSGP";
    // Keeps the last 29 characters, so the suffix added above survives: a 27-character name plus
    // MSGP makes 31 and loses its first two.
    if (name.size() > 29) {
        name = name.substr(name.size() - 29);
        __VTrace("%sJnxVersionRequest KVO MTMS after coversion = %s", who, name.c_str());
    }
    int s = writeKELStringToPayload(name.c_str(), static_cast<uint16_t>(name.size()), 8);
    ensurePayloadAllocation(static_cast<uint32_t>(12 + s));
    put16(payload + 8 + s, 2);
    put16(payload + 10 + s, 16);
    setPayloadLength(12 + s);
}

void KelMessage::kelPlatformPasswordRequest(const uint8_t* password, uint16_t n) {
    if (password == nullptr) n = 0;
    initRequestHeaderAndPayload(KEL_PLATFORM_PASSWORD, n + 2);
    put16(payload, n);
    if (n > 0) memcpy(payload + 2, password, n);
}

void KelMessage::kelGetInterfaceImplementationLimits() { initRequestHeaderAndPayload(KEL_GET_INTERFACE_IMPL_LIMITS, 0); }

// The status lands in payload[3], the byte kelIsPollDisconnectMessage examines.
void KelMessage::kelSetPollingFrequency(uint16_t seconds, KelKvoConnectionStatus status) {
    initRequestHeaderAndPayload(KEL_SET_POLLING_FREQUENCY, 4);
    put16(payload, seconds);
    payload[2] = 0;
    payload[3] = static_cast<uint8_t>(status);
}

void KelMessage::kelHypervisorOpenInitialSessionRequest() { initRequestHeaderAndPayload(KEL_OPEN_SP_TO_QUIL_SESSION, 0); }

// Adding 1 sets opcode 1, the value kelIsOpenSessionResponse looks for. Target 0x8001 gives the
// pair 0x80010001, whose top bit makes initRequestHeader choose the QUIL flag.
void KelMessage::kelQUILOpenSessionRequest(uint16_t target, uint16_t up, uint16_t down, uint16_t n,
                                           const uint8_t* flags) {
    if (flags == nullptr) n = 0;
    initRequestHeaderAndPayload((static_cast<uint32_t>(target) << 16) + 1, n + 6);
    put16(payload, up);
    put16(payload + 2, down);
    put16(payload + 4, n);
    if (n > 0) memcpy(payload + 6, flags, n);
}

// Version 1 selects the V1 opcode, other values V2. The strings follow the 4 fixed bytes back to
// back: an old text of 3 characters takes 8 bytes, so the new one starts at 12.
void KelMessage::kelSetPWDRequest(uint32_t version, uint32_t kind, const std::string& old_text,
                                  const std::string& new_text) {
    initRequestHeaderAndPayload(version == 1 ? KEL_CHANGE_PASSWORD_V1 : KEL_CHANGE_PASSWORD_V2, 4);
    payload[0] = static_cast<uint8_t>(kind);
    int at = 4;
    // Clamped before the cast, since a size of 65536 would otherwise turn into 0.
    uint16_t old_len = static_cast<uint16_t>(std::min<size_t>(old_text.size(), KEL_STRING_MAX_TEXT));
    at += writeKELStringToPayload(old_text.data(), old_len, at);
    uint16_t new_len = static_cast<uint16_t>(std::min<size_t>(new_text.size(), KEL_STRING_MAX_TEXT));
    at += writeKELStringToPayload(new_text.data(), new_len, at);
    setPayloadLength(at);
}

// Unwraps a KEL message carried as the payload of an HS message. The HS header is saved in trailer
// before the KEL header overwrites it, and kelGetRequestHsHeaderFromKelMessage finds it there. A
// payload shorter than a KelHeader gives a zero-filled header and an empty payload.
void KelMessage::kelConvertFromHsPassthroughRequest() {
    int len = std::max(0, std::min(payload_len, payload_size));
    memcpy(trailer, header, HS_HEADER_SIZE);
    trailer_len = static_cast<int>(HS_HEADER_SIZE);
    if (len >= static_cast<int>(sizeof(KelHeader))) {
        memcpy(header, payload, sizeof(KelHeader));
        memmove(payload, payload + sizeof(KelHeader), static_cast<size_t>(len) - sizeof(KelHeader));
        payload_len = len - static_cast<int>(sizeof(KelHeader));
    } else {
        memset(header, 0, sizeof(KelHeader));
        if (len > 0) memcpy(header, payload, static_cast<size_t>(len));
        payload_len = 0;
    }
    header_len = static_cast<int>(sizeof(KelHeader));
}

// Copies in host byte order, unlike kelGetPayload16, and needs no alignment. A field not wholly
// inside the filled payload reads as 0.
uint16_t KelMessage::hsPayloadField16(int offset) const {
    int len = std::min(payload_len, payload_size);
    if (offset < 0 || offset + 2 > len) return 0;
    uint16_t v;
    memcpy(&v, payload + offset, 2);
    return v;
}

// More than 8 payload bytes selects the authenticated form. Both values are read before
// initRequestHeaderAndPayload clears them, then written back big-endian.
void KelMessage::kelOpenVirtualSerialRequest() {
    if (payload_len > 8) {
        kelOpenAuthenticatedVirtualSerialRequest();
        return;
    }
    uint16_t partition = hsPayloadField16(0);
    uint16_t session = hsPayloadField16(2);
    initRequestHeaderAndPayload(KEL_VSERIAL_OPEN, 8);
    put16(payload, partition);
    put16(payload + 2, session);
    put16(payload + 4, 0);
    payload[6] = 3;
    payload[7] = 0;
}

// The incoming layout has the text length at 10 and the text at 12; the outgoing one has the KEL
// string length at 8 and the text at 10. For the text abcd, L is 6, two NULs follow the text and
// the payload ends at 16.
void KelMessage::kelOpenAuthenticatedVirtualSerialRequest() {
    hs_trace("KZTVFMST: -> kelOpenAuthenticatedVirtualSerialRequest()");
    int len = std::max(0, std::min(payload_len, payload_size));
    // Everything is read before anything is written: the text moves down over its own fields.
    uint16_t partition = hsPayloadField16(0);
    uint16_t session = hsPayloadField16(2);
    uint8_t byte8 = len > 8 ? payload[8] : 0;
    int wanted = hsPayloadField16(10);
    int available = std::max(0, len - 12);
    int text_len = 0;
    if (available > 0) {
        const void* nul = memchr(payload + 12, 0, static_cast<size_t>(available));
        text_len = nul != nullptr ? static_cast<int>(static_cast<const uint8_t*>(nul) - (payload + 12)) : available;
    }
    // Takes the smallest of the announced length, the characters before a NUL or the payload's
    // end, and the KEL limit: an announced 200 with 4 characters present gives 4.
    int calcstrlen = std::min(std::min(wanted, text_len), KEL_STRING_MAX_TEXT);
    int L = kelStringLength(calcstrlen);
    ensurePayloadAllocation(static_cast<uint32_t>(std::max(10 + L, KEL_PAD_LENGTH)));
    if (calcstrlen > 0) memmove(payload + 10, payload + 12, static_cast<size_t>(calcstrlen));
    initRequestHeader(KEL_AUTHENTICATED_VSERIAL_OPEN);
    put16(payload, partition);
    put16(payload + 2, session);
    put16(payload + 4, 0);
    payload[6] = byte8;
    payload[7] = 0;
    put16(payload + 8, static_cast<uint16_t>(L));
    int end = 10 + L;
    int padded = std::max(end, KEL_PAD_LENGTH);
    // Clears what the move left behind: with abcd, bytes 14 and 15 still hold the old c and d and
    // would go out as part of the string.
    memset(payload + 10 + calcstrlen, 0, static_cast<size_t>(padded - 10 - calcstrlen));
    setPayloadLength(end);
    hs_trace("KZTVFMST: <- kelOpenAuthenticatedVirtualSerialRequest() - calcstrlen=%d", calcstrlen);
    kelLogMessage("kelOpenAuthenticatedVirtualSerialRequest");
    hs_trace("KZTVFMST: <- kelOpenAuthenticatedVirtualSerialRequest()");
}

void KelMessage::kelCloseVirtualSerialRequest() {
    int len = std::max(0, std::min(payload_len, payload_size));
    uint16_t partition = hsPayloadField16(0);
    uint16_t session = hsPayloadField16(2);
    uint8_t byte4 = len > 4 ? payload[4] : 0;
    initRequestHeaderAndPayload(KEL_VSERIAL_CLOSE, 5);
    put16(payload, partition);
    put16(payload + 2, session);
    payload[4] = byte4;
}

// Converts in place, so the data after byte 6 stays where it is. Only fields wholly present are
// converted: with 5 bytes, those at 0 and 2 but not at 4.
void KelMessage::kelWriteVirtualSerialRequest() {
    int len = std::max(0, std::min(payload_len, payload_size));
    for (int offset = 0; offset < 6; offset += 2) {
        if (offset + 2 > len) break;
        put16(payload + offset, hsPayloadField16(offset));
    }
    initRequestHeader(KEL_VSERIAL_DATA_TO_JNX);
    // Removes the flag set by initRequestHeader, so that no reply is requested and
    // kelIsResponseExpected returns false.
    header[14] = 0;
    ensurePayloadAllocation(static_cast<uint32_t>(std::max(len, KEL_PAD_LENGTH)));
    if (len < KEL_PAD_LENGTH) memset(payload + len, 0, static_cast<size_t>(KEL_PAD_LENGTH - len));
    setPayloadLength(len);
}

void KelMessage::kelConvertFromWirlMessage(const WirlMessage& wirl) { convertFromWirl(wirl, false); }

// Builds the message afresh; rlq affects only the traces. Length and pad count are worked out from
// the data length, not taken from wirl's pad length. A null data pointer leaves n zero bytes.
void KelMessage::convertFromWirl(const WirlMessage& wirl, bool rlq) {
    if (rlq)
        __VInPrint("KZTVFMSD: rlqConvertFromWirlMessage() WirlMessage: DataLength=%d, HeaderLength=%d, Token=0x%08X, "
                   "Target=0x%04X, Flags=0x%02X, PadLength=%d, Opcode=0x%04X, Status=0x%04X",
                   wirl.getDataLength(), wirl.getHeaderLength(), wirl.getCorrelationToken(), wirl.getTarget(),
                   wirl.getFlags(), wirl.getPadLength(), wirl.getOpcode(), wirl.getStatus());
    else
        __VTrace("kelConvertFromWirlMessage() WirlMessage: DataLength=%d, HeaderLength=%d, Token=0x%08X, "
                 "Target=0x%04X, Flags=0x%02X, PadLength=%d, Opcode=0x%04X, Status=0x%04X",
                 wirl.getDataLength(), wirl.getHeaderLength(), wirl.getCorrelationToken(), wirl.getTarget(),
                 wirl.getFlags(), wirl.getPadLength(), wirl.getOpcode(), wirl.getStatus());
    int n = std::max(0, wirl.getDataLength());
    initRequestHeaderAndPayload(0, n);
    kelSetCorrelationToken(wirl.getCorrelationToken());
    kelSetTarget(wirl.getTarget());
    kelSetOpcode(wirl.getOpcode());
    kelSetErrorCode(wirl.getStatus());
    // Must follow the initialisation, which put a response-expected flag here.
    header[14] = wirl.getFlags();
    if (n > 0 && wirl.getData() != nullptr) memcpy(payload, wirl.getData(), static_cast<size_t>(n));
    __VTrace("%sConvertFromWirlMessage() %sMessage : TotalLength=%d, Token=0x%08X, Target=0x%04X, Flags=0x%02X, "
             "PadLength=%d, Opcode=0x%04X, Status=0x%04X",
             rlq ? "rlq" : "kel", rlq ? "Rlq" : "Kel", static_cast<int>(get32(header + 4)), kelGetCorrelationToken(),
             kelGetTarget(), header[14], header[15], kelGetOpcode(), kelGetErrorCode());
    if (kelGetErrorCode() != 0)
        __VWarning("BE AWARE::Bad return code in the response package? (0x%04x - %s)", kelGetErrorCode(),
                   convertResponseErrToStr(kelGetErrorCode()));
}

// Returns a pointer into trailer, not a copy, so it depends on this message keeping its trailer.
// Null means that no HS header with the HS_BOP mark is held there.
HsHeader* KelMessage::kelGetRequestHsHeaderFromKelMessage() const {
    if (trailer_len != static_cast<int>(HS_HEADER_SIZE)) return nullptr;
    uint32_t bop;
    memcpy(&bop, trailer, 4);
    return bop == HS_BOP ? reinterpret_cast<HsHeader*>(trailer) : nullptr;
}

uint16_t KelMessage::kelGetTarget() const { return get16(header + 12); }
void KelMessage::kelSetTarget(uint16_t target) { put16(header + 12, target); }
uint16_t KelMessage::kelGetOpcode() const { return get16(header + 20); }
void KelMessage::kelSetOpcode(uint16_t opcode) { put16(header + 20, opcode); }
uint32_t KelMessage::kelGetCorrelationToken() const { return get32(header + 8); }
void KelMessage::kelSetCorrelationToken(uint32_t token) { put32(header + 8, token); }
uint16_t KelMessage::kelGetErrorCode() const { return get16(header + 22); }
void KelMessage::kelSetErrorCode(uint16_t status) { put16(header + 22, status); }

uint32_t KelMessage::kelGetTargetOpcodePair() const {
    return (static_cast<uint32_t>(kelGetTarget()) << 16) | kelGetOpcode();
}

// The pad count can come from an unwrapped header and exceed payload_len, so the result is held at
// 0 or more.
int KelMessage::kelGetActualPayloadLength() const { return std::max(0, payload_len - header[15]); }

// Checked against the allocated payload_size, not payload_len. An offset out of range gives 0, the
// same as a stored zero.
uint16_t KelMessage::kelGetPayload16(int offset) const {
    if (offset < 0 || offset + 2 > payload_size) return 0;
    return get16(payload + offset);
}

void KelMessage::kelSetPayload32(uint32_t value, int offset) {
    if (offset < 0 || offset + 4 > payload_size) return;
    put32(payload + offset, value);
}

void KelMessage::kelSetPayload16(uint16_t value, int offset) {
    if (offset < 0 || offset + 2 > payload_size) return;
    put16(payload + offset, value);
}

bool KelMessage::doOpcodesMatch(uint32_t pair) const { return kelGetTargetOpcodePair() == pair; }
bool KelMessage::kelIsValid() const { return get32(header) == KEL_EYECATCHER; }
bool KelMessage::kelIsResponseExpected() const { return (header[14] & 0x88) != 0; }
bool KelMessage::kelIsNormalAsync() const { return (header[14] & KEL_RESPONSE_FLAG) == 0; }
bool KelMessage::kelIsKvoAckOfQUILAsync() const {
    return (header[14] & KEL_RESPONSE_FLAG) != 0 && (header[14] & 0x88) == 0 && kelGetTarget() >= 0x8000;
}
// Like the other tests built on doOpcodesMatch alone, this ignores the response flag, so a request
// with the same pair passes as well.
bool KelMessage::kelIsQuerySlpResponse() const { return doOpcodesMatch(QUERY_SLP_OPCODE); }
bool KelMessage::kelIsJnxVersionResponse() const { return doOpcodesMatch(KEL_GET_JNX_VERSION_OPCODE); }
bool KelMessage::kelIsPollResponse() const { return doOpcodesMatch(KEL_SET_POLLING_FREQUENCY); }
bool KelMessage::kelIsPollDisconnectMessage() const {
    if (!doOpcodesMatch(KEL_SET_POLLING_FREQUENCY) || payload_len <= 3 || payload_size <= 3) return false;
    return payload[3] == TEMPORARILY_DISCONNECTED || payload[3] == PERMANENTLY_DISCONNECTED;
}
bool KelMessage::kelIsAsync() const { return doOpcodesMatch(KEL_TYPE_1_ASYNC); }
bool KelMessage::kelIsOutboundTorvenRPC() const { return doOpcodesMatch(KEL_OUTBOUND_TORVEN_RPC); }
// Accepts opcode 1 whatever the target, since kelQUILOpenSessionRequest takes the target from its
// caller.
bool KelMessage::kelIsOpenSessionResponse() const { return kelGetOpcode() == 1; }
bool KelMessage::kelIsHypervisorOpenInitialSessionResponse() const { return doOpcodesMatch(KEL_OPEN_SP_TO_QUIL_SESSION); }
bool KelMessage::kelIsGetJnxState() const { return doOpcodesMatch(KEL_GET_JNX_STATE_V3); }
bool KelMessage::kelIsGetInterfaceImplementationLimits() const { return doOpcodesMatch(KEL_GET_INTERFACE_IMPL_LIMITS); }
bool KelMessage::kelIsPlatformPasswordResponse() const { return doOpcodesMatch(KEL_PLATFORM_PASSWORD); }
bool KelMessage::kelIsChangePasswordCommand() const {
    return doOpcodesMatch(KEL_CHANGE_PASSWORD_V1) || doOpcodesMatch(KEL_CHANGE_PASSWORD_V2);
}
bool KelMessage::kelIsDownStreamData() const {
    return doOpcodesMatch(KEL_VSERIAL_DATA_FROM_JNX) || doOpcodesMatch(0x50401);
}
// Takes the whole of target 4 and opcodes 0x2100 to 0x21FF of target 5. The pair 0x50401, target 5
// with opcode 0x0401, lies outside that range and is caught by kelIsDownStreamData.
bool KelMessage::kelIsVirtualSerial() const {
    uint16_t target = kelGetTarget();
    uint16_t opcode = kelGetOpcode();
    if (target == 4) return true;
    if (target == 5 && opcode >= 0x2100 && opcode <= 0x21FF) return true;
    return kelIsDownStreamData();
}
bool KelMessage::kelIsQofAsync() const {
    uint32_t pair = kelGetTargetOpcodePair();
    return pair == KEL_QOF_PATH_ASYNC || pair == KEL_QOF_RESET_ASYNC || pair == KEL_MP_STATE_CHANGE_ASYNC ||
           pair == KEL_QOF_ERROR_ASYNC;
}

void KelMessage::kelLogMessage(const char* description) const { logDeviceMessage(description, false); }

// In letters, A or Q tells a response from a request. Then B means both response-expected flags, P
// only the QUIL one and F only the plain one, while RLQ shows F for either. E marks an error log.
void KelMessage::logDeviceMessage(const char* description, bool rlq) const {
    if (!isTraceFlagEnabled(USE_STDOUT_TRACE | USE_XTR_TRACE)) return;
    uint8_t flags = header[14];
    char letters[4];
    letters[0] = (flags & KEL_RESPONSE_FLAG) ? 'A' : 'Q';
    bool quil = (flags & KEL_QUIL_RESPONSE_EXPECTED_FLAG) != 0;
    bool expected = (flags & KEL_RESPONSE_EXPECTED_FLAG) != 0;
    if (rlq)
        letters[1] = quil || expected ? 'F' : ' ';
    else
        letters[1] = quil && expected ? 'B' : quil ? 'P' : expected ? 'F' : ' ';
    letters[2] = (flags & KEL_ERRORLOG_PRESENT_FLAG) ? 'E' : ' ';
    letters[3] = '\0';
    uint16_t target = kelGetTarget();
    uint16_t opcode = kelGetOpcode();
    __VTrace("tg=%04x (%s) op=%04x (%s)", target, convertTargetToStr(target).c_str(), opcode,
             convertTargetOpToStr(target, opcode));
    char line[128];
    snprintf(line, sizeof line, "\n %sHeader: tg=%04x op=%04x rc=%04x flag=%02x:%s ct=%08x", rlq ? "RLQ" : "KEL",
             target, opcode, kelGetErrorCode(), flags, letters, kelGetCorrelationToken());
    std::string text = std::string(description != nullptr ? description : "") + line;
    bool request = (flags & KEL_RESPONSE_FLAG) == 0;
    uint32_t pair = kelGetTargetOpcodePair();
    // Password requests get their header dumped but no payload, and return before logMessage is
    // reached. Responses with the same pairs take the normal path.
    if (request && isPasswordPair(pair)) {
        if (rlq) {
            __VTrace("Password request: %s", text.c_str());
            __VTrace("%s\n header_len = %d", text.c_str(), header_len);
        } else {
            hs_trace("KZTVFMSL: Password request: %s", text.c_str());
            hs_trace("KZTVFMSL: %s\n header_len = %d", text.c_str(), header_len);
        }
        int hlen = std::max(0, std::min(header_len, static_cast<int>(BASE_MSG_HEADER_ALLOCATION)));
        hs_dump_bytes("KZTVFMSL: ", header, static_cast<uint32_t>(hlen));
        return;
    }
    if (rlq) {
        logMessage(text.c_str(), static_cast<uint32_t>(std::max(0, payload_len)));
        return;
    }
    // The text after the open's first 8 bytes is a credential.
    logMessage(text.c_str(), static_cast<uint32_t>(request && pair == KEL_AUTHENTICATED_VSERIAL_OPEN ? 8 : 512));
}
