// The HS group of the message object: answers built in place, asynchronous
// messages, the device-reply conversion, in-flight records and the message log.
#include <algorithm>
#include <cstring>
#include <string>

#include "HsMain.h"
#include "InflightMsgNode.h"
#include "Message.h"
#include "hs_names.h"
#include "hs_util.h"

namespace {

constexpr int DEVICE_HEADER_SIZE = 24;
constexpr uint32_t MAX_HS_LENGTH = 0xFFFF;
constexpr uint32_t LOG_PAYLOAD_LIMIT = 512;
// Agent reports: only the fixed record head, never the password strings after it.
constexpr uint32_t AGENT_REPORT_HEAD_SIZE = 32;
// Authenticated virtual-serial open: partition .. text length, not the text.
constexpr uint32_t VSERIAL_OPEN_SHOWN = 12;
constexpr uint32_t VSERIAL_OPEN_PLAIN_SIZE = 8;

void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof v); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint16_t getBig16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool isListedResponseMinor(uint8_t minor) {
    switch (minor) {
    case 0x64: case 0x67: case 0x6A: case 0x6D: case 0x71: case 0x77: case 0x7D: case 0x80:
        return true;
    default:
        return false;
    }
}

// The failure minors of major 0x50; 0x68, 0x6E and 0x72 are failures too.
bool isListedFailureMinor(uint8_t minor) {
    switch (minor) {
    case 0x62: case 0x65: case 0x68: case 0x6B: case 0x6E: case 0x71: case 0x72:
    case 0x75: case 0x77: case 0x78: case 0x7E: case 0x81:
        return true;
    default:
        return false;
    }
}

bool isPassThroughMinor(uint8_t minor) { return minor == 0x60 || minor == 0x61 || minor == 0x73 || minor == 0x74; }

// Requests whose payload carries a password in clear.
bool carriesPassword(uint8_t minor) {
    return minor == 0x63 || minor == 0x66 || minor == 0x6C || minor == 0x76 || minor == 0x7F;
}

bool isDevicePasswordOpcode(uint16_t target, uint16_t opcode) {
    return target == 7 && (opcode == 0x0741 || opcode == 0x8741 || opcode == 0x7412);
}

}  // namespace

void HsMessage::hsZeroHeader() {
    header_len = static_cast<int>(HS_HEADER_SIZE);
    memset(header, 0, HS_HEADER_SIZE);
}

void HsMessage::setResponseFrame(uint8_t type) {
    message_type = type;
    header_len = static_cast<int>(HS_HEADER_SIZE);
    trailer_len = 0;
}

void HsMessage::setPayloadWord(uint32_t value) {
    ensurePayloadAllocation(sizeof value);
    put32(payload, value);
    payload_len = sizeof value;
    hsGetHdrPtr()->length = sizeof value;
}

void HsMessage::hsErrorResponse(uint32_t rc) {
    setResponseFrame(HS_RESPONSE_MSG);
    HsHeader* h = hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = HS_ERROR;
    h->minor = 0;
    setPayloadWord(rc);
}

void HsMessage::genResponse(uint8_t major, uint8_t minor) {
    setResponseFrame(HS_RESPONSE_MSG);
    payload_len = 0;
    HsHeader* h = hsGetHdrPtr();
    h->bop = HS_BOP;
    if (major != HS_KEL_MAJOR) {
        __VError("Unrecognized Major Opcode (0x%x)", major);
        return;
    }
    h->major = major;
    h->minor = minor;
    h->length = 0;
    if (!isListedResponseMinor(minor)) __VErrorInternal("Unrecognized Minor Opcode (0x%x, 0x%x)", major, minor);
}

void HsMessage::genFailure(uint32_t rc, uint8_t major, uint8_t minor) {
    __VInPrint("hsMessage::genFailure(0x%x, 0x%x) rc=0x%x", major, minor, rc);
    __VWarning("Generate failure response for client ...");
    setResponseFrame(HS_RESPONSE_MSG);
    ensurePayloadAllocation(sizeof rc);
    payload_len = sizeof rc;
    HsHeader* h = hsGetHdrPtr();
    h->bop = HS_BOP;
    if (major == HS_KEL_MAJOR) {
        h->major = major;
        h->minor = minor;
        // Whatever the minor, the payload is only the code: the request's own
        // bytes (a password among them) must not travel back.
        if (!isListedFailureMinor(minor))
            __VErrorInternal("Unrecognized Minor Opcode.. (0x%x, 0x%x)", major, minor);
        setPayloadWord(rc);
    } else {
        __VErrorInternal("Unrecognized Major Opcode (0x%x)", major);
    }
    __VOutPrint("hsMessage::genFailure");
}

