/*
 * Gives messages an RLQ interface on top of the KEL implementation. Most methods forward to the
 * KEL part of the same object, so both protocols share one header and payload and one set of field
 * accessors. What is added here is the response flag on new requests and the tests by which the
 * client sorts received messages into acknowledgements, asyncs and replies. Those tests compare
 * opcode pairs, and two of them also look into the payload.
 */
#include <algorithm>

#include "Message.h"

// The downcast holds only because the object is really a Message, which has both the RLQ and the
// KEL part. Calling any forwarding method on a bare RlqMessage would be undefined behaviour.
KelMessage& RlqMessage::kel() { return static_cast<Message&>(*this); }
const KelMessage& RlqMessage::kel() const { return static_cast<const Message&>(*this); }

// The flag is written after the KEL call, which sets up the header and could otherwise overwrite
// it. The assignment replaces the whole byte, so no other bit in header[14] survives.
void RlqMessage::initRequestHeaderAndPayload(uint32_t pair, int n) {
    kel().initRequestHeaderAndPayload(pair, n);
    header[14] = RLQ_RESPONSE_EXPECTED_FLAG;
}

void RlqMessage::setPayloadLength(int n) { kel().setPayloadLength(n); }

int RlqMessage::writeRLQStringToPayload(const char* text, uint16_t length, int offset) {
    return kel().writeKELStringToPayload(text, length, offset);
}

// The pairs of these requests never have bit 31, so the KEL flags are the RLQ ones.
void RlqMessage::rlqQuerySlpRequest() { kel().kelQuerySlpRequest(); }
void RlqMessage::rlqJnxVersionRequest(KelManagementType type) { kel().jnxVersionRequest(type, true); }
void RlqMessage::rlqPlatformPasswordRequest(const uint8_t* password, uint16_t n) {
    kel().kelPlatformPasswordRequest(password, n);
}
void RlqMessage::rlqGetInterfaceImplementationLimits() { kel().kelGetInterfaceImplementationLimits(); }
void RlqMessage::rlqSetPollingFrequency(uint16_t seconds, KelKvoConnectionStatus status) {
    kel().kelSetPollingFrequency(seconds, status);
}
void RlqMessage::rlqSetPWDRequest(uint32_t version, uint32_t kind, const std::string& old_text,
                                  const std::string& new_text) {
    kel().kelSetPWDRequest(version, kind, old_text, new_text);
}

// sendMessage calls this only while the message still begins with the hs marker, and asks for the
// response flag and token afterwards.
void RlqMessage::rlqConvertFromHsPassthroughRequest() { kel().kelConvertFromHsPassthroughRequest(); }
void RlqMessage::rlqConvertFromWirlMessage(const WirlMessage& wirl) { kel().convertFromWirl(wirl, true); }
// answerFailure uses this to get back to the client's header once a request has been converted.
HsHeader* RlqMessage::rlqGetRequestHsHeaderFromRlqMessage() const {
    return kel().kelGetRequestHsHeaderFromKelMessage();
}

uint16_t RlqMessage::rlqGetTarget() const { return kel().kelGetTarget(); }
void RlqMessage::rlqSetTarget(uint16_t target) { kel().kelSetTarget(target); }
void RlqMessage::rlqSetOpcode(uint16_t opcode) { kel().kelSetOpcode(opcode); }
uint32_t RlqMessage::rlqGetCorrelationToken() const { return kel().kelGetCorrelationToken(); }
void RlqMessage::rlqSetCorrelationToken(uint32_t token) { kel().kelSetCorrelationToken(token); }
uint16_t RlqMessage::rlqGetErrorCode() const { return kel().kelGetErrorCode(); }
void RlqMessage::rlqSetErrorCode(uint16_t status) { kel().kelSetErrorCode(status); }
uint32_t RlqMessage::rlqGetTargetOpcodePair() const { return kel().kelGetTargetOpcodePair(); }
int RlqMessage::rlqGetActualPayloadLength() const { return kel().kelGetActualPayloadLength(); }
uint16_t RlqMessage::rlqGetPayload16(int offset) const { return kel().kelGetPayload16(offset); }
void RlqMessage::rlqSetPayload32(uint32_t value, int offset) { kel().kelSetPayload32(value, offset); }
void RlqMessage::rlqSetPayload16(uint16_t value, int offset) { kel().kelSetPayload16(value, offset); }
bool RlqMessage::doOpcodesMatch(uint32_t pair) const { return kel().doOpcodesMatch(pair); }

