// The KEL view of the message object: the service processors' protocol.
// Message.h includes this file where the view belongs, after BaseMessage, so
// either header may be included first.
#ifndef HS_MESSAGE_H
#include "Message.h"
#else
#ifndef HS_KEL_MESSAGE_H
#define HS_KEL_MESSAGE_H

#include <cstdint>
#include <string>

class WirlMessage;

// The 24-byte KEL header; every multi-byte field is big-endian on the wire and
// in this buffer, so it is read and written only through the accessors.
struct __attribute__((packed, may_alias)) KelHeader {
    uint8_t eyecatcher[4];
    uint32_t total_length;  // 24 + payload, padding included
    uint32_t correlation_token;
    uint16_t target;
    uint8_t flags;
    uint8_t pad_length;
    uint32_t reserved;
    uint16_t opcode;
    uint16_t status;
};
static_assert(sizeof(KelHeader) == 24, "KelHeader must be 24 bytes");

constexpr uint8_t KEL_RESPONSE_FLAG = 0x40;
constexpr uint8_t KEL_RESPONSE_EXPECTED_FLAG = 0x08;
constexpr uint8_t KEL_QUIL_RESPONSE_EXPECTED_FLAG = 0x80;
constexpr uint8_t KEL_ERRORLOG_PRESENT_FLAG = 0x04;
constexpr int KEL_PAD_LENGTH = 16;

// Command pairs: (target << 16) | opcode.
constexpr uint32_t VSER_TARGET = 0x40000;
constexpr uint32_t KVOX_TARGET = 0x50000;
constexpr uint32_t DOVA_TARGET = 0x70000;
constexpr uint32_t KVO_TARGET = 0x70000000;
constexpr uint32_t RLD_TARGET = 0x1A0000;
constexpr uint32_t RLQ_TARGET = 0x170000;
constexpr uint32_t QUERY_SLP_OPCODE = 0x7000B;
constexpr uint32_t KEL_GET_JNX_VERSION_OPCODE = 0x70002;
constexpr uint32_t KEL_DISCONNECT_KVO_V2 = 0x70005;
constexpr uint32_t KEL_GET_INTERFACE_CAPABILITIES = 0x50004;
constexpr uint32_t KEL_GET_POLLING_FREQUENCY = 0x50008;
constexpr uint32_t KEL_SET_POLLING_FREQUENCY = 0x50009;
constexpr uint32_t KEL_GET_INTERFACE_IMPL_LIMITS = 0x5000A;
constexpr uint32_t KEL_GET_JNX_TYPE_MODEL_SERIAL = 0x51102;
constexpr uint32_t KEL_GET_JNX_NAME = 0x51104;
constexpr uint32_t KEL_GET_JNX_STATE = 0x51105;
constexpr uint32_t KEL_GET_JNX_STATE_V3 = 0x5110C;
constexpr uint32_t KEL_OPEN_SP_TO_QUIL_SESSION = 0x5910D;
constexpr uint32_t KEL_PLATFORM_PASSWORD = 0x77412;
constexpr uint32_t KEL_CHANGE_PASSWORD_V1 = 0x70741;
constexpr uint32_t KEL_CHANGE_PASSWORD_V2 = 0x78741;
constexpr uint32_t KEL_GET_VSERIAL_MAX = 0x42102;
constexpr uint32_t KEL_VSERIAL_OPEN = 0x42106;
constexpr uint32_t KEL_VSERIAL_CLOSE = 0x42107;
constexpr uint32_t KEL_VSERIAL_DATA_TO_JNX = 0x42109;
constexpr uint32_t KEL_VSERIAL_FLOW_CONTROL = 0x4210B;
constexpr uint32_t KEL_VSERIAL_BUFFER_STATUS = 0x4210C;
constexpr uint32_t KEL_AUTHENTICATED_VSERIAL_OPEN = 0x4210E;
constexpr uint32_t KEL_VSERIAL_DATA_FROM_JNX = 0x70000401;
constexpr uint32_t KEL_TYPE_1_ASYNC = 0x70000001;
constexpr uint32_t KEL_OUTBOUND_KVO_BROADCAST = 0x70000B0B;
constexpr uint32_t KEL_OUTBOUND_TORVEN_RPC = 0x70004D4D;
constexpr uint32_t KEL_QOF_PATH_ASYNC = 0x7000A00E;
constexpr uint32_t KEL_QOF_RESET_ASYNC = 0x7000A010;
constexpr uint32_t KEL_MP_STATE_CHANGE_ASYNC = 0x7000A015;
constexpr uint32_t KEL_QOF_ERROR_ASYNC = 0x7000A017;
constexpr uint32_t ZK_RLD_LPAR_COMMAND = 0x1A8000;
constexpr uint32_t ZK_RLD_NM_COMMAND = 0x1A8001;