void HsMessage::hsRegisterResponse(uint8_t minor) {
    setResponseFrame(HS_RESPONSE_MSG);
    HsHeader* h = hsGetHdrPtr();
    h->minor = minor;
    h->length = static_cast<uint16_t>(payload_len);
}

void HsMessage::hsRegisterFail(uint8_t minor, uint32_t rc) {
    setResponseFrame(HS_RESPONSE_MSG);
    hsGetHdrPtr()->minor = minor;
    setPayloadWord(rc);
}

void HsMessage::hsQueryVportResponse(uint8_t minor) {
    setResponseFrame(HS_RESPONSE_MSG);
    HsHeader* h = hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = HS_QUERY;
    h->minor = minor;
    h->length = static_cast<uint16_t>(payload_len);
}

void HsMessage::hsQueryMtmsResponse() { hsQueryVportResponse(QUERY_KVO_MTMS_RESPONSE); }

void HsMessage::hsQueryIPResponse() { hsQueryVportResponse(QUERY_GLOBAL_IPS_RESPONSE); }

void HsMessage::hsQueryHsVersionResponse() {
    hs_trace("KZTVHMST: -> HsMessage::hsQueryHsVersionResponse()");
    setResponseFrame(HS_RESPONSE_MSG);
    HsHeader* h = hsGetHdrPtr();
    h->minor = QUERY_VERSION_RESPONSE;
    const char* mtms = HsMain::getKvoMTMS();
    size_t text_len = mtms == nullptr ? 0 : strnlen(mtms, MAX_HS_LENGTH - 7);
    uint16_t n = text_len == 0 ? 0 : static_cast<uint16_t>(text_len + 1);
    ensurePayloadAllocation(6u + n);
    payload[0] = HS_MAJOR_VERSION;
    payload[1] = HS_MINOR_VERSION;
    payload[2] = HS_BUILD_WEEK;
    payload[3] = HS_BUILD_YEAR;
    put16(payload + 4, n);
    if (n != 0) {
        memcpy(payload + 6, mtms, text_len);
        payload[6 + text_len] = '\0';
    }
    payload_len = 6 + n;
    h->length = static_cast<uint16_t>(payload_len);
    hs_trace("KZTVHMST: <- HsMessage::hsQueryHsVersionResponse()");
}

void HsMessage::hsVserialListResponse() {
    setResponseFrame(HS_RESPONSE_MSG);
    HsHeader* h = hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = HS_VSERIAL;
    h->minor = VSERIAL_LIST_RESPONSE;
    h->u.cmd_timeout = 0;
    payload_len = 0;
    h->length = 0;
}

void HsMessage::hsVserialCloseResponse() {
    hsVserialListResponse();
    hsGetHdrPtr()->minor = VSERIAL_CLOSE_RESPONSE;
}

void HsMessage::hsVserialOpenResponse(uint32_t info) {
    hsVserialListResponse();
    hsGetHdrPtr()->minor = VSERIAL_OPEN_RESPONSE;
    setPayloadWord(info);
}

void HsMessage::hsVserialOpenFail(uint32_t rc) {
    hsVserialListResponse();
    hsGetHdrPtr()->minor = VSERIAL_OPEN_FAILURE;
    setPayloadWord(rc);
}

void HsMessage::hsVserialCloseFail(uint32_t rc) {
    hsVserialListResponse();
    hsGetHdrPtr()->minor = VSERIAL_CLOSE_FAILURE;
    setPayloadWord(rc);
}

void HsMessage::hsVserialWriteFail(uint32_t rc) {
    hsVserialListResponse();
    hsGetHdrPtr()->minor = VSERIAL_WRITE_FAILURE;
    setPayloadWord(rc);
}