bool RlqMessage::rlqIsValid() const { return kel().kelIsValid(); }
bool RlqMessage::rlqIsResponseExpected() const { return kel().kelIsResponseExpected(); }
bool RlqMessage::rlqIsNormalAsync() const { return kel().kelIsNormalAsync(); }
bool RlqMessage::rlqIsTypeOneAsync() const { return doOpcodesMatch(KEL_TYPE_1_ASYNC); }
bool RlqMessage::isRlqVersionResponse() const { return doOpcodesMatch(KEL_GET_JNX_VERSION_OPCODE); }
bool RlqMessage::rlqIsPollResponse() const { return doOpcodesMatch(KEL_SET_POLLING_FREQUENCY); }

// Both length tests count the payload without its padding: a padded short
// reply must not read a padding byte as its content.
bool RlqMessage::rlqIsPollDisconnectMessage() const {
    if (!doOpcodesMatch(KEL_SET_POLLING_FREQUENCY)) return false;
    // Byte 3 is read below, so at least 4 real bytes are needed. With 3 bytes padded to 4 the
    // smaller length is 3 and the answer is false, even if the padding happens to look like a
    // status.
    if (std::min(rlqGetActualPayloadLength(), payload_size) <= 3) return false;
    return payload[3] == TEMPORARILY_DISCONNECTED || payload[3] == PERMANENTLY_DISCONNECTED;
}

bool RlqMessage::isThisACKResponse() const {
    // Only these two commands are acknowledged ahead of their real reply, so the same first byte
    // under another pair means nothing here.
    if (!doOpcodesMatch(ZK_RLD_NM_COMMAND) && !doOpcodesMatch(ZK_RLD_LPAR_COMMAND)) return false;
    uint8_t first = 0;
    // More than one real byte is required although only the first is compared: a one-byte payload
    // is not taken as an acknowledgement. A wrong yes would make processResponseMessage delete the
    // real reply and leave its request kept.
    return std::min(rlqGetActualPayloadLength(), payload_size) > 1 && firstPayloadByte(first) && first == RLD_ACK;
}

// On false the output is left as it was, so the caller has to initialise it. The null test comes
// before the read because a message can lack a payload.
bool RlqMessage::firstPayloadByte(uint8_t& byte) const {
    if (payload == nullptr || payload_size < 1 || payload_len < 1) return false;
    byte = payload[0];
    return true;
}

bool RlqMessage::rlqIsPlatformPasswordResponse() const { return doOpcodesMatch(KEL_PLATFORM_PASSWORD); }
bool RlqMessage::rlqIsChangePasswordCommand() const { return kel().kelIsChangePasswordCommand(); }
bool RlqMessage::rlqIsGetInterfaceImplementationLimits() const { return doOpcodesMatch(KEL_GET_INTERFACE_IMPL_LIMITS); }

// processResponseMessage asks this before the general async test; these five pairs go straight to
// the event handler and skip the error-log check.
bool RlqMessage::rlqIsEventHandlerAsync() const {
    uint32_t pair = rlqGetTargetOpcodePair();
    return pair == FRU_IDENTIFY_LED_STATE_CHANGE_ASYNC || pair == FRAME_NUMBER_CHANGE_ASYNC ||
           pair == COMM_ACTIVE_FRU_READY_FOR_USE_ASYNC || pair == RLQ_STATUS_CHANGE_ASYNC ||
           pair == YORT_STATUS_CHANGE_ASYNC;
}
bool RlqMessage::rlqIsSwitchAsync() const { return doOpcodesMatch(KEL_TYR_SWITCH_ASYNC); }
// Matches the environmental async, which goes to the local registrations and not to the event
// handler.
bool RlqMessage::rlqIsPvbdAsync() const { return doOpcodesMatch(KEL_RLQ_ENVIRONMENTAL_ASYNC); }
// Kept apart from the event handler list above although both end at the event handler, so the
// client can trace it separately.
bool RlqMessage::rlqIsFrameInfoDataChangeAsync() const { return doOpcodesMatch(FRAME_INFO_DATA_CHANGE_ASYNC); }

void RlqMessage::rlqLogMessage(const char* description) const { kel().logDeviceMessage(description, true); }
