// The RLQ view of the message object: the power controllers' protocol, laid
// out as KEL. Message.h includes this file where the view belongs.
#ifndef HS_MESSAGE_H
#include "Message.h"
#else
#ifndef HS_RLQ_MESSAGE_H
#define HS_RLQ_MESSAGE_H

#include <cstdint>
#include <string>

class WirlMessage;
struct HsHeader;

// Field for field the KEL header.
using RlqHeader = KelHeader;

constexpr int RLQ_HEADER_LENGTH = 24;
constexpr int RLQ_PAD_LENGTH = 16;
constexpr uint8_t RLQ_RESPONSE_FLAG = 0x40;
constexpr uint8_t RLQ_RESPONSE_EXPECTED_FLAG = 0x08;
constexpr uint8_t RLQ_RESPONSE_EXPECTED_FLAG2 = 0x80;
constexpr uint8_t RLQ_ERRORLOG_PRESENT_FLAG = 0x04;
constexpr int RLQ_MAX_SESSION_STATE_FLAG_LENGTH = 8;
constexpr uint8_t RLD_ASYNCH = 0x7B;
constexpr uint8_t MUV_ASYNCH = 0x7A;

// Pairs only power controllers use; the shared ones are in KelMessage.h.
constexpr uint32_t KEL_RLQ_ENVIRONMENTAL_ASYNC = 0x7000A016;
constexpr uint32_t KEL_TYR_SWITCH_ASYNC = 0x7000A018;
constexpr uint32_t FRU_IDENTIFY_LED_STATE_CHANGE_ASYNC = 0x7000A019;
constexpr uint32_t FRAME_NUMBER_CHANGE_ASYNC = 0x7000A01A;
constexpr uint32_t FRAME_INFO_DATA_CHANGE_ASYNC = 0x7000A01B;
constexpr uint32_t COMM_ACTIVE_FRU_READY_FOR_USE_ASYNC = 0x7000A01C;
constexpr uint32_t RLQ_STATUS_CHANGE_ASYNC = 0x7000A01D;
constexpr uint32_t YORT_STATUS_CHANGE_ASYNC = 0x7000A01E;

// First payload byte of the power assembly's reply to 0x1A8000 or 0x1A8001.
constexpr uint8_t RLD_ACK = 0x5B;
constexpr uint8_t RLD_NACK_COMM_ERROR = 0x51;
constexpr uint8_t RLD_NACK_BUSY = 0x52;
constexpr uint8_t RLD_NACK_BOOT_STATE = 0x53;
constexpr uint8_t RLD_NACK_SOSI_MISSING = 0x54;
constexpr uint8_t RLD_NACK_PACKET_TIMEOUT = 0x57;
constexpr uint8_t RLD_NACK_RECEIVE_OVERRUN = 0x58;

// Every body but the request flags is the KEL one; the message object is
// always a Message, so each operation runs the KEL view of the same buffers.
class RlqMessage : public virtual BaseMessage {
public:
    ~RlqMessage() override {}

    RlqHeader* rlqGetHdrPtr() const { return reinterpret_cast<RlqHeader*>(header); }

    // As the KEL builder, but a request always asks for a reply with 0x08.
    void initRequestHeaderAndPayload(uint32_t pair, int n);
    void setPayloadLength(int n);
    int writeRLQStringToPayload(const char* text, uint16_t length, int offset);

    void rlqQuerySlpRequest();
    void rlqJnxVersionRequest(KelManagementType type);
    void rlqPlatformPasswordRequest(const uint8_t* password, uint16_t n);
    void rlqGetInterfaceImplementationLimits();
    void rlqSetPollingFrequency(uint16_t seconds, KelKvoConnectionStatus status);
    void rlqSetPWDRequest(uint32_t version, uint32_t kind, const std::string& old_text, const std::string& new_text);

    void rlqConvertFromHsPassthroughRequest();
    void rlqConvertFromWirlMessage(const WirlMessage& wirl);
    HsHeader* rlqGetRequestHsHeaderFromRlqMessage() const;

    uint16_t rlqGetTarget() const;
    void rlqSetTarget(uint16_t target);
    void rlqSetOpcode(uint16_t opcode);
    uint32_t rlqGetCorrelationToken() const;
    void rlqSetCorrelationToken(uint32_t token);
    uint16_t rlqGetErrorCode() const;
    void rlqSetErrorCode(uint16_t status);
    uint32_t rlqGetTargetOpcodePair() const;
    int rlqGetActualPayloadLength() const;
    uint16_t rlqGetPayload16(int offset) const;
    void rlqSetPayload32(uint32_t value, int offset);
    void rlqSetPayload16(uint16_t value, int offset);
    bool doOpcodesMatch(uint32_t pair) const;

    bool rlqIsValid() const;
    bool rlqIsResponseExpected() const;
    bool rlqIsNormalAsync() const;
    bool rlqIsTypeOneAsync() const;
    bool isRlqVersionResponse() const;
    bool rlqIsPollResponse() const;
    bool rlqIsPollDisconnectMessage() const;
    bool rlqIsPlatformPasswordResponse() const;
    bool rlqIsChangePasswordCommand() const;
    bool rlqIsGetInterfaceImplementationLimits() const;
    bool isThisACKResponse() const;
    bool rlqIsEventHandlerAsync() const;
    bool rlqIsSwitchAsync() const;
    bool rlqIsPvbdAsync() const;
    bool rlqIsFrameInfoDataChangeAsync() const;

    // The whole payload is dumped, however long; password requests show their header only.
    void rlqLogMessage(const char* description) const;

protected:
    RlqMessage() {}

private:
    KelMessage& kel();
    const KelMessage& kel() const;
    // The payload's first byte; false when the payload is empty.
    bool firstPayloadByte(uint8_t& byte) const;
};

#endif
#endif