void HsMessage::hsFailMessage(uint32_t rc) {
    HsHeader* h = hsGetHdrPtr();
    uint8_t minor = h->minor;
    bool known_major = true;
    bool has_failure = false;
    switch (h->major) {
    case HS_QUERY:
        switch (minor) {
        case 0x11: case 0x14: case 0x17: case 0x1A: case 0x1D: case 0x20:
        case 0x23: case 0x26: case 0x29: case 0x2C: case 0x2F:
            has_failure = true;
            break;
        default:
            break;
        }
        break;
    case HS_REGISTER:
        has_failure = minor == 0x31 || minor == 0x34 || minor == 0x37 || minor == 0x40;
        break;
    case HS_RLD_PASS_THROUGH:
        has_failure = minor == 0x51 || minor == 0x54;
        break;
    case HS_WTN_PASS_THROUGH:
        has_failure = minor == 0x57;
        break;
    default:
        known_major = false;
        break;
    }
    uint32_t code = rc;
    if (!known_major)
        code = HS_INVALID_MAJOR_OPCODE;
    else if (has_failure)
        h->minor = static_cast<uint8_t>(minor + 2);
    else
        code = HS_INVALID_MINOR_OPCODE;
    setPayloadWord(code);
}

void HsMessage::hsVserialCloseRequest(uint32_t vport, uint16_t partition, uint16_t session) {
    setResponseFrame(HS_REQUEST_MSG);
    source_id = 0;
    target_id = 0;
    HsHeader* h = hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = HS_VSERIAL;
    h->minor = VSERIAL_CLOSE_REQUEST;
    h->length = 4;
    h->vport = vport;
    h->u.cmd_timeout = 0;
    ensurePayloadAllocation(4);
    put16(payload, partition);
    put16(payload + 2, session);
    payload_len = 4;
}

void HsMessage::hsVserialInboundFromKel(uint32_t vport) {
    message_type = HS_ASYNC_MSG;
    header_len = static_cast<int>(HS_HEADER_SIZE);
    HsHeader* h = hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = HS_VSERIAL;
    h->minor = VSERIAL_INBOUND;
    h->vport = vport;
    h->u.cmd_timeout = 0;
    // Partition, session and data length come big-endian from the device;
    // a short payload converts only the fields it holds.
    int available = payload == nullptr ? 0 : std::min(payload_len, payload_size);
    for (int offset = 0; offset + 2 <= std::min(available, 6); offset += 2)
        put16(payload + offset, getBig16(payload + offset));
    h->length = static_cast<uint16_t>(payload_len);
}

void HsMessage::convertDeviceReply(const BaseMessage* request, uint8_t major, uint8_t minor,
                                   uint8_t too_long_minor) {
    message_type = HS_RESPONSE_MSG;
    int device_header = std::max(0, std::min(header_len, static_cast<int>(BASE_MSG_HEADER_ALLOCATION)));
    int body = std::max(0, std::min(payload_len, payload_size));
    ensurePayloadAllocation(static_cast<uint32_t>(device_header + body));
    if (body > 0) memmove(payload + device_header, payload, static_cast<size_t>(body));
    if (device_header > 0) memcpy(payload, header, static_cast<size_t>(device_header));
    payload_len = device_header + body;

    // Read before this message's own lengths change, in case it is its own request.
    bool from_trailer = request != nullptr && request->trailer_len >= 1;
    setResponseFrame(HS_RESPONSE_MSG);
    HsHeader* h = hsGetHdrPtr();
    if (request != nullptr) {
        memmove(header, from_trailer ? request->trailer : request->header, HS_HEADER_SIZE);
    } else {
        h->bop = HS_BOP;
        h->major = major;
        h->vport = 0;
        h->u.cmd_timeout = 0;
        memset(h->corr, 0xFF, HS_CORRELATOR_SIZE);
    }
    h->minor = minor;
    if (static_cast<uint32_t>(payload_len) > MAX_HS_LENGTH) {
        put32(payload, HS_INVALID_PAYLOAD);
        payload_len = 4;
        h->minor = too_long_minor;
    }
    h->length = static_cast<uint16_t>(payload_len);
}

void HsMessage::hsKelPassThroughResponse(const BaseMessage* request) {
    convertDeviceReply(request, HS_KEL_MAJOR, KEL_PASSTHROUGH_RESPONSE, KEL_PASSTHROUGH_FAILURE);
}

