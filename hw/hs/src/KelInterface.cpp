/*
 * Supplies the KEL side of a DeviceInterface. The base class gets the KEL trace texts and a port
 * number, while the overrides give it header size, default payload size, conversion and logging,
 * the last two handed on to Message.
 */
#include "KelInterface.h"

#include "KelConnectionRecord.h"
#include "Message.h"

namespace {

// Direct tagged traces; the wrappers only where connecting and closing.
const DeviceTexts kKelTexts = {"KelInterface", "KEL", hs_trace, "KZTVFINT: ", "KZTVFIND: ",
                               "KZTVFINL: KelInterface:connectFd() - cleaning up an old wirl addr object",
                               "KEL protocol violation: total message size is less than the header length.",
                               "An error occured while trying to close the tcp socket in KelInterface::closeFd()"};

}  // namespace

// The base is built first and reads the port through connection_record, so the pointer must not be
// null. A stream server takes stream_port_number, otherwise port_number.
KelInterface::KelInterface(KelConnectionRecord* connection_record, bool isStreamServer)
    : DeviceInterface(kKelTexts, *connection_record,
                      static_cast<int>(isStreamServer ? connection_record->stream_port_number
                                                      : connection_record->port_number)),
      m_connectionRecord(connection_record),
      m_isVserial(isStreamServer) {}

int KelInterface::headerLength() const { return KEL_HEADER_LENGTH; }

uint32_t KelInterface::defaultPayloadSize() const { return DEFAULT_KEL_PAYLOAD_SIZE; }

void KelInterface::convertFromWirl(Message& msg, const WirlMessage& wirl, int) { msg.kelConvertFromWirlMessage(wirl); }

void KelInterface::logMessage(const Message& msg, const char* description) const { msg.kelLogMessage(description); }
