// The one message object. Its HS, KEL and RLQ views read and write the same
// three buffers, so a message is rewritten from one protocol to another in
// place instead of being copied.
#ifndef HS_MESSAGE_H
#define HS_MESSAGE_H

#include <cstdint>
#include <cstdio>

#include "Timer.h"
#include "hs_protocol.h"

struct InflightMsgNode;

// Message types; the peer link carries them in its trailer.
constexpr uint8_t UNASSIGNED_MSG = 16;
constexpr uint8_t HS_REQUEST_MSG = 17;
constexpr uint8_t HS_RESPONSE_MSG = 18;
constexpr uint8_t HS_ASYNC_MSG = 19;

constexpr uint32_t BASE_MSG_HEADER_ALLOCATION = 64;
constexpr uint32_t BASE_MSG_TRAILER_ALLOCATION = 64;
constexpr uint32_t BASE_MSG_DEFAULT_PAYLOAD_ALLOCATION = 4096;

class BaseMessage {
public:
    BaseMessage();
    // Header and trailer sizes are accepted for the transports' sake but both
    // buffers are always 64 bytes; payload size 0 means no payload buffer.
    BaseMessage(uint32_t header_size, uint32_t payload_size, uint32_t trailer_size);
    virtual ~BaseMessage();

    BaseMessage(const BaseMessage&) = delete;
    BaseMessage& operator=(const BaseMessage&) = delete;

    // Becomes a copy of `from`; the timer and reg_class stay, bytes_written restarts.
    void copyMessage(const BaseMessage* from);
    // Replaces the payload buffer by an empty one of `size` bytes; the content is lost.
    void clearPayloadAndSetAllocationSize(uint32_t size);
    uint32_t getPayloadAllocationSize() const { return static_cast<uint32_t>(payload_size); }
    // Grows the payload buffer to at least `size` bytes, keeping its payload_len
    // bytes. Every builder calls it before writing so that payload_len never
    // passes payload_size; with room already there it allocates nothing.
    void ensurePayloadAllocation(uint32_t size);

    void setSourceClient(uint32_t client) { source_id = static_cast<int>(client); }
    uint32_t getSourceClient() const { return static_cast<uint32_t>(source_id); }
    void setTargetClient(uint32_t client) { target_id = static_cast<int>(client); }
    uint32_t getTargetClient() const { return static_cast<uint32_t>(target_id); }
    void setMessageType(uint8_t type) { message_type = type; }
    uint8_t getMessageType() const { return message_type; }

    // Length in hundredths of a second.
    void setTimer(int length) { cmd_timeout_timer.setTimer(length); }
    Timer getTimer() const { return cmd_timeout_timer; }

    // Message dump to the trace log (mask 3 only), at most max_payload payload bytes.
    void logMessage(const char* description, uint32_t max_payload) const;
    // Lets callers pass plain int lengths (and 0) without clashing with the FILE* form.
    void logMessage(const char* description, int max_payload) const {
        logMessage(description, static_cast<uint32_t>(max_payload < 0 ? 0 : max_payload));
    }
    // The same content for the state dump.
    void logMessage(const char* description, FILE* out) const;

    int source_id;
    int target_id;
    uint8_t* header;
    uint8_t* payload;
    uint8_t* trailer;
    int header_len;
    int payload_len;
    int trailer_len;
    int bytes_written;
    int payload_size;
    uint8_t message_type;
    uint8_t reg_class;
    Timer cmd_timeout_timer;
};

// The HS group: header access, answers built in place, asynchronous messages,
// the device-reply conversion, in-flight records and the message log.
class HsMessage : public virtual BaseMessage {
public:
    ~HsMessage() override {}

    HsHeader* hsGetHdrPtr() const { return reinterpret_cast<HsHeader*>(header); }
    uint8_t hsGetMajorOpcode() const { return hsGetHdrPtr()->major; }
    uint8_t hsGetMinorOpcode() const { return hsGetHdrPtr()->minor; }
    uint32_t hsGetVport() const { return hsGetHdrPtr()->vport; }
    void hsZeroHeader();