enum KelManagementType {
    LPAR_MANAGEMENT = 0,
    NETWORK_MANAGEMENT = 1,
};

// Byte 3 of the poll payload.
enum KelKvoConnectionStatus {
    LOOKING_FOR_TEMP_OR_PERM_DISCONNECT = 0,
    CONNECTED = 1,
    TEMPORARILY_DISCONNECTED = 2,
    PERMANENTLY_DISCONNECTED = 3,
};

struct HsHeader;

class KelMessage : public virtual BaseMessage {
public:
    ~KelMessage() override {}

    static constexpr uint32_t KEL_EYECATCHER = 0xDECAFF00;

    KelHeader* kelGetHdrPtr() const { return reinterpret_cast<KelHeader*>(header); }

    // Core builders.
    void initRequestHeaderAndPayload(uint32_t pair, int n);
    void setPayloadLength(int n);
    // Writes a KEL string of `length` text bytes at `offset`; returns its size (2 + L).
    int writeKELStringToPayload(const char* text, uint16_t length, int offset);

    // Requests the server sends; the link sets the correlation token later.
    void kelQuerySlpRequest();
    void kelJnxVersionRequest(KelManagementType type);
    void kelPlatformPasswordRequest(const uint8_t* password, uint16_t n);
    void kelGetInterfaceImplementationLimits();
    void kelSetPollingFrequency(uint16_t seconds, KelKvoConnectionStatus status);
    void kelHypervisorOpenInitialSessionRequest();
    void kelQUILOpenSessionRequest(uint16_t target, uint16_t up, uint16_t down, uint16_t n, const uint8_t* flags);
    void kelSetPWDRequest(uint32_t version, uint32_t kind, const std::string& old_text, const std::string& new_text);

    // In-place rewrites of a client's HS request.
    void kelConvertFromHsPassthroughRequest();
    void kelOpenVirtualSerialRequest();
    void kelOpenAuthenticatedVirtualSerialRequest();
    void kelCloseVirtualSerialRequest();
    void kelWriteVirtualSerialRequest();

    void kelConvertFromWirlMessage(const WirlMessage& wirl);
    // The client's HS header that a pass-through conversion saved, or null.
    HsHeader* kelGetRequestHsHeaderFromKelMessage() const;

    uint16_t kelGetTarget() const;
    void kelSetTarget(uint16_t target);
    uint16_t kelGetOpcode() const;
    void kelSetOpcode(uint16_t opcode);
    uint32_t kelGetCorrelationToken() const;
    void kelSetCorrelationToken(uint32_t token);
    uint16_t kelGetErrorCode() const;
    void kelSetErrorCode(uint16_t status);
    uint32_t kelGetTargetOpcodePair() const;
    int kelGetActualPayloadLength() const;
    // Big-endian payload access; an offset outside the payload buffer reads 0 and writes nothing.
    uint16_t kelGetPayload16(int offset) const;
    void kelSetPayload32(uint32_t value, int offset);
    void kelSetPayload16(uint16_t value, int offset);

    bool doOpcodesMatch(uint32_t pair) const;
    bool kelIsValid() const;
    bool kelIsResponseExpected() const;
    bool kelIsNormalAsync() const;
    bool kelIsKvoAckOfQUILAsync() const;
    bool kelIsQuerySlpResponse() const;
    bool kelIsJnxVersionResponse() const;
    bool kelIsPollResponse() const;
    bool kelIsPollDisconnectMessage() const;
    bool kelIsAsync() const;
    bool kelIsOutboundTorvenRPC() const;
    bool kelIsOpenSessionResponse() const;
    bool kelIsHypervisorOpenInitialSessionResponse() const;
    bool kelIsGetJnxState() const;
    bool kelIsGetInterfaceImplementationLimits() const;
    bool kelIsPlatformPasswordResponse() const;
    bool kelIsChangePasswordCommand() const;
    bool kelIsDownStreamData() const;
    bool kelIsVirtualSerial() const;
    bool kelIsQofAsync() const;

    void kelLogMessage(const char* description) const;

protected:
    KelMessage() {}

private:
    // The RLQ view is laid out as this one and shares these bodies.
    friend class RlqMessage;
    void jnxVersionRequest(KelManagementType type, bool rlq);
    void convertFromWirl(const WirlMessage& wirl, bool rlq);
    void logDeviceMessage(const char* description, bool rlq) const;
    // Header of a new request; leaves the payload alone.
    void initRequestHeader(uint32_t pair);
    // A native 16-bit field of the HS payload; 0 when it lies outside it.
    uint16_t hsPayloadField16(int offset) const;
};

#endif
#endif
