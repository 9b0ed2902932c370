#include "Message.h"

// The power-controller link brings the RLQ conversion and message log.
void RlqMessage::rlqConvertFromWirlMessage(const WirlMessage&) {}

void RlqMessage::rlqLogMessage(const char*) const {}
