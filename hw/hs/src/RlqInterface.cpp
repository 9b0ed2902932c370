/*
 * Adapts the shared device connection code to this kind of link. It supplies the log texts, port,
 * header length and default payload size to the base class, and turns a completely received wirl
 * message into a Message.
 */
#include "RlqInterface.h"

#include "Message.h"
#include "RlqConnectionRecord.h"
#include "hs_util.h"
#include "wirl.h"

namespace {

// Every line through the wrappers, and the texts keep their tabs.
const DeviceTexts kRlqTexts = {"RlqInterface", "RLQ", __VTrace, "", "",
                               "RlqInterface:connectFd() - cleaning up an old wirl addr object",
                               "RLQ protocol violation: total message size is less than \t\t\t\t  the header length.",
                               "An error occured while trying to close the tcp socket \t\t\tin RlqInterface::closeFd()"};

}  // namespace

// The record is read here, so it must not be null, and it has to outlive this object, which keeps
// the pointer. The port is passed on by value.
RlqInterface::RlqInterface(RlqConnectionRecord* connection_record)
    : DeviceInterface(kRlqTexts, *connection_record, static_cast<int>(connection_record->port_number)),
      m_connectionRecord(connection_record) {}

int RlqInterface::headerLength() const { return RLQ_HEADER_LENGTH; }

uint32_t RlqInterface::defaultPayloadSize() const { return DEFAULT_RLQ_PAYLOAD_SIZE; }

void RlqInterface::convertFromWirl(Message& msg, const WirlMessage& wirl, int data_len) {
    // A message without data may have a null pointer, which is logged as an empty string and not
    // given to the hex conversion.
    __VTrace("Message complete Target=0x%04X, Opcode=0x%04X, Data = %s", wirl.getTarget(), wirl.getOpcode(),
             wirl.getData() != nullptr ? bytesToHexstring(wirl.getData(), static_cast<uint32_t>(data_len)).c_str()
                                       : "");
    __VTrace("Message Length = %d bytes", data_len);
    msg.rlqConvertFromWirlMessage(wirl);
}

void RlqInterface::logMessage(const Message& msg, const char* description) const { msg.rlqLogMessage(description); }