void HsMessage::hsPassThroughResponse(const BaseMessage* request, uint8_t major, uint8_t minor) {
    convertDeviceReply(request, major, minor, ZK_RLD_PASSTHROUGH_FAILURE);
}

void HsMessage::hsPassThroughFail(uint32_t rc, const HsHeader* request_header, uint8_t major, uint8_t minor) {
    HsHeader saved{};
    if (request_header != nullptr) memcpy(&saved, request_header, sizeof saved);
    setResponseFrame(HS_RESPONSE_MSG);
    HsHeader* h = hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = major;
    h->minor = minor;
    if (request_header != nullptr) {
        h->vport = saved.vport;
        h->u.cmd_timeout = saved.u.cmd_timeout;
        memcpy(h->corr, saved.corr, HS_CORRELATOR_SIZE);
    }
    setPayloadWord(rc);
}

void HsMessage::hsKelPassThroughFail(uint32_t rc, const HsHeader* request_header) {
    hsPassThroughFail(rc, request_header, HS_KEL_MAJOR, KEL_PASSTHROUGH_FAILURE);
}

void HsMessage::buildAsync(uint8_t minor, uint32_t vport) {
    hsZeroHeader();
    message_type = HS_ASYNC_MSG;
    trailer_len = 0;
    HsHeader* h = hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = HS_ASYNC;
    h->minor = minor;
    h->vport = vport;
    h->length = static_cast<uint16_t>(payload_len);
}

void HsMessage::hsRegListAsync(uint8_t minor) { buildAsync(minor, 0); }

void HsMessage::hsKelConnectionStateChangeAsync(uint32_t vport) { buildAsync(KEL_STATE_CHANGE_ASYNC, vport); }

void HsMessage::hsConnectionStateChangeAsync(uint32_t vport, uint8_t major, uint8_t minor) {
    buildAsync(minor, vport);
    hsGetHdrPtr()->major = major;
}

void HsMessage::hsVSerialStateChangeAsync(uint32_t vport, uint16_t partition, uint16_t session, uint16_t state) {
    ensurePayloadAllocation(6);
    put16(payload, partition);
    put16(payload + 2, session);
    put16(payload + 4, state);
    payload_len = 6;
    buildAsync(VSERIAL_DOWN_ASYNC, vport);
}

void HsMessage::hsIBAsync(const uint8_t* bytes, uint16_t n, uint8_t minor) {
    if (bytes == nullptr) n = 0;
    ensurePayloadAllocation(n);
    if (n > 0) memmove(payload, bytes, n);
    payload_len = n;
    buildAsync(minor, 0);
}

void HsMessage::hsZkAsync(const char* text, uint8_t minor) {
    // The text and its NUL must fit the 16-bit length.
    size_t len = text == nullptr ? 0 : strnlen(text, MAX_HS_LENGTH - 1);
    ensurePayloadAllocation(static_cast<uint32_t>(len + 1));
    if (len > 0) memmove(payload, text, len);
    payload[len] = '\0';
    payload_len = static_cast<int>(len + 1);
    buildAsync(minor, 0);
}

void HsMessage::hsMtmsAsync(const char* text) { hsZkAsync(text, KVO_MTMS_ASYNC); }

void HsMessage::hsVportAsync(uint8_t minor, uint32_t vport) {
    payload_len = 0;
    buildAsync(minor, vport);
}

void HsMessage::hsGlobalRegUpAsync() { buildAsync(REG_UP_ASYNC, 0); }

void HsMessage::hsGlobalRegDownAsync() { buildAsync(REG_DOWN_ASYNC, 0); }

void HsMessage::hsGlobalConfigMismatchAsync() { buildAsync(CONFIG_MISMATCH_ASYNC, 0); }

void HsMessage::hsGlobalConnectionUpAsync() { buildAsync(CONNECTION_UP_ASYNC, 0); }

void HsMessage::hsZkJnxAsync(uint32_t vport) { buildAsync(ZK_KEL_ASYNC, vport); }

void HsMessage::hsZkRldAsync(uint32_t vport) { buildAsync(ZK_RLD_ASYNC, vport); }