    // Answers built in the request itself: vport, u and corr are echoed.
    void hsErrorResponse(uint32_t rc);
    void genResponse(uint8_t major, uint8_t minor);
    void genFailure(uint32_t rc, uint8_t major, uint8_t minor);
    void hsRegisterResponse(uint8_t minor);
    void hsRegisterFail(uint8_t minor, uint32_t rc);
    void hsQueryMtmsResponse();
    void hsQueryVportResponse(uint8_t minor);
    void hsQueryIPResponse();
    void hsQueryHsVersionResponse();
    void hsVserialListResponse();
    void hsVserialOpenResponse(uint32_t info);
    void hsVserialOpenFail(uint32_t rc);
    void hsVserialCloseResponse();
    void hsVserialCloseFail(uint32_t rc);
    void hsVserialWriteFail(uint32_t rc);
    void hsFailMessage(uint32_t rc);

    // New requests and device-reply conversions.
    void hsVserialCloseRequest(uint32_t vport, uint16_t partition, uint16_t session);
    void hsVserialInboundFromKel(uint32_t vport);
    void hsKelPassThroughResponse(const BaseMessage* request);
    void hsPassThroughResponse(const BaseMessage* request, uint8_t major, uint8_t minor);
    void hsKelPassThroughFail(uint32_t rc, const HsHeader* request_header);
    void hsPassThroughFail(uint32_t rc, const HsHeader* request_header, uint8_t major, uint8_t minor);

    // Asynchronous messages (major 0xA0, correlator zero).
    void hsRegListAsync(uint8_t minor);
    void hsKelConnectionStateChangeAsync(uint32_t vport);
    void hsConnectionStateChangeAsync(uint32_t vport, uint8_t major, uint8_t minor);
    void hsVSerialStateChangeAsync(uint32_t vport, uint16_t partition, uint16_t session, uint16_t state);
    void hsZkAsync(const char* text, uint8_t minor);
    void hsIBAsync(const uint8_t* bytes, uint16_t n, uint8_t minor);
    void hsMtmsAsync(const char* text);
    void hsVportAsync(uint8_t minor, uint32_t vport);
    void hsGlobalRegUpAsync();
    void hsGlobalRegDownAsync();
    void hsGlobalConfigMismatchAsync();
    void hsGlobalConnectionUpAsync();
    void hsZkJnxAsync(uint32_t vport);
    void hsZkRldAsync(uint32_t vport);

    // True for the requests a peer server may forward.
    bool hsIsRequest() const;
    void hsGenerateInflightMessageNode(InflightMsgNode* node) const;
    void hsApplyInflightMessageNode(const InflightMsgNode* node);
    // The HS byte order is the console's own.
    void hsEndianConvert() {}
    void hsLogMessage(const char* description) const;

protected:
    HsMessage() {}

private:
    void setResponseFrame(uint8_t type);
    void setPayloadWord(uint32_t value);
    void buildAsync(uint8_t minor, uint32_t vport);
    void convertDeviceReply(const BaseMessage* request, uint8_t major, uint8_t minor, uint8_t too_long_minor);
};

// The KEL group (service processors) and the RLQ group (power controllers).
#include "KelMessage.h"
#include "RlqMessage.h"

// Always created with new and destroyed with delete; the holder of the pointer owns it.
class Message : public HsMessage, public KelMessage, public RlqMessage {
public:
    Message() : BaseMessage() {}
    Message(uint32_t header_size, uint32_t payload_size, uint32_t trailer_size)
        : BaseMessage(header_size, payload_size, trailer_size) {}
    ~Message() override {}

    // Both device views name these; unqualified they are the KEL ones (for an
    // RLQ request, RlqMessage::initRequestHeaderAndPayload).
    using KelMessage::doOpcodesMatch;
    using KelMessage::initRequestHeaderAndPayload;
    using KelMessage::setPayloadLength;
};

#endif
