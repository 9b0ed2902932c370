// Moves whole KEL messages between a service-processor connection and its
// device over one TCP connection: raw KEL framing on a non-blocking socket, or
// the network-communication library, as the record's wirl_stat chooses.
#ifndef HS_KEL_INTERFACE_H
#define HS_KEL_INTERFACE_H

#include "DeviceInterface.h"

class KelConnectionRecord;

class KelInterface : public DeviceInterface {
public:
    // The shared states under this kind's names.
    enum KelState { KEL_NOT_CONNECTED = NOT_CONNECTED, KEL_STILL_CONNECTING, KEL_SSL_NEGOTIATING, KEL_RECV_START,
        KEL_RECV_HEADER, KEL_RECV_PAYLOAD, KEL_SSL_DISCONNECTING };

    KelInterface(KelConnectionRecord* connection_record, bool isStreamServer);

    KelState getState() const { return static_cast<KelState>(recvState()); }

private:
    int headerLength() const override;
    uint32_t defaultPayloadSize() const override;
    void convertFromWirl(Message& msg, const WirlMessage& wirl, int data_len) override;
    void logMessage(const Message& msg, const char* description) const override;

    KelConnectionRecord* m_connectionRecord;
    bool m_isVserial;  // the stream port was chosen; read nowhere else
};

constexpr int KEL_HEADER_LENGTH = 24;
constexpr int MAXIMUM_KEL_PAYLOAD_SIZE = DEVICE_MAXIMUM_FRAME_SIZE;  // largest raw total length, header included
constexpr int DEFAULT_KEL_PAYLOAD_SIZE = 0;
constexpr int KEL_MAXIMUM_WRITE_SIZE = DEVICE_MAXIMUM_WRITE_SIZE;

#endif
