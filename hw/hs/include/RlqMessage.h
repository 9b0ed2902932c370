// The RLQ view of the message object: the power controllers' protocol, laid
// out as KEL. Message.h includes this file where the view belongs.
#ifndef HS_MESSAGE_H
#include "Message.h"
#else
#ifndef HS_RLQ_MESSAGE_H
#define HS_RLQ_MESSAGE_H

class WirlMessage;

constexpr int RLQ_HEADER_LENGTH = 24;

class RlqMessage : public virtual BaseMessage {
public:
    ~RlqMessage() override {}

    void rlqConvertFromWirlMessage(const WirlMessage& wirl);
    void rlqLogMessage(const char* description) const;

protected:
    RlqMessage() {}
};

#endif
#endif