bool HsMessage::hsIsRequest() const {
    uint8_t minor = hsGetMinorOpcode();
    switch (hsGetMajorOpcode()) {
    case HS_QUERY:
        return minor == 0x11 || minor == 0x14 || minor == 0x17 || minor == 0x1A;
    case HS_REGISTER:
        return minor == 0x31 || minor == 0x34 || minor == 0x37;
    case HS_WTN_PASS_THROUGH:
        return minor == 0x57;
    case HS_RLD_PASS_THROUGH:
        return minor == 0x51 || minor == 0x54;
    default:
        return false;
    }
}

void HsMessage::hsGenerateInflightMessageNode(InflightMsgNode* node) const {
    if (node == nullptr) return;
    const HsHeader* h = hsGetHdrPtr();
    node->client_id = source_id;
    node->target_vport = h->vport;
    memcpy(node->corr, h->corr, HS_CORRELATOR_SIZE);
    int available = payload == nullptr ? 0 : std::min(payload_len, payload_size);
    node->original_kel_correlator = 0xFFFFFFFF;
    if (h->major == HS_KEL_MAJOR && h->minor == KEL_PASSTHROUGH_REQUEST && available >= 12)
        node->original_kel_correlator = get32(payload + 8);
    if (available >= 4) {
        node->lpar_id = get16(payload);
        node->session_id = get16(payload + 2);
    } else {
        node->lpar_id = 0xFFFF;
        node->session_id = 0xFFFF;
    }
}

void HsMessage::hsApplyInflightMessageNode(const InflightMsgNode* node) {
    if (node == nullptr) return;
    HsHeader* h = hsGetHdrPtr();
    source_id = node->client_id;
    h->vport = node->target_vport;
    memcpy(h->corr, node->corr, HS_CORRELATOR_SIZE);
    int available = payload == nullptr ? 0 : std::min(payload_len, payload_size);
    if (node->original_kel_correlator != 0xFFFFFFFF && available >= 12)
        put32(payload + 8, node->original_kel_correlator);
}

void HsMessage::hsLogMessage(const char* description) const {
    if (!isTraceFlagEnabled(USE_STDOUT_TRACE)) return;
    const HsHeader* h = hsGetHdrPtr();
    uint8_t major = h->major;
    uint8_t minor = h->minor;
    uint32_t ct = get32(h->corr);
    int available = payload == nullptr ? 0 : std::max(0, std::min(payload_len, payload_size));
    uint32_t shown = LOG_PAYLOAD_LIMIT;
    char line[512];
    if (major == HS_KEL_MAJOR && isPassThroughMinor(minor)) {
        // Embedded device fields that lie beyond the payload read as 0.
        uint16_t target = available >= 14 ? getBig16(payload + 12) : 0;
        uint16_t opcode = available >= 22 ? getBig16(payload + 20) : 0;
        if (isDevicePasswordOpcode(target, opcode)) shown = DEVICE_HEADER_SIZE;
        snprintf(line, sizeof line,
                 "\n\n HsHeader: maj=0x%x (%s) min=0x%x (%s) len=0x%x[%x] vport=0x%08x kel[%04x,%04x] ct=0x%08x ",
                 major, convertMajorOpToStr(major), minor, convertMinorOpToStr(major, minor), h->length, shown,
                 h->vport, target, opcode, ct);
    } else {
        if (major == HS_KEL_MAJOR && carriesPassword(minor)) shown = 0;
        if (major == HS_ASYNC && minor == RM_HS_ASYNC) shown = AGENT_REPORT_HEAD_SIZE;
        if (major == HS_VSERIAL && minor == VSERIAL_OPEN_REQUEST &&
            payload_len > static_cast<int>(VSERIAL_OPEN_PLAIN_SIZE))
            shown = VSERIAL_OPEN_SHOWN;
        snprintf(line, sizeof line, "\n\n HsHeader: maj=0x%x (%s) min=0x%x (%s) len=0x%x[%x] vport=0x%08x ct=0x%08x",
                 major, convertMajorOpToStr(major), minor, convertMinorOpToStr(major, minor), h->length, shown,
                 h->vport, ct);
    }
    std::string text = description != nullptr ? description : "";
    text += line;
    logMessage(text.c_str(), shown);
}
