// Moves whole RLQ messages between a power-controller connection and its
// device, in the same two modes as the service-processor transport.
#ifndef HS_RLQ_INTERFACE_H
#define HS_RLQ_INTERFACE_H

#include "DeviceInterface.h"

class RlqConnectionRecord;

class RlqInterface : public DeviceInterface {
public:
    // The shared states under this kind's names.
    enum RlqState { RLQ_NOT_CONNECTED = NOT_CONNECTED, RLQ_STILL_CONNECTING, RLQ_SSL_NEGOTIATING, RLQ_RECV_START,
        RLQ_RECV_HEADER, RLQ_RECV_PAYLOAD, RLQ_SSL_DISCONNECTING };

    explicit RlqInterface(RlqConnectionRecord* connection_record);

    RlqState getState() const { return static_cast<RlqState>(recvState()); }

private:
    int headerLength() const override;
    uint32_t defaultPayloadSize() const override;
    // Also traces what arrived, as only this kind does.
    void convertFromWirl(Message& msg, const WirlMessage& wirl, int data_len) override;
    void logMessage(const Message& msg, const char* description) const override;

    RlqConnectionRecord* m_connectionRecord;
};

constexpr int MAXIMUM_RLQ_PAYLOAD_SIZE = DEVICE_MAXIMUM_FRAME_SIZE;  // largest raw total length, header included
constexpr int DEFAULT_RLQ_PAYLOAD_SIZE = 0;
constexpr int RLQ_MAXIMUM_WRITE_SIZE = DEVICE_MAXIMUM_WRITE_SIZE;

#endif
